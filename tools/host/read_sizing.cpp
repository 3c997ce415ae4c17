// SPDX-License-Identifier: MIT
#include "read_sizing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <unistd.h>

namespace kdhost {

namespace {
using kd::device::kRingFillBoundSeconds;
using kd::device::kTargetReadSeconds;

// Sizes the scan's reads and the host's sample ring, and words the refusal of sizes that do not
// fit. The derived packet count and the check of a user's count share maxPacketsPerRead, so a
// derived count passes that check at the same rate. The ring has to hold one whole read and stay
// within half the physical memory; a memory size of 0 means unknown and drops that second test.
uint64_t physicalMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}
}  // namespace

double samplesPerPacket(bool tagged)
{
    return kd::device::samplesPerPacket(tagged);
}

int maxPacketsPerRead(double rate, bool tagged)
{
    // Strictly below the bound: P < 4 s x rate / (10 x samples per packet).
    const double limit = kRingFillBoundSeconds * rate / (kRingSlots * samplesPerPacket(tagged));
    // Rounding up and taking one off stays strictly below the bound even when it is a whole
    // number: 1000 Hz untagged gives 4 x 1000 / (10 x 10) = 40, so 39.
    const int below = static_cast<int>(std::ceil(limit)) - 1;
    // A read needs at least one packet, so 1 is the answer even where the bound lies lower.
    return std::clamp(below, 1, kMaxPacketsPerRead);
}

int derivePacketsPerRead(double rate, bool tagged)
{
    // At 100000 Hz, 10 ms is 1000 samples: 100 packets untagged, 133 tagged. At 100 Hz this rounds
    // to 0 and is raised to 1.
    const auto wanted = static_cast<int>(std::lround(rate * kTargetReadSeconds / samplesPerPacket(tagged)));
    return std::clamp(wanted, 1, maxPacketsPerRead(rate, tagged));
}

std::string refusePacketsPerRead(int packets, double rate, bool tagged)
{
    char text[240];
    if (packets < 1 || packets > kMaxPacketsPerRead) {
        std::snprintf(text, sizeof text, "--packets-per-read %d is outside 1 to %d", packets, kMaxPacketsPerRead);
        return text;
    }
    if (packets <= maxPacketsPerRead(rate, tagged)) return {};
    const double ringSeconds = kRingSlots * packets * samplesPerPacket(tagged) / rate;
    std::snprintf(text, sizeof text,
                  "--packets-per-read %d is too many at %g Hz: the ten reads would hold %.2f s of data, "
                  "and must hold less than %g s to finish within the 8 s read time-out (at most %d here)",
                  packets, rate, ringSeconds, kRingFillBoundSeconds, maxPacketsPerRead(rate, tagged));
    return text;
}

uint32_t defaultRingSamples(double rate)
{
    // The floor applies up to 16384 Hz; 20000 Hz gives 80000 samples.
    const double fourSeconds = std::ceil(rate * 4.0);
    return static_cast<uint32_t>(std::max(fourSeconds, 65536.0));
}

uint32_t minRingSamples(int packets, bool tagged)
{
    // Rounded up because tagged packets hold half samples: 3 packets are 22.5 samples, so 23.
    return static_cast<uint32_t>(std::ceil(std::max(packets, 1) * samplesPerPacket(tagged)));
}

std::string refuseRingSamples(uint64_t samples, int packets, bool tagged)
{
    char text[240];
    const uint32_t least = minRingSamples(packets, tagged);
    if (samples < least) {
        std::snprintf(text, sizeof text,
                      "--buffer-samples %llu is less than one read (%d packets of %g samples: at least %u)",
                      static_cast<unsigned long long>(samples), packets, samplesPerPacket(tagged), least);
        return text;
    }
    const uint64_t bytesPerSample = sizeof(int32_t) + (tagged ? 1 : 0);
    const uint64_t memory = physicalMemoryBytes();
    // Dividing the memory, not multiplying the samples, keeps a huge request from overflowing.
    // With 8 GiB and 4-byte samples the limit is 1073741824 samples.
    if (samples > UINT32_MAX || (memory && samples > memory / 2 / bytesPerSample)) {
        std::snprintf(text, sizeof text,
                      "--buffer-samples %llu cannot be allocated: it needs %.1f GiB, and this machine has %.1f GiB "
                      "of memory (at most half of it may go to the buffer)",
                      static_cast<unsigned long long>(samples),
                      static_cast<double>(samples) * static_cast<double>(bytesPerSample) / 1073741824.0,
                      static_cast<double>(memory) / 1073741824.0);
        return text;
    }
    return {};
}

}  // namespace kdhost
