// SPDX-License-Identifier: MIT
#include "scan_runner.h"

#include <KD_USB2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <ctime>
#include <vector>

#include "constants.h"
#include "failure.h"

namespace kdhost {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);
constexpr int32_t kReadWaitMs = 100;  // the interrupt is polled at least this often
// Once the ring is empty, the host lets samples gather for this long before it
// takes them: one wake-up for many reads of the library, as hosts of doScan do.
constexpr auto kGatherInterval = std::chrono::milliseconds(5);
constexpr uint32_t kReadRoom = 1u << 16;

KD_StreamConfig streamConfig(const ScanPlan &plan)
{
    KD_StreamConfig c{};
    // A plan without a rate runs at the rate the library set the device to
    // (dblRate 0), without the read-time limit; the packets and the ring are
    // the plan's own. The library refuses a rate that is not the device's.
    c.dblRate = plan.rate > 0 ? plan.rate : 0;
    c.fNoReadTimeLimit = plan.rate > 0 ? 0 : 1;
    c.ulSamples = plan.samples;  // the library rounds it up to whole groups; the rest is not handed on
    c.iChannels = plan.channels;
    c.iPacketsPerRead = plan.packetsPerRead;
    c.uiRingSamples = plan.ringSamples;
    c.iScanCode = plan.scanCode;
    c.fTagged = plan.tagged ? 1 : 0;
    c.uiSeconds = plan.trigger ? plan.seconds : 0;
    return c;
}

// The library's own stream (device null) or a handle's.
uint64_t samplesWaiting(KD_Device *device)
{
    return streamStatus(device).ulSamplesWaiting;
}

// The stream's calls on a handle's device, or on the exported interface's (null).
bool streamStart(KD_Device *device, const ScanPlan &plan, const KD_StreamConfig &config)
{
    if (plan.trigger)
        return device ? KD_DeviceStreamStartTriggered(device, &config, &*plan.trigger) != 0
                      : KD_StreamStartTriggered(&config, &*plan.trigger) != 0;
    return device ? KD_DeviceStreamStart(device, &config) != 0 : KD_StreamStart(&config) != 0;
}

int32_t streamRead(KD_Device *device, int32_t *raw, uint8_t *channels, uint32_t room, KD_StreamCapture *where)
{
    return device ? KD_DeviceStreamReadCapture(device, raw, channels, room, kReadWaitMs, where)
                  : KD_StreamReadCapture(raw, channels, room, kReadWaitMs, where);
}

void streamStop(KD_Device *device)
{
    if (device)
        KD_DeviceStreamStop(device);
    else
        KD_StreamStop();
}

ScanOutcome refusedStart(KD_Device *device)
{
    ScanOutcome out;
    out.flags = streamEndFlags(device);
    out.end = out.flags.libraryEnd;
    return out;
}

ScanOutcome drain(const ScanPlan &plan, KD_Device *device, Clock::time_point start,
                  const std::function<void(const SampleBlock &)> &take,
                  const std::function<void(const ScanProgress &)> &progress,
                  const std::function<Interrupt()> &interrupted);

}  // namespace

const char *const kScanCodeRule =
    " (a byte other than the command codes 0x00-0x02, 0x04, 0x06, 0x0a, 0x81-0x85, 0x8a)";

namespace {

// kdusb's names for the fields of the library's refusals.
std::string optionOf(const std::string &field)
{
    static const std::pair<const char *, const char *> names[] = {
        {"dblRate", "--rate"},           {"iChannels", "--channels"},
        {"iScanCode", "--scan-code"},    {"iPacketsPerRead", "--packets-per-read"},
        {"uiRingSamples", "--buffer-samples"}, {"ulSamples", "--samples"},
        {"uiSeconds", "--seconds"},
    };
    for (const auto &[name, option] : names)
        if (field == name) return option;
    return field;
}

// The library's refusal in kdusb's words: the option in place of the field.
[[noreturn]] void refuse(const KD_StreamSettings &s)
{
    const std::string field = s.szField, reason = s.szReason;
    if (!field.empty() && reason.rfind(field, 0) == 0) throw UsageError(optionOf(field) + reason.substr(field.size()));
    throw UsageError(reason);
}

}  // namespace

ScanPlan planScan(const ScanRequest &r)
{
    // What the library counts in 32 bits, or reads 0 in as "derive it", is kdusb's to refuse.
    if (r.scanCode && *r.scanCode == 0) throw UsageError(std::string("--scan-code 0x00 is not a scan code") + kScanCodeRule);
    if (r.packetsPerRead && *r.packetsPerRead == 0)
        throw UsageError("--packets-per-read " + std::to_string(*r.packetsPerRead) + " is outside 1 to " +
                         std::to_string(kMaxPacketsPerRead));
    if (r.ringSamples && *r.ringSamples > UINT32_MAX)
        throw UsageError("--buffer-samples " + std::to_string(*r.ringSamples) +
                         " cannot be allocated: the ring counts its samples in 32 bits (at most 4294967295)");
    KD_StreamConfig c{};
    c.dblRate = r.rate;
    c.iChannels = r.channels;
    c.iPacketsPerRead = r.packetsPerRead.value_or(0);
    c.uiRingSamples = static_cast<uint32_t>(r.ringSamples.value_or(0));
    c.iScanCode = r.scanCode.value_or(0);
    c.fTagged = r.tagged ? 1 : 0;
    KD_StreamSettings s{};
    if (!KD_StreamCheckConfig(&c, r.rate, &s)) refuse(s);
    if (r.ringSamples && *r.ringSamples == 0)
        throw UsageError("--buffer-samples 0 is less than one read (at least " + std::to_string(s.uiReadSamples) + ")");
    ScanPlan p;
    p.channels = s.iChannels;
    p.tagged = s.fTagged != 0;
    p.scanCode = s.iScanCode;
    p.rate = r.rate;
    p.packetsPerRead = s.iPacketsPerRead;
    p.ringSamples = s.uiRingSamples;
    if (r.samples) {
        if (*r.samples == 0) throw UsageError("--samples must be at least 1");
        p.samples = *r.samples;
    } else if (r.seconds) {
        char text[120];
        if (!(*r.seconds > 0) || *r.seconds > kMaxScanSeconds) {
            std::snprintf(text, sizeof text, "--seconds %g is outside the scan's range: more than 0, at most %g",
                          *r.seconds, kMaxScanSeconds);
            throw UsageError(text);
        }
        const double groups = std::ceil(*r.seconds * r.rate / r.channels);  // whole scan groups
        p.samples = static_cast<uint64_t>(groups) * static_cast<uint64_t>(r.channels);
    }
    return p;
}

