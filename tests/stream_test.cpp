// SPDX-License-Identifier: MIT
// The stream API through the simulated device: every sample once and in
// order, each end as one value, the reader that falls behind, refusals, the
// stream beside the other routines.
#include <KD_USB2.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ostream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "kdsim.h"
#include "support/failed_read.h"
#include "support/lib_bus_fixture.h"
#include "support/scan_fixture.h"

namespace {

using namespace std::chrono_literals;
using kdtest::printedBy;

constexpr double kTopRate = 307200.0;

struct Taken {
    std::vector<int32_t> samples;
    std::vector<uint8_t> tags;
    std::vector<int32_t> counts;  // each read's result
};

class StreamApi : public kdtest::ScanFixture {
protected:
    void TearDown() override
    {
        KD_StreamStop();
        closeDev();
    }

    static KD_StreamConfig config(double rate, int channels, bool tagged = false, uint64_t samples = 0)
    {
        KD_StreamConfig c{};
        c.dblRate = rate;
        c.iChannels = channels;
        c.fTagged = tagged ? 1 : 0;
        c.ulSamples = samples;
        // The simulator's threads share this process's processor time: no guard in-process.
        c.fNoReadTimeLimit = 1;
        return c;
    }

    // What the check says of `c` on a device that runs at `rate`.
    static KD_StreamSettings settingsAt(double rate, const KD_StreamConfig &c)
    {
        KD_StreamSettings s{};
        EXPECT_EQ(KD_StreamCheckConfig(&c, rate, &s), 1) << s.szReason;
        return s;
    }

    static struct KD_StreamStatus status()
    {
        struct KD_StreamStatus s;
        EXPECT_EQ(KD_StreamStatus(&s), 1);
        return s;
    }

    // Reads until the stream is over (or `until` samples, then returns).
    static Taken readAll(uint32_t room = 4096, uint64_t until = 0)
    {
        Taken t;
        std::vector<int32_t> buf(room);
        std::vector<uint8_t> tags(room);
        for (;;) {
            const int32_t n = KD_StreamRead(buf.data(), tags.data(), room, 1000);
            if (n == KD_STREAM_ENDED || n == KD_STREAM_REFUSED) {
                t.counts.push_back(n);
                return t;
            }
            if (n > 0) {
                t.counts.push_back(n);
                t.samples.insert(t.samples.end(), buf.begin(), buf.begin() + n);
                t.tags.insert(t.tags.end(), tags.begin(), tags.begin() + n);
            }
            if (until && t.samples.size() >= until) return t;
        }
    }

    static void expectCounter(const Taken &t, int channels, uint64_t first = 0)
    {
        ASSERT_FALSE(t.samples.empty());
        for (size_t i = 0; i < t.samples.size(); ++i) {
            ASSERT_EQ(t.samples[i], static_cast<int32_t>((first + i) & 0xFFFFFF)) << "sample " << i;
            ASSERT_EQ(t.tags[i], (first + i) % channels) << "channel of sample " << i;
        }
        for (int32_t n : t.counts) {
            if (n > 0) {
                ASSERT_EQ(n % channels, 0) << "whole scan groups only";
            }
        }
    }
};

struct Shape {
    int channels;
    bool tagged;
    uint64_t samples;
};

void PrintTo(const Shape &s, std::ostream *os)
{
    *os << s.channels << (s.tagged ? " tagged" : " plain") << ", " << s.samples << " samples";
}

class StreamShapes : public StreamApi, public ::testing::WithParamInterface<Shape> {};

// The sample count is rounded up to whole groups; every sample arrives once, in order, with its channel.
TEST_P(StreamShapes, EverySampleOnceInOrderUntilTheCount)
{
    const Shape shape = GetParam();
    signOn(kTopRate);
    KD_StreamConfig c = config(kTopRate, shape.channels, shape.tagged, shape.samples);
    ASSERT_EQ(KD_StreamStart(&c), 1);
    const Taken t = readAll(1000);
    const uint64_t whole = (shape.samples + shape.channels - 1) / shape.channels * shape.channels;
    ASSERT_EQ(t.samples.size(), whole);
    expectCounter(t, shape.channels);
    EXPECT_EQ(t.counts.back(), KD_STREAM_ENDED);
    const struct KD_StreamStatus s = status();
    EXPECT_EQ(s.iEnd, KD_SCAN_END_SAMPLE_COUNT) << KD_ScanEndName(s.iEnd);
    EXPECT_EQ(s.fEndConfirmed, 1);
    EXPECT_EQ(s.fRunning, 0);
    EXPECT_EQ(s.ulSamplesDelivered, whole);
    EXPECT_EQ(s.ulSamplesReceived, whole) << "what came beyond the count is dropped";
    EXPECT_EQ(s.ulSamplesWaiting, 0u);
    EXPECT_EQ(s.iPacketsPerRead, 255) << "10 ms of data at the top rate is beyond 255 packets";
    EXPECT_EQ(s.uiRingSamples, static_cast<uint32_t>(4 * kTopRate));
    const auto log = commands();
    ASSERT_GE(log.size(), 2u);
    const uint8_t code = shape.tagged ? 0x8D : 0xF0;
    EXPECT_EQ(log.front()[0], code);
    EXPECT_EQ(log.front()[1], shape.channels);
    EXPECT_EQ(log.back()[0], 0x8A);
}

INSTANTIATE_TEST_SUITE_P(Channels, StreamShapes,
                         ::testing::Values(Shape{1, false, 500000}, Shape{7, false, 700001}, Shape{10, false, 300000},
                                           Shape{3, true, 300001}, Shape{8, true, 400000}),
                         [](const auto &info) {
                             return std::to_string(info.param.channels) + (info.param.tagged ? "Tagged" : "Plain");
                         });

// Until stopped: KD_StreamStop from another thread while the reader waits;
// what was in the ring stays there to be read, then the read says ended.
TEST_F(StreamApi, RunsUntilStoppedAndLeavesTheRestToRead)
{
    signOn(20000);
    KD_StreamConfig c = config(20000, 2);
    ASSERT_EQ(KD_StreamStart(&c), 1);
    EXPECT_EQ(status().fRunning, 1);
    EXPECT_EQ(status().iEnd, KD_SCAN_END_NONE);
    Taken first = readAll(512, 10000);
    std::this_thread::sleep_for(200ms);  // some samples wait in the ring
    std::thread stopper([] { EXPECT_EQ(KD_StreamStop(), 1); });
    stopper.join();
    struct KD_StreamStatus s = status();
    EXPECT_EQ(s.fRunning, 0);
    EXPECT_EQ(s.iEnd, KD_SCAN_END_REQUESTED);
    EXPECT_EQ(s.fEndConfirmed, 1);
    EXPECT_GT(s.ulSamplesWaiting, 0u) << "left to be read";
    const Taken rest = readAll(512);
    first.samples.insert(first.samples.end(), rest.samples.begin(), rest.samples.end());
    first.tags.insert(first.tags.end(), rest.tags.begin(), rest.tags.end());
    expectCounter(first, 2);
    EXPECT_EQ(first.samples.size(), status().ulSamplesReceived);
    EXPECT_EQ(KD_StreamRead(std::vector<int32_t>(8).data(), nullptr, 8, 0), KD_STREAM_ENDED) << "and stays ended";
    EXPECT_EQ(KD_StreamStop(), 1) << "no stream runs: nothing to stop";
}

// A reader blocked in KD_StreamRead wakes when the stream is stopped from another thread.
TEST_F(StreamApi, BlockedReaderWakesOnTheEnd)
{
    signOn(1000);
    KD_StreamConfig c = config(1000, 1);
    c.iPacketsPerRead = 1;
    ASSERT_EQ(KD_StreamStart(&c), 1);
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        std::vector<int32_t> buf(100000);
        while (KD_StreamRead(buf.data(), nullptr, 100000, 60000) != KD_STREAM_ENDED) {
        }
        ended = true;
    });
    std::this_thread::sleep_for(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KD_StreamStop(), 1);
    reader.join();
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "not the reader's own 60 s time-out";
}

