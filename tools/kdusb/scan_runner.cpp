/*
 * Runs a scan on a worker thread while the calling thread empties the ring it fills. The library's
 * global scan state is set first, then doScan blocks on the worker and the caller polls: drain,
 * check for a stop, report progress, sleep. Callbacks therefore run on the caller's thread, not
 * the worker's. After a stop request the loop keeps draining until doScan returns, and the worker
 * is joined before the end flags are read.
 */
#include "scan_runner.h"

#include <KD_USB2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kdusb {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(5);
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// Must finish before the worker starts, since doScan works from these globals. The library gets
// raw pointers into both vectors, so they must not be resized or destroyed until the worker is
// joined.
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

    // Works on one snapshot of the waiting count. With a ring of 65536, a read position of 65000
    // and 1000 waiting, it delivers 536, wraps to 0, then delivers 464. Samples are reported as
    // taken only after deliver returns, because the block points into the ring.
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
        // Clips at the target: with 990 of 1000 delivered, a run of 64 passes on 10. The caller
        // still consumes all 64, so the ring keeps emptying while the scan stops.
        if (plan_.samples) count = static_cast<uint32_t>(std::min<uint64_t>(count, plan_.samples - delivered_));
        if (count == 0) return;
        channels_.resize(count);
        // Untagged samples get their channel from the running total, so a block may start
        // mid-scan: with 4 channels and 10 delivered, the next is channel 2.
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

ScanOutcome runScan(const ScanPlan &plan, const std::function<void(const SampleBlock &)> &take,
                    const std::function<void(const ScanProgress &)> &progress, const std::function<bool()> &interrupted)
{
    std::vector<int32_t> ring(plan.ringSamples);
    std::vector<uint8_t> tags(plan.tagged ? plan.ringSamples : 0);
    prepare(plan, ring, tags);
    Drain drain(plan, ring, tags, take);

    std::atomic<bool> over{false};
    void *result = nullptr;
    const auto start = Clock::now();
    std::thread scan([&] {
        result = doScan(nullptr);
        over.store(true, std::memory_order_release);
    });

    ScanOutcome out;
    bool stopSent = false;
    auto nextProgress = start;
    while (!over.load(std::memory_order_acquire)) {
        drain();
        // The target is tested first, so an interrupt arriving once it is reached does not mark
        // the outcome as interrupted.
        if (!stopSent && (drain.reachedTarget() || interrupted())) {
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
    // Picks up samples that arrived after the loop's last drain.
    drain();

    out.flags = readEndFlags(result, stopSent);
    out.end = classifyEnd(out.flags);
    out.samples = drain.delivered();
    // Without samples, the last delivery time is still the one set when Drain was built, before
    // start, hence the explicit zero.
    out.seconds = out.samples ? std::chrono::duration<double>(drain.lastDelivery() - start).count() : 0.0;
    return out;
}

}  // namespace kdusb