ScanOutcome runScan(const ScanPlan &plan, const std::function<void(const SampleBlock &)> &take,
                    const std::function<void(const ScanProgress &)> &progress,
                    const std::function<Interrupt()> &interrupted)
{
    const KD_StreamConfig config = streamConfig(plan);
    const auto start = Clock::now();
    if (!streamStart(nullptr, plan, config)) return refusedStart(nullptr);
    return drain(plan, nullptr, start, take, progress, interrupted);
}

double monotonicSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool startScan(const ScanPlan &plan, KD_Device *device, double &clockS, ScanOutcome &refused)
{
    const KD_StreamConfig config = streamConfig(plan);
    const double asked = monotonicSeconds();
    const bool started = streamStart(device, plan, config);
    clockS = (asked + monotonicSeconds()) / 2;
    if (!started) refused = refusedStart(device);
    return started;
}

ScanOutcome drainScan(const ScanPlan &plan, KD_Device *device, const std::function<void(const SampleBlock &)> &take,
                      const std::function<void(const ScanProgress &)> &progress,
                      const std::function<Interrupt()> &interrupted)
{
    return drain(plan, device, Clock::now(), take, progress, interrupted);
}

namespace {

ScanOutcome drain(const ScanPlan &plan, KD_Device *device, Clock::time_point start,
                  const std::function<void(const SampleBlock &)> &take,
                  const std::function<void(const ScanProgress &)> &progress,
                  const std::function<Interrupt()> &interrupted)
{
    ScanOutcome out;
    const uint32_t group = static_cast<uint32_t>(plan.channels);
    const uint32_t room = std::max(group, kReadRoom / group * group);
    std::vector<int32_t> raw(room);
    std::vector<uint8_t> channels(room);  // the tag when tagged, the place in the group otherwise
    // The stop waits for the end of the scan: asked on a thread of its own, so
    // that the samples keep being taken and a second interrupt is still heard.
    std::thread stopper;
    auto last = start;
    auto nextProgress = start;
    const bool triggered = plan.trigger.has_value();
    KD_StreamCapture where{};
    for (int32_t n; (n = streamRead(device, raw.data(), channels.data(), room, &where)) >= 0;) {
        // A triggered scan's count is the device's stream, which the library ends.
        const uint64_t wanted =
            plan.samples && !triggered ? std::min<uint64_t>(n, plan.samples - out.samples) : uint64_t(n);
        if (wanted) {
            const auto count = static_cast<std::size_t>(wanted);
            SampleBlock block{out.samples, {raw.data(), count}, {channels.data(), count}};
            if (triggered) {
                block.first = where.ulFirstSample + where.ulOffset;
                block.capture = static_cast<int64_t>(where.ulCapture);
                block.triggerSample = where.ulTriggerSample;
                block.pretrigger = where.ulPreSamples;
                block.captureOffset = where.ulOffset;
            }
            take(block);
            out.samples += wanted;
            last = Clock::now();
        }
        const Interrupt asked = interrupted ? interrupted() : Interrupt::none;
        if (asked == Interrupt::abandon) {
            if (stopper.joinable()) stopper.detach();  // the process ends now: the stream's end is not waited for
            out.interrupted = out.abandoned = true;
            out.seconds = std::chrono::duration<double>(last - start).count();
            return out;
        }
        if (asked == Interrupt::stop && !stopper.joinable()) {
            out.interrupted = !plan.samples || triggered || out.samples < plan.samples;
            stopper = std::thread([device] { streamStop(device); });
        }
        const auto now = Clock::now();
        if (progress && now >= nextProgress) {
            progress({out.samples, std::chrono::duration<double>(now - start).count(),
                      static_cast<uint32_t>(std::min<uint64_t>(samplesWaiting(device), UINT32_MAX))});
            nextProgress = now + kProgressInterval;
        }
        if (n > 0 && static_cast<uint32_t>(n) < room) std::this_thread::sleep_for(kGatherInterval);
    }
    if (stopper.joinable()) stopper.join();
    out.flags = streamEndFlags(device);
    out.end = out.flags.libraryEnd;
    out.seconds = out.samples ? std::chrono::duration<double>(last - start).count() : 0.0;
    return out;
}

}  // namespace

}  // namespace kdhost
