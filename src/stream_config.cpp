// SPDX-License-Identifier: MIT
// A stream's settings: each one checked with a reason, the packets per read
// and the ring derived where the host gives none.
#include "stream.h"

#include "device_numbers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kd {

namespace {

using device::isCommandCode;
using device::kMaxPacketsPerRead;
using device::kTargetReadSeconds;
using device::samplesPerPacket;
// Ten reads fill within half the read time-out: room for a slow host.
constexpr double kTenReadsBoundSeconds = device::kRingFillBoundSeconds;
constexpr double kDefaultRingSeconds = 4.0;
constexpr uint32_t kMinDefaultRingSamples = 65536;
constexpr uint32_t kMaxDefaultRingSamples = 1u << 26;  // 256 MiB: a rate far beyond the device's gets no more

uint32_t samplesPerRead(int packets, bool tagged)
{
    return static_cast<uint32_t>(std::ceil(packets * samplesPerPacket(tagged)));
}

// The rate the stream runs at: the device's, which dblRate 0 asks for and any
// other dblRate must give (the same 13-bit divider: within half a divider's
// step); as given when the library does not know the device's rate.
bool chooseRate(double given, double device, double &rate, char *reason, std::size_t room)
{
    if (!std::isfinite(given) || given < 0) {
        std::snprintf(reason, room, "dblRate %g is not a rate in Hz (0: the device's rate)", given);
        return false;
    }
    if (device == 0) {
        rate = given;
        if (given > 0) return true;
        std::snprintf(reason, room, "dblRate 0 means the device's rate, which is not known: no sign-on or rate "
                      "change by this library");
        return false;
    }
    rate = device;
    if (given == 0 || achievableRate(given) == device) return true;
    std::snprintf(reason, room, "dblRate %.10g Hz (achievable %.10g Hz) is not the device's rate, %.10g Hz", given,
                  achievableRate(given), device);
    return false;
}

}  // namespace

int mostPacketsPerRead(double rate, bool tagged)
{
    // Strictly below the bound: packets < 4 s x rate / (10 x samples per packet).
    const double limit = kTenReadsBoundSeconds * rate / (device::kRingSlots * samplesPerPacket(tagged));
    const double below = std::ceil(std::min(limit, 1e6)) - 1;
    return static_cast<int>(std::clamp(below, 1.0, double{kMaxPacketsPerRead}));
}

int derivedPacketsPerRead(double rate, bool tagged)
{
    const double wanted = std::round(std::min(rate * kTargetReadSeconds / samplesPerPacket(tagged), 1e6));
    return std::clamp(static_cast<int>(wanted), 1, mostPacketsPerRead(rate, tagged));
}

bool planStream(const KD_StreamConfig &c, double deviceRate, StreamPlan &p, char *reason, std::size_t room)
{
    p = StreamPlan{};
    p.tagged = c.fTagged != 0;
    p.channels = c.iChannels;
    p.readTimeLimit = c.fNoReadTimeLimit == 0;
    const int maxChannels = p.tagged ? device::kMaxTaggedScanChannels : device::kMaxScanChannels;
    if (!chooseRate(c.dblRate, deviceRate, p.rate, reason, room)) return false;
    if (c.iChannels < 1 || c.iChannels > maxChannels) {
        std::snprintf(reason, room, "iChannels %d is outside 1 to %d%s", c.iChannels, maxChannels,
                      p.tagged ? " for tagged samples" : "");
        return false;
    }
    p.scanCode = c.iScanCode != 0 ? c.iScanCode : p.tagged ? device::kTaggedScanCode : device::kScanCode;
    if (p.scanCode < 1 || p.scanCode > 0xFF || isCommandCode(p.scanCode)) {
        std::snprintf(reason, room, "iScanCode 0x%x is not a scan code (a byte that is not a command code)",
                      static_cast<unsigned>(c.iScanCode));
        return false;
    }
    if (isTaggedScanCode(p.scanCode) != p.tagged) {
        std::snprintf(reason, room, "iScanCode 0x%x gives %s samples, but fTagged is %u",
                      static_cast<unsigned>(p.scanCode), p.tagged ? "untagged" : "tagged",
                      static_cast<unsigned>(c.fTagged));
        return false;
    }
    const int most = mostPacketsPerRead(p.rate, p.tagged);
    if (c.iPacketsPerRead == 0) {
        p.packetsPerRead = derivedPacketsPerRead(p.rate, p.tagged);
    } else if (c.iPacketsPerRead < 1 || c.iPacketsPerRead > most) {
        std::snprintf(reason, room,
                      "iPacketsPerRead %d is outside 1 to %d at %g Hz (ten reads must hold less than %g s of data, "
                      "at most %d packets each)",
                      c.iPacketsPerRead, most, p.rate, kTenReadsBoundSeconds, kMaxPacketsPerRead);
        return false;
    } else {
        p.packetsPerRead = c.iPacketsPerRead;
    }
    const uint32_t oneRead = samplesPerRead(p.packetsPerRead, p.tagged);
    if (c.uiRingSamples == 0) {
        const double seconds = std::ceil(std::min(p.rate * kDefaultRingSeconds, double{kMaxDefaultRingSamples}));
        p.ringSamples = std::max(static_cast<uint32_t>(seconds), kMinDefaultRingSamples);
    } else if (c.uiRingSamples < oneRead) {
        std::snprintf(reason, room, "uiRingSamples %u is less than one read (%d packets: %u samples)", c.uiRingSamples,
                      p.packetsPerRead, oneRead);
        return false;
    } else {
        p.ringSamples = c.uiRingSamples;
    }
    // doScan's own ring holds what one read brings, twice, with a group to spare
    // on each side: the stream empties it after every read.
    p.scanSamples = 2 * (oneRead + static_cast<uint32_t>(p.channels));
    const uint64_t channels = static_cast<uint64_t>(p.channels);
    p.groups = c.ulSamples / channels + (c.ulSamples % channels != 0);
    // Seconds of device time: that many seconds' samples at the rate, whole groups.
    // A count that is whole but for the rate's last bit is taken as whole.
    if (c.uiSeconds) {
        const double exact = static_cast<double>(c.uiSeconds) * p.rate / p.channels;
        const double nearest = std::round(exact);
        const double groups = std::fabs(exact - nearest) <= 1e-9 * std::max(1.0, exact) ? nearest : std::ceil(exact);
        p.timeGroups = groups < 0x1p63 ? static_cast<uint64_t>(groups) : uint64_t{1} << 63;
    }
    return true;
}

}  // namespace kd
