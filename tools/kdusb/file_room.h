// SPDX-License-Identifier: MIT
// Room reserved on the disk ahead of a writer that cannot survive a failed
// write (HDF5: a file whose writes failed cannot be closed). The room is
// allocated with fallocate, the file's size unchanged, and checked against
// the file size limit; the writer asks for room before each step and stops,
// its file still whole, when there is none.
#pragma once

#include <cstdint>
#include <string>

namespace kdusb {

class FileRoom {
public:
    // Watches the file open at `fd` (a descriptor of its own: the writer may close `fd`).
    explicit FileRoom(int fd);
    ~FileRoom();  // releases the room left beyond the file's end
    FileRoom(const FileRoom &) = delete;
    FileRoom &operator=(const FileRoom &) = delete;

    // Makes sure that writes below `end` (bytes from the file's start) cannot
    // fail for want of room: reserves up to `end` plus a step. False, with the
    // system's reason in `why`, when the disk or the file size limit has no
    // room for it. Where the file system cannot reserve, true (no promise).
    bool reserve(uint64_t end, std::string &why);

    // Gives back the room beyond the file's end (once the writer has closed it).
    void release();

    uint64_t reserved() const { return reserved_; }

private:
    int fd_ = -1;
    uint64_t reserved_ = 0;
    bool canReserve_ = true;
};

}  // namespace kdusb
