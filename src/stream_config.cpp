// SPDX-License-Identifier: MIT
// A stream's settings: each one checked with a reason, the packets per read
// and the ring derived where the host gives none.
#include "stream.h"

#include "device_numbers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdarg>
#include <cstdio>

#include <unistd.h>

// The record's layout is part of the interface: hosts bind it by offset.
static_assert(sizeof(KD_StreamSettings) == 208 && alignof(KD_StreamSettings) == 8);
static_assert(offsetof(KD_StreamSettings, dblRate) == 0 && offsetof(KD_StreamSettings, ulGroups) == 8 &&
              offsetof(KD_StreamSettings, ulTimeLimitGroups) == 16 && offsetof(KD_StreamSettings, iChannels) == 24 &&
              offsetof(KD_StreamSettings, iPacketsPerRead) == 28 &&
              offsetof(KD_StreamSettings, iMostPacketsPerRead) == 32 && offsetof(KD_StreamSettings, iScanCode) == 36 &&
              offsetof(KD_StreamSettings, uiRingSamples) == 40 && offsetof(KD_StreamSettings, uiReadSamples) == 44 &&
              offsetof(KD_StreamSettings, fTagged) == 48 && offsetof(KD_StreamSettings, fReadTimeLimit) == 49 &&
              offsetof(KD_StreamSettings, szField) == 56 && offsetof(KD_StreamSettings, szReason) == 80);
static_assert(sizeof(static_cast<KD_StreamSettings *>(nullptr)->szReason) == kd::kReasonSize);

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

// What a scan code is, in words, for the refusals (which fit KD_StreamStatus.szReason).
constexpr const char *kScanCodeRule =
    " (a byte other than the command codes 0x00-0x02, 0x04, 0x06, 0x0a, 0x81-0x85, 0x8a)";

uint64_t physicalMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

// What the stream's ring keeps of a sample: its code, and its tag when tagged.
uint64_t ringBytesPerSample(bool tagged)
{
    return sizeof(int32_t) + (tagged ? 1 : 0);
}

// Refuses a plan: the field, and the reason that starts with it. False.
__attribute__((format(printf, 3, 4))) bool refuse(PlanRefusal &refusal, const char *field, const char *format, ...)
{
    refusal.field = field;
    va_list args;
    va_start(args, format);
    std::vsnprintf(refusal.reason, sizeof refusal.reason, format, args);
    va_end(args);
    return false;
}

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
    if (given == 0 || achievableRate(given) == achievableRate(device)) return true;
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

