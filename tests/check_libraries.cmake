# What the loader maps for the command on Linux: the C library and the
# client library, found through the command's own run path, and nothing
# else; above all no C++ runtime, which would cost every run its loading.
# The holder binds the same way, and the client library needs only the C
# library. Run on the build tree's binaries by ctest, and on installed ones
# by scripts/test-package.
#
# cmake -DCOMMAND=dravolin -DHOLDER=dravolin-hold
#       -DLIBRARY=libdravolin-client.so -P check_libraries.cmake
#
# LIBRARY is the client library that the two programs must load.

set(failures "")

function(fail message)
  set(failures "${failures}${message}\n" PARENT_SCOPE)
endfunction()

# Sets <prefix>_NAMES to the libraries that ldd lists for file, the kernel's
# vdso and the loader left out, and <prefix>_<name> to where each resolves.
function(read_libraries file prefix)
  execute_process(COMMAND ldd ${file} OUTPUT_VARIABLE listing RESULT_VARIABLE result
    ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "ldd ${file} failed: ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^linux-(vdso|gate)[^ ]* \\(" OR line MATCHES "^/[^ ]*/ld-[^ ]* \\(")
      continue()
    endif()
    if(line MATCHES "^([^ ]+) => (.+) \\(0x[0-9a-f]+\\)$")
      set(name "${CMAKE_MATCH_1}")
      get_filename_component(path "${CMAKE_MATCH_2}" REALPATH)
    elseif(line MATCHES "^([^ ]+) => not found$")
      set(name "${CMAKE_MATCH_1}")
      set(path "not found")
    else()
      message(FATAL_ERROR "ldd ${file}: unexpected line: ${line}")
    endif()
    list(APPEND names "${name}")
    set(${prefix}_${name} "${path}" PARENT_SCOPE)
  endforeach()
  list(SORT names)
  list(JOIN names ", " names)
  set(${prefix}_NAMES "${names}" PARENT_SCOPE)
endfunction()

get_filename_component(library "${LIBRARY}" REALPATH)
get_filename_component(library_name "${LIBRARY}" NAME)

function(check_program file)
  get_filename_component(name ${file} NAME)
  execute_process(COMMAND readelf -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "readelf -d ${file} failed")
  endif()
  # The library beside the program (the build tree), or in the private
  # lib/dravolin/ beside its bin/ (an installation). RUNPATH, not RPATH, so
  # that LD_LIBRARY_PATH may still put a test library in its place.
  if(NOT dynamic MATCHES "\\(RUNPATH\\) +Library runpath: \\[\\$ORIGIN:\\$ORIGIN/\\.\\./lib/dravolin\\]\n")
    fail("${name} must have the run path $ORIGIN:$ORIGIN/../lib/dravolin")
  endif()
  if(dynamic MATCHES "\\(RPATH\\)")
    fail("${name} has an RPATH, which LD_LIBRARY_PATH cannot override")
  endif()
  read_libraries(${file} program)
  set(expected ${library_name} libc.so.6)
  list(SORT expected)
  list(JOIN expected ", " expected)
  if(NOT program_NAMES STREQUAL expected)
    fail("${name} maps ${program_NAMES}; it must map ${expected} alone")
  endif()
  if(NOT "${program_${library_name}}" STREQUAL library)
    fail("${name} loads ${library_name} from ${program_${library_name}}, not ${library}")
  endif()
  message(STATUS "${name}: ${program_NAMES}")
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

check_program(${COMMAND})
check_program(${HOLDER})

read_libraries(${LIBRARY} library)
if(NOT library_NAMES STREQUAL "libc.so.6")
  fail("${library_name} maps ${library_NAMES}; it must map libc.so.6 alone")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
