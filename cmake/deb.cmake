# SPDX-License-Identifier: MIT
# The Debian packages, one per install component (cpack -G DEB in a build
# configured with -DKD_DEB_PACKAGES=ON, as `make deb` does):
#   libkd-usb2-1     the library, named after its SONAME, and the udev rules
#   libkd-usb2-dev   headers, .so link, pkg-config file, CMake package
#   kdusb            the command-line tool
#   python3-kdusb    the Python package
#   kdusb-sim        the simulator, the only package that needs umockdev
#   libkd-usb2-doc   the reference (HTML), the README and the examples
# plus a -dbgsym package for each package holding ELF files. Dependencies on
# other packages come from dpkg-shlibdeps; the ones it cannot see (our own
# library, what is loaded at run time or needed to build against the headers)
# are listed below with the reason.
option(KD_DEB_PACKAGES "Install the Debian documentation files (copyright, changelog) of each package" OFF)
set(KD_PACKAGE_MAINTAINER "KD-USB2 developers <kd-usb2-devel@example.org>" CACHE STRING
    "Maintainer field of the Debian packages: set the address of whoever distributes them")

set(KD_DEB_RUNTIME libkd-usb2-1)
set(KD_DEB_DEV libkd-usb2-dev)
set(KD_DEB_TOOL kdusb)
set(KD_DEB_PYTHON python3-kdusb)
set(KD_DEB_SIM kdusb-sim)
set(KD_DEB_DOC libkd-usb2-doc)
set(KD_DEB_DIR ${CMAKE_CURRENT_LIST_DIR}/deb)

# /usr/share/doc/<package>/{copyright,changelog.gz} for every package: the
# licence in Debian's machine-readable form and the changelog in Debian's
# format, made from LICENSE and CHANGELOG.md.
if(KD_DEB_PACKAGES)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE ${KD_DEB_DIR}/copyright.in)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE _licence)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${_licence}")
  set(KD_COPYRIGHT "${CMAKE_MATCH_1}")
  # The licence text after its title and copyright line, as a copyright-file paragraph.
  string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]+\n\n" "" _text "${_licence}")
  string(STRIP "${_text}" _text)
  string(REPLACE "\n\n" "\n.\n" _text "${_text}")
  string(REPLACE "\n" "\n " KD_LICENCE_TEXT " ${_text}")
  configure_file(${KD_DEB_DIR}/copyright.in ${PROJECT_BINARY_DIR}/deb/copyright @ONLY)
  # The doc package's: ours, and the files Doxygen and Sphinx write into the reference.
  file(READ ${PROJECT_BINARY_DIR}/deb/copyright _ours)
  file(READ ${KD_DEB_DIR}/copyright-doc.in _theirs)
  file(WRITE ${PROJECT_BINARY_DIR}/deb/doc/copyright "${_ours}${_theirs}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KD_DEB_DIR}/copyright-doc.in)

  execute_process(COMMAND ${KD_PYTHON} ${KD_DEB_DIR}/debian_changelog.py ${PROJECT_SOURCE_DIR}/CHANGELOG.md
            kd-usb2 ${PROJECT_VERSION} "${KD_PACKAGE_MAINTAINER}" ${PROJECT_BINARY_DIR}/deb/changelog
    RESULT_VARIABLE _status ERROR_VARIABLE _error)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "Debian changelog: ${_error}")
  endif()
  execute_process(COMMAND ${KD_GZIP} -9nf ${PROJECT_BINARY_DIR}/deb/changelog RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "gzip ${PROJECT_BINARY_DIR}/deb/changelog failed")
  endif()
  foreach(c RUNTIME DEV TOOL PYTHON SIM)
    string(TOLOWER ${c} component)
    install(FILES ${PROJECT_BINARY_DIR}/deb/copyright ${PROJECT_BINARY_DIR}/deb/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KD_DEB_${c}} COMPONENT ${component})
  endforeach()
  install(FILES ${PROJECT_BINARY_DIR}/deb/doc/copyright ${PROJECT_BINARY_DIR}/deb/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KD_DEB_DOC} COMPONENT doc)
  # The reference registered with doc-base, for the documentation browsers.
  install(FILES ${KD_DEB_DIR}/libkd-usb2-doc.doc-base DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc-base
    RENAME ${KD_DEB_DOC}.reference COMPONENT doc)
endif()

# Maintainer scripts: udev rules reloaded on install and removal, the library
# through dpkg's ldconfig trigger, the Python package compiled and cleaned as
# Debian's Python packages are.
configure_file(${KD_DEB_DIR}/runtime.postinst.in ${PROJECT_BINARY_DIR}/deb/runtime/postinst @ONLY)
configure_file(${KD_DEB_DIR}/runtime.postrm.in ${PROJECT_BINARY_DIR}/deb/runtime/postrm @ONLY)
configure_file(${KD_DEB_DIR}/runtime.triggers ${PROJECT_BINARY_DIR}/deb/runtime/triggers COPYONLY)
configure_file(${KD_DEB_DIR}/python.postinst.in ${PROJECT_BINARY_DIR}/deb/python/postinst @ONLY)
configure_file(${KD_DEB_DIR}/python.prerm.in ${PROJECT_BINARY_DIR}/deb/python/prerm @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kd-usb2)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KD_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tool python sim doc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(CMAKE_CROSSCOMPILING)
  # Debian's name of the target (cmake/toolchain-<arch>.cmake), not this machine's.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KD_CROSS_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_SOURCE kd-usb2)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds libKD_USB2.so.1 in the build; the dependency on its