// A read waits at most its time-out, and returns 0 when nothing came.
TEST_F(StreamApi, ReadWaitsNoLongerThanItsTimeOut)
{
    signOn(100);
    KD_StreamConfig c = config(100, 10);  // a 10-sample group comes every 100 ms
    c.iPacketsPerRead = 1;
    ASSERT_EQ(KD_StreamStart(&c), 1);
    std::vector<int32_t> buf(10);
    int32_t n = 1;
    const double took = kdtest::secondsIn([&] { n = KD_StreamRead(buf.data(), nullptr, 10, 0); });
    EXPECT_EQ(n, 0) << "nothing has come yet";
    EXPECT_LT(took, 0.05);
    // A group comes every 100 ms: the read is woken by it, long before its own time-out.
    const double waited = kdtest::secondsIn([&] { n = KD_StreamRead(buf.data(), nullptr, 10, 60000); });
    EXPECT_EQ(n, 10) << "one whole group, the room's worth";
    EXPECT_EQ(buf[9], 9);
    EXPECT_LT(waited, 30.0) << "woken by the samples, not by its time-out";
}

// The time limit is device time: uiSeconds x the rate samples, whole groups,
// or the sample count if that comes first (also when both end on the same group).
struct TimeLimitCase {
    const char *name;
    double signOnAt;  // the stream runs at its achievable rate (dblRate 0)
    int channels;
    bool tagged;
    uint32_t seconds;
    uint64_t samples;  // ulSamples; 0: none
    uint64_t taken;
    KD_ScanEnd end;
};

void PrintTo(const TimeLimitCase &c, std::ostream *os)
{
    *os << c.name;
}

class StreamTimeLimit : public StreamApi, public ::testing::WithParamInterface<TimeLimitCase> {};

TEST_P(StreamTimeLimit, CountsSamplesOfDeviceTime)
{
    const TimeLimitCase k = GetParam();
    signOn(k.signOnAt);
    KD_StreamConfig c = config(0, k.channels, k.tagged, k.samples);
    c.uiSeconds = k.seconds;
    fTimedScan = 1;  // left by a host's own timed scan: not the stream's
    ASSERT_EQ(KD_StreamStart(&c), 1) << status().szReason;
    EXPECT_EQ(fTimedScan, 0) << "doScan's wall-clock limit is not used";
    EXPECT_EQ(fContinuousScan, 1);
    const Taken t = readAll(1000);
    EXPECT_EQ(t.samples.size(), k.taken);
    expectCounter(t, k.channels);
    const struct KD_StreamStatus s = status();
    EXPECT_EQ(s.iEnd, k.end) << KD_ScanEndName(s.iEnd);
    EXPECT_EQ(s.fEndConfirmed, 1);
    EXPECT_EQ(s.ulSamplesReceived, k.taken) << "what came beyond the limit is dropped";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, StreamTimeLimit,
    ::testing::Values(
        // 307200/77 Hz: 3989.6 samples a second
        TimeLimitCase{"OneSecondAt3990Hz", 4000, 1, false, 1, 0, 3990, KD_SCAN_END_TIME_LIMIT},
        // 307200/15 Hz = 20480: 13653.3 groups of 3 in 2 s
        TimeLimitCase{"TwoSecondsOfThreeChannels", 20000, 3, false, 2, 0, 13654 * 3, KD_SCAN_END_TIME_LIMIT},
        TimeLimitCase{"TheSampleCountFirst", 20000, 3, false, 2, 30000, 30000, KD_SCAN_END_SAMPLE_COUNT},
        TimeLimitCase{"TheTimeLimitFirst", 20000, 3, false, 1, 90000, 6827 * 3, KD_SCAN_END_TIME_LIMIT},
        TimeLimitCase{"BothOnTheSameGroup", 10240, 2, false, 1, 10240, 10240, KD_SCAN_END_SAMPLE_COUNT},
        TimeLimitCase{"TaggedAtTheTopRate", kTopRate, 8, true, 1, 0, 307200, KD_SCAN_END_TIME_LIMIT}),
    [](const auto &info) { return std::string(info.param.name); });

