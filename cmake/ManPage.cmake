# SPDX-License-Identifier: Apache-2.0
# Writes velto's manual page, which velto makes from its built-in manual (the
# texts of its --help), so that the two never differ. Run at build time:
#   cmake -DVELTO=path/to/velto -DOUT=velto.1 -P ManPage.cmake
execute_process(COMMAND ${VELTO} --manual-page OUTPUT_VARIABLE page RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ManPage.cmake: '${VELTO} --manual-page' failed (${rc})")
endif()
file(WRITE ${OUT} "${page}")