# package is the component dependency (same version) below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Strips the binaries and keeps their debugging information in -dbgsym packages.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${KD_DEB_DIR}/finish_dbgsym.cmake)

set(_about "The KD-USB2 family of USB data-acquisition devices carries a 24-bit
converter with a selectable input channel and a sample rate set by a 13-bit
divider, a 14-bit DAC, digital outputs, four digital inputs and on-board
calibration.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KD_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/runtime/postinst
  ${PROJECT_BINARY_DIR}/deb/runtime/postrm ${PROJECT_BINARY_DIR}/deb/runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "driver library for KD-USB2 data-acquisition devices
${_about}

This package holds the shared library libKD_USB2 (C interface, on libusb-1.0):
it finds a device of the family, signs on to it, runs single conversions,
digital and analog output, channel selection and calibration, and streams
continuous scans. It also installs udev rules that give the user at the
machine's seat, and the members of the plugdev group, access to the devices.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KD_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
# The header includes libusb.h, and kd-usb2.pc and the CMake package find
# libusb-1.0 through pkg-config: a program built against them needs both.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libusb-1.0-0-dev, pkg-config")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS ${KD_DEB_DOC})
set(CPACK_DEBIAN_DEV_DESCRIPTION "driver library for KD-USB2 devices - development files
${_about}

This package holds what is needed to build programs on libKD_USB2: the header
KD_USB2.h, the link to the library, the pkg-config file kd-usb2.pc and the
CMake package KD_USB2 (find_package(KD_USB2), target KD_USB2::KD_USB2).")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${KD_DEB_TOOL})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
# hdf5-tools: h5clear -s clears the mark that a killed scan leaves in its HDF5 file.
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS "${KD_DEB_SIM}, ${KD_DEB_DOC}, hdf5-tools")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "command-line tool for KD-USB2 data-acquisition devices
${_about}

kdusb drives a device from the shell: it lists the devices of the family,
reads a conversion or the digital inputs, sets the outputs, the DAC, the
channel and the sample rate, runs the calibrations, and scans channels
continuously into a CSV or HDF5 file with a progress line and a summary.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${KD_DEB_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# Pure Python beside the library: its files are the same on every architecture
# (python/CMakeLists.txt: the multiarch directory is named at run time, the
# layout check scales to the pointer size).
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)  # no ELF file: ctypes loads the libraries
set(CPACK_DEBIAN_PYTHON_DEBUGINFO_PACKAGE OFF)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
# What the package imports or loads through ctypes (libatomic for the scan's shared counters).
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-numpy, libatomic1")
# kdusb.plot draws with matplotlib and reads HDF5 files with h5py.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-matplotlib, python3-h5py, python3-pandas, python3-xarray, ${KD_DEB_SIM}, ${KD_DEB_DOC}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/python/postinst
  ${PROJECT_BINARY_DIR}/deb/python/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python 3 interface to KD-USB2 data-acquisition devices
${_about}

This package holds the Python package kdusb: a ctypes binding of libKD_USB2,
checked against the header's layout at import, and a small layer with numpy
(Device with single operations and scans into arrays, and a plot of scan
files with matplotlib).")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME ${KD_DEB_SIM})
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
# kdusb-sim puts umockdev's preload library (package umockdev) under the program it runs.
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "umockdev")
set(CPACK_DEBIAN_SIM_DESCRIPTION "simulated KD-USB2 devices for developing and testing hosts
${_about}

kdusb-sim runs any program (C, C++, Python, shell) against one or more
simulated devices of the family on a simulated USB bus, under the real
libusb-1.0 through umockdev: the device answers every command, streams scans
at its own sample clock, and fails on demand (no reply, write errors, stalled
streams, overflows, disconnection), with a log of the commands it received.")

set(CPACK_DEBIAN_DOC_PACKAGE_NAME ${KD_DEB_DOC})
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DOC_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DOC_DEBUGINFO_PACKAGE OFF)
# The Python reference's scripts are links to libjs-sphinxdoc's
# (cmake/deb/link_sphinx_scripts.cmake): the least version its index names
# for them, as dh_sphinxdoc takes it.
set(_sphinxdoc_version 1.0)
if(EXISTS /usr/share/javascript/sphinxdoc/index)
  file(STRINGS /usr/share/javascript/sphinxdoc/index _entries REGEX "^[^#].*\\.js[ \t]+[0-9]")
  foreach(entry IN LISTS _entries)
    string(REGEX REPLACE "^[^ \t]+[ \t]+" "" _version "${entry}")
    if(_version VERSION_GREATER _sphinxdoc_version)
      set(_sphinxdoc_version ${_version})
    endif()
  endforeach()
endif()
set(CPACK_DEBIAN_DOC_PACKAGE_DEPENDS "libjs-sphinxdoc (>= ${_sphinxdoc_version})")
set(CPACK_DEBIAN_DOC_DESCRIPTION "documentation of libKD_USB2, kdusb and the Python package kdusb
${_about}

This package holds the reference in HTML: an overview of the three ways in
(the C interface, the Python package, the command-line tool), the C header's
every function, variable and record, the Python package's modules and classes
from their docstrings, and the manual pages of kdusb and kdusb-sim, with a
search. It also holds the project's README and the examples: C hosts with
their CMake project (one of them streams into a file) and Python hosts (one
keeps running means of a stream).")

include(CPack)
