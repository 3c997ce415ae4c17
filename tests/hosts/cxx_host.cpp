// SPDX-License-Identifier: MIT
// The C host compiled as C++: the header is as clean in C++ (-pedantic).
#include "c99_host.c"
