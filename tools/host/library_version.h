// SPDX-License-Identifier: MIT
// The version of the library this process has loaded, from its file name
// (libKD_USB2.so.1.0.0 gives "1.0.0"); "unknown" when it cannot be told.
#pragma once

#include <string>

namespace kdhost {

std::string libraryVersion();

}  // namespace kdhost
