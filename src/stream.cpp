// SPDX-License-Identifier: MIT
// The stream's entry points and its thread: doScan hosted inside the
// library, its samples moved into the stream's ring after every read, the end
// classified once doScan has returned.
#include "stream.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "scan_hooks.h"

// Runs one stream at a time around a single shared Stream object. KD_StreamStart checks the
// settings, allocates the rings, fills in the scan's global variables and waits until the new
// thread reports that the scan began or ended. On that thread doScan calls back after its reads,
// which fills the ring that KD_StreamRead empties on the host's thread. Sample counts and most of
// the state are atomic, while the mutex `m` and the condition `changed` carry the waits. The end
// is published in a fixed order, so that a reader gets the last samples before it is told the
// stream is over.
static_assert(sizeof(KD_StreamConfig) == 40 && alignof(KD_StreamConfig) == 8);
// These offsets are what hosts in other languages fill in by hand. One set of numbers serves both
// pointer sizes, unlike the scan control block's.
static_assert(offsetof(KD_StreamConfig, dblRate) == 0 && offsetof(KD_StreamConfig, ulSamples) == 8 &&
              offsetof(KD_StreamConfig, iChannels) == 16 && offsetof(KD_StreamConfig, iPacketsPerRead) == 20 &&
              offsetof(KD_StreamConfig, uiRingSamples) == 24 && offsetof(KD_StreamConfig, uiSeconds) == 28 &&
              offsetof(KD_StreamConfig, iScanCode) == 32 && offsetof(KD_StreamConfig, fTagged) == 36 &&
              offsetof(KD_StreamConfig, fNoReadTimeLimit) == 37);
// The word `struct` is needed because a function of the same name hides the type. The null pointer
// is never followed, as sizeof does not evaluate its operand. The text starts at 40 and takes 128
// bytes, which gives the 168 below.
static_assert(sizeof(static_cast<struct KD_StreamStatus *>(nullptr)->szReason) == kd::kReasonSize);
static_assert(sizeof(struct KD_StreamStatus) == 168 && alignof(struct KD_StreamStatus) == 8);
static_assert(offsetof(struct KD_StreamStatus, ulSamplesDelivered) == 0 &&
              offsetof(struct KD_StreamStatus, ulSamplesWaiting) == 8 &&
              offsetof(struct KD_StreamStatus, ulSamplesReceived) == 16 &&
              offsetof(struct KD_StreamStatus, iEnd) == 24 && offsetof(struct KD_StreamStatus, iPacketsPerRead) == 28 &&
              offsetof(struct KD_StreamStatus, uiRingSamples) == 32 && offsetof(struct KD_StreamStatus, fRunning) == 36 &&
              offsetof(struct KD_StreamStatus, fEndConfirmed) == 37 && offsetof(struct KD_StreamStatus, szReason) == 40);

namespace kd {

using Clock = std::chrono::steady_clock;

// A device's stream. The exported device's is never destroyed: its thread,
// detached, may still run while the process exits. A handle's thread is
// joined before its device is closed.
class LibraryStream final : public ScanHost {
public:
    explicit LibraryStream(DeviceState &owner) : device(owner) {}
    DeviceState &device;
    std::thread worker;  // a handle's stream thread, joined at the next start and when the handle closes

    std::mutex control;  // one start at a time
    std::mutex m;        // guards the fields below that are not atomic, and the waits
    std::condition_variable changed;
    StreamRing ring;
    TriggerWatch watch;

    // Set by KD_StreamStart before the thread starts, then read only.
    StreamPlan plan{};
    uint64_t limit = 0;  // samples to take; 0: no limit
    // Stays true even if that start was refused, so KD_StreamRead then answers from the ring and
    // `over` instead of refusing.
    bool everStarted = false;

