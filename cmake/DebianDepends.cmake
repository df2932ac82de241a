# Run by cpack once the Debian package's files are staged, before it builds
# the package: sets the package's Depends from what its binaries link, as
# dpkg-shlibdeps computes it.
#
# CPack would do this itself (CPACK_DEBIAN_PACKAGE_SHLIBDEPS), but the same
# scan also gives the package postinst and postrm scripts that run ldconfig
# whenever a shared library lies anywhere under /usr/lib, subdirectories
# included. The package holds none, and needs no maintainer scripts; the
# scan is done here, so that none can creep in.

set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
find_program(DRAVOLIN_SHLIBDEPS dpkg-shlibdeps)
if(NOT DRAVOLIN_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps (from dpkg-dev) is needed to compute the package's dependencies")
endif()

# Every ELF file of the package, by its magic number.
set(binaries)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${stage}" "${stage}/*")
foreach(file IN LISTS files)
  if(NOT IS_SYMLINK "${stage}/${file}")
    file(READ "${stage}/${file}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND binaries "${file}")
    endif()
  endif()
endforeach()
if(NOT binaries)
  message(FATAL_ERROR "no binaries staged in ${stage}")
endif()

# dpkg-shlibdeps wants a debian/control where it runs, which must not be
# left in the package.
if(EXISTS "${stage}/debian")
  message(FATAL_ERROR "${stage}/debian exists already")
endif()
file(WRITE "${stage}/debian/control" "")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${DRAVOLIN_SHLIBDEPS} -O ${binaries}
  WORKING_DIRECTORY "${stage}"
  OUTPUT_VARIABLE substvars
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${stage}/debian")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-shlibdeps -O ${binaries} failed:\n${errors}")
endif()
if(errors)
  message(WARNING "dpkg-shlibdeps:\n${errors}")
endif()
if(NOT substvars MATCHES "(^|\n)shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps gave no dependencies:\n${substvars}\n${errors}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_2}")
