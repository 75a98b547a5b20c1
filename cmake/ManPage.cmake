# SPDX-License-Identifier: Apache-2.0
# Writes velto's manual page from its built-in manual, so that the two never
# differ: `velto --help` as the description, then `velto COMMAND --help` for
# each command that it lists under "Subcommands:". Run at build time:
#   cmake -DVELTO=path/to/velto -DVERSION=1.0.0 -DOUT=velto.1 -P ManPage.cmake
# The help texts are kept as they are printed (.nf), with roff's special
# characters escaped, and at the left margin: they indent themselves and
# fit 80 columns, as the page then does.

function(velto_help out)
    execute_process(COMMAND ${VELTO} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "ManPage.cmake: '${VELTO} ${ARGN} --help' failed (${rc})")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Verbatim text as roff: backslashes doubled as \e, a leading . or ' kept
# from being read as a request, - as a minus sign.
function(velto_roff out text)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    set(${out} ".in 0\n.nf\n${text}.fi\n.in\n" PARENT_SCOPE)
endfunction()

velto_help(main)
string(REGEX MATCH "Subcommands:\n(  [^\n]+\n)+" listed "${main}")
string(REGEX MATCHALL "\n  [a-z]+ " commands "${listed}")

velto_roff(description "${main}")
set(page ".TH VELTO 1 \"\" \"velto ${VERSION}\" \"User Commands\"
.SH NAME
velto \\- inspect the tasks of a target that runs the Velto kernel
.SH SYNOPSIS
.B velto
.I COMMAND
[\\fIOPTIONS\\fR]
.SH DESCRIPTION
${description}.SH COMMANDS
")
foreach(command IN LISTS commands)
    string(STRIP "${command}" command)
    velto_help(help ${command})
    velto_roff(help "${help}")
    string(APPEND page ".SS velto ${command}\n${help}")
endforeach()
string(APPEND page ".SH SEE ALSO
The user guide, /usr/share/doc/velto/docs/user-guide.md in the Debian
package (docs/user-guide.md of the sources).
")
file(WRITE ${OUT} "${page}")