    std::atomic<bool> running{false};  // from the start until the end is classified
    std::atomic<bool> over{true};      // the end is classified (or there never was a stream)
    bool begun = false;                // under m: the scan started, or the stream is over
    bool watching = false;             // under m: a digital trigger's watch runs, before the scan
    std::atomic<bool> readerWaiting{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<int32_t> end{KD_SCAN_END_NONE};
    std::atomic<bool> confirmed{false};
    std::atomic<int32_t> packetsPerRead{0};
    std::atomic<uint32_t> ringSamples{0};
    char reason[kReasonSize] = "";  // under m

    // What the scan thread saw; its own until the end is classified.
    StreamObservations seen{};

    void started() override
    {
        // KD_StreamStart sleeps on `begun` and then reads seen.started, so both change under the
        // lock.
        std::lock_guard<std::mutex> lock(m);
        seen.started = begun = true;
        changed.notify_all();
    }

    void afterRead(unsigned decision) override
    {
        if (decision & kDecisionDeviceOverflow) seen.deviceOverflow = true;
        // After a local overflow the oldest samples in doScan's ring were
        // written over, and what follows them comes after a gap: none is moved.
        if (seen.countReached || loadShared(dev().scanStruct.fLocalBufferWrap)) {
            ring.dropFromScan();
            return;
        }
        bool byLimit = true;
        if (watch.active() ? watch.takeFromScan(ring, limit, &byLimit) : ring.takeFromScan(limit)) {
            seen.countReached = true;
            // With a trigger the count may be the captures' rather than the limit's.
            if (!byLimit) seen.countIsTime = false;
            storeShared(dev().fContScanDone, static_cast<unsigned char>(1));
        }
        if (readerWaiting.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> lock(m);
            changed.notify_all();
        }
    }

    void usbErrorEnd(bool deviceGone) override
    {
        seen.usbErrorEnd = true;
        seen.deviceGone = deviceGone;
    }

    void endExchangeOver(bool secondEcho, bool gone) override
    {
        seen.secondEcho = secondEcho;
        seen.goneAtEnd = gone;
    }

    // The stream's thread, detached: once the end is marked it touches nothing
    // but this object's lock and condition, which are never destroyed.
    void run()
    {
        pthread_setname_np(pthread_self(), "kd-stream");
        const UseDevice use(device);
        if (watch.digital()) {
            const KD_ScanEnd waited =
                waitForDigitalChange(watch.digitalMask(), plan.waitSeconds, stopRequested, [this] {
                    std::lock_guard<std::mutex> lock(m);
                    watching = true;
                    changed.notify_all();
                });
            if (waited != KD_SCAN_END_NONE) return markEnd(waited, waited != KD_SCAN_END_USB_ERROR);
        }
        scanHost = this;
        const void *result = doScan(nullptr);
        scanHost = nullptr;
        hooks::run(hooks::afterStreamScan);
        seen.failedResult = result != nullptr && *static_cast<const int32_t *>(result) == -1;
        seen.stopRequested = stopRequested.load(std::memory_order_acquire);
        bool wasConfirmed = false;
        const KD_ScanEnd how = classifyStreamEnd(seen, &wasConfirmed);
        markEnd(how, wasConfirmed);
    }

    void markEnd(KD_ScanEnd how, bool wasConfirmed)
    {
        std::lock_guard<std::mutex> lock(m);
        end.store(how, std::memory_order_release);
        confirmed.store(wasConfirmed, std::memory_order_release);
        over.store(true, std::memory_order_seq_cst);
        running.store(false, std::memory_order_release);
        begun = true;
        changed.notify_all();
    }

    // A start refused before any scan: the status says why.
    unsigned char refuse(const char *why)
    {
        {
            std::lock_guard<std::mutex> lock(m);
            std::snprintf(reason, sizeof reason, "%s", why);
            end.store(KD_SCAN_END_START_REFUSED, std::memory_order_release);
            confirmed.store(false, std::memory_order_release);
        }
        sayf(printsAllowed(), "KD_StreamStart refused: %s\n", why);
        setLastErrorf("KD_StreamStart refused: %s", why);
        return 0;
    }
};

namespace {

using Stream = LibraryStream;

// The calling thread's device's stream, made on first use.
std::mutex g_makeStream;
Stream &stream()
{
    DeviceState &d = dev();
    const std::lock_guard lock(g_makeStream);
    if (!d.stream) d.stream = new Stream(d);
    return *d.stream;
}

bool isHandlesDevice(const DeviceState &d)
{
    return &d != &exportedDevice();
}

void prepareScan(Stream &s)
{
    const StreamPlan &p = s.plan;
    DeviceState &d = dev();
    ScanControlBlock &sc = d.scanStruct;
    sc.paSamples = s.ring.scanSamples();
    sc.paChanTags = s.ring.scanTags();
    sc.uiMaxScans = p.scanSamples;
    sc.uiWriteIndex = 0;
    sc.uiScansInBuff = 0;
    sc.iPacketsPerRead = p.packetsPerRead;
    sc.iScanCommand = p.scanCode;
    sc.iScanChannels = p.channels;
    sc.fLocalBufferWrap = 0;
    sc.fScanEnded = 0;
    d.fContScanDone = d.fUSB_ERROR = d.fBadScanEnd = d.fEndScanTokenSent = d.fScanThreadWait = 0;
    // The stream's time limit is a count of device time, not doScan's wall-clock seconds.
    d.fContinuousScan = 1;
    d.fTimedScan = d.fScanSeconds = d.fScanMinutes = d.fScanHours = 0;
    d.dblDataRate = p.readTimeLimit ? p.rate : 0.0;
}

// The time limit's count, when it comes before the sample count's (the sample
// count's when both end on the same group).
bool timeComesFirst(const StreamPlan &p)
{
    return p.timeGroups && (p.groups == 0 || p.timeGroups < p.groups);
}

// The samples to take, whole groups; 0: no limit.
uint64_t sampleLimit(const StreamPlan &p)
{
    const auto channels = static_cast<uint64_t>(p.channels);
    const uint64_t groups = timeComesFirst(p) ? p.timeGroups : p.groups;
    if (groups > std::numeric_limits<uint64_t>::max() / channels)
        return std::numeric_limits<uint64_t>::max() / channels * channels;
    return groups * channels;
}

}  // namespace

// In a child made by fork(): the parent's stream, copied with its state and
// its locks as the parent's threads held them, but without its thread. It is
// the parent's: the child leaves it alone (and leaks it) and has one of its
// own, never started.
void forsakeParentsStream(DeviceState &d)
{
    if (!d.stream) return;
    d.stream = new Stream(d);
}

void deleteStream(DeviceState &d)
{
    if (!d.stream) return;
    if (d.stream->worker.joinable()) d.stream->worker.join();
    delete d.stream;
    d.stream = nullptr;
}

void requestStreamStop()
{
    Stream &s = stream();
    if (s.running.load(std::memory_order_acquire)) s.stopRequested.store(true, std::memory_order_release);
}

// Waits on `running`, which run() clears last. With `ms` 0 it tests once and returns.
bool waitForStreamEnd(unsigned ms)
{
    Stream &s = stream();
    std::unique_lock<std::mutex> lock(s.m);
    return s.changed.wait_for(lock, std::chrono::milliseconds(ms),
                              [&] { return !s.running.load(std::memory_order_acquire); });
}

}  // namespace kd

extern "C" {

unsigned char KD_StreamStart(const KD_StreamConfig *config)
{
    return KD_StreamStartTriggered(config, nullptr);
}

unsigned char KD_StreamStartTriggered(const KD_StreamConfig *config, const KD_StreamTrigger *trigger)
{
    using namespace kd;
    Stream &s = stream();
    std::lock_guard<std::mutex> control(s.control);
    if (s.running.load(std::memory_order_acquire)) {
        // The running stream's state is its own: nothing is touched.
        say(printsAllowed(), "KD_StreamStart refused: a stream is running");
        setLastError("KD_StreamStart refused: a stream is running");
        return 0;
    }
    s.ring.release();
    s.everStarted = true;
    s.over.store(true, std::memory_order_release);
    char why[kReasonSize];
    if (!config) return s.refuse("config is null");
    if (!waitForScanToEnd(0)) return s.refuse("a scan is running");
    if (const char *cause = mayStreamCause()) {
        std::snprintf(why, sizeof why, "the device may still be streaming (%s); open it again or sign on", cause);
        return s.refuse(why);
    }
    if (!dev().hDevice_global) return s.refuse("no device is open");
    StreamPlan plan;
    if (PlanRefusal refusal; !planStream(*config, programmedRate(dev().hDevice_global), plan, refusal))
        return s.refuse(refusal.reason);
    if (trigger && !checkTrigger(*trigger, plan, why, sizeof why)) return s.refuse(why);
    plan.waitSeconds = config->uiSeconds;
    if (!s.ring.allocate(plan.ringSamples, plan.tagged, plan.channels) ||
        !s.ring.allocateScanRing(plan.scanSamples, plan.tagged) || !s.watch.prepare(trigger, plan)) {
        s.ring.release();
        std::snprintf(why, sizeof why, "no memory for a ring of %u samples", plan.ringSamples);
        return s.refuse(why);
    }
    s.plan = plan;
    s.limit = sampleLimit(plan);
    s.seen = StreamObservations{};
    s.seen.countIsTime = timeComesFirst(plan);
    s.stopRequested.store(false, std::memory_order_release);
    s.packetsPerRead.store(plan.packetsPerRead, std::memory_order_release);
    s.ringSamples.store(plan.ringSamples, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(s.m);
        s.reason[0] = '\0';
        s.begun = s.watching = false;
        s.end.store(KD_SCAN_END_NONE, std::memory_order_release);
        s.confirmed.store(false, std::memory_order_release);
    }
    prepareScan(s);
    s.over.store(false, std::memory_order_release);
    s.running.store(true, std::memory_order_release);
    try {
        if (s.worker.joinable()) s.worker.join();  // the last stream's thread, over since its end was marked
        // The thread starts with every signal blocked, so that a host's
        // handler never runs on it (a handler may take locks the stream holds).
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        std::thread worker;
        try {
            worker = std::thread([&s] { s.run(); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (isHandlesDevice(s.device))
            s.worker = std::move(worker);
        else
            worker.detach();
    } catch (const std::system_error &) {
        s.running.store(false, std::memory_order_release);
        s.over.store(true, std::memory_order_release);
        return s.refuse("no thread could be started");
    }
    // doScan's start is bounded: the start command's 2 s time-out, then the ten reads' submission.
    std::unique_lock<std::mutex> lock(s.m);
    s.changed.wait(lock, [&] { return s.begun || s.watching; });
    if (s.seen.started || s.watching) return 1;
    lock.unlock();
    setLastErrorf("KD_StreamStart: the scan did not start (%s, %s)", KD_ScanEndName(s.end.load()),
                  libusb_error_name(loadShared(dev().iRetCode)));
    return 0;
}

int32_t KD_StreamRead(int32_t *samples, uint8_t *tags, uint32_t maxSamples, int32_t timeoutMs)
{
    return KD_StreamReadCapture(samples, tags, maxSamples, timeoutMs, nullptr);
}

int32_t KD_StreamReadCapture(int32_t *samples, uint8_t *tags, uint32_t maxSamples, int32_t timeoutMs,
                             KD_StreamCapture *capture)
{
    using namespace kd;
    Stream &s = stream();
    const uint32_t group = static_cast<uint32_t>(s.ring.channels());
    if (!samples || timeoutMs < 0 || !s.everStarted || maxSamples < group) {
        const char *why = !samples        ? "samples is null"
                          : timeoutMs < 0 ? "the time-out is negative"
                          : !s.everStarted ? "no stream was started"
                                          : "maxSamples is less than one scan group";
        sayf(printsAllowed(), "KD_StreamRead refused: %s\n", why);
        setLastErrorf("KD_StreamRead refused: %s", why);
        return KD_STREAM_REFUSED;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Over first, then the ring: the last samples went in before the end was marked.
        const bool ended = s.over.load(std::memory_order_acquire);
        if (const uint32_t n = s.watch.read(s.ring, samples, tags, maxSamples, capture)) return static_cast<int32_t>(n);
        if (ended) return KD_STREAM_ENDED;
        std::unique_lock<std::mutex> lock(s.m);
        s.readerWaiting.store(true, std::memory_order_seq_cst);
        const bool timedOut = !s.changed.wait_until(
            lock, deadline, [&] { return s.ring.waiting() >= group || s.over.load(std::memory_order_seq_cst); });
        s.readerWaiting.store(false, std::memory_order_relaxed);
        if (timedOut) return 0;
    }
}

unsigned char KD_StreamStop(void)
{
    using namespace kd;
    Stream &s = stream();
    if (s.running.load(std::memory_order_acquire)) {
        s.stopRequested.store(true, std::memory_order_release);
        storeShared(s.device.fContScanDone, static_cast<unsigned char>(1));
        std::unique_lock<std::mutex> lock(s.m);
        const bool ended = s.changed.wait_for(lock, std::chrono::milliseconds(kScanStopBoundMs),
                                              [&] { return s.over.load(std::memory_order_acquire); });
        if (!ended) {
            lock.unlock();
            say(printsAllowed(), "KD_StreamStop: the stream did not end in time");
            setLastError("KD_StreamStop: the stream did not end in time");
            return 0;
        }
    }
    return 1;
}

unsigned char KD_StreamStatus(struct KD_StreamStatus *status)
{
    using namespace kd;
    if (!status) {
        setLastError("KD_StreamStatus refused: status is null");
        return 0;
    }
    Stream &s = stream();
    std::memset(status, 0, sizeof *status);
    status->fRunning = s.running.load(std::memory_order_acquire) ? 1 : 0;
    status->ulSamplesDelivered = s.ring.delivered();
    status->ulSamplesReceived = s.ring.received();
    status->ulSamplesWaiting = status->ulSamplesReceived - status->ulSamplesDelivered;
    status->iEnd = s.end.load(std::memory_order_acquire);
    status->fEndConfirmed = s.confirmed.load(std::memory_order_acquire) ? 1 : 0;
    status->iPacketsPerRead = s.packetsPerRead.load(std::memory_order_acquire);
    status->uiRingSamples = s.ringSamples.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(s.m);
    std::snprintf(status->szReason, sizeof status->szReason, "%s", s.reason);
    return 1;
}

}  // extern "C"
