# SPDX-License-Identifier: MIT
# libFuzzer targets, built with clang (libFuzzer, ASan, UBSan) from the
# library's sources: a bounded run in `make test`, a long one in `make soak`.
find_program(KD_CLANGXX NAMES clang++ clang++-14)
if(NOT KD_CLANGXX OR KD_SANITIZE)
  return()
endif()

get_target_property(_kd_sources KD_USB2_objects SOURCES)
list(TRANSFORM _kd_sources PREPEND ${PROJECT_SOURCE_DIR}/src/)
# Every header the targets may include: the library's own, its public and
# generated ones, the test support. CONFIGURE_DEPENDS looks again at each
# build, so a header added later counts without configuring the tree anew.
file(GLOB _kd_headers CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/src/*.hpp ${PROJECT_SOURCE_DIR}/src/*.inc
  ${PROJECT_SOURCE_DIR}/src/shared/*.h
  ${PROJECT_SOURCE_DIR}/include/*.h ${CMAKE_CURRENT_SOURCE_DIR}/support/*.h)
list(APPEND _kd_headers ${PROJECT_BINARY_DIR}/include/KD_USB2_vendor.h)
set(_kd_fuzz_flags)
if(CMAKE_CROSSCOMPILING)
  # clang cross-compiles for the target; its libFuzzer and sanitizer runtimes
  # for it come with libclang-rt-14-dev:<arch> (make deps ARCH=<arch>).
  list(APPEND _kd_fuzz_flags --target=${KD_CROSS_TRIPLET})
endif()
list(APPEND _kd_fuzz_flags -std=c++20 -O1 -g -Wall -Wextra
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
    -I${PROJECT_SOURCE_DIR}/src -I${PROJECT_SOURCE_DIR}/src/shared
    -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_BINARY_DIR}/include
    -I${CMAKE_CURRENT_SOURCE_DIR}/support)
if(KD_WERROR)
  list(APPEND _kd_fuzz_flags -Werror)
endif()
foreach(dir IN LISTS LIBUSB_INCLUDE_DIRS)
  list(APPEND _kd_fuzz_flags -I${dir})
endforeach()

function(kd_add_fuzzer name)
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${exe}
    COMMAND ${KD_CLANGXX} ${_kd_fuzz_flags} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.cpp ${_kd_sources}
            ${LIBUSB_LINK_LIBRARIES} -o ${exe}
    DEPENDS fuzz/${name}.cpp ${_kd_sources} ${_kd_headers}
    COMMENT "Building fuzzer ${name} with clang" VERBATIM)
  add_custom_target(${name}_fuzzer ALL DEPENDS ${exe})
  # Each run starts from the corpus it grew before (kept in the build tree).
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME fuzz.${name} COMMAND ${exe} -max_total_time=20 -timeout=10 -rss_limit_mb=1024 ${corpus})
  add_test(NAME soak.fuzz.${name} COMMAND ${exe} -max_total_time=900 -timeout=10 -rss_limit_mb=1024 ${corpus})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  set_tests_properties(soak.fuzz.${name} PROPERTIES LABELS soak TIMEOUT 1200)
  if(CMAKE_CROSSCOMPILING)
    # LeakSanitizer cannot stop the threads of a process under qemu-user.
    set_tests_properties(fuzz.${name} soak.fuzz.${name} PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endif()
endfunction()

# What the targets are rebuilt on, checked against the library's files as they
# are when the test runs.
set(_kd_fuzz_depends ${_kd_sources} ${_kd_headers})
list(JOIN _kd_fuzz_depends "\n" _kd_fuzz_depends)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fuzz_depends.txt CONTENT "${_kd_fuzz_depends}\n")
add_test(NAME fuzz_depends_on_every_library_file
  COMMAND ${CMAKE_COMMAND} -DDEPENDS_LIST=${CMAKE_CURRENT_BINARY_DIR}/fuzz_depends.txt
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBUILD_DIR=${PROJECT_BINARY_DIR}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/check_depends.cmake)

kd_add_fuzzer(decode_fuzz)
set_property(TEST fuzz.decode_fuzz APPEND PROPERTY LABELS arm64_ci)
kd_add_fuzzer(reply_fuzz)
kd_add_fuzzer(scan_fuzz)
