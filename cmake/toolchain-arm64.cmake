# SPDX-License-Identifier: MIT
# 64-bit ARM (Debian's arm64): make build ARCH=arm64, make test-arm64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KD_CROSS_ARCH arm64)
set(KD_CROSS_TRIPLET aarch64-linux-gnu)
set(KD_CROSS_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
