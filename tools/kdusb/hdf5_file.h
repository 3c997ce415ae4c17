// SPDX-License-Identifier: MIT
// A scan's HDF5 file as a whole: created under a hidden name beside its path
// (output_file.h), in HDF5's single-writer/multiple-reader mode, with room on
// the disk reserved ahead of HDF5's writes; the device writers (hdf5_device.h)
// fill its groups. A file of one device writes into the root group, a file
// of several devices a group each.
#pragma once

#include <hdf5.h>

#include <chrono>
#include <memory>
#include <string>

#include "file_room.h"
#include "hdf5_device.h"
#include "output_file.h"

namespace kdusb {

class Hdf5File {
public:
    // Creates the file; throws Failure when it is refused or cannot be made
    // (the path is then left as it was).
    Hdf5File(const std::string &path, bool replace);
    ~Hdf5File();
    Hdf5File(const Hdf5File &) = delete;
    Hdf5File &operator=(const Hdf5File &) = delete;

    hid_t id() const { return file_; }
    const std::string &path() const { return path_; }
    Hdf5Status &status() { return status_; }

    // Once every group, dataset and attribute exists: readers may follow the
    // file from here (SWMR), and it takes its path. Throws Failure.
    void publish();
    // Room for `bytes` more and the close, reserved before HDF5 writes them;
    // false (with the failure kept) when there is none.
    bool haveRoom(hsize_t bytes);
    // After the writers' HDF5 calls: their first failure becomes the file's.
    void noteFailure();
    // Flushes at most once a second: what is written survives a crash, and a
    // failed write shows within a second.
    void flushWhenDue();
    // Closes the file; false when HDF5 could not (the failure is kept).
    bool close();

    // "writing PATH failed: REASON" once a write failed; empty until then.
    const std::string &failure() const { return failure_; }
    void fail(const std::string &why)
    {
        if (failure_.empty()) failure_ = why;
    }

private:
    template <class Call>
    bool check(Call call)
    {
        const bool ok = status_.check(call);
        noteFailure();
        return ok;
    }

    std::string path_;
    OutputFile output_;  // before the handles: its lock outlives HDF5's close
    hid_t file_ = -1;
    Hdf5Status status_;
    std::unique_ptr<FileRoom> room_;
    std::string failure_;
    std::chrono::steady_clock::time_point lastFlush_ = std::chrono::steady_clock::now();
};

// HDF5 is told not to clean up at exit (the files are closed before): where
// no room can be reserved, a failed close must not crash the exit.
void keepHdf5FromCleaningUpAtExit();

}  // namespace kdusb
