# SPDX-License-Identifier: MIT
# `make docs`: the API reference from the public header, in <build>/docs/html.
# Doxygen's warnings (an undocumented item, a parameter without its text)
# fail the target.
find_program(KD_DOXYGEN doxygen)
set(KD_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${KD_DOCS_DIR}/Doxyfile @ONLY)
if(KD_DOXYGEN)
  add_custom_target(docs
    COMMAND ${KD_DOXYGEN} ${KD_DOCS_DIR}/Doxyfile
    COMMAND ${CMAKE_COMMAND} -E echo "API reference: ${KD_DOCS_DIR}/html/index.html"
    DEPENDS ${PROJECT_SOURCE_DIR}/include/KD_USB2.h ${PROJECT_SOURCE_DIR}/docs/mainpage.md
    VERBATIM)
else()
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E echo "doxygen is not installed: make deps installs it"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
