# SPDX-License-Identifier: MIT
# kdusb, the command-line tool on the library's exported interface and the host layer.
# Included from tools/CMakeLists.txt, so the program lands next to kdusb-sim.
find_package(HDF5 REQUIRED COMPONENTS C)

set(KDUSB_DIR ${CMAKE_CURRENT_LIST_DIR})

# Everything but main(), shared with the tool's unit tests.
add_library(kdusb_core STATIC
  ${KDUSB_DIR}/session.cpp ${KDUSB_DIR}/operations.cpp ${KDUSB_DIR}/output.cpp ${KDUSB_DIR}/run_file.cpp
  ${KDUSB_DIR}/csv_sink.cpp ${KDUSB_DIR}/hdf5_sink.cpp ${KDUSB_DIR}/hdf5_device.cpp ${KDUSB_DIR}/file_room.cpp
  ${KDUSB_DIR}/hdf5_file.cpp ${KDUSB_DIR}/hdf5_run_sink.cpp ${KDUSB_DIR}/handle_session.cpp
  ${KDUSB_DIR}/multi_scan.cpp ${KDUSB_DIR}/scan_signals.cpp
  ${KDUSB_DIR}/output_file.cpp ${KDUSB_DIR}/lock_holder.cpp
  ${KDUSB_DIR}/progress_line.cpp ${KDUSB_DIR}/scan_command.cpp ${KDUSB_DIR}/exit_status.cpp)
target_include_directories(kdusb_core PUBLIC ${KDUSB_DIR})
target_compile_definitions(kdusb_core PUBLIC KDUSB_VERSION="${PROJECT_VERSION}")
target_link_libraries(kdusb_core PUBLIC kd_host HDF5::HDF5)

add_executable(kdusb ${KDUSB_DIR}/main.cpp)
target_link_libraries(kdusb PRIVATE kdusb_core CLI11::CLI11)
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set_target_properties(kdusb PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
install(TARGETS kdusb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)

# Bash completion of subcommands and options.
install(FILES ${KDUSB_DIR}/kdusb.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME kdusb COMPONENT tool)
