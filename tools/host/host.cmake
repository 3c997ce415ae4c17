# SPDX-License-Identifier: MIT
# The host layer: what kdusb, the tests, the benchmarks and the examples share
# (device opening, sign-on rule, scan setup and draining, end
# classification, physical constants). Included from tools/CMakeLists.txt.
find_package(Threads REQUIRED)
set(KDHOST_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(kd_host STATIC
  ${KDHOST_DIR}/failure.cpp ${KDHOST_DIR}/devices.cpp ${KDHOST_DIR}/signon.cpp
  ${KDHOST_DIR}/library_version.cpp ${KDHOST_DIR}/scan_runner.cpp ${KDHOST_DIR}/end_report.cpp ${KDHOST_DIR}/scan_checks.cpp
  ${KDHOST_DIR}/trigger_text.cpp)
target_include_directories(kd_host PUBLIC ${KDHOST_DIR})
target_link_libraries(kd_host PUBLIC KD_USB2 kd_device_numbers Threads::Threads)

