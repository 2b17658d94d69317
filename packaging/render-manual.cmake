# Renders the manual page as plain text for systems without man:
#   cmake -DGROFF=groff -DIN=serialgate.1 -DOUT=serialgate.txt -P render-manual.cmake
# -P-cbou keeps grotty from emitting bold, underline or escape sequences.
execute_process(
  COMMAND ${GROFF} -man -rcR=1 -Tascii -P-cbou ${IN}
  OUTPUT_FILE ${OUT}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "groff failed on ${IN}: ${result}")
endif()
