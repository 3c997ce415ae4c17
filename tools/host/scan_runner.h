// SPDX-License-Identifier: MIT
// Runs one scan through the library's stream: the samples taken as they come,
// the stop requested at the target or on interrupt.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <KD_USB2.h>

#include "sample_block.h"
#include "end_report.h"

namespace kdhost {

struct ScanPlan {
    int channels = 1;
    bool tagged = false;
    int32_t scanCode = 0;
    int packetsPerRead = 1;
    uint32_t ringSamples = 65536;
    uint64_t samples = 0;  // stop after this many; 0: until interrupted
    double rate = 0;       // the signed-on rate: the read-time limit (0: none)
    // A trigger: the scan delivers captures, and `samples` counts the device's stream.
    std::optional<KD_StreamTrigger> trigger;
    uint32_t seconds = 0;  // a digital trigger's longest wait before the scan (0: none)
};

// What a host asks of a scan; whatever it leaves unset is derived.
struct ScanRequest {
    int channels = 1;
    bool tagged = false;
    double rate = 0;  // the achievable rate the device runs at
    std::optional<int> packetsPerRead;
    std::optional<double> seconds;  // of device time; with samples unset
    std::optional<uint64_t> samples;
    std::optional<uint64_t> ringSamples;
    std::optional<int32_t> scanCode;
};

// The plan of a request, every value checked by the library's own rule
// (KD_StreamCheckConfig): throws UsageError naming the option (--channels,
// --seconds, --samples, --packets-per-read, --buffer-samples, --scan-code).
ScanPlan planScan(const ScanRequest &request);

// What a scan code is, in words, for the refusals.
extern const char *const kScanCodeRule;

// The longest scan planScan takes: beyond it the sample count would not be exact.
inline constexpr double kMaxScanSeconds = 1e9;

enum class Interrupt { none, stop, abandon };

struct ScanProgress {
    uint64_t samples;  // taken so far (up to the target)
    double seconds;    // since the scan started
    uint32_t waiting;  // in the library's ring, not yet taken
};

struct ScanOutcome {
    EndFlags flags;
    KD_ScanEnd end = KD_SCAN_END_NONE;  // the library's
    uint64_t samples = 0;               // handed to `take`
    double seconds = 0;                 // from the start to the last sample taken
    bool interrupted = false;
    bool abandoned = false;  // the stream still runs: the process must end now
};

// The device must be signed on. `take` sees every sample once, in order;
// `progress` is called a few times a second; `interrupted` is polled: `stop`
// asks the scan to end as usual, `abandon` returns at once, leaving the
// stream running (the caller then ends the process, having saved its data).
ScanOutcome runScan(const ScanPlan &plan, const std::function<void(const SampleBlock &)> &take,
                    const std::function<void(const ScanProgress &)> &progress = {},
                    const std::function<Interrupt()> &interrupted = {});

// The same scan on a device handle (KD_Device), in two steps, so that several
// devices start one right after the other and each is then read by a thread
// of its own. startScan returns false when the stream did not start, with
// its end in `refused`; `clockS` receives the start on CLOCK_MONOTONIC, in
// seconds: the middle of the start call, between the start command and the
// reads in flight, where the device's first sample is made.
bool startScan(const ScanPlan &plan, KD_Device *device, double &clockS, ScanOutcome &refused);
// Reads the started stream to its end, as runScan does.
ScanOutcome drainScan(const ScanPlan &plan, KD_Device *device, const std::function<void(const SampleBlock &)> &take,
                      const std::function<void(const ScanProgress &)> &progress = {},
                      const std::function<Interrupt()> &interrupted = {});

// CLOCK_MONOTONIC now, in seconds (Python's time.monotonic()).
double monotonicSeconds();

}  // namespace kdhost
