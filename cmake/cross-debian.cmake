# SPDX-License-Identifier: MIT
# What every cross build with Debian's cross toolchain shares; included by
# cmake/toolchain-<arch>.cmake after it names the architecture. The target's
# libraries come through multiarch (/usr/lib/<triplet>), the few development
# packages that cannot be installed beside this machine's own from the overlay
# that `make deps ARCH=<arch>` unpacks (scripts/deps.sh). Programs of the
# target run under qemu-user, which the kernel starts for them (binfmt_misc),
# so tests, probes and the programs they start run as they are.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KD_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KD_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KD_CROSS_TRIPLET})
set(PKG_CONFIG_EXECUTABLE ${KD_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for the target")

set(KD_CROSS_OVERLAY /opt/kd-cross/${KD_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${KD_CROSS_OVERLAY} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_PATH} ${KD_CROSS_OVERLAY}/usr/lib/${KD_CROSS_TRIPLET}/pkgconfig)
# HDF5's compiler wrapper (h5cc) on this machine gives its own architecture's paths.
set(HDF5_C_COMPILER_EXECUTABLE /bin/false CACHE FILEPATH "no HDF5 compiler wrapper in cross builds")

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${KD_CROSS_QEMU}-static)