// A reader that falls behind: the library's ring fills, doScan's own ring
// overflows, and the stream ends with a local overflow. Every sample read
// before and after is one of an unbroken run from the first: none that was
// written over reaches the reader.
TEST_F(StreamApi, ReaderThatFallsBehindEndsTheStreamWithALocalOverflow)
{
    signOn(kTopRate);
    KD_StreamConfig c = config(kTopRate, 3);
    c.uiRingSamples = 30000;
    ASSERT_EQ(KD_StreamStart(&c), 1);
    // Reads a little at a time: less than half the device's pace.
    Taken t;
    std::vector<int32_t> buf(600);
    std::vector<uint8_t> tags(600);
    int32_t n;
    uint64_t mostWaiting = 0;
    while ((n = KD_StreamRead(buf.data(), tags.data(), 600, 1000)) != KD_STREAM_ENDED) {
        ASSERT_GE(n, 0);
        t.counts.push_back(n);
        t.samples.insert(t.samples.end(), buf.begin(), buf.begin() + n);
        t.tags.insert(t.tags.end(), tags.begin(), tags.begin() + n);
        mostWaiting = std::max(mostWaiting, status().ulSamplesWaiting);
        std::this_thread::sleep_for(2ms);
    }
    const struct KD_StreamStatus s = status();
    EXPECT_EQ(s.iEnd, KD_SCAN_END_LOCAL_OVERFLOW) << KD_ScanEndName(s.iEnd);
    EXPECT_EQ(s.fEndConfirmed, 1);
    EXPECT_EQ(scanStruct.fLocalBufferWrap, 1) << "doScan's own flag";
    EXPECT_LE(mostWaiting, 30000u) << "never more than the ring holds";
    expectCounter(t, 3);
    EXPECT_EQ(t.samples.size(), s.ulSamplesReceived);
}

// A reader that stops reading: the stream ends on its own, and what the ring
// holds is intact, in whole groups even where the ring is not a multiple of
// the group (20000 samples of 3 channels: 19998 to read, nothing more).
class StoppedReader : public StreamApi, public ::testing::WithParamInterface<int> {};

TEST_P(StoppedReader, GetsTheRingIntactInWholeGroups)
{
    const int channels = GetParam();
    signOn(kTopRate);
    KD_StreamConfig c = config(kTopRate, channels);
    c.uiRingSamples = 20000;
    ASSERT_EQ(KD_StreamStart(&c), 1);
    const auto t0 = std::chrono::steady_clock::now();
    while (status().fRunning && std::chrono::steady_clock::now() - t0 < 20s) std::this_thread::sleep_for(10ms);
    const struct KD_StreamStatus s = status();
    EXPECT_EQ(s.fRunning, 0) << "the stream ended without the reader";
    EXPECT_EQ(s.iEnd, KD_SCAN_END_LOCAL_OVERFLOW) << KD_ScanEndName(s.iEnd);
    const uint64_t whole = 20000u / static_cast<unsigned>(channels) * static_cast<unsigned>(channels);
    EXPECT_EQ(s.ulSamplesWaiting, whole);
    EXPECT_EQ(s.ulSamplesReceived, whole) << "no part of a group counts as received";
    const Taken t = readAll(3000);
    expectCounter(t, channels);
    EXPECT_EQ(t.samples.size(), s.ulSamplesReceived);
    EXPECT_EQ(status().ulSamplesWaiting, 0u);
    EXPECT_EQ(status().ulSamplesDelivered, whole);
}

INSTANTIATE_TEST_SUITE_P(Channels, StoppedReader, ::testing::Values(1, 3),
                         [](const auto &info) { return std::to_string(info.param) + "Channels"; });

struct FaultCase {
    const char *name;
    void (*set)(kdsim::Faults &);
    KD_ScanEnd end;
    bool confirmed;
    uint64_t samples = 0;  // the stream's count; 0: until the fault ends it
};

void PrintTo(const FaultCase &f, std::ostream *os)
{
    *os << f.name;
}

class StreamFaults : public StreamApi, public ::testing::WithParamInterface<FaultCase> {};

