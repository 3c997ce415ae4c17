// SPDX-License-Identifier: MIT
// Scans whose USB calls a shim in this executable steers: libusb_submit_transfer
// and libusb_cancel_transfer defined here take the library's calls (and
// libusb's own) and pass them on to libusb, unless a test hooks the scan's
// reads: a re-arm held until the device's buffer is full, or cancels that do
// nothing.
#include <KD_USB2.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/busy_threads.h"
#include "kdsim.h"
#include "support/lib_bus_fixture.h"
#include "support/scan_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr double kTopRate = 307200.0;

template <class F>
F realCall(const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) std::abort();
    return reinterpret_cast<F>(f);
}

bool isScanRead(const libusb_transfer *t)
{
    return t->callback == scanReadCallback;
}

// Called on the scan thread before each submission of a scan read.
std::function<void()> g_beforeScanRead;
// Called on the scan thread before each wait for a slot's read (`completed`: its aiCompleted).
std::function<void(const int *completed)> g_beforeSlotWait;
std::atomic<bool> g_scanReadCancelsDoNothing{false};
std::atomic<unsigned> g_cancelsSwallowed{0};

}  // namespace

// LeakSanitizer's switch, there only in the ASan build.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

extern "C" int libusb_submit_transfer(libusb_transfer *t)
{
    static const auto real = realCall<int (*)(libusb_transfer *)>("libusb_submit_transfer");
    if (!isScanRead(t)) return real(t);
    if (g_beforeScanRead) g_beforeScanRead();
    // libusb frees the block it takes for a read when it reaps the read: a
    // read that it never gives back keeps it for good, as these tests intend.
    const bool keptForGood = g_scanReadCancelsDoNothing && __lsan_disable;
    if (keptForGood) __lsan_disable();
    const int status = real(t);
    if (keptForGood) __lsan_enable();
    return status;
}

extern "C" int libusb_handle_events_timeout_completed(libusb_context *ctx, struct timeval *tv, int *completed)
{
    static const auto real =
        realCall<int (*)(libusb_context *, struct timeval *, int *)>("libusb_handle_events_timeout_completed");
    if (g_beforeSlotWait && completed) g_beforeSlotWait(completed);
    return real(ctx, tv, completed);
}

extern "C" int libusb_cancel_transfer(libusb_transfer *t)
{
    static const auto real = realCall<int (*)(libusb_transfer *)>("libusb_cancel_transfer");
    if (isScanRead(t) && g_scanReadCancelsDoNothing) {
        ++g_cancelsSwallowed;
        return 0;
    }
    return real(t);
}

