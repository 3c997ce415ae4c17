// SPDX-License-Identifier: MIT
// The datasets grow by whole scan groups: a row per group, a column per
// channel, so that a channel is a column and a group's time is its row
// number over the scan rate (time_offset_s is where row 0 sits on the file's
// clock: 0 for a file of one device). A scan that ends within a group writes
// that group too, its missing channels holding the fill values (raw -1,
// volts NaN, tags 255); `samples` says how many were taken.
#include "hdf5_device.h"

#include <KD_USB2.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "failure.h"
#include "file_layout.h"

namespace kdusb {

using kdhost::codeToVolts;
using kdhost::Failure;

namespace {

constexpr H5Z_filter_t kLzfFilter = 32000;  // the LZF filter's registered id (h5py has it built in)
constexpr unsigned kGzipLevel = 4;          // a fair trade of speed for size at the device's top rate
constexpr int32_t kRawFill = -1;            // no 24-bit code
constexpr uint8_t kTagFill = 0xFF;          // no channel
const double kVoltsFill = std::numeric_limits<double>::quiet_NaN();

// Opens the attribute when it exists and creates it otherwise, since HDF5 refuses to create a name
// twice; this is how finish can write over the values the constructor left. The caller closes the
// id, which is negative on failure.
hid_t scalarAttribute(hid_t owner, const char *name, hid_t fileType)
{
    if (H5Aexists(owner, name) > 0) return H5Aopen(owner, name, H5P_DEFAULT);
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t a = H5Acreate2(owner, name, fileType, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Sclose(space);
    return a;
}

}  // namespace

void writeAttribute(hid_t owner, const char *name, hid_t memType, hid_t fileType, const void *value, Hdf5Status &status)
{
    const hid_t a = scalarAttribute(owner, name, fileType);
    // A failed open or create is passed through check as -1, so that it is kept in the status just
    // like a failed write.
    status.check([&] { return a < 0 ? herr_t{-1} : H5Awrite(a, memType, value); });
    if (a >= 0) H5Aclose(a);
}

void writeText(hid_t owner, const char *name, const std::string &value, Hdf5Status &status)
{
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, H5T_VARIABLE);
    H5Tset_cset(type, H5T_CSET_UTF8);
    // For a variable-length string HDF5 takes the address of a char pointer, not the text itself,
    // hence &data; the text ends at its first null character.
    const char *data = value.c_str();
    writeAttribute(owner, name, type, type, &data, status);
    H5Tclose(type);
}

// At least one channel is assumed even if the settings say 0, because append divides by channels_.
// The status is held by reference and must outlive the writer; the group's id is used but not
// closed here.
Hdf5DeviceWriter::Hdf5DeviceWriter(hid_t group, const ScanSettings &s, const std::string &shown, Hdf5Status &status)
    : group_(group), shown_(shown), status_(status), channels_(static_cast<hsize_t>(std::max(s.channels, 1))),
      tagged_(s.tagged)
{
    // The destructor does not run for an object whose constructor throws, so the datasets made so
    // far are closed here before the failure goes on.
    try {
        raw_ = makeDataset("raw", H5T_STD_I32LE, H5T_NATIVE_INT32, &kRawFill, s);
        volts_ = makeDataset("volts", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, &kVoltsFill, s);
        // Without tags the id stays -1, which close skips; every use of tags_ elsewhere is behind
        // tagged_.
        if (tagged_) tags_ = makeDataset("tags", H5T_STD_U8LE, H5T_NATIVE_UINT8, &kTagFill, s);
        // The channel coordinate: the number of each column.
        const hsize_t n = channels_;
        const hid_t space = H5Screate_simple(1, &n, nullptr);
        channel_ = H5Dcreate2(group_, "channel", H5T_STD_U8LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        H5Sclose(space);
        if (channel_ < 0) throw Failure("cannot create the dataset 'channel' in " + shown_ + " (HDF5)");
        std::vector<uint8_t> numbers(n);
        for (hsize_t i = 0; i < n; ++i) numbers[i] = static_cast<uint8_t>(i);
        status_.check(
            [&] { return H5Dwrite(channel_, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, numbers.data()); });
    } catch (...) {
        close();
        throw;
    }
    // A dataset that cannot be made throws, but a failed attribute or data write is only kept in
    // status_. Where that is the Hdf5File's status, publish turns it into a thrown Failure.
    writeText(raw_, "units", "counts", status_);
    writeText(volts_, "units", "V", status_);
    if (tagged_) writeText(tags_, "units", "channel number", status_);
    writeText(channel_, "units", "channel number", status_);
    attribute("layout_version", H5T_NATIVE_INT, H5T_STD_I32LE, kdhost::kFileLayoutVersion);
    writeText(group_, "tool", s.toolVersion, status_);
    writeText(group_, "library_version", s.libraryVersion, status_);
    attribute("vendor_id", H5T_NATIVE_INT, H5T_STD_I32LE, int{DEVICE_VENDOR_ID});
    attribute("device_number", H5T_NATIVE_INT, H5T_STD_I32LE, int{s.device});
    writeText(group_, "device_serial", s.serial, status_);
    attribute("requested_rate_hz", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, s.requestedRate);
    attribute("rate_hz", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, s.rate);
    attribute("requested_scan_rate_hz", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, s.requestedScanRate);
    attribute("scan_rate_hz", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, s.scanRate);
    attribute("time_offset_s", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, 0.0);
    attribute("channels", H5T_NATIVE_INT, H5T_STD_I32LE, s.channels);
    attribute("tagged", H5T_NATIVE_INT, H5T_STD_I32LE, int{s.tagged});
    attribute("packets_per_read", H5T_NATIVE_INT, H5T_STD_I32LE, s.packetsPerRead);
    attribute("scan_code", H5T_NATIVE_INT, H5T_STD_I32LE, s.scanCode);
    attribute("buffer_samples", H5T_NATIVE_UINT32, H5T_STD_U32LE, s.ringSamples);
    attribute("requested_samples", H5T_NATIVE_UINT64, H5T_STD_U64LE, s.requestedSamples);
    attribute("zero_volts_code", H5T_NATIVE_INT32, H5T_STD_I32LE, kdhost::kZeroVoltsCode);
    attribute("volts_per_count", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, kdhost::kVoltsPerCount);
    writeText(group_, "started", s.started, status_);
    writeText(group_, "compression", s.compression, status_);
    // Replaced at the end; left as they are if the process is killed first.
    writeText(group_, "end", "incomplete", status_);
    writeText(group_, "end_detail", "the scan did not finish writing this file", status_);
    // These placeholders must exist before the file is published, since SWMR mode allows no new
    // attributes; finish then only replaces their values.
    attribute("samples", H5T_NATIVE_UINT64, H5T_STD_U64LE, uint64_t{0});
    attribute("device_confirmed_end", H5T_NATIVE_INT, H5T_STD_I32LE, 0);
    // Without a trigger captures_ stays -1, and append then records no captures.
    if (!s.trigger.empty()) {
        writeText(group_, "trigger", s.trigger, status_);
        attribute("trigger_hysteresis_v", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, s.hysteresis);
        attribute("pretrigger_samples", H5T_NATIVE_UINT64, H5T_STD_U64LE, s.pretrigger);
        attribute("posttrigger_samples", H5T_NATIVE_UINT64, H5T_STD_U64LE, s.posttrigger);
        attribute("requested_captures", H5T_NATIVE_UINT32, H5T_STD_U32LE, s.captures);
        // A row per capture: its first row in raw and volts, its first sample and its trigger sample in the
        // device's stream, its samples before the trigger's group.
        const hsize_t zero[2] = {0, 4}, most[2] = {H5S_UNLIMITED, 4}, chunk[2] = {64, 4};
        const hid_t space = H5Screate_simple(2, zero, most);
        const hid_t props = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(props, 2, chunk);
        captures_ = H5Dcreate2(group_, "captures", H5T_STD_U64LE, space, H5P_DEFAULT, props, H5P_DEFAULT);
        H5Pclose(props);
        H5Sclose(space);
        if (captures_ < 0) {
            // This is outside the try block above, so the datasets already open have to be closed
            // by hand before the throw.
            close();
            throw Failure("cannot create the dataset 'captures' in " + shown_ + " (HDF5)");
        }
        writeText(captures_, "columns", "row, first_sample, trigger_sample, pretrigger_samples", status_);
    }
}

Hdf5DeviceWriter::~Hdf5DeviceWriter()
{
    close();
}

hid_t Hdf5DeviceWriter::makeDataset(const char *name, hid_t fileType, hid_t memType, const void *fill,
                                    const ScanSettings &s)
{
    // Starts with no rows and no upper limit on them, which HDF5 allows only for a chunked
    // dataset. A chunk spans all channels, so a scan group is never split between two chunks.
    const hsize_t zero[2] = {0, channels_}, most[2] = {H5S_UNLIMITED, channels_};
    const hsize_t chunk[2] = {kdhost::fileChunkRows(s.scanRate, s.channels, s.requestedSamples), channels_};
    const hid_t space = H5Screate_simple(2, zero, most);
    const hid_t props = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(props, 2, chunk);
    H5Pset_fill_value(props, memType, fill);
    // Filters run in the order they are added, so the shuffle has to be set before the compressor
    // to help it.
    if (s.compression == "gzip" || s.compression == "lzf")
        H5Pset_shuffle(props);  // bytes of equal weight side by side: samples differ in their low bytes
    if (s.compression == "gzip") H5Pset_deflate(props, kGzipLevel);
    if (s.compression == "lzf") H5Pset_filter(props, kLzfFilter, H5Z_FLAG_MANDATORY, 0, nullptr);
    const hid_t set = H5Dcreate2(group_, name, fileType, space, H5P_DEFAULT, props, H5P_DEFAULT);
    H5Pclose(props);
    H5Sclose(space);
    if (set < 0) throw Failure("cannot create the dataset '" + std::string(name) + "' in " + shown_ + " (HDF5)");
    return set;
}

// After the first failure nothing more is written, so the rows already in the file are left as
// they are.
void Hdf5DeviceWriter::append(const SampleBlock &block)
{
    if (status_.failed || block.raw.empty()) return;
    // Only the block that opens a capture has offset 0; later blocks of the same capture add no
    // row here. The entry is made before writeRows advances rows_, so rows_ is still the row where
    // the capture's first sample will land.
    if (captures_ >= 0 && block.capture >= 0 && block.captureOffset == 0) {
        // A capture is whole groups: its first sample starts a row.
        const uint64_t row[4] = {rows_, block.first, block.triggerSample, block.pretrigger};
        const hsize_t grown[2] = {captureRows_ + 1, 4}, start[2] = {captureRows_, 0}, count[2] = {1, 4};
        if (status_.check([&] { return H5Dset_extent(captures_, grown); })) {
            const hid_t fileSpace = H5Dget_space(captures_);
            H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, start, nullptr, count, nullptr);
            const hid_t memSpace = H5Screate_simple(2, count, nullptr);
            status_.check(
                [&] { return H5Dwrite(captures_, H5T_NATIVE_UINT64, memSpace, fileSpace, H5P_DEFAULT, row); });
            H5Sclose(memSpace);
            H5Sclose(fileSpace);
            ++captureRows_;
        }
    }
    // Joins the samples left from the last call with the new ones and splits off whole groups.
    // With 4 channels, 3 samples waiting and a block of 6, there are 9 values: rows is 2, whole is
    // 8, and 1 sample waits for the next call.
    rawRows_.assign(pendingRaw_.begin(), pendingRaw_.end());
    rawRows_.insert(rawRows_.end(), block.raw.begin(), block.raw.end());
    if (tagged_) {
        // Tags are cut at the same places as the samples, with the row count taken from raw alone,
        // so a tagged block must carry one channel number per sample.
        tagRows_.assign(pendingTags_.begin(), pendingTags_.end());
        tagRows_.insert(tagRows_.end(), block.channels.begin(), block.channels.end());
    }
    const hsize_t rows = rawRows_.size() / channels_, whole = rows * channels_;
    writeRows(rawRows_.data(), tagRows_.data(), rows);
    // The remainder is kept even if the write failed; rows_ has then not moved, so samples()
    // leaves out the rows that were lost.
    pendingRaw_.assign(rawRows_.begin() + static_cast<std::ptrdiff_t>(whole), rawRows_.end());
    if (tagged_) pendingTags_.assign(tagRows_.begin() + static_cast<std::ptrdiff_t>(whole), tagRows_.end());
}

void Hdf5DeviceWriter::writeRows(const int32_t *raw, const uint8_t *tags, hsize_t rows)
{
    if (rows == 0 || status_.failed) return;
    const hsize_t n = rows * channels_;
    voltRows_.resize(n);
    // A raw fill value marks a missing channel and becomes NaN, so that it is not mistaken for a
    // measured voltage.
    for (hsize_t i = 0; i < n; ++i) voltRows_[i] = raw[i] == kRawFill ? kVoltsFill : codeToVolts(raw[i]);
    const hsize_t grown[2] = {rows_ + rows, channels_}, start[2] = {rows_, 0}, count[2] = {rows, channels_};
    // Extends the dataset first, then writes into the new rows only. With 10 rows written and 3 to
    // add, the extent becomes 13 and the selection starts at row 10; the buffer holds the rows one
    // after another, channel by channel.
    auto put = [&](hid_t set, hid_t memType, const void *data) {
        if (!status_.check([&] { return H5Dset_extent(set, grown); })) return;
        const hid_t fileSpace = H5Dget_space(set);
        H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, start, nullptr, count, nullptr);
        const hid_t memSpace = H5Screate_simple(2, count, nullptr);
        status_.check([&] { return H5Dwrite(set, memType, memSpace, fileSpace, H5P_DEFAULT, data); });
        H5Sclose(memSpace);
        H5Sclose(fileSpace);
    };
    put(raw_, H5T_NATIVE_INT32, raw);
    put(volts_, H5T_NATIVE_DOUBLE, voltRows_.data());
    if (tagged_) put(tags_, H5T_NATIVE_UINT8, tags);
    // After a failure the count stays put, though some of the datasets may already have been
    // extended.
    if (!status_.failed) rows_ += rows;  // every dataset grows together: rows_ is theirs
}

