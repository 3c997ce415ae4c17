# SPDX-License-Identifier: MIT
# kdusb-sim: runs any program against the simulated bus. Included from
# tools/CMakeLists.txt, so the program lands next to kdusb.
set(KDUSB_SIM_DIR ${CMAKE_CURRENT_LIST_DIR})

# The options and their meaning, shared with the program's tests.
add_library(kdusb_sim_options STATIC ${KDUSB_SIM_DIR}/sim_options.cpp)
target_include_directories(kdusb_sim_options PUBLIC ${KDUSB_SIM_DIR})
target_link_libraries(kdusb_sim_options PUBLIC kdsim_model CLI11::CLI11)
target_compile_definitions(kdusb_sim_options PRIVATE KDUSB_VERSION="${PROJECT_VERSION}")

add_executable(kdusb-sim ${KDUSB_SIM_DIR}/kdusb-sim.cpp)
target_link_libraries(kdusb-sim PRIVATE kdusb_sim_options kdsim)
# Its preload library: installed under the library directory, found from the
# program's own place (relocatable), or in the build tree from there
# (sim/CMakeLists.txt). KDSIM_LOADER_LIB: what the dynamic loader's $LIB
# stands for on this architecture, when the preload's path holds it.
set(KDSIM_PRELOAD_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/kdusb-sim)
set(KDSIM_PRELOAD_INSTALL_DIR ${KDSIM_PRELOAD_INSTALL_DIR} PARENT_SCOPE)  # for the install rules
file(RELATIVE_PATH _preload_from_bin /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${KDSIM_PRELOAD_INSTALL_DIR})
file(RELATIVE_PATH _preload_in_build ${CMAKE_CURRENT_BINARY_DIR} ${PROJECT_BINARY_DIR}/${KDSIM_PRELOAD_BUILD_DIR})
set(_loader_lib "")
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(_loader_lib lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
target_compile_definitions(kdusb-sim PRIVATE KDSIM_PRELOAD_NAME="$<TARGET_FILE_NAME:kdsim_preload>"
  KDSIM_PRELOAD_FROM_BIN="${_preload_from_bin}" KDSIM_PRELOAD_IN_BUILD="${_preload_in_build}"
  KDSIM_LOADER_LIB="${_loader_lib}")
target_link_libraries(kdusb-sim PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(kdusb-sim kdsim_preload)