namespace {

class ScanShim : public kdtest::ScanFixture {
protected:
    void TearDown() override
    {
        g_beforeScanRead = nullptr;
        g_beforeSlotWait = nullptr;
        g_scanReadCancelsDoNothing = false;
    }
};

// The end-scan command finds the device's buffer full: the scan's first re-arm
// is held until the device holds `records` records, and the host takes
// nothing, so that the scan ends on the local overflow soon after. The drain
// to the echo is bounded by what the device can hold (not by a flat time), so
// the end is confirmed, also with every processor busy twice over.
struct BacklogCase {
    uint32_t deviceRecords;
    bool busyMachine;
    friend void PrintTo(const BacklogCase &c, std::ostream *os)
    {
        *os << c.deviceRecords << " records" << (c.busyMachine ? " on a busy machine" : "");
    }
};

class ScanBacklog : public ScanShim, public ::testing::WithParamInterface<BacklogCase> {};

TEST_P(ScanBacklog, HostThatTakesNothingEndsConfirmed)
{
    const auto [records, busyMachine] = GetParam();
    kdsim::DeviceSpec deviceSpec;
    deviceSpec.fifoPackets = records;
    makeBus(deviceSpec);
    signOn(kTopRate);
    configure(1, false, 5000, 16);
    unsigned submissions = 0;
    bool filled = false;
    g_beforeScanRead = [&] {
        if (++submissions != KD_RING_SLOTS + 1) return;
        // Bounded by the device's rate: it fills its buffer in records / 30720 s.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!(filled = device().state().fifoRecords >= records) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    };
    std::atomic<size_t> backlog{0};
    device().setCommandObserver([&](const kdsim::LoggedCommand &c) {
        if (c.bytes[0] == CMD_END_SCAN) backlog = device().state().fifoRecords;
    });
    {
        const kdtest::BusyThreads busy(busyMachine ? 2 * kdtest::availableProcessors() : 0);
        run([](uint32_t, uint32_t) { return 0u; });
    }
    g_beforeScanRead = nullptr;
    device().setCommandObserver({});
    ASSERT_TRUE(filled) << "the device's buffer never filled";
    expectNormalEnd();
    EXPECT_EQ(scanStruct.fLocalBufferWrap, 1);
    EXPECT_GE(backlog.load(), records / 2) << "the end-scan command found the buffer full";
    expectScanWorks();
}

INSTANTIATE_TEST_SUITE_P(DeviceBuffers, ScanBacklog,
                         ::testing::Values(BacklogCase{4096, false}, BacklogCase{16384, false},
                                           BacklogCase{65536, false}, BacklogCase{65536, true}),
                         [](const auto &info) {
                             return "Records" + std::to_string(info.param.deviceRecords) +
                                    (info.param.busyMachine ? "BusyMachine" : "");
                         });

}  // namespace

namespace {

// A read that libusb never gives back: the cancels of the scan's reads do
// nothing (libusb's own cancel on a read's time-out included), and the stream
// stalls after 2000 samples, so that the reads in flight never complete. The
// scan keeps the lost read (never freed), skips every synchronous transfer
// (libusb may never time one out while it holds such a read), ends on the
// USB-error road in bounded time and marks the device as possibly streaming.
TEST_F(ScanShim, ReadThatLibusbNeverGivesBackEndsOnTheUsbErrorRoad)
{
    kdsim::DeviceSpec deviceSpec;
    deviceSpec.faults.stallAfterSamples = 2000;
    makeBus(deviceSpec);
    signOn(100000);
    configure(1, false, 1u << 16, 4);
    g_scanReadCancelsDoNothing = true;
    std::atomic<bool> finished{false};
    std::thread scan([&] {
        result = doScan(nullptr);
        finished = true;
    });
    // The lost read waited for (10 s, then its cancel 1 s) and retired (3 s).
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        KD_ScanTakeSamples(KD_ScanSamplesWaiting());
        std::this_thread::sleep_for(10ms);
    }
    if (!finished) {
        ADD_FAILURE() << "doScan had not returned after 60 s";
        std::fflush(stdout);
        std::_Exit(1);  // the scan thread is stuck in libusb: nothing can join it
    }
    scan.join();
    EXPECT_GT(g_cancelsSwallowed.load(), 0u);
    expectUsbErrorEnd(false);
    EXPECT_EQ(commands().size(), 1u) << "nothing was sent after the start command, no CMD_END_SCAN";
    AllowPrintf(1);
    unsigned char digin = 0xEE;
    const std::string out = kdtest::printedBy([&] { EXPECT_EQ(EX_GetDigin(1, &digin), 0); });
    EXPECT_EQ(out, "getDigitalInput refused: the device may still be streaming (a read of its last scan is still with "
                   "libusb); open it again or sign on\n");
    // Not even a sign-on may wait on libusb while it holds the read.
    const std::string signOnOut = kdtest::printedBy([&] { EXPECT_EQ(EX_SignOn(1, 0, 100000), 0); });
    EXPECT_EQ(signOnOut,
              "sendSignon refused: a read of the last scan is still with libusb, which may no longer time transfers "
              "out\n");
    EXPECT_EQ(commands().size(), 1u);

    // Opening the device again closes the handle that held the read, and
    // libusb lets go of it: the device is quieted, and then served and
    // scanned as before.
    g_scanReadCancelsDoNothing = false;
    device().setFaults({});
    ASSERT_EQ(KD_OpenDevice(1, 0, 0, 0), 1);
    ASSERT_EQ(EX_SignOn(1, 0, 100000), 1);
    ASSERT_EQ(EX_SendDigout(1, 0x05), 1);
    ASSERT_EQ(EX_GetDigin(1, &digin), 1);
    EXPECT_EQ(digin, 0x05);
    expectScanWorks();
}

// Hosts read the ring's exported state: a slot shows it is in flight from its
// arming until it is re-armed or freed, completed or not. While the end phase
// drains the ring, the slot the cycle left (completed, not re-armed) and the
// slots already drained (completed) still show 1, as the pending ones do.
TEST_F(ScanShim, EverySlotShowsInFlightWhileTheEndPhaseDrains)
{
    signOn(1000);  // 40 ms a read of 4 packets: the drain waits for reads still pending
    configure(1, false, 1u << 16, 4);
    int drainWaits = 0, leftCurrent = -1;
    std::string shown;
    g_beforeSlotWait = [&](const int *completed) {
        const int *slots = scan_read_callback_struct.aiCompleted;
        if (completed < slots || completed >= slots + KD_RING_SLOTS) return;  // the echo wait's own reads
        if (!std::atomic_ref(scanStruct.fScanEnded).load()) return;           // still the cycle
        if (drainWaits++ == 0) leftCurrent = std::atomic_ref(bCurrentCall).load();
        for (int slot = 0; slot < KD_RING_SLOTS; ++slot)
            if (!std::atomic_ref(scan_read_callback_struct.afInFlight[slot]).load())
                shown += "wait " + std::to_string(drainWaits) + ": slot " + std::to_string(slot) + " shows 0\n";
    };
    uint32_t taken = 0;
    run([&](uint32_t, uint32_t n) {
        if ((taken += n) >= 200) KD_ScanRequestStop();
        return n;
    });
    g_beforeSlotWait = nullptr;
    expectNormalEnd();
    ASSERT_GT(drainWaits, 0) << "the drain waited for no pending read";
    ASSERT_GE(leftCurrent, 0);
    EXPECT_EQ(scan_read_callback_struct.aiCompleted[leftCurrent], 1) << "the slot the cycle left had completed";
    EXPECT_EQ(shown, "");
}

}  // namespace
