// SPDX-License-Identifier: MIT
// The races between a scan's thread and the host's calls, made to happen by
// holding the scan's thread at a seam (src/scan_hooks.h) instead of by timing:
// a call made as soon as fScanThreadWait falls is served; closeDev while a
// stream's thread has not yet marked its end still shows the end; closeDev
// racing a scan's start waits for the scan instead of closing under it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "scan_hooks.h"
#include "support/scan_fixture.h"

namespace {

using namespace std::chrono_literals;

// A hook that tells the test it was reached, then holds the scan's thread
// until the test lets it go.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, released = false;

    void hold()
    {
        std::unique_lock lk(m);
        reached = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
    }
    bool waitReached(std::chrono::seconds bound = 30s)  // only against a hang
    {
        std::unique_lock lk(m);
        return cv.wait_for(lk, bound, [&] { return reached; });
    }
    void release()
    {
        std::lock_guard lk(m);
        released = true;
        cv.notify_all();
    }
};

Gate *gate = nullptr;
void holdAtGate()
{
    gate->hold();
}

class ScanRaces : public kdtest::ScanFixture {
protected:
    void TearDown() override
    {
        kd::hooks::betweenClaimAndHandle.store(nullptr);
        kd::hooks::afterEndFlags.store(nullptr);
        kd::hooks::afterStreamScan.store(nullptr);
        if (gate) gate->release();
        if (scan.joinable()) scan.join();
        KD_StreamStop();
        closeDev();
        gate = nullptr;
    }

    void arm(std::atomic<kd::hooks::Hook> &hook)
    {
        gate = &g;
        hook.store(&holdAtGate);
    }

    void startScan()
    {
        scan = std::thread([this] { result = doScan(nullptr); });
    }

    Gate g;
    std::thread scan;
};

// The host's contract: once fScanThreadWait falls, the scan is over. A call
// made then finds the end told (fEndScanTokenSent 1) and is served.
TEST_F(ScanRaces, ACallMadeAsTheWaitFlagFallsIsServed)
{
    signOn(20000);
    configure(2, false, 1u << 16, 8);
    arm(kd::hooks::afterEndFlags);
    startScan();
    const auto giveUp = std::chrono::steady_clock::now() + 30s;  // only against a hang
    while (!KD_ScanFlag(&fScanThreadWait) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(1ms);  // ten reads in flight
    ASSERT_EQ(KD_ScanFlag(&fScanThreadWait), 1);
    KD_ScanRequestStop();
    ASSERT_TRUE(g.waitReached());
    ASSERT_EQ(KD_ScanFlag(&fScanThreadWait), 0);
    EXPECT_EQ(KD_ScanFlag(&fEndScanTokenSent), 1);
    unsigned char inputs = 0xFF;
    EXPECT_EQ(EX_GetDigin(1, &inputs), 1) << "served, not refused as a running scan";
    EXPECT_LE(inputs, 0x0F);
    g.release();
    scan.join();
    expectNormalEnd();
}

// closeDev waits, within its bound, until a stream's thread has marked its
// end: the status right after it shows the stream over and how it ended,
// however long that thread was held after its scan.
TEST_F(ScanRaces, CloseDevDuringAHeldStreamEndStillTellsTheEnd)
{
    signOn(20000);
    KD_StreamConfig c{};
    c.iChannels = 2;
    c.fNoReadTimeLimit = 1;
    arm(kd::hooks::afterStreamScan);
    ASSERT_EQ(KD_StreamStart(&c), 1);
    std::thread closer([] { EXPECT_EQ(closeDev(), 1); });
    ASSERT_TRUE(g.waitReached());
    std::this_thread::sleep_for(100ms);  // longer than the stream's thread ever needs
    struct KD_StreamStatus held;
    KD_StreamStatus(&held);
    EXPECT_EQ(held.fRunning, 1) << "the stream's thread has not marked its end yet";
    g.release();
    closer.join();
    struct KD_StreamStatus s;
    KD_StreamStatus(&s);
    EXPECT_EQ(s.fRunning, 0);
    EXPECT_EQ(s.iEnd, KD_SCAN_END_REQUESTED) << KD_ScanEndName(s.iEnd);
    EXPECT_EQ(hDevice_global, nullptr);
}

// closeDev as a scan starts: the scan holds its claim but has not read the
// open device yet. closeDev must wait for the scan (and stop it), never close
// the device under it.
TEST_F(ScanRaces, CloseDevRacingAScansStartWaitsForTheScan)
{
    signOn(20000);
    configure(2, false, 1u << 16, 8);
    arm(kd::hooks::betweenClaimAndHandle);
    startScan();
    ASSERT_TRUE(g.waitReached());
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        EXPECT_EQ(closeDev(), 1);
        closed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(closed) << "closeDev waits while the scan holds its claim";
    g.release();
    closer.join();
    scan.join();
    EXPECT_EQ(hDevice_global, nullptr);
    expectNormalEnd();
    EXPECT_TRUE(endScanSent()) << "the scan ran on the open device and ended with its handshake";
}

}  // namespace
