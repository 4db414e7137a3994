# Fails unless the manual page PAGE documents every option that PROGRAM lists for -h, with
# its default: the listing comes from the program's option declarations (server/options.cpp,
# client/options.cpp), so a new option or a changed default that the page does not show is
# caught here.
execute_process(COMMAND ${PROGRAM} -h RESULT_VARIABLE status ERROR_VARIABLE listing
                OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} -h exited with status ${status}")
endif()
file(READ ${PAGE} page)
# roff writes the option's dash as "\-".
string(REPLACE "\\-" "-" page "${page}")

string(REGEX MATCHALL "\n  -[a-z]+" names "${listing}")
if(names STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} -h lists no options:\n${listing}")
endif()
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  if(NOT page MATCHES "\n\\.B[IR]? ${name}[ \n]")
    message(SEND_ERROR "${PAGE} has no entry for the option ${name}")
  endif()
endforeach()
string(REGEX MATCHALL "\\(default [^)\n]+\\)" defaults "${listing}")
foreach(default IN LISTS defaults)
  string(REGEX REPLACE "^\\(default \"?([^\"]*)\"?\\)$" "\\1" value "${default}")
  string(REGEX REPLACE "([][.*+?^$()|])" "\\\\\\1" pattern "${value}")
  if(NOT page MATCHES "Default:[ \n]+(\\.BR? )?${pattern}")
    message(SEND_ERROR "${PAGE} does not show the default ${value}")
  endif()
endforeach()
