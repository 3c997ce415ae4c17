// SPDX-License-Identifier: MIT
// The HDF5 file: one device's datasets and attributes (hdf5_device.h) in its
// root group, growing with every block, the scan's settings written at
// creation and its outcome at the end.
// Until the end is written the file says end "incomplete", so a file left by
// a killed process is never taken for a whole one.
//
// HDF5 cannot close a file whose writes have failed (and its clean-up at exit
// then crashed on the half-closed file), so the sink keeps room reserved on
// the disk ahead of HDF5's writes: when there is none left, it stops taking
// samples and closes the file whole, with what it holds.
//
// The file is written in HDF5's single-writer/multiple-reader mode (SWMR):
// once the datasets and attributes exist, readers that open it so follow the
// datasets as they grow (each flush shows them what was written). That mode
// takes the file format of HDF5 1.10 and later.
//
// The file is made under a hidden name beside its path and takes the path
// once it is created whole (output_file.h), so that a reader still holding an
// old file at the path, or a failed create, leaves that file as it was.
#include <fcntl.h>
#include <hdf5.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <KD_USB2.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "failure.h"
#include "file_room.h"
#include "hdf5_device.h"
#include "output_file.h"
#include "sample_sink.h"

namespace kdusb {

using kdhost::Failure;

namespace {

constexpr H5Z_filter_t kLzfFilter = 32000;  // the LZF filter's registered id (h5py has it built in)
// Beyond the file's end, what HDF5 may still write before the next check and
// when it closes the file: the chunk caches (1 MiB per dataset) and metadata.
constexpr hsize_t kCloseRoom = 8 << 20;

// HDF5 is told not to clean up at exit (the files are closed before): where
// no room can be reserved, a failed close must not crash the exit.
void keepHdf5FromCleaningUpAtExit()
{
    static const bool once = [] {
        H5dont_atexit();  // before any other HDF5 call, or it does nothing
        return true;
    }();
    (void)once;
}

class Hdf5Sink final : public SampleSink {
public:
    Hdf5Sink(const std::string &path, const ScanSettings &s, bool replace)
        : path_(path), output_(path, replace), tagged_(s.tagged)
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
        try {
            device_ = std::make_unique<Hdf5DeviceWriter>(file_, s, path_, status_);  // one device: the root group
        } catch (...) {
            close();
            throw;
        }
        // Every object exists now: from here readers may follow the file, which takes its path.
        check([&] { return H5Fstart_swmr_write(file_); });
        try {
            if (!failure().empty()) throw Failure(failure());
            output_.commit();
        } catch (...) {
            close();
            throw;
        }
    }

    ~Hdf5Sink() override
    {
        close();
    }

    void write(const SampleBlock &block) override
    {
        if (!failure().empty() || !haveRoom(block.raw.size())) return;
        device_->append(block);
        noteFailure();
        const auto now = std::chrono::steady_clock::now();
        // What is written survives a crash, and a failed write shows within a second.
        if (failure().empty() && now - lastFlush_ >= std::chrono::seconds(1)) {
            check([&] { return H5Fflush(file_, H5F_SCOPE_LOCAL); });
            lastFlush_ = now;
        }
    }

    void finish(const ScanClose &c) override
    {
        // One short of room ends whole, with what it holds; a broken file keeps its end "incomplete".
        device_->finish(c, failure().empty() ? c.samples : device_->samples());
        noteFailure();
        if (!close()) fail("writing " + path_ + " failed (HDF5)");
        if (!failure().empty()) throw Failure(failure());
    }

private:
    // Room for `samples` more and the close, reserved before HDF5 writes.
    bool haveRoom(hsize_t samples)
    {
        hsize_t size = 0;
        if (!room_ || H5Fget_filesize(file_, &size) < 0) return true;
        std::string why;
        if (room_->reserve(size + samples * Hdf5DeviceWriter::bytesPerSample(tagged_) + kCloseRoom, why)) return true;
        fail("writing " + path_ + " failed: " + why);
        return false;
    }

    // Runs an HDF5 call of the file's own; its failure is the sink's.
    template <class Call>
    bool check(Call call)
    {
        const bool ok = status_.check(call);
        noteFailure();
        return ok;
    }

    // The first failed HDF5 call, with the system's reason (HDF5 leaves errno as its write found it).
    void noteFailure()
    {
        if (status_.failed)
            fail("writing " + path_ +
                 " failed: " + (status_.reason ? std::strerror(status_.reason) : "HDF5 could not write it"));
    }

    bool close()
    {
        bool ok = !device_ || device_->close();
        device_.reset();
        if (file_ >= 0 && H5Fclose(file_) < 0) ok = false;
        file_ = -1;
        if (room_) room_->release();
        return ok;
    }

    std::string path_;
    OutputFile output_;  // before the handles: its lock outlives HDF5's close
    bool tagged_;
    hid_t file_ = -1;
    Hdf5Status status_;
    std::unique_ptr<Hdf5DeviceWriter> device_;
    std::unique_ptr<FileRoom> room_;
    std::chrono::steady_clock::time_point lastFlush_ = std::chrono::steady_clock::now();
};

}  // namespace

std::unique_ptr<SampleSink> makeHdf5Sink(const std::string &path, const ScanSettings &settings, bool replace)
{
    return std::make_unique<Hdf5Sink>(path, settings, replace);
}

bool hdf5HasFilter(const std::string &name)
{
    keepHdf5FromCleaningUpAtExit();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const H5Z_filter_t filter = name == "gzip" ? H5Z_FILTER_DEFLATE : name == "lzf" ? kLzfFilter : H5Z_FILTER_ERROR;
    if (filter == H5Z_FILTER_ERROR) return false;
    unsigned flags = 0;
    return H5Zfilter_avail(filter) > 0 && H5Zget_filter_info(filter, &flags) >= 0 &&
           (flags & H5Z_FILTER_CONFIG_ENCODE_ENABLED) != 0;
}

}  // namespace kdusb
