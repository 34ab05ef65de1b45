# The messages that docs/troubleshooting.md quotes, checked where a test provokes them: the output
# must show the text, and the page must quote it, so that the page says what a reader sees.
# Included by the scripts that CTest runs with cmake -P; needs VELMORA_BRIDGE_SOURCE_DIR.
#
#   velmora_bridge_check_troubleshooting(<what> <output> <text>...)
#
# Ends the script unless the output holds each text and the page quotes it. A run of blanks and
# line breaks counts as one space in both, as a message may be wrapped either way.

function(velmora_bridge_check_troubleshooting what output)
  set(page_file "${VELMORA_BRIDGE_SOURCE_DIR}/docs/troubleshooting.md")
  file(READ "${page_file}" page)
  string(REGEX REPLACE "[ \t\r\n]+" " " page "${page}")
  string(REGEX REPLACE "[ \t\r\n]+" " " output "${output}")
  foreach(text IN LISTS ARGN)
    string(FIND "${output}" "${text}" in_output)
    if(in_output EQUAL -1)
      message(FATAL_ERROR "${what} did not print '${text}', which docs/troubleshooting.md "
                          "expects:\n${output}")
    endif()
    string(FIND "${page}" "${text}" in_page)
    if(in_page EQUAL -1)
      message(FATAL_ERROR "${what} printed '${text}', which ${page_file} does not quote")
    endif()
  endforeach()
endfunction()