// Each end the device can cause, as one value, with what arrived before it intact.
TEST_P(StreamFaults, EndAsOneValueWithTheSamplesBeforeIt)
{
    const FaultCase f = GetParam();
    kdsim::Faults faults;
    f.set(faults);
    makeBus(faults);
    signOn(51200);
    KD_StreamConfig c = config(51200, 2, false, f.samples);
    ASSERT_EQ(KD_StreamStart(&c), 1);
    const Taken t = readAll();
    expectCounter(t, 2);
    const struct KD_StreamStatus s = status();
    EXPECT_EQ(s.iEnd, f.end) << KD_ScanEndName(s.iEnd);
    if (f.samples) {
        EXPECT_EQ(t.samples.size(), f.samples);
    }
    EXPECT_EQ(s.fEndConfirmed, f.confirmed ? 1 : 0);
    EXPECT_EQ(t.samples.size(), s.ulSamplesReceived);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StreamFaults,
    ::testing::Values(FaultCase{"DeviceOverflow", [](kdsim::Faults &f) { f.overflowAfterSamples = 20000; },
                                KD_SCAN_END_DEVICE_OVERFLOW, true},
                      FaultCase{"StalledStream", [](kdsim::Faults &f) { f.stallAfterSamples = 20000; },
                                KD_SCAN_END_USB_ERROR, false},
                      FaultCase{"Unplugged", [](kdsim::Faults &f) { f.disconnectAfterSamples = 20000; },
                                KD_SCAN_END_DEVICE_GONE, false},
                      FaultCase{"EndScanNeverHeard",
                                [](kdsim::Faults &f) {
                                    f.writeErrors.push_back({0x8A, kdsim::WriteError::stall, 0});
                                    f.stallAfterSamples = 30000;  // then silent, so that the echo wait ends soon
                                },
                                KD_SCAN_END_UNCONFIRMED, false, 10000},
                      // The device streams on through the failed end-scan writes and is
                      // unplugged during the echo wait, long after the count.
                      FaultCase{"UnpluggedDuringTheEnd",
                                [](kdsim::Faults &f) {
                                    f.writeErrors.push_back({0x8A, kdsim::WriteError::stall, 0});
                                    f.disconnectAfterSamples = 100000;
                                },
                                KD_SCAN_END_DEVICE_GONE, false, 10000},
                      // The first end-scan write fails, the second is echoed (the stream
                      // falls silent, so that the first echo wait ends soon).
                      FaultCase{"EndScanHeardTheSecondTime",
                                [](kdsim::Faults &f) {
                                    f.writeErrors.push_back({0x8A, kdsim::WriteError::stall, 1});
                                    f.stallAfterSamples = 30000;
                                },
                                KD_SCAN_END_SAMPLE_COUNT, true, 10000}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a failed read's whole packets ------------------------------------------------

using kdtest::FailedRead;
using kdtest::groupedSamplesSent;

class StreamFailedRead : public StreamApi, public ::testing::WithParamInterface<FailedRead> {};

// The read that fails (a silent device's time-out, an unplug) holds the last
// packets the device sent: they reach the reader, once and in order, before
// the end, which stays the USB error's.
TEST_P(StreamFailedRead, DeliversItsWholePacketsBeforeTheEnd)
{
    const FailedRead f = GetParam();
    constexpr uint64_t kSent = 10000;
    kdsim::Faults faults;
    (f.unplug ? faults.disconnectAfterSamples : faults.stallAfterSamples) = kSent;
    makeBus(faults);
    signOn(30720);
    KD_StreamConfig c = config(30720, f.channels, f.tagged);
    ASSERT_EQ(KD_StreamStart(&c), 1);
    const Taken t = readAll();
    const struct KD_StreamStatus s = status();
    EXPECT_EQ(s.iEnd, f.unplug ? KD_SCAN_END_DEVICE_GONE : KD_SCAN_END_USB_ERROR) << KD_ScanEndName(s.iEnd);
    EXPECT_EQ(s.fEndConfirmed, 0);
    const kdsim::DeviceState st = device().state();
    EXPECT_GE(st.scanSamples, kSent);
    if (!f.unplug) {
        EXPECT_EQ(st.fifoRecords, 0u) << "every packet went into a read";
    }
    const uint64_t sent = groupedSamplesSent(st, f.channels, f.tagged);
    EXPECT_GE(sent, kSent - 8 - static_cast<uint64_t>(f.channels)) << "within a partial packet and group of the fault";
    EXPECT_NE(st.scanPacketsSent % static_cast<uint64_t>(s.iPacketsPerRead), 0u) << "the last read was a partial one";
    ASSERT_EQ(t.samples.size(), sent) << "every sample the device sent";
    expectCounter(t, f.channels);
    EXPECT_EQ(s.ulSamplesReceived, sent);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StreamFailedRead, ::testing::ValuesIn(kdtest::kFailedReads),
    [](const auto &info) { return std::string(info.param.name); });

// The scan's read-time limit is armed with the stream's rate: a rate far above
// the device's makes the first read too slow, and the end says so. (Only a
// device whose rate the library does not know takes such a rate: one opened
// without a sign-on, as a device signed on by another program.)
TEST_F(StreamApi, ReadTimeLimitIsItsOwnEnd)
{
    signOn(10000);
    ASSERT_EQ(closeDev(), 1);
    uint16_t number = 1;
    ASSERT_EQ(initUsbLib(&number, 0), 1);
    KD_StreamConfig c = config(1e9, 1);
    c.fNoReadTimeLimit = 0;
    c.uiRingSamples = 65536;
    c.iPacketsPerRead = 1;
    ASSERT_EQ(KD_StreamStart(&c), 1);
    const Taken t = readAll();
    EXPECT_TRUE(t.samples.empty()) << "the read that broke the limit is not decoded";
    const struct KD_StreamStatus s = status();
    EXPECT_EQ(s.iEnd, KD_SCAN_END_READ_TIME_LIMIT) << KD_ScanEndName(s.iEnd);
    EXPECT_EQ(fPossibleScanPower_Err, 1);
    EXPECT_DOUBLE_EQ(dblDataRate, 1e9) << "the limit is armed with the stream's rate";
}

TEST_F(StreamApi, SettingsThatCannotWorkAreRefusedWithTheReason)
{
    signOn(1000);
    struct Case {
        const char *name;
        void (*spoil)(KD_StreamConfig &);
        const char *reason;
    } cases[] = {
        {"negative rate", [](KD_StreamConfig &c) { c.dblRate = -1; },
         "dblRate -1 is not a rate in Hz (0: the device's rate)"},
        {"NaN rate", [](KD_StreamConfig &c) { c.dblRate = std::nan(""); }, "dblRate nan is not a rate"},
        {"another rate", [](KD_StreamConfig &c) { c.dblRate = 2000; },
         "dblRate 2000 Hz (achievable 1994.805195 Hz) is not the device's rate, 1000.651466 Hz"},
        {"no channel", [](KD_StreamConfig &c) { c.iChannels = 0; }, "iChannels 0 is outside 1 to 10"},
        {"11 channels", [](KD_StreamConfig &c) { c.iChannels = 11; }, "iChannels 11 is outside 1 to 10"},
        {"9 tagged",
         [](KD_StreamConfig &c) {
             c.iChannels = 9;
             c.fTagged = 1;
         },
         "iChannels 9 is outside 1 to 8 for a tagged scan"},
        // The bound is the device's rate's, 307200/307 Hz: 40 packets, 3.997 s of data in ten reads.
        {"256 packets", [](KD_StreamConfig &c) { c.iPacketsPerRead = 256; }, "iPacketsPerRead 256 is outside 1 to 255"},
        {"negative packets", [](KD_StreamConfig &c) { c.iPacketsPerRead = -1; }, "iPacketsPerRead -1 is outside"},
        {"reads too long", [](KD_StreamConfig &c) { c.iPacketsPerRead = 41; },
         "iPacketsPerRead 41 is too many at 1000.65 Hz: ten reads would hold 4.10 s of data, not under 4 s (at most 40 "
         "here)"},
        {"ring below a read",
         [](KD_StreamConfig &c) {
             c.iPacketsPerRead = 4;
             c.uiRingSamples = 39;
         },
         "uiRingSamples 39 is less than one read (4 packets of 10 samples: at least 40)"},
        {"end-scan code", [](KD_StreamConfig &c) { c.iScanCode = 0x8A; }, "iScanCode 0x8a is not a scan code"},
        {"sign-on code beyond a byte", [](KD_StreamConfig &c) { c.iScanCode = 0x100; },
         "iScanCode 0x100 is not a scan code"},
        {"tagged code, untagged", [](KD_StreamConfig &c) { c.iScanCode = 0x8E; },
         "iScanCode 0x8e gives tagged samples, and the scan is untagged"},
        {"untagged code, tagged",
         [](KD_StreamConfig &c) {
             c.iScanCode = 0xF0;
             c.fTagged = 1;
         },
         "iScanCode 0xf0 gives untagged samples, and the scan is tagged (0x8d to 0x8f)"},
    };
    AllowPrintf(1);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        KD_StreamConfig c = config(1000, 2);
        k.spoil(c);
        unsigned char started = 1;
        const std::string out = printedBy([&] { started = KD_StreamStart(&c); });
        EXPECT_EQ(started, 0);
        EXPECT_NE(out.find(std::string("KD_StreamStart refused: ") + k.reason), std::string::npos) << out;
        const struct KD_StreamStatus s = status();
        EXPECT_EQ(s.iEnd, KD_SCAN_END_START_REFUSED);
        EXPECT_EQ(s.fRunning, 0);
        EXPECT_NE(std::string(s.szReason).find(k.reason), std::string::npos) << s.szReason;
        // The check without a device says the same, and names the field the reason starts with.
        KD_StreamSettings checked{};
        EXPECT_EQ(KD_StreamCheckConfig(&c, 307200.0 / 307, &checked), 0);
        EXPECT_STREQ(checked.szReason, s.szReason);
        const std::string reason = k.reason;
        EXPECT_EQ(std::string(checked.szField), reason.substr(0, reason.find(' ')));
        EXPECT_EQ(std::string(KD_LastError()), std::string("KD_StreamCheckConfig refused: ") + s.szReason);
        std::vector<int32_t> buf(10);
        EXPECT_EQ(KD_StreamRead(buf.data(), nullptr, 10, 0), KD_STREAM_ENDED);
    }
    EXPECT_EQ(KD_StreamStart(nullptr), 0);
    EXPECT_STREQ(status().szReason, "config is null");
    closeDev();
    KD_StreamConfig c = config(1000, 2);
    EXPECT_EQ(KD_StreamStart(&c), 0);
    EXPECT_STREQ(status().szReason, "no device is open");
    EXPECT_TRUE(commands().empty()) << "a refused stream sends nothing";
}

TEST_F(StreamApi, FailedStartCommandIsARefusedStart)
{
    kdsim::Faults faults;
    faults.writeErrors.push_back({0xF0, kdsim::WriteError::stall, 0});
    makeBus(faults);
    signOn(1000);
    KD_StreamConfig c = config(1000, 1);
    EXPECT_EQ(KD_StreamStart(&c), 0);
    EXPECT_EQ(status().iEnd, KD_SCAN_END_START_REFUSED);
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_PIPE);
    std::vector<int32_t> buf(10);
    EXPECT_EQ(KD_StreamRead(buf.data(), nullptr, 10, 0), KD_STREAM_ENDED);
    EXPECT_TRUE(commands().empty());
}

