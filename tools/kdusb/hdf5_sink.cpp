// SPDX-License-Identifier: MIT
// The HDF5 file: three extendible datasets that grow with every block, and
// the scan's settings (at creation) and outcome (at the end) as attributes.
// Until the end is written the file says end "incomplete", so a file left by
// a killed process is never taken for a whole one.
#include <fcntl.h>
#include <hdf5.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <KD_USB2.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "failure.h"
#include "sample_sink.h"

namespace kdusb {

using kdhost::codeToVolts;
using kdhost::Failure;

namespace {

constexpr hsize_t kChunk = 65536;

class Hdf5Sink final : public SampleSink {
public:
    Hdf5Sink(const std::string &path, const ScanSettings &s) : path_(path)
    {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // errors become our own one-line failures
        // HDF5 does not say why a create failed: open the path first for the system's reason.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) throw Failure("cannot create " + path_ + ": " + std::strerror(errno));
        ::close(fd);
        file_ = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        if (file_ < 0) throw Failure("cannot create " + path_ + " as an HDF5 file");
        try {
            raw_ = makeDataset("raw", H5T_STD_I32LE);
            volts_ = makeDataset("volts", H5T_IEEE_F64LE);
            channel_ = makeDataset("channel", H5T_STD_U8LE);
        } catch (...) {
            close();
            throw;
        }
        text(raw_, "units", "counts");
        text(volts_, "units", "V");
        text(channel_, "units", "channel number");
        text(file_, "tool", s.toolVersion);
        text(file_, "library_version", s.libraryVersion);
        attribute("device_number", H5T_NATIVE_INT, H5T_STD_I32LE, int{s.device});
        text(file_, "device_serial", s.serial);
        attribute("requested_rate_hz", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, s.requestedRate);
        attribute("rate_hz", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, s.rate);
        attribute("channels", H5T_NATIVE_INT, H5T_STD_I32LE, s.channels);
        attribute("tagged", H5T_NATIVE_INT, H5T_STD_I32LE, int{s.tagged});
        attribute("packets_per_read", H5T_NATIVE_INT, H5T_STD_I32LE, s.packetsPerRead);
        attribute("scan_code", H5T_NATIVE_INT, H5T_STD_I32LE, s.scanCode);
        attribute("buffer_samples", H5T_NATIVE_UINT32, H5T_STD_U32LE, s.ringSamples);
        attribute("requested_samples", H5T_NATIVE_UINT64, H5T_STD_U64LE, s.requestedSamples);
        attribute("vendor_id", H5T_NATIVE_INT, H5T_STD_I32LE, int{DEVICE_VENDOR_ID});
        attribute("zero_volts_code", H5T_NATIVE_INT32, H5T_STD_I32LE, kdhost::kZeroVoltsCode);
        attribute("volts_per_count", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, kdhost::kVoltsPerCount);
        text(file_, "started", s.started);
        // Replaced at the end; left as they are if the process is killed first.
        text(file_, "end", "incomplete");
        text(file_, "end_detail", "the scan did not finish writing this file");
        attribute("samples", H5T_NATIVE_UINT64, H5T_STD_U64LE, uint64_t{0});
        attribute("device_confirmed_end", H5T_NATIVE_INT, H5T_STD_I32LE, 0);
        if (H5Fflush(file_, H5F_SCOPE_LOCAL) < 0) failed_ = true;
    }

    ~Hdf5Sink() override { close(); }

    void write(const SampleBlock &block) override
    {
        const hsize_t n = block.raw.size();
        volts_buffer_.resize(n);
        for (hsize_t i = 0; i < n; ++i) volts_buffer_[i] = codeToVolts(block.raw[i]);
        append(raw_, H5T_NATIVE_INT32, block.raw.data(), n);
        append(volts_, H5T_NATIVE_DOUBLE, volts_buffer_.data(), n);
        append(channel_, H5T_NATIVE_UINT8, block.channels.data(), n);
        size_ += n;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastFlush_ >= std::chrono::seconds(1)) {  // what is written survives a crash
            if (H5Fflush(file_, H5F_SCOPE_LOCAL) < 0) failed_ = true;
            lastFlush_ = now;
        }
    }

    void finish(const ScanClose &c) override
    {
        attribute("samples", H5T_NATIVE_UINT64, H5T_STD_U64LE, c.samples);
        attribute("device_confirmed_end", H5T_NATIVE_INT, H5T_STD_I32LE, int{c.deviceConfirmedEnd});
        text(file_, "end", c.end);
        text(file_, "end_detail", c.detail);
        if (!close()) failed_ = true;
        if (failed_) throw Failure("writing " + path_ + " failed (HDF5)");
    }

private:
    hid_t makeDataset(const char *name, hid_t fileType)
    {
        const hsize_t zero = 0, unlimited = H5S_UNLIMITED;
        const hid_t space = H5Screate_simple(1, &zero, &unlimited);
        const hid_t props = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(props, 1, &kChunk);
        const hid_t set = H5Dcreate2(file_, name, fileType, space, H5P_DEFAULT, props, H5P_DEFAULT);
        H5Pclose(props);
        H5Sclose(space);
        if (set < 0) throw Failure("cannot create the dataset '" + std::string(name) + "' in " + path_ + " (HDF5)");
        return set;
    }

    void append(hid_t set, hid_t memType, const void *data, hsize_t n)
    {
        if (n == 0 || failed_) return;
        const hsize_t grown = size_ + n;
        if (H5Dset_extent(set, &grown) < 0) {  // all three grow together: size_ is theirs
            failed_ = true;
            return;
        }
        const hid_t fileSpace = H5Dget_space(set);
        H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, &size_, nullptr, &n, nullptr);
        const hid_t memSpace = H5Screate_simple(1, &n, nullptr);
        if (H5Dwrite(set, memType, memSpace, fileSpace, H5P_DEFAULT, data) < 0) failed_ = true;
        H5Sclose(memSpace);
        H5Sclose(fileSpace);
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
        if (a < 0 || H5Awrite(a, memType, &value) < 0) failed_ = true;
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
        if (a < 0 || H5Awrite(a, type, &data) < 0) failed_ = true;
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
        return ok;
    }

    std::string path_;
    hid_t file_ = -1, raw_ = -1, volts_ = -1, channel_ = -1;
    hsize_t size_ = 0;
    std::chrono::steady_clock::time_point lastFlush_ = std::chrono::steady_clock::now();
    bool failed_ = false;
    std::vector<double> volts_buffer_;
};

}  // namespace

std::unique_ptr<SampleSink> makeHdf5Sink(const std::string &path, const ScanSettings &settings)
{
    return std::make_unique<Hdf5Sink>(path, settings);
}

}  // namespace kdusb