bool planStream(const KD_StreamConfig &c, double deviceRate, StreamPlan &p, PlanRefusal &refusal)
{
    p = StreamPlan{};
    refusal = PlanRefusal{};
    p.tagged = c.fTagged != 0;
    p.channels = c.iChannels;
    p.readTimeLimit = c.fNoReadTimeLimit == 0;
    const int maxChannels = p.tagged ? device::kMaxTaggedScanChannels : device::kMaxScanChannels;
    if (!chooseRate(c.dblRate, deviceRate, p.rate, refusal.reason, sizeof refusal.reason)) {
        refusal.field = "dblRate";
        return false;
    }
    if (c.iChannels < 1 || c.iChannels > maxChannels) {
        return refuse(refusal, "iChannels", "iChannels %d is outside 1 to %d%s", c.iChannels, maxChannels,
                      p.tagged ? " for a tagged scan" : "");
    }
    p.scanCode = c.iScanCode != 0 ? c.iScanCode : p.tagged ? device::kTaggedScanCode : device::kScanCode;
    if (p.scanCode < 1 || p.scanCode > 0xFF || isCommandCode(p.scanCode)) {
        return refuse(refusal, "iScanCode",
                      c.iScanCode < 0 ? "iScanCode %d is not a scan code%s" : "iScanCode 0x%02x is not a scan code%s",
                      c.iScanCode, kScanCodeRule);
    }
    if (isTaggedScanCode(p.scanCode) != p.tagged) {
        return refuse(refusal, "iScanCode",
                      p.tagged ? "iScanCode 0x%02x gives untagged samples, and the scan is tagged (0x8d to 0x8f)"
                               : "iScanCode 0x%02x gives tagged samples, and the scan is untagged",
                      static_cast<unsigned>(p.scanCode));
    }
    const int most = mostPacketsPerRead(p.rate, p.tagged);
    if (c.iPacketsPerRead == 0) {
        p.packetsPerRead = derivedPacketsPerRead(p.rate, p.tagged);
    } else if (c.iPacketsPerRead < 1 || c.iPacketsPerRead > kMaxPacketsPerRead) {
        return refuse(refusal, "iPacketsPerRead", "iPacketsPerRead %d is outside 1 to %d", c.iPacketsPerRead, kMaxPacketsPerRead);
    } else if (c.iPacketsPerRead > most) {
        const double held = device::kRingSlots * c.iPacketsPerRead * samplesPerPacket(p.tagged) / p.rate;
        return refuse(refusal, "iPacketsPerRead",
                      "iPacketsPerRead %d is too many at %g Hz: ten reads would hold %.2f s of data, not under %g s "
                      "(at most %d here)",
                      c.iPacketsPerRead, p.rate, held, kTenReadsBoundSeconds, most);
    } else {
        p.packetsPerRead = c.iPacketsPerRead;
    }
    const uint32_t oneRead = samplesPerRead(p.packetsPerRead, p.tagged);
    if (c.uiRingSamples == 0) {
        const double seconds = std::ceil(std::min(p.rate * kDefaultRingSeconds, double{kMaxDefaultRingSamples}));
        p.ringSamples = std::max(static_cast<uint32_t>(seconds), kMinDefaultRingSamples);
    } else if (c.uiRingSamples < oneRead) {
        return refuse(refusal, "uiRingSamples", "uiRingSamples %u is less than one read (%d packets of %g samples: at least %u)",
                      c.uiRingSamples, p.packetsPerRead, samplesPerPacket(p.tagged), oneRead);
    } else {
        p.ringSamples = c.uiRingSamples;
    }
    // A ring beyond half the machine's memory would be granted lazily and
    // taken back by the out-of-memory killer in the middle of a run.
    const uint64_t bytes = uint64_t{p.ringSamples} * ringBytesPerSample(p.tagged);
    if (const uint64_t memory = physicalMemoryBytes(); memory && bytes > memory / 2) {
        return refuse(refusal, "uiRingSamples",
                      "uiRingSamples %u cannot be allocated: it needs %.1f GiB, and this machine has %.1f GiB "
                      "(at most half for the ring)",
                      p.ringSamples, static_cast<double>(bytes) / 1073741824.0,
                      static_cast<double>(memory) / 1073741824.0);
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

extern "C" unsigned char KD_StreamCheckConfig(const KD_StreamConfig *config, double deviceRate,
                                              KD_StreamSettings *settings)
{
    KD_StreamSettings out{};
    const auto give = [settings, &out](bool ok) -> unsigned char {
        if (!ok) kd::setLastErrorf("KD_StreamCheckConfig refused: %s", out.szReason);
        if (settings) *settings = out;
        return ok ? 1 : 0;
    };
    if (!config) {
        std::snprintf(out.szReason, sizeof out.szReason, "config is null");
        return give(false);
    }
    if (!std::isfinite(deviceRate) || deviceRate < 0) {
        std::snprintf(out.szReason, sizeof out.szReason, "deviceRate %g is not a rate in Hz (0: not known)",
                      deviceRate);
        return give(false);
    }
    kd::StreamPlan p;
    kd::PlanRefusal refusal;
    const bool ok = kd::planStream(*config, deviceRate, p, refusal);
    std::snprintf(out.szField, sizeof out.szField, "%s", refusal.field);
    std::snprintf(out.szReason, sizeof out.szReason, "%s", refusal.reason);
    if (!ok) return give(false);
    out.dblRate = p.rate;
    out.ulGroups = p.groups;
    out.ulTimeLimitGroups = p.timeGroups;
    out.iChannels = p.channels;
    out.iPacketsPerRead = p.packetsPerRead;
    out.iMostPacketsPerRead = kd::mostPacketsPerRead(p.rate, p.tagged);
    out.iScanCode = p.scanCode;
    out.uiRingSamples = p.ringSamples;
    out.uiReadSamples = kd::samplesPerRead(p.packetsPerRead, p.tagged);
    out.fTagged = p.tagged ? 1 : 0;
    out.fReadTimeLimit = p.readTimeLimit ? 1 : 0;
    return give(true);
}
