# SPDX-License-Identifier: MIT
# Fails when a file of the library (source, header, public or generated
# header) is missing from the list that the fuzz targets are rebuilt on.
# Usage: cmake -DDEPENDS_LIST=... -DSOURCE_DIR=... -DBUILD_DIR=... -P check_depends.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${DEPENDS_LIST} listed)
file(GLOB present ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.hpp ${SOURCE_DIR}/src/*.inc
     ${SOURCE_DIR}/src/shared/*.h ${SOURCE_DIR}/include/*.h ${BUILD_DIR}/include/*.h)
set(missing "")
foreach(f IN LISTS present)
  if(NOT f IN_LIST listed)
    list(APPEND missing ${f})
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "the fuzz targets are not rebuilt on:\n  ${missing}")
endif()
list(LENGTH present n)
message(STATUS "the fuzz targets depend on all ${n} library files")
