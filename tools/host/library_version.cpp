// SPDX-License-Identifier: MIT
#include "library_version.h"

#include <KD_USB2.h>
#include <dlfcn.h>

#include <climits>
#include <cstdlib>

namespace kdhost {

// Finds the file that holds EX_SignOn, follows its symbolic links to the real name, and returns
// what comes after the last ".so." in that path.
std::string libraryVersion()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&EX_SignOn), &info) || !info.dli_fname) return "unknown";
    char real[PATH_MAX];
    if (!realpath(info.dli_fname, real)) return "unknown";
    const std::string path = real;
    const std::size_t at = path.rfind(".so.");
    return at == std::string::npos ? "unknown" : path.substr(at + 4);
}

}  // namespace kdhost
