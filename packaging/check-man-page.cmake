# Formats the manual page PAGE with GROFF and fails on any warning: a stray request or an
# unclosed font shows up on the terminal as garbage, and groff is the formatter man-db uses.
execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z -rCHECKSTYLE=3 ${PAGE}
                RESULT_VARIABLE status ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "${PAGE} does not format cleanly (status ${status}):\n${warnings}")
endif()
