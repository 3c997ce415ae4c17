# SPDX-License-Identifier: MIT
# Man pages of the tools, made by docs/man/tool_reference.py from their own
# --help (every subcommand's too) and the hand-written sections in
# docs/man/NAME.md, so that the page never drifts from the program. Written to
# <build>/man/NAME.1, with the same text for the HTML reference in
# <build>/man/NAME.md, and installed compressed (gzip -9n: Debian's form,
# reproducible).
find_program(KD_GZIP gzip)
set(KD_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(KD_MAN_SOURCES ${PROJECT_SOURCE_DIR}/docs/man)
set(KD_TOOL_PAGES "")  # the pages' Markdown, for the API reference (cmake/docs.cmake)

# kd_man_page(TARGET COMPONENT "one-line description")
function(kd_man_page target component description)
  if(NOT TARGET ${target})
    return()
  endif()
  if(NOT KD_GZIP)
    message(WARNING "gzip not found: no man page for ${target}")
    return()
  endif()
  set(page ${KD_MAN_DIR}/${target}.1)
  set(markdown ${KD_MAN_DIR}/${target}.md)
  add_custom_command(OUTPUT ${page} ${page}.gz ${markdown}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KD_MAN_DIR}
    COMMAND ${KD_PYTHON} ${KD_MAN_SOURCES}/tool_reference.py $<TARGET_FILE:${target}> ${target}
            ${PROJECT_VERSION} ${description} ${KD_MAN_SOURCES}/${target}.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
            ${page} ${markdown}
    COMMAND ${KD_GZIP} -9nf -k ${page}
    DEPENDS ${target} ${KD_MAN_SOURCES}/tool_reference.py ${KD_MAN_SOURCES}/${target}.md
            ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page} ${page}.gz ${markdown})
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  set(KD_TOOL_PAGES ${KD_TOOL_PAGES} ${markdown} PARENT_SCOPE)
endfunction()

kd_man_page(kdusb tool "drive a KD-USB2 data-acquisition device from the shell")
kd_man_page(kdusb-sim sim "run a program against simulated KD-USB2 devices")
