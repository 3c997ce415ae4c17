// SPDX-License-Identifier: MIT
#include "scan_runner.h"

#include <KD_USB2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "failure.h"
#include "read_sizing.h"

namespace kdhost {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(5);
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

void prepare(const ScanPlan &plan, std::vector<int32_t> &ring, std::vector<uint8_t> &tags)
{
    ScanControlBlock &s = scanStruct;
    s.paSamples = ring.data();
    s.paChanTags = plan.tagged ? tags.data() : nullptr;
    s.uiMaxScans = static_cast<uint32_t>(ring.size());
    s.uiWriteIndex = 0;
    s.iPacketsPerRead = plan.packetsPerRead;
    s.iScanCommand = plan.scanCode;
    s.iScanChannels = plan.channels;
    s.uiScansInBuff = 0;  // doScan clears it too, but the drain may look first
    s.fLocalBufferWrap = 0;
    s.fScanEnded = 0;
    fContScanDone = 0;
    fUSB_ERROR = 0;
    fBadScanEnd = 0;
    fEndScanTokenSent = 0;
    fScanThreadWait = 0;
    fContinuousScan = 1;  // the host stops the scan itself, by sample count
    fTimedScan = 0;
    dblDataRate = plan.rate;
}

// Takes what the scan has handed over, in at most two runs (the ring wraps).
class Drain {
public:
    Drain(const ScanPlan &plan, const std::vector<int32_t> &ring, const std::vector<uint8_t> &tags,
          const std::function<void(const SampleBlock &)> &take)
        : plan_(plan), ring_(ring), tags_(tags), take_(take)
    {
    }

    void operator()()
    {
        for (uint32_t waiting = KD_ScanSamplesWaiting(); waiting > 0;) {
            const auto run = std::min<uint32_t>(waiting, static_cast<uint32_t>(ring_.size()) - readPos_);
            deliver(readPos_, run);
            readPos_ = (readPos_ + run) % static_cast<uint32_t>(ring_.size());
            waiting -= run;
            KD_ScanTakeSamples(run);
        }
    }

    uint64_t delivered() const { return delivered_; }
    bool reachedTarget() const { return plan_.samples && delivered_ >= plan_.samples; }
    Clock::time_point lastDelivery() const { return last_; }

private:
    void deliver(uint32_t from, uint32_t count)
    {
        if (plan_.samples) count = static_cast<uint32_t>(std::min<uint64_t>(count, plan_.samples - delivered_));
        if (count == 0) return;
        channels_.resize(count);
        for (uint32_t i = 0; i < count; ++i)
            channels_[i] = plan_.tagged
                               ? tags_[from + i]
                               : static_cast<uint8_t>((delivered_ + i) % static_cast<unsigned>(plan_.channels));
        take_(SampleBlock{delivered_, {ring_.data() + from, count}, channels_});
        delivered_ += count;
        last_ = Clock::now();
    }

    const ScanPlan &plan_;
    const std::vector<int32_t> &ring_;
    const std::vector<uint8_t> &tags_;
    const std::function<void(const SampleBlock &)> &take_;
    std::vector<uint8_t> channels_;
    uint32_t readPos_ = 0;
    uint64_t delivered_ = 0;
    Clock::time_point last_ = Clock::now();
};

}  // namespace

const char *const kScanCodeRule =
    " (a byte other than the command codes 0x00, 0x01, 0x02, 0x04, 0x06, 0x0a, 0x81 to 0x85 and 0x8a)";

std::string refuseScanCode(int64_t code, bool tagged)
{
    char text[200];
    bool command = code < 0 || code > 0xFF;
    for (const uint8_t c : kCommandCodes) command = command || code == c;
    if (command) {
        std::snprintf(text, sizeof text,
                      code < 0 ? "--scan-code %lld is not a scan code%s" : "--scan-code 0x%02llx is not a scan code%s",
                      static_cast<long long>(code), kScanCodeRule);
    } else if (isTaggedScanCode(code) != tagged) {
        std::snprintf(text, sizeof text,
                      tagged ? "--scan-code 0x%02llx gives untagged samples: a tagged scan takes 0x8d to 0x8f"
                             : "--scan-code 0x%02llx gives tagged samples: add --tagged",
                      static_cast<long long>(code));
    } else {
        return "";
    }
    return text;
}

