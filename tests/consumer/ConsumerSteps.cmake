# Steps shared by the scripts of this folder, which CTest runs with cmake -P.

# Ends the script unless each variable named is set and not empty.
function(velmora_bridge_require_variables)
  foreach(variable IN LISTS ARGN)
    if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
      message(FATAL_ERROR "${variable} is not set")
    endif()
  endforeach()
endfunction()

# Runs the command; on failure ends the script with the command's output. The output is left in
# step_output.
function(velmora_bridge_run_step description)
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${description} failed (${result}):\n${output}")
  endif()
  set(step_output "${output}" PARENT_SCOPE)
endfunction()

# The program must need the bridge by its plain file name, as a program linked against the
# installed package does, not by a path of the build tree.
function(velmora_bridge_check_needs_plain_name program)
  velmora_bridge_run_step("Reading the dynamic section of ${program}" readelf -d "${program}")
  if(NOT step_output MATCHES "\\(NEEDED\\)[^\n]*\\[libzqvelmora_bridge\\.so\\]")
    message(FATAL_ERROR "${program} does not need libzqvelmora_bridge.so by name:\n${step_output}")
  endif()
endfunction()

# No file below the root may name any of the given folders (of the build machine): neither the
# library, its debug file, the CMake package nor the .pc file. Files whose path below the root
# matches a regular expression given after EXCEPT are left out: those that name a fixed place of
# every Debian machine on purpose, which may be the build machine's folder too.
function(velmora_bridge_check_no_build_paths root)
  cmake_parse_arguments(PARSE_ARGV 1 check "" "" "EXCEPT")
  set(alternatives)
  foreach(path IN LISTS check_UNPARSED_ARGUMENTS)
    string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" escaped "${path}")
    list(APPEND alternatives "${escaped}")
  endforeach()
  list(JOIN alternatives "|" expression)
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${root}/*")
  set(offending)
  foreach(file IN LISTS files)
    if(IS_SYMLINK "${file}")
      continue()
    endif()
    file(RELATIVE_PATH relative "${root}" "${file}")
    set(excepted FALSE)
    foreach(exception IN LISTS check_EXCEPT)
      if(relative MATCHES "${exception}")
        set(excepted TRUE)
      endif()
    endforeach()
    if(excepted)
      continue()
    endif()
    file(STRINGS "${file}" hits REGEX "${expression}" LIMIT_COUNT 1)
    if(hits)
      list(APPEND offending "${file}: ${hits}")
    endif()
  endforeach()
  if(offending)
    list(JOIN offending "\n  " offending)
    message(FATAL_ERROR "Installed files name folders of the build machine:\n  ${offending}")
  endif()
endfunction()
