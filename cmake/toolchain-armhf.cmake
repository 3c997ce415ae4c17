# SPDX-License-Identifier: MIT
# 32-bit ARM with the hard-float ABI (Debian's armhf): make build ARCH=armhf.
# Pointers are 4 bytes there, so the shared records' layouts differ from the
# 64-bit ones: the header's and the Python package's layout checks run on it.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KD_CROSS_ARCH armhf)
set(KD_CROSS_TRIPLET arm-linux-gnueabihf)
set(KD_CROSS_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
