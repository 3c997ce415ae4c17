// SPDX-License-Identifier: MIT
// HDF5 cannot close a file whose writes have failed (and its clean-up at exit
// then crashed on the half-closed file), so the file keeps room reserved on
// the disk ahead of HDF5's writes: when there is none left, its writers stop
// taking samples and the file closes whole, with what it holds.
//
// The file is written in HDF5's single-writer/multiple-reader mode (SWMR):
// once the datasets and attributes exist, readers that open it so follow the
// datasets as they grow (each flush shows them what was written). That mode
// takes the file format of HDF5 1.10 and later.
#include "hdf5_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure.h"

namespace kdusb {

using kdhost::Failure;

namespace {

// Beyond the file's end, what HDF5 may still write before the next check and
// when it closes the file: the chunk caches (1 MiB per dataset) and metadata.
constexpr hsize_t kCloseRoom = 8 << 20;

}  // namespace

void keepHdf5FromCleaningUpAtExit()
{
    static const bool once = [] {
        H5dont_atexit();  // before any other HDF5 call, or it does nothing
        return true;
    }();
    (void)once;
}

Hdf5File::Hdf5File(const std::string &path, bool replace) : path_(path), output_(path, replace)
{
    keepHdf5FromCleaningUpAtExit();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // errors become our own one-line failures
    const std::string &made = output_.writePath();
    // HDF5 does not say why a create failed: open the file first for the system's reason.
    const int fd = ::open(made.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("cannot create " + path_ + ": " + std::strerror(errno));
    ::close(fd);
    errno = 0;
    const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);  // SWMR needs the 1.10 format
#if H5_VERSION_GE(1, 10, 7)
    // kdusb's own lock guards the file (output_file.h); HDF5's flock, dropped under SWMR anyway, would
    // clash with it where flock is emulated by record locks (NFS).
    H5Pset_file_locking(access, false, true);
#endif
    file_ = H5Fcreate(made.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access);
    H5Pclose(access);
    if (file_ < 0)
        throw Failure("cannot create " + path_ + " as an HDF5 file" +
                      (errno ? ": " + std::string(std::strerror(errno)) : ""));
    void *handle = nullptr;
    if (H5Fget_vfd_handle(file_, H5P_DEFAULT, &handle) >= 0 && handle)
        room_ = std::make_unique<FileRoom>(*static_cast<int *>(handle));
    if (!haveRoom(0)) {
        close();
        throw Failure(failure());
    }
}

Hdf5File::~Hdf5File()
{
    close();
}

void Hdf5File::publish()
{
    check([&] { return H5Fstart_swmr_write(file_); });
    if (!failure().empty()) throw Failure(failure());
    output_.commit();
}

bool Hdf5File::haveRoom(hsize_t bytes)
{
    hsize_t size = 0;
    if (!room_ || H5Fget_filesize(file_, &size) < 0) return true;
    std::string why;
    if (room_->reserve(size + bytes + kCloseRoom, why)) return true;
    fail("writing " + path_ + " failed: " + why);
    return false;
}

// The first failed HDF5 call, with the system's reason (HDF5 leaves errno as its write found it).
void Hdf5File::noteFailure()
{
    if (status_.failed)
        fail("writing " + path_ +
             " failed: " + (status_.reason ? std::strerror(status_.reason) : "HDF5 could not write it"));
}

void Hdf5File::flushWhenDue()
{
    const auto now = std::chrono::steady_clock::now();
    if (failure().empty() && now - lastFlush_ >= std::chrono::seconds(1)) {
        check([&] { return H5Fflush(file_, H5F_SCOPE_LOCAL); });
        lastFlush_ = now;
    }
}

bool Hdf5File::close()
{
    bool ok = true;
    if (file_ >= 0 && H5Fclose(file_) < 0) ok = false;
    file_ = -1;
    if (room_) room_->release();
    if (!ok) fail("writing " + path_ + " failed (HDF5)");
    return ok;
}

}  // namespace kdusb
