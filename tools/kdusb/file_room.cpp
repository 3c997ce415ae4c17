// SPDX-License-Identifier: MIT
#include "file_room.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kdusb {

namespace {
constexpr uint64_t kStep = 16ull << 20;  // one fallocate per 16 MiB written
}

FileRoom::FileRoom(int fd) : fd_(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1) {}

FileRoom::~FileRoom()
{
    release();
}

bool FileRoom::reserve(uint64_t end, std::string &why)
{
    if (end <= reserved_ || !canReserve_ || fd_ < 0) return true;
    uint64_t target = end + kStep;
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        if (end > limit.rlim_cur) {
            why = std::strerror(EFBIG);
            return false;
        }
        target = std::min<uint64_t>(target, limit.rlim_cur);
    }
    // The step first, then only what is needed: a nearly full disk still takes it.
    for (const uint64_t upTo : {target, end}) {
        if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_),
                        static_cast<off_t>(upTo - reserved_)) == 0) {
            reserved_ = upTo;
            return true;
        }
        if (errno == EOPNOTSUPP || errno == ENOSYS || errno == ENODEV || errno == ESPIPE || errno == EINVAL) {
            canReserve_ = false;  // nothing to promise here
            return true;
        }
        if (errno != ENOSPC) break;
    }
    why = std::strerror(errno);
    return false;
}

void FileRoom::release()
{
    if (fd_ < 0) return;
    struct stat st {};
    if (reserved_ > 0 && ::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) < reserved_) {
        // A hole punched past the end frees tmpfs's room; ext4 frees it on a truncation to the same size.
        ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size,
                    static_cast<off_t>(reserved_ - static_cast<uint64_t>(st.st_size)));
        if (::ftruncate(fd_, st.st_size) != 0) {
            // nothing more to give back
        }
    }
    reserved_ = 0;
    ::close(fd_);
    fd_ = -1;
}

}  // namespace kdusb
