# Fails unless the document DOC names, in backticks, every option that bench/compare lists for
# --help: its options come from the argument parser, so a new one that the document does not
# mention is caught here.
execute_process(COMMAND ${PYTHON} -B ${COMPARE} --help RESULT_VARIABLE status
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${COMPARE} --help exited with status ${status}:\n${errors}")
endif()
file(READ ${DOC} document)

string(REGEX MATCHALL "\n  --[a-z][a-z-]*" names "${listing}")
if(names STREQUAL "")
  message(FATAL_ERROR "${COMPARE} --help lists no options:\n${listing}")
endif()
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  if(NOT name STREQUAL "--help" AND NOT document MATCHES "`${name}`")
    message(SEND_ERROR "${DOC} does not name the option ${name} of bench/compare")
  endif()
endforeach()
