# SPDX-License-Identifier: MIT
# The host layer: what kdusb, the tests, the benchmarks and the examples share
# (device opening, sign-on rule, read sizing, scan setup and draining, end
# classification, physical constants). Included from tools/CMakeLists.txt.
find_package(Threads REQUIRED)
set(KDHOST_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(kd_host STATIC
  ${KDHOST_DIR}/failure.cpp ${KDHOST_DIR}/devices.cpp ${KDHOST_DIR}/signon.cpp ${KDHOST_DIR}/read_sizing.cpp
  ${KDHOST_DIR}/library_version.cpp ${KDHOST_DIR}/scan_runner.cpp ${KDHOST_DIR}/end_report.cpp ${KDHOST_DIR}/scan_checks.cpp
  ${KDHOST_DIR}/trigger_text.cpp)
target_include_directories(kd_host PUBLIC ${KDHOST_DIR})
target_link_libraries(kd_host PUBLIC KD_USB2 kd_device_numbers Threads::Threads)

# Read sizing over a grid, for comparison with other hosts' sizing.
add_executable(read_sizing_grid ${KDHOST_DIR}/read_sizing_grid.cpp)
target_link_libraries(read_sizing_grid PRIVATE kd_host)
set_target_properties(read_sizing_grid PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/host)
