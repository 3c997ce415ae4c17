// SPDX-License-Identifier: MIT
// A scan's output file on the disk: one writer at a time, and an old file
// replaced only when the user says so, never truncated.
//
// The writer holds an open-file-description lock (F_OFD_SETLK) on its file
// for the whole scan. Not a POSIX record lock: those fall when any descriptor
// of the process on the file is closed, and HDF5 opens and closes its own.
// Not flock: HDF5 flocks the file itself, and two flocks conflict even in one
// process. The new file is made beside the old one under a hidden name,
// locked before a byte is written, and takes the path in one rename once it
// has been created whole; the old file's inode is never truncated, so a
// reader holding it keeps its data, and a failed create leaves it as it was.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace kdusb {

class OutputFile {
public:
    // Claims `path` (shown in messages as given) for this writer. Throws Failure:
    // "PATH is being written by another program (PID N)" while another writer
    // holds it, "PATH exists; give --force to replace it" when it exists and
    // `replace` is false, "cannot create PATH: REASON" when it cannot be made.
    // A path that is no regular file (a device, a FIFO) is written in place.
    OutputFile(const std::string &path, bool replace);
    ~OutputFile();  // removes the new file unless it took the path; releases the locks
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Where the writer creates its file: the hidden new file, or the path itself in place.
    const std::string &writePath() const { return writePath_; }

    // Gives the new file the path, replacing the old one in one step (nothing
    // to do in place). Throws Failure as the constructor does when another
    // writer took the path meanwhile; the old file is then untouched.
    void commit();

private:
    void claimExisting();  // locks the file at the path, as long as the path still names it
    void makeNewFile();

    std::string shown_;      // the path as the user gave it
    std::string target_;     // the path to replace: `shown_`, or where its symbolic link leads
    std::string writePath_;  // the hidden new file, or `target_` in place
    bool replace_ = false;
    bool inPlace_ = false;
    bool committed_ = false;
    int oldFd_ = -1;  // the old file at the path, locked while the new one is made
    struct stat old_ {};
    int newFd_ = -1;  // the new file, locked until the writer is done
};

// The early check, before any device is touched: throws Failure as OutputFile
// would, changes nothing and takes no lock ("-", standard output, passes).
void checkOutputPath(const std::string &path, bool replace);

// The line for a file that another writer holds, with its PID where /proc shows it.
std::string beingWrittenText(const std::string &shown, std::optional<pid_t> holder);

}  // namespace kdusb