ScanPlan planScan(const ScanRequest &r)
{
    const int maxChannels = r.tagged ? kMaxTaggedScanChannels : kMaxScanChannels;
    if (r.channels < 1 || r.channels > maxChannels)
        throw UsageError("--channels " + std::to_string(r.channels) + " is outside 1 to " +
                         std::to_string(maxChannels) + (r.tagged ? " for a tagged scan" : ""));
    ScanPlan p;
    p.channels = r.channels;
    p.tagged = r.tagged;
    p.scanCode = r.scanCode.value_or(r.tagged ? kTaggedScanCode : kScanCode);
    if (const std::string refusal = refuseScanCode(p.scanCode, r.tagged); !refusal.empty()) throw UsageError(refusal);
    p.rate = r.rate;
    if (r.packetsPerRead) {
        if (const std::string refusal = refusePacketsPerRead(*r.packetsPerRead, r.rate, r.tagged); !refusal.empty())
            throw UsageError(refusal);
        p.packetsPerRead = *r.packetsPerRead;
    } else {
        p.packetsPerRead = derivePacketsPerRead(r.rate, r.tagged);
    }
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
    const uint64_t ring = r.ringSamples.value_or(defaultRingSamples(r.rate));
    if (const std::string refusal = refuseRingSamples(ring, p.packetsPerRead, r.tagged); !refusal.empty())
        throw UsageError(refusal);
    p.ringSamples = static_cast<uint32_t>(ring);
    return p;
}

ScanOutcome runScan(const ScanPlan &plan, const std::function<void(const SampleBlock &)> &take,
                    const std::function<void(const ScanProgress &)> &progress,
                    const std::function<Interrupt()> &interrupted)
{
    // Shared with the scan thread, which may outlive this call when abandoned.
    struct Shared {
        std::vector<int32_t> ring;
        std::vector<uint8_t> tags;
        std::atomic<bool> over{false};
        void *result = nullptr;
    };
    auto shared = std::make_shared<Shared>();
    shared->ring.resize(plan.ringSamples);
    shared->tags.resize(plan.tagged ? plan.ringSamples : 0);
    const std::vector<int32_t> &ring = shared->ring;
    prepare(plan, shared->ring, shared->tags);
    Drain drain(plan, ring, shared->tags, take);

    const auto start = Clock::now();
    std::thread scan([shared] {
        shared->result = doScan(nullptr);
        shared->over.store(true, std::memory_order_release);
    });

    ScanOutcome out;
    bool stopSent = false;
    auto nextProgress = start;
    while (!shared->over.load(std::memory_order_acquire)) {
        drain();
        const Interrupt asked = interrupted ? interrupted() : Interrupt::none;
        if (asked == Interrupt::abandon) {
            scan.detach();
            out.interrupted = out.abandoned = true;
            out.samples = drain.delivered();
            out.seconds = std::chrono::duration<double>(drain.lastDelivery() - start).count();
            return out;
        }
        if (!stopSent && (drain.reachedTarget() || asked == Interrupt::stop)) {
            out.interrupted = !drain.reachedTarget();
            KD_ScanRequestStop();
            stopSent = true;
        }
        const auto now = Clock::now();
        if (progress && now >= nextProgress) {
            progress({drain.delivered(), std::chrono::duration<double>(now - start).count(), KD_ScanSamplesWaiting()});
            nextProgress = now + kProgressInterval;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    scan.join();
    drain();

    out.flags = readEndFlags(shared->result, stopSent);
    out.end = classifyEnd(out.flags);
    out.samples = drain.delivered();
    out.seconds = out.samples ? std::chrono::duration<double>(drain.lastDelivery() - start).count() : 0.0;
    return out;
}

}  // namespace kdhost
