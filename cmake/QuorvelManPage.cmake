# The quorvel man page, made at build time by help2man from the tool's own
# --help and --version (and each subcommand's --help), so that it says what
# the program says. Installed to man1.
# Optional: QUORVEL_BUILD_MANPAGE.
if(NOT QUORVEL_WANT_MANPAGE)
  return()
endif()
find_program(HELP2MAN help2man)
if(TARGET quorvel)
  set(tool_built TRUE)
endif()
quorvel_part_needs(MANPAGE tool_built "the quorvel tool (QUORVEL_BUILD_TOOLS)")
quorvel_part_needs(MANPAGE HELP2MAN "help2man" help2man)
quorvel_part_check(MANPAGE manpage_built)
if(NOT manpage_built)
  return()
endif()
set(QUORVEL_MAN_PAGE ${PROJECT_BINARY_DIR}/share/man/man1/quorvel.1)
set(sections ${PROJECT_BINARY_DIR}/share/man/quorvel-sections.h2m)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/share/man/man1)
add_custom_command(OUTPUT ${QUORVEL_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -DQUORVEL=$<TARGET_FILE:quorvel> -DOUTPUT=${sections}
          -P ${CMAKE_CURRENT_LIST_DIR}/QuorvelManSections.cmake
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section 1 --source "Quorvel ${PROJECT_VERSION}"
          --name "look at, read, write, record, carry and show Quorvel streams"
          --include ${sections} --output ${QUORVEL_MAN_PAGE} $<TARGET_FILE:quorvel>
  DEPENDS quorvel ${CMAKE_CURRENT_LIST_DIR}/QuorvelManSections.cmake
  COMMENT "Making the quorvel man page with help2man"
  VERBATIM)
add_custom_target(quorvel_man_page ALL DEPENDS ${QUORVEL_MAN_PAGE})
if(QUORVEL_INSTALL)
  install(FILES ${QUORVEL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
