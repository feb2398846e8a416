# Writes the part of the quorvel man page that help2man cannot take from
# `quorvel --help`: a section with each subcommand's own --help, and where
# streams live. Run as cmake -DQUORVEL=tool -DOUTPUT=file -P this file.
execute_process(COMMAND ${QUORVEL} --help OUTPUT_VARIABLE help COMMAND_ERROR_IS_FATAL ANY)

# The subcommands are the first words of the lines after "Subcommands:", up
# to the blank line before the footer (which names those a build left out).
string(REGEX REPLACE ".*\nSubcommands:\n" "" listing "${help}")
string(REGEX REPLACE "\n\n.*" "" listing "${listing}")
string(REGEX MATCHALL "(^|\n)  [a-z]+" subcommands "${listing}")
list(TRANSFORM subcommands REPLACE "^\n?  " "")

# Roff: a backslash is \e, and a line that starts with . or ' needs \& first
# (and one that starts with [, which help2man would take for a section).
function(roff_line out text)
  string(REPLACE "\\" "\\e" text "${text}")
  if(text MATCHES "^[.'[]")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(page "[SUBCOMMANDS]\nEach subcommand has its own --help, shown here.\n")
foreach(subcommand IN LISTS subcommands)
  execute_process(COMMAND ${QUORVEL} ${subcommand} --help OUTPUT_VARIABLE text COMMAND_ERROR_IS_FATAL ANY)
  string(APPEND page ".SS \"quorvel ${subcommand}\"\n.nf\n")
  string(REPLACE ";" "\\;" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  # Usage and option lines keep their layout; the long description, a line
  # of its own at the left margin, is filled.
  foreach(line IN LISTS lines)
    roff_line(line "${line}")
    string(LENGTH "${line}" length)
    if(length GREATER 79 AND line MATCHES "^[^ ]")
      string(APPEND page ".fi\n${line}\n.nf\n")
    else()
      string(APPEND page "${line}\n")
    endif()
  endforeach()
  string(APPEND page ".fi\n")
endforeach()

string(APPEND page [=[
[EXIT STATUS]
.TP
.B 0
Done.
.TP
.B 1
The subcommand could not do what was asked, a stream or file that is not
there included; the reason is one line on stderr.
.TP
.B 2
The command line is not one the subcommand takes: an unknown subcommand or
option, a value an option refuses, an argument missing. quorvel record refuses
its SOURCEs as part of its command line, before it records anything: a local
SOURCE that does not exist (with \-\-no\-wait), an address it cannot take or
no SOURCE at all is 2 there.
[FILES]
.TP
.I NAME.#
The backing file of the stream NAME (the stream /tmp/MarkerStream lives in
/tmp/MarkerStream.#): its region header, reader slots, XML header and ring.
[SEE ALSO]
The stream library's interface is documented in its header, quorvel32.h.
]=])
file(WRITE ${OUTPUT} "${page}")
