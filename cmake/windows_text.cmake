# Writes OUT as plain text with CR LF line ends, for Windows users: the
# file IN as it is or, with GROFF set, the manual page IN rendered by groff
# to plain ASCII (no overstriking). Run as
#   cmake -DIN=<file> -DOUT=<file> [-DGROFF=<groff>] -P windows_text.cmake
if(GROFF)
  execute_process(COMMAND "${GROFF}" -man -Tascii -P-cbou -ww "${IN}"
                  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "${GROFF} ${IN}: exit code ${result}\n${warnings}")
  endif()
else()
  file(READ "${IN}" text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
