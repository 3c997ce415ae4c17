// SPDX-License-Identifier: MIT
// One device's recording in an HDF5 group: its datasets, shaped (groups,
// channels), and its settings and outcome as the group's attributes. A file
// of one device writes it into the root group; a file of several devices
// gives each one a group of its own holding exactly the same.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sample_sink.h"

namespace kdusb {

// What went wrong in HDF5 calls so far: the first failure and errno then.
struct Hdf5Status {
    bool failed = false;
    int reason = 0;

    // Runs an HDF5 call and keeps its failure; true when it succeeded.
    template <class Call>
    bool check(Call call)
    {
        errno = 0;
        if (call() >= 0) return true;
        if (!failed) reason = errno;
        failed = true;
        return false;
    }
};

// A scalar attribute of `owner`, created or written over.
void writeAttribute(hid_t owner, const char *name, hid_t memType, hid_t fileType, const void *value,
                    Hdf5Status &status);
// Variable-length UTF-8 text (h5py reads it as str).
void writeText(hid_t owner, const char *name, const std::string &value, Hdf5Status &status);

class Hdf5DeviceWriter {
public:
    // Makes the datasets and attributes in `group`; throws Failure when a
    // dataset cannot be made. `shown` names the file in messages.
    Hdf5DeviceWriter(hid_t group, const ScanSettings &settings, const std::string &shown, Hdf5Status &status);
    ~Hdf5DeviceWriter();
    Hdf5DeviceWriter(const Hdf5DeviceWriter &) = delete;
    Hdf5DeviceWriter &operator=(const Hdf5DeviceWriter &) = delete;

    // Appends the block's whole scan groups; a group's first channels wait
    // for its last (a killed writer's file holds whole groups only).
    void append(const SampleBlock &block);
    // Writes the group the scan's end cut short (its missing channels hold
    // the fill values) and the outcome; `samples` is the count to record.
    void finish(const ScanClose &close, uint64_t samples);
    // Closes the datasets; false when HDF5 could not.
    bool close();

    uint64_t samples() const { return rows_ * channels_ + pendingRaw_.size(); }  // taken so far
    static constexpr hsize_t bytesPerSample(bool tagged) { return 4 + 8 + (tagged ? 1 : 0); }

private:
    hid_t makeDataset(const char *name, hid_t fileType, hid_t memType, const void *fill, const ScanSettings &s);
    void writeRows(const int32_t *raw, const uint8_t *tags, hsize_t rows);
    template <class T>
    void attribute(const char *name, hid_t memType, hid_t fileType, T value)
    {
        writeAttribute(group_, name, memType, fileType, &value, status_);
    }

    hid_t group_;
    std::string shown_;
    Hdf5Status &status_;
    hsize_t channels_;
    bool tagged_;
    hid_t raw_ = -1, volts_ = -1, tags_ = -1, channel_ = -1, captures_ = -1;
    hsize_t captureRows_ = 0;
    hsize_t rows_ = 0;                 // whole groups written
    std::vector<int32_t> pendingRaw_;  // the group in progress
    std::vector<uint8_t> pendingTags_;
    std::vector<int32_t> rawRows_;  // the rows of one append
    std::vector<uint8_t> tagRows_;
    std::vector<double> voltRows_;
};

}  // namespace kdusb
