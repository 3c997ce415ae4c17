# Install rules and the Debian package: the library with its SONAME, the
# header, pkg-config and CMake package files, the tools, the Python package
# (python/CMakeLists.txt) and the udev rules.
include(CMakePackageConfigHelpers)

add_library(KD_USB2::KD_USB2 ALIAS KD_USB2)  # the same name in the tree as installed

set(KD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KD_USB2)
set(KD_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING "Where the udev rules go, relative to the prefix")

install(TARGETS KD_USB2 EXPORT KD_USB2Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/KD_USB2.h ${PROJECT_BINARY_DIR}/include/KD_USB2_vendor.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT KD_USB2Targets NAMESPACE KD_USB2:: DESTINATION ${KD_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KD_USB2Config.cmake.in
  ${PROJECT_BINARY_DIR}/KD_USB2Config.cmake INSTALL_DESTINATION ${KD_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KD_USB2ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KD_USB2Config.cmake ${PROJECT_BINARY_DIR}/KD_USB2ConfigVersion.cmake
  DESTINATION ${KD_CMAKE_DIR} COMPONENT development)

# pkg-config: relocatable, the prefix found from the file's own place.
file(RELATIVE_PATH KD_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kd-usb2.pc.in ${PROJECT_BINARY_DIR}/kd-usb2.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kd-usb2.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# udev: the vendor id as udev compares it, four lower-case hex digits.
math(EXPR _vid "${KD_DEVICE_VENDOR_ID}" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x" "" _vid "${_vid}")
string(TOLOWER "000${_vid}" _vid)
string(REGEX MATCH "....$" KD_VENDOR_HEX "${_vid}")
foreach(rules 70-kd-usb2.rules 70-kd-usb2-plugdev.rules)
  configure_file(${PROJECT_SOURCE_DIR}/udev/${rules}.in ${PROJECT_BINARY_DIR}/udev/${rules} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/udev/${rules} DESTINATION ${KD_UDEV_RULES_DIR} COMPONENT runtime)
endforeach()

foreach(tool kdusb-sim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# The Debian package: everything above in one .deb (cpack -G DEB in the build tree).
set(KD_PACKAGE_MAINTAINER "KD-USB2 maintainers <kd-usb2@localhost>" CACHE STRING "Maintainer of the .deb")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kd-usb2)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Driver library and tools for the KD-USB2 USB data-acquisition devices")
set(CPACK_PACKAGE_CONTACT ${KD_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-numpy, libatomic1, libusb-1.0-0-dev, pkg-config")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-matplotlib, umockdev")
include(CPack)
