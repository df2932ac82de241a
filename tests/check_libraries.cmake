# What the loader maps for the command and the holder on Linux: the C
# library, and nothing else. The client library is linked into both, so
# neither has a run path or a library of ours to look for, and either runs
# when copied alone; above all there is no C++ runtime, which would cost
# every run its loading. Run on the build tree's binaries by ctest, and on
# installed ones by scripts/test-package.
#
# cmake -DCOMMAND=dravolin -DHOLDER=dravolin-hold -P check_libraries.cmake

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

function(check_program file)
  get_filename_component(name ${file} NAME)
  execute_process(COMMAND readelf -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "readelf -d ${file} failed")
  endif()
  # A run path would send the loader looking in more directories, each
  # look a failed system call, for nothing.
  if(dynamic MATCHES "\\((RUNPATH|RPATH)\\)")
    fail("${name} has a run path; it must have none")
  endif()
  read_libraries(${file} program)
  if(NOT program_NAMES STREQUAL "libc.so.6")
    fail("${name} maps ${program_NAMES}; it must map libc.so.6 alone")
  endif()
  message(STATUS "${name}: ${program_NAMES}")
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

check_program(${COMMAND})
check_program(${HOLDER})

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
