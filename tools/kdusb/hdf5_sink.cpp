// SPDX-License-Identifier: MIT
// The HDF5 file: three extendible datasets that grow with every block, and
// the scan's settings (at creation) and outcome (at the end) as attributes.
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

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "failure.h"
#include "file_room.h"
#include "output_file.h"
#include "sample_sink.h"

namespace kdusb {

using kdhost::codeToVolts;
using kdhost::Failure;

namespace {

constexpr hsize_t kChunk = 65536;
constexpr H5Z_filter_t kLzfFilter = 32000;      // the LZF filter's registered id (h5py has it built in)
constexpr unsigned kGzipLevel = 4;              // a fair trade of speed for size at the device's top rate
constexpr hsize_t kBytesPerSample = 4 + 8 + 1;  // raw, volts, channel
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
    Hdf5Sink(const std::string &path, const ScanSettings &s, bool replace) : path_(path), output_(path, replace)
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
            raw_ = makeDataset("raw", H5T_STD_I32LE, s.compression);
            volts_ = makeDataset("volts", H5T_IEEE_F64LE, s.compression);
            channel_ = makeDataset("channel", H5T_STD_U8LE, s.compression);
        } catch (...) {
            close();
            throw;
        }
        text(raw_, "units", "counts");
        text(volts_, "units", "V");
        text(channel_, "units", "channel number");
        text(file_, "tool", s.toolVersion);
        text(file_, "library_version", s.libraryVersion);
        attribute("vendor_id", H5T_NATIVE_INT, H5T_STD_I32LE, int{DEVICE_VENDOR_ID});
        attribute("device_number", H5T_NATIVE_INT, H5T_STD_I32LE, int{s.device});
        text(file_, "device_serial", s.serial);
        attribute("requested_rate_hz", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, s.requestedRate);
        attribute("rate_hz", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, s.rate);
        attribute("requested_scan_rate_hz", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, s.requestedScanRate);
        attribute("scan_rate_hz", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, s.scanRate);
        attribute("channels", H5T_NATIVE_INT, H5T_STD_I32LE, s.channels);
        attribute("tagged", H5T_NATIVE_INT, H5T_STD_I32LE, int{s.tagged});
        attribute("packets_per_read", H5T_NATIVE_INT, H5T_STD_I32LE, s.packetsPerRead);
        attribute("scan_code", H5T_NATIVE_INT, H5T_STD_I32LE, s.scanCode);
        attribute("buffer_samples", H5T_NATIVE_UINT32, H5T_STD_U32LE, s.ringSamples);
        attribute("requested_samples", H5T_NATIVE_UINT64, H5T_STD_U64LE, s.requestedSamples);
        attribute("zero_volts_code", H5T_NATIVE_INT32, H5T_STD_I32LE, kdhost::kZeroVoltsCode);
        attribute("volts_per_count", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, kdhost::kVoltsPerCount);
        text(file_, "started", s.started);
        text(file_, "compression", s.compression);
        // Replaced at the end; left as they are if the process is killed first.
        text(file_, "end", "incomplete");
        text(file_, "end_detail", "the scan did not finish writing this file");
        attribute("samples", H5T_NATIVE_UINT64, H5T_STD_U64LE, uint64_t{0});
        attribute("device_confirmed_end", H5T_NATIVE_INT, H5T_STD_I32LE, 0);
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

    ~Hdf5Sink() override { close(); }

    void write(const SampleBlock &block) override
    {
        const hsize_t n = block.raw.size();
        if (!failure().empty() || !haveRoom(n)) return;
        voltsBuffer_.resize(n);
        for (hsize_t i = 0; i < n; ++i) voltsBuffer_[i] = codeToVolts(block.raw[i]);
        append(raw_, H5T_NATIVE_INT32, block.raw.data(), n);
        append(volts_, H5T_NATIVE_DOUBLE, voltsBuffer_.data(), n);
        append(channel_, H5T_NATIVE_UINT8, block.channels.data(), n);
        size_ += n;
        const auto now = std::chrono::steady_clock::now();
        // What is written survives a crash, and a failed write shows within a second.
        if (failure().empty() && now - lastFlush_ >= std::chrono::seconds(1)) {
            check([&] { return H5Fflush(file_, H5F_SCOPE_LOCAL); });
            lastFlush_ = now;
        }
    }

    void finish(const ScanClose &c) override
    {
        if (!hdf5Failed_) {  // a broken file keeps its end "incomplete"; one short of room ends whole
            attribute("samples", H5T_NATIVE_UINT64, H5T_STD_U64LE, failure().empty() ? c.samples : size_);
            attribute("device_confirmed_end", H5T_NATIVE_INT, H5T_STD_I32LE, int{c.deviceConfirmedEnd});
            text(file_, "end", c.end);
            text(file_, "end_detail", c.detail);
        }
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
        if (room_->reserve(size + samples * kBytesPerSample + kCloseRoom, why)) return true;
        fail("writing " + path_ + " failed: " + why);
        return false;
    }

