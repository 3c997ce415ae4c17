// Where a scan's samples go as they arrive: a CSV or an HDF5 file.
#pragma once

#include <memory>
#include <string>

#include "sample_block.h"

namespace kdusb {

class SampleSink {
public:
    virtual ~SampleSink() = default;
    virtual void write(const SampleBlock &block) = 0;
    // Completes the file; throws Failure when it cannot be written whole.
    virtual void finish(const ScanClose &close) = 0;
};

// CSV with the columns sample,channel,raw,volts.
std::unique_ptr<SampleSink> makeCsvSink(const std::string &path, const ScanSettings &settings);

// HDF5 with the datasets raw (int32), volts (float64) and channel (uint8), and
// the scan settings as attributes of the root group.
std::unique_ptr<SampleSink> makeHdf5Sink(const std::string &path, const ScanSettings &settings);

}  // namespace kdusb
