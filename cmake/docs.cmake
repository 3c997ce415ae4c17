# SPDX-License-Identifier: MIT
# `make docs`: the reference in <build>/docs/html. Doxygen writes the overview,
# the C reference from the public header and the tools' pages from their help
# (cmake/manpages.cmake); Sphinx writes the Python package's reference from its
# docstrings into html/python (docs/python). Each fails the target on any
# warning: an undocumented item, a parameter without its text, a broken
# docstring. With KD_DEB_PACKAGES the reference is part of the build, for the
# package libkd-usb2-doc.
find_program(KD_DOXYGEN doxygen)
set(KD_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
set(KD_DOCS_HTML ${KD_DOCS_DIR}/html)
string(REPLACE ";" " " KD_DOXYGEN_TOOL_PAGES "${KD_TOOL_PAGES}")
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${KD_DOCS_DIR}/Doxyfile @ONLY)
execute_process(COMMAND ${KD_PYTHON} -c "import sphinx" RESULT_VARIABLE _no_sphinx OUTPUT_QUIET ERROR_QUIET)

set(_missing "")
if(NOT KD_DOXYGEN)
  list(APPEND _missing "doxygen")
endif()
if(NOT _no_sphinx EQUAL 0)
  list(APPEND _missing "Sphinx for ${KD_PYTHON} (python3-sphinx)")
endif()
if(NOT TARGET kdusb_python OR NOT TARGET kdusb_man OR NOT TARGET kdusb-sim_man)
  list(APPEND _missing "the tools and the Python package (KD_BUILD_TOOLS=ON)")
endif()

if(_missing)
  string(REPLACE ";" ", " _missing "${_missing}")
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E echo "the reference needs ${_missing}: make deps installs the packages"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  return()
endif()

set(_python_src ${KD_DOCS_DIR}/python-src)
file(GLOB _python_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/kdusb/*.py)
if(KD_DEB_PACKAGES)
  set(_all ALL)
else()
  set(_all "")
endif()
add_custom_target(docs ${_all}
  # Doxygen first: it empties nothing, but Sphinx's tree goes inside its html.
  COMMAND ${KD_DOXYGEN} ${KD_DOCS_DIR}/Doxyfile
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_python_src} ${KD_DOCS_HTML}/python
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_python_src}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/python/index.rst ${_python_src}/index.rst
  # Both import the package, which loads the library: on the target's Python in cross builds.
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_BINARY_DIR}/python
          ${KD_TARGET_PYTHON} ${PROJECT_SOURCE_DIR}/docs/python/api_pages.py ${_python_src}/api
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_BINARY_DIR}/python
          ${KD_TARGET_PYTHON} -m sphinx -W --keep-going -q -b html -c ${PROJECT_SOURCE_DIR}/docs/python
          -d ${KD_DOCS_DIR}/python-doctrees ${_python_src} ${KD_DOCS_HTML}/python
  # Sphinx's build information and the Python sources' copies are not part of the reference.
  COMMAND ${CMAKE_COMMAND} -E rm -f ${KD_DOCS_HTML}/python/.buildinfo
  COMMAND ${CMAKE_COMMAND} -E echo "API reference: ${KD_DOCS_HTML}/index.html"
  DEPENDS ${PROJECT_SOURCE_DIR}/include/KD_USB2.h ${PROJECT_SOURCE_DIR}/docs/mainpage.md
          ${PROJECT_SOURCE_DIR}/docs/DoxygenLayout.xml ${PROJECT_SOURCE_DIR}/docs/python/conf.py
          ${PROJECT_SOURCE_DIR}/docs/python/index.rst ${PROJECT_SOURCE_DIR}/docs/python/api_pages.py
          ${_python_sources}
  VERBATIM)
add_dependencies(docs kdusb_python kdusb_man kdusb-sim_man KD_USB2)