    hid_t makeDataset(const char *name, hid_t fileType, const std::string &compression)
    {
        const hsize_t zero = 0, unlimited = H5S_UNLIMITED;
        const hid_t space = H5Screate_simple(1, &zero, &unlimited);
        const hid_t props = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(props, 1, &kChunk);
        if (compression == "gzip" || compression == "lzf")
            H5Pset_shuffle(props);  // bytes of equal weight side by side: samples differ in their low bytes
        if (compression == "gzip") H5Pset_deflate(props, kGzipLevel);
        if (compression == "lzf") H5Pset_filter(props, kLzfFilter, H5Z_FLAG_MANDATORY, 0, nullptr);
        const hid_t set = H5Dcreate2(file_, name, fileType, space, H5P_DEFAULT, props, H5P_DEFAULT);
        H5Pclose(props);
        H5Sclose(space);
        if (set < 0) throw Failure("cannot create the dataset '" + std::string(name) + "' in " + path_ + " (HDF5)");
        return set;
    }

    void append(hid_t set, hid_t memType, const void *data, hsize_t n)
    {
        if (n == 0 || !failure().empty()) return;
        const hsize_t grown = size_ + n;
        if (!check([&] { return H5Dset_extent(set, &grown); })) return;  // all three grow together: size_ is theirs
        const hid_t fileSpace = H5Dget_space(set);
        H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, &size_, nullptr, &n, nullptr);
        const hid_t memSpace = H5Screate_simple(1, &n, nullptr);
        check([&] { return H5Dwrite(set, memType, memSpace, fileSpace, H5P_DEFAULT, data); });
        H5Sclose(memSpace);
        H5Sclose(fileSpace);
    }

    // Runs an HDF5 call; keeps its failure, the first, with the system's reason
    // (HDF5 leaves errno as its write found it).
    template <class Call>
    bool check(Call call)
    {
        errno = 0;
        if (call() >= 0) return true;
        const int reason = errno;
        hdf5Failed_ = true;
        fail("writing " + path_ + " failed: " + (reason ? std::strerror(reason) : "HDF5 could not write it"));
        return false;
    }

    // A scalar attribute of `owner`, created or (at the end) written over.
    hid_t scalarAttribute(hid_t owner, const char *name, hid_t fileType)
    {
        if (H5Aexists(owner, name) > 0) return H5Aopen(owner, name, H5P_DEFAULT);
        const hid_t space = H5Screate(H5S_SCALAR);
        const hid_t a = H5Acreate2(owner, name, fileType, space, H5P_DEFAULT, H5P_DEFAULT);
        H5Sclose(space);
        return a;
    }

    template <class T>
    void attribute(const char *name, hid_t memType, hid_t fileType, T value)
    {
        const hid_t a = scalarAttribute(file_, name, fileType);
        check([&] { return a < 0 ? herr_t{-1} : H5Awrite(a, memType, &value); });
        if (a >= 0) H5Aclose(a);
    }

    // Variable-length UTF-8 text: h5py reads it as str.
    void text(hid_t owner, const char *name, const std::string &value)
    {
        const hid_t type = H5Tcopy(H5T_C_S1);
        H5Tset_size(type, H5T_VARIABLE);
        H5Tset_cset(type, H5T_CSET_UTF8);
        const hid_t a = scalarAttribute(owner, name, type);
        const char *data = value.c_str();
        check([&] { return a < 0 ? herr_t{-1} : H5Awrite(a, type, &data); });
        if (a >= 0) H5Aclose(a);
        H5Tclose(type);
    }

    bool close()
    {
        bool ok = true;
        for (hid_t *set : {&raw_, &volts_, &channel_}) {
            if (*set >= 0 && H5Dclose(*set) < 0) ok = false;
            *set = -1;
        }
        if (file_ >= 0 && H5Fclose(file_) < 0) ok = false;
        file_ = -1;
        if (room_) room_->release();
        return ok;
    }

    std::string path_;
    OutputFile output_;  // before the handles: its lock outlives HDF5's close
    hid_t file_ = -1, raw_ = -1, volts_ = -1, channel_ = -1;
    hsize_t size_ = 0;  // samples in each dataset
    std::unique_ptr<FileRoom> room_;
    bool hdf5Failed_ = false;  // then the file cannot be completed
    std::chrono::steady_clock::time_point lastFlush_ = std::chrono::steady_clock::now();
    std::vector<double> voltsBuffer_;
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
