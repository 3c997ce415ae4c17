// SPDX-License-Identifier: MIT
// Which process holds an open-file-description lock on a file. The kernel
// gives such locks no PID (F_OFD_GETLK and /proc/locks say -1), but the
// holder's /proc/PID/fdinfo/FD lists the lock under the descriptor that holds it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

namespace kdusb {

// The PID of a process whose descriptor of `file` (its device and inode)
// holds an OFD write lock; nullopt when /proc shows none (another user's
// processes are closed to us, and so may be a container's).
std::optional<pid_t> ofdWriteLockHolder(const struct stat &file);

}  // namespace kdusb
