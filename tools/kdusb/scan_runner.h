// Runs one scan: doScan on a thread of its own, the samples drained from the
// host's ring as they come, the stop requested at the target or on interrupt.
#pragma once

#include <cstdint>
#include <functional>

#include "sample_block.h"
#include "scan_end.h"

namespace kdusb {

struct ScanPlan {
    int channels = 1;
    bool tagged = false;
    int32_t scanCode = 0;
    int packetsPerRead = 1;
    uint32_t ringSamples = 65536;
    uint64_t samples = 0;  // stop after this many; 0: until interrupted
    double rate = 0;       // the signed-on rate: the read-time limit
};

struct ScanProgress {
    uint64_t samples;  // taken so far (up to the target)
    double seconds;    // since the scan started
    uint32_t waiting;  // in the ring, not yet taken
};

struct ScanOutcome {
    EndFlags flags;
    ScanEnd end = ScanEnd::requested;
    uint64_t samples = 0;  // handed to `take`
    double seconds = 0;    // from the start to the last sample taken
    bool interrupted = false;
};

// The device must be signed on. `take` sees every sample once, in order;
// `progress` is called a few times a second; `interrupted` is polled.
ScanOutcome runScan(const ScanPlan &plan, const std::function<void(const SampleBlock &)> &take,
                    const std::function<void(const ScanProgress &)> &progress,
                    const std::function<bool()> &interrupted);

}  // namespace kdusb
