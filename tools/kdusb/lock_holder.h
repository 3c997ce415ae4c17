// SPDX-License-Identifier: MIT
// Which process holds a record lock on a file, the open-file-description
// lock of another writer above all. The kernel gives such locks no PID
// (F_OFD_GETLK and /proc/locks say -1), but the holder's /proc/PID/fdinfo/FD
// lists the lock under its descriptor of the file (a POSIX lock too).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

namespace kdusb {

// The PID of a process whose descriptor of `file` (its device and inode)
// shows an OFD or POSIX lock, the locks that conflict with a writer's OFD
// lock (flock does not); nullopt when /proc shows none (another user's
// processes are closed to us, and so may be a container's).
std::optional<pid_t> recordLockHolder(const struct stat &file);

}  // namespace kdusb