void Hdf5DeviceWriter::finish(const ScanClose &c, uint64_t samples)
{
    // Pads the last, partial group to a full row. With 4 channels and 1 sample waiting, the row
    // gets that sample and three fills of -1, which writeRows turns into NaN in volts.
    if (!pendingRaw_.empty() && !status_.failed) {
        pendingRaw_.resize(channels_, kRawFill);
        if (tagged_) pendingTags_.resize(channels_, kTagFill);
        writeRows(pendingRaw_.data(), pendingTags_.data(), 1);
        // From here samples() counts the padding as well: 2 rows of 4 and 1 waiting gave 9 before,
        // and give 12 now. The count to record is therefore passed in, taken before this call.
        pendingRaw_.clear();
        pendingTags_.clear();
    }
    if (status_.failed) return;  // a broken file keeps its end "incomplete"
    attribute("samples", H5T_NATIVE_UINT64, H5T_STD_U64LE, samples);
    attribute("device_confirmed_end", H5T_NATIVE_INT, H5T_STD_I32LE, int{c.deviceConfirmedEnd});
    writeText(group_, "end", c.end, status_);
    writeText(group_, "end_detail", c.detail, status_);
}

// Can be called again, since each id is reset to -1 once handled; a failure is reported only by
// the call that met it and is not put in status_. Call it before the file is closed, because by
// default HDF5 keeps a file open while ids of its datasets remain.
bool Hdf5DeviceWriter::close()
{
    bool ok = true;
    for (hid_t *set : {&raw_, &volts_, &tags_, &channel_, &captures_}) {
        // One failed close does not stop the loop, so the remaining datasets are still closed.
        if (*set >= 0 && H5Dclose(*set) < 0) ok = false;
        *set = -1;
    }
    return ok;
}

}  // namespace kdusb