// One scan at a time: a second stream, a host's doScan and every exchange are
// refused while a stream runs, and the device gets nothing of them.
TEST_F(StreamApi, NothingElseRunsWhileAStreamRuns)
{
    signOn(20000);
    KD_StreamConfig c = config(20000, 1);
    ASSERT_EQ(KD_StreamStart(&c), 1);
    AllowPrintf(1);
    unsigned char digin = 0xEE;
    double volts = 0;
    std::string out = printedBy([&] {
        EXPECT_EQ(KD_StreamStart(&c), 0);
        EXPECT_EQ(EX_GetDigin(1, &digin), 0);
        EXPECT_EQ(EX_GetOneConversion(1, &volts), 0);
        EXPECT_EQ(EX_SendDigout(1, 3), 0);
        EXPECT_EQ(KD_OpenDevice(1, 0, 0, 0), 0);
        EXPECT_EQ(*static_cast<int32_t *>(doScan(nullptr)), -1);
    });
    EXPECT_NE(out.find("KD_StreamStart refused: a stream is running"), std::string::npos) << out;
    EXPECT_NE(out.find("getDigitalInput refused: a scan is running"), std::string::npos) << out;
    EXPECT_NE(out.find("doScan refused: a scan is already running"), std::string::npos) << out;
    EXPECT_EQ(status().fRunning, 1) << "the refused start left the running stream alone";
    AllowPrintf(0);
    EXPECT_EQ(KD_StreamStop(), 1);
    for (const auto &cmd : commands()) EXPECT_TRUE(cmd[0] == 0xF0 || cmd[0] == 0x8A) << int{cmd[0]};
    const Taken t = readAll();
    expectCounter(t, 1);
    // Afterwards the device answers again.
    ASSERT_EQ(EX_SendDigout(1, 5), 1);
    ASSERT_EQ(EX_GetDigin(1, &digin), 1);
    EXPECT_EQ(digin, 5);
}

