# SPDX-License-Identifier: MIT
# Man pages of the tools, made by help2man from their own --help, so that the
# page never drifts from the program. Written to <build>/man/NAME.1 and
# installed compressed (gzip -9n: Debian's form, reproducible).
find_program(KD_HELP2MAN help2man)
find_program(KD_GZIP gzip)

# kd_man_page(TARGET COMPONENT "one-line description")
function(kd_man_page target component description)
  if(NOT TARGET ${target})
    return()
  endif()
  if(NOT KD_HELP2MAN OR NOT KD_GZIP)
    message(WARNING "help2man or gzip not found: no man page for ${target} (make deps installs them)")
    return()
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
  # --version-string: the one project version, whatever the tool prints;
  # --no-discard-stderr: a tool may print its help on standard error.
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${KD_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
            --name=${description} --section=1 --output=${page} $<TARGET_FILE:${target}>
    COMMAND ${KD_GZIP} -9nf -k ${page}
    DEPENDS ${target} VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

kd_man_page(kdusb tool "drive a KD-USB2 data-acquisition device from the shell")
kd_man_page(kdusb-sim sim "run a program against simulated KD-USB2 devices")
