// SPDX-License-Identifier: MIT
// Where a scan's samples go as they arrive: a CSV or an HDF5 file, with the
// scan's settings at the start and its end at the close.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sample_block.h"

namespace kdusb {

using kdhost::SampleBlock;

// What a scan was asked for, for the files' metadata.
struct ScanSettings {
    std::string toolVersion;     // "kdusb 1.0.0"
    std::string libraryVersion;  // of the library loaded, e.g. "1.0.0"
    uint16_t device = 0;
    std::string serial;
    double requestedRate = 0;  // Hz, as asked
    double rate = 0;           // the achievable rate the device runs at (all channels together)
    int channels = 0;
    bool tagged = false;
    int packetsPerRead = 0;
    int32_t scanCode = 0;
    uint32_t ringSamples = 0;
    uint64_t requestedSamples = 0;     // 0: until stopped
    std::string started;               // ISO 8601, UTC, e.g. 2026-01-02T03:04:05.678Z
    double requestedScanRate = 0;      // Hz per channel, as asked (--scan-rate, or the rate asked / channels)
    double scanRate = 0;               // Hz per channel: rate / channels
    std::string layout = "long";       // CSV: long or wide
    std::string compression = "none";  // HDF5: none, gzip or lzf
    std::string trigger = "";          // its text (trigger_text.h); empty: none
    double hysteresis = 0;             // V
    uint64_t pretrigger = 0;           // samples of each capture before the trigger's group (whole groups)
    uint64_t posttrigger = 0;          // from the trigger's group on
    uint32_t captures = 0;             // asked for; 0: until stopped
    // A scan of several devices: where the device's first group sits on the
    // run's clock (set once the streams have started, setTimeOffset); CSV
    // then carries the key time_offset_s too.
    bool sharedClock = false;
};

// How a scan went, for the files' metadata and the summary.
struct ScanClose {
    uint64_t samples = 0;
    std::string end;     // the library's name (sample_count, ...), or interrupted, write_failed
    std::string detail;  // how the scan ended, in words
    bool deviceConfirmedEnd = false;
};

class SampleSink {
public:
    virtual ~SampleSink() = default;
    // Does nothing once a write has failed.
    virtual void write(const SampleBlock &block) = 0;
    // Completes the file; throws Failure when it cannot be written whole.
    virtual void finish(const ScanClose &close) = 0;
    // A scan of several devices (ScanSettings::sharedClock): the device's
    // start on the run's clock, in seconds, given before the first block.
    virtual void setTimeOffset(double seconds) = 0;
    // Why the output cannot be written ("writing PATH failed: REASON") once a
    // write has failed, so that the scan can stop at once; empty until then.
    const std::string &failure() const { return failure_; }

protected:
    void fail(const std::string &why)
    {
        if (failure_.empty()) failure_ = why;
    }

private:
    std::string failure_;
};

// CSV with "# key: value" header lines, the columns sample,channel,raw,volts
// (layout long) or time,ch0,ch1,... in volts, one line per scan group (layout
// wide), and a trailing "# end: ...; samples: N; detail: ..." line (none after
// a failed write: the file is cut). Path "-": standard output.
//
// Both sinks hold the path for one writer until they are destroyed, and
// replace a file already there only when `replace` is true (--force); they
// throw Failure when they refuse or cannot create the file (output_file.h),
// which is then left as it was.
std::unique_ptr<SampleSink> makeCsvSink(const std::string &path, const ScanSettings &settings, bool replace);

// HDF5 with the datasets raw (int32) and volts (float64) shaped (groups,
// channels), tags (uint8, tagged scans) and channel, and the settings as
// attributes of the root group; end "incomplete" until finished. The layout
// is docs/file-layout.md.
// Written for single-writer/multiple-reader access: a reader that opens it so
// (h5py: swmr=True) follows it while the scan runs.
std::unique_ptr<SampleSink> makeHdf5Sink(const std::string &path, const ScanSettings &settings, bool replace);

// One HDF5 file of several devices' scans (docs/file-layout.md, "Files of
// several devices"): a group per device named as in `names`, holding exactly
// what a file of one device holds, and the root's attributes devices (the
// names in order) and layout_version. A sink per device, in the order given;
// they may write from threads of their own (the file is written one call at
// a time). The file closes once every device's sink has finished.
std::vector<std::unique_ptr<SampleSink>> makeHdf5RunSinks(const std::string &path,
                                                          const std::vector<std::string> &names,
                                                          const std::vector<ScanSettings> &settings, bool replace);

// Whether this HDF5 library can write with the filter "gzip" or "lzf".
bool hdf5HasFilter(const std::string &name);

}  // namespace kdusb
