# SPDX-License-Identifier: MIT
# Install rules, by component:
#   runtime  libKD_USB2.so.1*, the udev rules
#   dev      the headers, the .so link, kd-usb2.pc, the CMake package KD_USB2
#   tool     kdusb, its man page, its bash completion
#   python   the Python package kdusb (python/CMakeLists.txt)
#   sim      kdusb-sim, its preload library, its man page
#   doc      the reference (HTML, when built: make docs), the README, the examples
# cmake/deb.cmake turns each component into a Debian package.
include(CMakePackageConfigHelpers)

add_library(KD_USB2::KD_USB2 ALIAS KD_USB2)  # the same name in the tree as installed

set(KD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KD_USB2)
set(KD_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING "Where the udev rules go, relative to the prefix")

install(TARGETS KD_USB2 EXPORT KD_USB2Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/KD_USB2.h ${PROJECT_BINARY_DIR}/include/KD_USB2_vendor.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT KD_USB2Targets NAMESPACE KD_USB2:: DESTINATION ${KD_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KD_USB2Config.cmake.in
  ${PROJECT_BINARY_DIR}/KD_USB2Config.cmake INSTALL_DESTINATION ${KD_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KD_USB2ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KD_USB2Config.cmake ${PROJECT_BINARY_DIR}/KD_USB2ConfigVersion.cmake
  DESTINATION ${KD_CMAKE_DIR} COMPONENT dev)

# pkg-config. The install's file is relocatable, the prefix found from the
# file's own place. The build tree's (<build>/kd-usb2.pc, for
# PKG_CONFIG_PATH=<build>) names the tree's header directories and library,
# with the library's directory as run path, as CMake gives its own programs.
file(RELATIVE_PATH _pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
set(KD_PC_PREFIX "\${pcfiledir}/${_pc_to_prefix}")
set(KD_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(KD_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
set(KD_PC_LIBS "-L\${libdir} -lKD_USB2")
set(KD_PC_CFLAGS "-I\${includedir}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kd-usb2.pc.in ${PROJECT_BINARY_DIR}/install/kd-usb2.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/kd-usb2.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
set(KD_PC_PREFIX ${PROJECT_BINARY_DIR})
set(KD_PC_LIBDIR "$<TARGET_FILE_DIR:KD_USB2>")
set(KD_PC_INCLUDEDIR ${PROJECT_SOURCE_DIR}/include)
set(KD_PC_LIBS "-L\${libdir} -Wl,-rpath,\${libdir} -lKD_USB2")
set(KD_PC_CFLAGS "-I\${includedir} -I\${prefix}/include")  # and KD_USB2_vendor.h, which the build writes
configure_file(${CMAKE_CURRENT_LIST_DIR}/kd-usb2.pc.in ${PROJECT_BINARY_DIR}/kd-usb2-build.pc.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/kd-usb2.pc INPUT ${PROJECT_BINARY_DIR}/kd-usb2-build.pc.in)

# udev: the vendor id as udev compares it, four lower-case hex digits.
math(EXPR _vid "${KD_DEVICE_VENDOR_ID}" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x" "" _vid "${_vid}")
string(TOLOWER "000${_vid}" _vid)
string(REGEX MATCH "....$" KD_VENDOR_HEX "${_vid}")
foreach(rules 70-kd-usb2.rules 70-kd-usb2-plugdev.rules)
  configure_file(${PROJECT_SOURCE_DIR}/udev/${rules}.in ${PROJECT_BINARY_DIR}/udev/${rules} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/udev/${rules} DESTINATION ${KD_UDEV_RULES_DIR} COMPONENT runtime)
endforeach()

if(TARGET kdusb-sim)
  install(TARGETS kdusb-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
  install(TARGETS kdsim_preload LIBRARY DESTINATION ${KDSIM_PRELOAD_INSTALL_DIR} COMPONENT sim)
endif()

# The documentation, in the doc package's directory (also for a plain install).
set(KD_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/libkd-usb2-doc)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${KD_DOC_DIR} COMPONENT doc)
# Every example, so that the installed examples/CMakeLists.txt builds as it stands.
set(KD_EXAMPLES CMakeLists.txt minimal_host.c minimal_host.py stream_to_file.c running_mean.py two_devices.c
  two_devices.py read_and_stream.c kdusb_session.sh trigger_capture.py hdf5_to_pandas.py live_plot.py
  outputs_readback.py)
list(TRANSFORM KD_EXAMPLES PREPEND ${PROJECT_SOURCE_DIR}/examples/)
install(FILES ${KD_EXAMPLES} DESTINATION ${KD_DOC_DIR}/examples COMPONENT doc)
# The pages the README links, where its links find them.
install(FILES ${PROJECT_SOURCE_DIR}/docs/behaviour-notes.md ${PROJECT_SOURCE_DIR}/docs/file-layout.md
  ${PROJECT_SOURCE_DIR}/docs/arm64.md ${PROJECT_SOURCE_DIR}/docs/layout.md
  DESTINATION ${KD_DOC_DIR}/docs COMPONENT doc)
install(FILES ${PROJECT_SOURCE_DIR}/bench/results.md DESTINATION ${KD_DOC_DIR}/bench COMPONENT doc)
# The reference as make docs left it (OPTIONAL: a plain build has none);
# Sphinx's scripts that Debian packages become links to them.
install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/html DESTINATION ${KD_DOC_DIR} COMPONENT doc OPTIONAL)
install(CODE "set(KD_SPHINX_INSTALLED \"\${CMAKE_INSTALL_PREFIX}/${KD_DOC_DIR}/html/python/_static\")
  set(KD_SPHINX_STATIC \"\$ENV{DESTDIR}\${KD_SPHINX_INSTALLED}\")
  include(${CMAKE_CURRENT_LIST_DIR}/deb/link_sphinx_scripts.cmake)" COMPONENT doc)

include(${CMAKE_CURRENT_LIST_DIR}/manpages.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/deb.cmake)
