// SPDX-License-Identifier: MIT
#include "lock_holder.h"

#include <dirent.h>

#include <cctype>
#include <fstream>
#include <string>

namespace kdusb {

namespace {

bool isNumber(const char *name)
{
    if (*name == '\0') return false;
    for (; *name; ++name)
        if (!std::isdigit(static_cast<unsigned char>(*name))) return false;
    return true;
}

// "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:10954113 0 EOF" in the descriptor's fdinfo
// (or POSIX for a process's record lock; FLOCK, HDF5's own, conflicts with neither).
bool holdsRecordLock(const std::string &fdinfo)
{
    std::ifstream in(fdinfo);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("lock:") &&
            (line.find(" OFDLCK ") != std::string::npos || line.find(" POSIX ") != std::string::npos))
            return true;
    return false;
}

// The first descriptor of process `pid` on `file` that holds the lock.
bool holds(const std::string &pid, const struct stat &file)
{
    const std::string fdDir = "/proc/" + pid + "/fd/";
    DIR *fds = ::opendir(fdDir.c_str());
    if (!fds) return false;  // gone, or not ours to look at
    bool found = false;
    while (const dirent *fd = ::readdir(fds)) {
        if (!isNumber(fd->d_name)) continue;
        struct stat st {};
        if (::stat((fdDir + fd->d_name).c_str(), &st) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino)
            continue;
        if (holdsRecordLock("/proc/" + pid + "/fdinfo/" + fd->d_name)) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

}  // namespace

std::optional<pid_t> recordLockHolder(const struct stat &file)
{
    DIR *proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<pid_t> holder;
    while (const dirent *e = ::readdir(proc)) {
        if (!isNumber(e->d_name) || !holds(e->d_name, file)) continue;
        holder = static_cast<pid_t>(std::stol(e->d_name));
        break;
    }
    ::closedir(proc);
    return holder;
}

}  // namespace kdusb