// A stream is refused while a host runs its own doScan.
TEST_F(StreamApi, RefusedWhileAHostScanRuns)
{
    signOn(20000);
    configure(1, false, 1u << 16, 8);
    std::atomic<bool> tried{false};
    std::string reason;
    run([&](uint32_t, uint32_t n) {
        if (!tried && KD_ScanFlag(&fScanThreadWait)) {
            KD_StreamConfig c = config(20000, 1);
            EXPECT_EQ(KD_StreamStart(&c), 0);
            reason = status().szReason;
            tried = true;
            KD_ScanRequestStop();
        }
        return n;
    });
    EXPECT_TRUE(tried);
    EXPECT_EQ(reason, "a scan is running");
    expectNormalEnd();
}

// closeDev stops a running stream first: its end is "requested", and what it left can still be read.
TEST_F(StreamApi, CloseDevStopsTheStreamFirst)
{
    signOn(20000);
    KD_StreamConfig c = config(20000, 4);
    c.uiSeconds = 3600;  // a stop that was not marked as asked for would pass for the time limit
    ASSERT_EQ(KD_StreamStart(&c), 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(closeDev(), 1);
    EXPECT_EQ(hDevice_global, nullptr);
    const struct KD_StreamStatus s = status();
    EXPECT_EQ(s.fRunning, 0);
    EXPECT_EQ(s.iEnd, KD_SCAN_END_REQUESTED) << KD_ScanEndName(s.iEnd);
    EXPECT_EQ(s.fEndConfirmed, 1);
    const Taken t = readAll();
    expectCounter(t, 4);
    EXPECT_GT(t.samples.size(), 0u);
}

// What a child made by fork() while a stream runs finds: bits of its exit status.
enum ChildFinding : int {
    kStopWaitedOrFailed = 1,
    kStatusSaysAStream = 2,
    kCloseDevFailed = 4,
    kDeviceStillOpen = 8,
    kReadServed = 16,
};

int checkForkedChild()
{
    int found = 0;
    if (KD_StreamStop() != 1) found |= kStopWaitedOrFailed;
    struct KD_StreamStatus st;
    std::memset(&st, 0xEE, sizeof st);
    if (KD_StreamStatus(&st) != 1 || st.fRunning != 0 || st.iEnd != KD_SCAN_END_NONE || st.ulSamplesReceived != 0 ||
        st.ulSamplesDelivered != 0 || st.ulSamplesWaiting != 0 || st.szReason[0] != '\0')
        found |= kStatusSaysAStream;
    if (closeDev() != 1) found |= kCloseDevFailed;
    if (hDevice_global) found |= kDeviceStillOpen;
    int32_t group[2];
    if (KD_StreamRead(group, nullptr, 2, 0) != KD_STREAM_REFUSED) found |= kReadServed;
    return found;
}

// A child made by fork() while a stream runs has no stream and no device: its
// stop, status and closeDev return at once and send nothing, and the parent's
// stream goes on whole.
TEST_F(StreamApi, ForkedChildSeesNoStreamAndLeavesTheParentsWhole)
{
    signOn(51200);
    constexpr uint64_t kCount = 150000;  // within the default ring (4 s): no reader is needed meanwhile
    KD_StreamConfig c = config(51200, 2, false, kCount);
    ASSERT_EQ(KD_StreamStart(&c), 1);
    Taken t = readAll(512, 10000);
    ASSERT_EQ(status().fRunning, 1);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(checkForkedChild());
    // Far below the 60 s that a stop or closeDev waits for a stream that never ends.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int wstatus = 0;
    pid_t got = 0;
    while ((got = waitpid(child, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (got == 0) {
        kill(child, SIGKILL);
        waitpid(child, &wstatus, 0);
    }
    ASSERT_EQ(got, child) << "the child's calls waited for a stream that it does not have";
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "1 stop, 2 status, 4 closeDev, 8 device still open, 16 read";

    const Taken rest = readAll(512);
    t.samples.insert(t.samples.end(), rest.samples.begin(), rest.samples.end());
    t.tags.insert(t.tags.end(), rest.tags.begin(), rest.tags.end());
    EXPECT_EQ(t.samples.size(), kCount);
    expectCounter(t, 2);
    const struct KD_StreamStatus s = status();
    EXPECT_EQ(s.iEnd, KD_SCAN_END_SAMPLE_COUNT) << KD_ScanEndName(s.iEnd);
    EXPECT_EQ(s.fEndConfirmed, 1);
    EXPECT_NE(hDevice_global, nullptr);
    const auto log = commands();
    ASSERT_EQ(log.size(), 2u) << "the start and the end-scan command, none from the child";
    EXPECT_EQ(log[0][0], 0xF0);
    EXPECT_EQ(log[1][0], 0x8A);
    uint8_t digin = 0xEE;
    ASSERT_EQ(EX_SendDigout(1, 6), 1) << "the device is still the parent's";
    ASSERT_EQ(EX_GetDigin(1, &digin), 1);
    EXPECT_EQ(digin, 6);
}

TEST_F(StreamApi, ReadRefusesWhatItCannotServe)
{
    std::vector<int32_t> buf(16);
    AllowPrintf(1);
    std::string out = printedBy([&] { EXPECT_EQ(KD_StreamRead(buf.data(), nullptr, 16, 0), KD_STREAM_REFUSED); });
    EXPECT_NE(out.find("KD_StreamRead refused: no stream was started"), std::string::npos) << out;
    signOn(1000);
    KD_StreamConfig c = config(1000, 8);
    ASSERT_EQ(KD_StreamStart(&c), 1);
    out = printedBy([&] {
        EXPECT_EQ(KD_StreamRead(nullptr, nullptr, 16, 0), KD_STREAM_REFUSED);
        EXPECT_EQ(KD_StreamRead(buf.data(), nullptr, 7, 0), KD_STREAM_REFUSED);
        EXPECT_EQ(KD_StreamRead(buf.data(), nullptr, 16, -1), KD_STREAM_REFUSED);
    });
    EXPECT_NE(out.find("KD_StreamRead refused: samples is null"), std::string::npos) << out;
    EXPECT_NE(out.find("KD_StreamRead refused: maxSamples is less than one scan group"), std::string::npos) << out;
    EXPECT_NE(out.find("KD_StreamRead refused: the time-out is negative"), std::string::npos) << out;
    // Room for 1.9 groups takes one.
    EXPECT_EQ(KD_StreamRead(buf.data(), nullptr, 15, 5000), 8);
}

// Streams repeat; each starts from its own first sample, and tagged and plain alternate.
TEST_F(StreamApi, StreamsRepeat)
{
    signOn(51200);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        KD_StreamConfig c = config(51200, 2, round % 2 == 1, 20000);
        ASSERT_EQ(KD_StreamStart(&c), 1);
        const Taken t = readAll();
        EXPECT_EQ(t.samples.size(), 20000u);
        expectCounter(t, 2);
        EXPECT_EQ(status().iEnd, KD_SCAN_END_SAMPLE_COUNT);
    }
}

// A new start drops what the previous stream left unread.
TEST_F(StreamApi, NewStartDropsWhatWasLeftUnread)
{
    signOn(51200);
    KD_StreamConfig c = config(51200, 1, false, 30000);
    ASSERT_EQ(KD_StreamStart(&c), 1);
    while (status().fRunning) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(status().ulSamplesWaiting, 30000u);
    c.ulSamples = 1000;
    ASSERT_EQ(KD_StreamStart(&c), 1);
    const Taken t = readAll();
    EXPECT_EQ(t.samples.size(), 1000u);
    expectCounter(t, 1);
}

// The packets per read the stream derives, and its default ring, are those
// KD_StreamCheckConfig gives for the rate the device runs at (its own rule is
// tested in stream_settings_test): 20000 Hz signs on at 20480 Hz (307200/15).
TEST_F(StreamApi, DerivedSettingsAreTheChecksAtTheDevicesRate)
{
    signOn(kTopRate);
    const double rates[][2] = {{37.5, 37.5},     {100.0, 100.0},     {1000.0, 307200.0 / 307}, {3840.0, 3840.0},
                               {10240.0, 10240.0}, {20000.0, 20480.0}, {102400.0, 102400.0},     {kTopRate, kTopRate}};
    for (const auto [requested, rate] : rates) {
        ASSERT_EQ(EX_SignOn(1, 0, requested), 1);
        for (const bool tagged : {false, true}) {
            SCOPED_TRACE(std::to_string(requested) + (tagged ? " tagged" : ""));
            KD_StreamConfig c = config(requested, 1, tagged, 1);
            const KD_StreamSettings checked = settingsAt(rate, c);
            ASSERT_EQ(KD_StreamStart(&c), 1);
            EXPECT_EQ(status().iPacketsPerRead, checked.iPacketsPerRead);
            EXPECT_EQ(status().uiRingSamples, checked.uiRingSamples);
            EXPECT_EQ(KD_StreamStop(), 1);
            for (const int packets : {1, checked.iMostPacketsPerRead}) {
                c.iPacketsPerRead = packets;
                EXPECT_EQ(KD_StreamStart(&c), 1) << packets << " packets";
                EXPECT_EQ(KD_StreamStop(), 1);
            }
            c.iPacketsPerRead = checked.iMostPacketsPerRead + 1;
            EXPECT_EQ(KD_StreamStart(&c), 0) << "one packet more than the rule allows";
        }
    }
}

// ---- the rate, given once ------------------------------------------------------

struct RateCase {
    const char *name;
    double signOnAt;     // the sign-on's request
    double rateChange;   // then EX_SendRate with this request (0: none)
    bool reopened;       // then closed and opened again without a sign-on: the library knows no rate
    bool reset;          // then resetDevFirmware: the device is back at its power-on rate
    double dblRate;      // the stream's
    double runsAt;       // the rate the stream runs at (0: refused)
    const char *reason;  // the refusal's
};

void PrintTo(const RateCase &r, std::ostream *os)
{
    *os << r.name;
}

const RateCase kRateCases[] = {
    {"ZeroIsTheSignedOnRate", 20000, 0, false, false, 0, 307200.0 / 15, nullptr},
    {"TheSignOnsRequest", 20000, 0, false, false, 20000, 307200.0 / 15, nullptr},
    {"WithinTheSameDivider", 1000, 0, false, false, 1002, 307200.0 / 307, nullptr},
    {"ZeroAfterARateChange", kTopRate, 5000, false, false, 0, 307200.0 / 61, nullptr},
    {"AnUnknownRateIsTakenAsGiven", kTopRate, 0, true, false, 1000, 1000, nullptr},
    {"TopRateToldOneThousand", kTopRate, 0, false, false, 1000, 0,
     "dblRate 1000 Hz (achievable 1000.651466 Hz) is not the device's rate, 307200 Hz"},
    {"TheNextDivider", 1000, 0, false, false, 1003.3, 0,
     "dblRate 1003.3 Hz (achievable 1003.921569 Hz) is not the device's rate, 1000.651466 Hz"},
    {"TheRateBeforeTheChange", kTopRate, 5000, false, false, kTopRate, 0,
     "dblRate 307200 Hz (achievable 307200 Hz) is not the device's rate, 5036.065574 Hz"},
    {"ZeroWhenNoRateIsKnown", 1000, 0, true, false, 0, 0,
     "dblRate 0 means the device's rate, which is not known: no sign-on or rate change by this library"},
    {"ZeroAfterAFirmwareReset", 1000, 0, false, true, 0, 0,
     "dblRate 0 means the device's rate, which is not known: no sign-on or rate change by this library"},
};

class StreamRate : public StreamApi, public ::testing::WithParamInterface<RateCase> {};

// dblRate 0 is the rate this library signed on at or set; another rate must
// have the device's achievable rate, and the stream runs at the device's.
// The read-time limit shows the rate it runs at (dblDataRate).
TEST_P(StreamRate, IsTheDevicesOrRefused)
{
    const RateCase r = GetParam();
    signOn(r.signOnAt);
    if (r.rateChange) {
        ASSERT_EQ(EX_SendRate(1, &r.rateChange), 1);
    }
    if (r.reset) {
        ASSERT_EQ(resetDevFirmware(1), 1);
    }
    if (r.reopened) {
        ASSERT_EQ(closeDev(), 1);
        uint16_t number = 1;
        ASSERT_EQ(initUsbLib(&number, 0), 1);
    }
    device().clearCommandLog();
    KD_StreamConfig c = config(r.dblRate, 1);
    c.fNoReadTimeLimit = 0;
    dblDataRate = -1;
    const unsigned char started = KD_StreamStart(&c);
    const struct KD_StreamStatus s = status();
    EXPECT_EQ(KD_StreamStop(), 1);
    if (r.runsAt) {
        ASSERT_EQ(started, 1) << s.szReason;
        EXPECT_DOUBLE_EQ(dblDataRate, r.runsAt);
        const KD_StreamSettings checked = settingsAt(r.runsAt, c);
        EXPECT_EQ(s.iPacketsPerRead, checked.iPacketsPerRead);
        EXPECT_EQ(s.uiRingSamples, checked.uiRingSamples);
        return;
    }
    EXPECT_EQ(started, 0);
    EXPECT_STREQ(s.szReason, r.reason);
    EXPECT_EQ(s.iEnd, KD_SCAN_END_START_REFUSED);
    EXPECT_EQ(dblDataRate, -1) << "a refused stream sets nothing";
    EXPECT_TRUE(commands().empty()) << "a refused stream sends nothing";
}

INSTANTIATE_TEST_SUITE_P(Rates, StreamRate, ::testing::ValuesIn(kRateCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ScanEndName, EveryEndHasItsStableName)
{
    const char *names[] = {"none",           "requested",       "sample_count",    "time_limit",
                           "local_overflow", "device_overflow", "read_time_limit", "usb_error",
                           "device_gone",    "start_refused",   "unconfirmed_end"};
    for (int32_t e = 0; e <= KD_SCAN_END_UNCONFIRMED; ++e) EXPECT_STREQ(KD_ScanEndName(e), names[e]);
    EXPECT_STREQ(KD_ScanEndName(11), "unknown");
    EXPECT_STREQ(KD_ScanEndName(-1), "unknown");
}

}  // namespace
