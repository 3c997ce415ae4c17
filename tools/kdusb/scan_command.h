// SPDX-License-Identifier: MIT
// `kdusb scan`: a scan to a file, with progress, clean Ctrl-C and a summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sample_sink.h"
#include "scan_runner.h"
#include "session.h"

namespace kdusb {

struct ScanOptions {
    int channels = 1;
    bool tagged = false;
    std::optional<double> seconds;  // neither seconds nor samples: until Ctrl-C
    std::optional<uint64_t> samples;
    std::optional<int> packetsPerRead;    // derived from the rate when not set
    std::string out;                      // "-": CSV on standard output
    bool force = false;                   // --force: a file already at `out` may be replaced
    std::string format;                   // csv, hdf5, or empty: from the file name
    std::string layout;                   // CSV: long (the default) or wide
    std::string compress;                 // HDF5: gzip, lzf, none (the default) or empty
    std::optional<double> scanRateAsked;  // --scan-rate, per channel
    bool checkCounter = false;
    std::optional<uint64_t> bufferSamples;
    std::optional<int> scanCode;
    std::string trigger;  // --trigger; empty: none
    double hysteresis = 0;
    std::string pretrigger;   // samples, or seconds as 0.1s; empty: 0
    std::string posttrigger;  // the same; empty: 0.1s
    uint32_t captures = 1;    // 0: until stopped
};

// A scan checked and planned before any device is touched.
struct ScanJob {
    ScanOptions options;
    Rate rate;
    kdhost::ScanPlan plan;
    std::string format;
};

// Throws UsageError for any value that cannot be scanned with.
ScanJob prepareScan(const ScanOptions &options, const Rate &rate);

// Returns the exit status: 0 when the scan ran to its end, 128 + the signal's
// number when Ctrl-C, SIGTERM, SIGHUP or SIGPIPE stopped it (130 for Ctrl-C),
// 1 when it ended early, overflowed, was not confirmed by the device (which
// may then still stream), failed the counter check or could not write its
// output (a failed write stops the scan at once). Throws Failure, before the
// scan starts, when the output is refused (output_file.h).
int runScan(Session &session, const ScanJob &job);

// The end as the summary and the files name it, and its sentence.
struct NamedEnd {
    std::string name;
    std::string detail;
};

// The library's end and name (KD_ScanEndName), but for the two stops that
// kdusb itself asks for: `sig`, a signal (interrupted), and `writeFailure`, a
// failed write (write_failed). An end the device did not confirm keeps its
// name (unconfirmed_end) above both: the device may still be streaming.
NamedEnd nameEnd(const kdhost::ScanOutcome &out, const std::string &writeFailure, int sig);

// The output format from the option or the file name's extension in any case
// (.csv: csv; .h5/.hdf5: hdf5; "-": csv). Throws UsageError for another
// extension, or none, without --format.
std::string chooseFormat(const std::string &format, const std::string &path);

// The settings a file describes the scan of `device` with.
ScanSettings fileSettings(const kdhost::DeviceInfo &device, const ScanJob &job);

// The line after a scan that may have left the device streaming: what to do.
// The next open quiets a device found streaming; one that cannot be quieted
// is not opened.
void sayMayStillStream(uint16_t device, const char *why);

// Now, in ISO 8601 UTC with milliseconds: 2026-01-02T03:04:05.678Z.
std::string utcNowText();

}  // namespace kdusb
