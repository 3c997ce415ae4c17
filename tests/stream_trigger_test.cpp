// SPDX-License-Identifier: MIT
// The stream's trigger through the simulated device: the exact trigger
// sample and pre-trigger count on the counter signal (whose volts are known
// from its codes), re-arming on the sine's edges, a trigger that never comes,
// the digital inputs' change before the start, and the refusals.
#include <KD_USB2.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kdsim.h"
#include "support/scan_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr double kVoltsPerCount = 10.0 / 16777216.0;
constexpr int32_t kZeroCode = 0x800000;

double voltsOf(int64_t code)
{
    return static_cast<double>(code - kZeroCode) * kVoltsPerCount;
}

// Half a count below `code`: a rise above it comes at the sample of that code.
double levelBelow(int64_t code)
{
    return voltsOf(code) - kVoltsPerCount / 2;
}

struct Capture {
    KD_StreamCapture where{};
    std::vector<int32_t> samples;
};

class StreamTrigger : public kdtest::ScanFixture {
protected:
    void TearDown() override
    {
        KD_StreamStop();
        closeDev();
    }

    void makeSineBus(double clockScale)
    {
        kdsim::DeviceSpec sine;
        sine.signal.kind = kdsim::SignalKind::sine;
        bus = std::make_unique<kdsim::Bus>(std::vector<kdsim::DeviceSpec>{sine}, clockScale);
    }

    static KD_StreamConfig config(int channels, uint64_t samples = 0, uint32_t seconds = 0)
    {
        KD_StreamConfig c{};
        c.iChannels = channels;
        c.ulSamples = samples;
        c.uiSeconds = seconds;
        c.fNoReadTimeLimit = 1;  // the simulator's threads share this process's processor time
        return c;
    }

    static KD_StreamTrigger trigger(KD_TriggerKind kind, int channel, double level, double hysteresis, uint64_t pre,
                                    uint64_t post, uint32_t captures)
    {
        KD_StreamTrigger t{};
        t.iKind = kind;
        t.iChannel = channel;
        t.dblLevel = level;
        t.dblHysteresis = hysteresis;
        t.ulPreSamples = pre;
        t.ulPostSamples = post;
        t.uiCaptures = captures;
        return t;
    }

    static struct KD_StreamStatus status()
    {
        struct KD_StreamStatus s;
        EXPECT_EQ(KD_StreamStatus(&s), 1);
        return s;
    }

    // Reads every capture until the stream is over, checking that each read
    // lies within one capture and follows the one before it.
    static std::vector<Capture> readCaptures(uint32_t room = 1000)
    {
        std::vector<Capture> all;
        std::vector<int32_t> buf(room);
        for (;;) {
            KD_StreamCapture where{};
            const int32_t n = KD_StreamReadCapture(buf.data(), nullptr, room, 2000, &where);
            if (n == KD_STREAM_ENDED) return all;
            EXPECT_NE(n, KD_STREAM_REFUSED);
            if (n <= 0) continue;
            if (all.empty() || where.ulCapture != all.back().where.ulCapture) {
                EXPECT_EQ(where.ulCapture, all.size());
                EXPECT_EQ(where.ulOffset, 0u);
                all.push_back(Capture{where, {}});
            }
            Capture &c = all.back();
            EXPECT_EQ(where.ulOffset, c.samples.size());
            EXPECT_LE(where.ulOffset + static_cast<uint64_t>(n), where.ulSamples);
            c.samples.insert(c.samples.end(), buf.begin(), buf.begin() + n);
        }
    }
};

// ---- the exact trigger sample and pre-trigger count, on the counter --------

struct CounterCase {
    const char *name;
    int channels;
    int channel;
    KD_TriggerKind kind;
    int64_t levelCode;     // the level: half a count below this code
    uint64_t pre, post;    // as asked for
    uint64_t trigger;      // the expected trigger sample (a counter sample's code is its index)
    uint64_t preSamples;   // whole groups
    uint64_t postSamples;  // whole groups
};

std::ostream &operator<<(std::ostream &os, const CounterCase &c)
{
    return os << c.name;
}

class CounterTrigger : public StreamTrigger, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(CounterTrigger, CapturesFromTheExactSampleWithItsPreTrigger)
{
    const CounterCase &k = GetParam();
    signOn(51200);
    KD_StreamConfig c = config(k.channels, 0, 30);
    const KD_StreamTrigger t = trigger(k.kind, k.channel, levelBelow(k.levelCode), 0.0, k.pre, k.post, 1);
    ASSERT_EQ(KD_StreamStartTriggered(&c, &t), 1);
    const std::vector<Capture> got = readCaptures(999);
    ASSERT_EQ(got.size(), 1u);
    const Capture &cap = got[0];
    EXPECT_EQ(cap.where.ulTriggerSample, k.trigger);
    EXPECT_EQ(cap.where.ulPreSamples, k.preSamples);
    EXPECT_EQ(cap.where.ulSamples, k.preSamples + k.postSamples);
    const uint64_t group = static_cast<uint64_t>(k.channels);
    EXPECT_EQ(cap.where.ulFirstSample, k.trigger - k.trigger % group - k.preSamples);
    ASSERT_EQ(cap.samples.size(), k.preSamples + k.postSamples);
    // Every sample of the device's stream from the first, none lost or invented.
    for (std::size_t i = 0; i < cap.samples.size(); ++i)
        ASSERT_EQ(cap.samples[i], static_cast<int32_t>(cap.where.ulFirstSample + i)) << "at " << i;
    const struct KD_StreamStatus s = status();
    EXPECT_EQ(s.iEnd, KD_SCAN_END_SAMPLE_COUNT);
    EXPECT_EQ(s.ulSamplesReceived, cap.samples.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CounterTrigger,
    ::testing::Values(CounterCase{"rising_one_channel", 1, 0, KD_TRIGGER_RISING, 20000, 1000, 500, 20000, 1000, 500},
                      CounterCase{"above_one_channel", 1, 0, KD_TRIGGER_ABOVE, 20000, 1000, 500, 20000, 1000, 500},
                      // Channel 2 of four: the first group whose third sample reaches the code.
                      CounterCase{"above_third_of_four", 4, 2, KD_TRIGGER_ABOVE, 20001, 1001, 7, 20002, 1004, 8},
                      CounterCase{"rising_last_of_four", 4, 3, KD_TRIGGER_RISING, 30000, 0, 1, 30003, 0, 4},
                      // Above from the first sample: taken once the pre-trigger samples are there.
                      CounterCase{"above_from_the_start", 2, 0, KD_TRIGGER_ABOVE, 0, 400, 100, 400, 400, 100},
                      // Below a level far above the counter's first codes: also at once.
                      CounterCase{"below_from_the_start", 1, 0, KD_TRIGGER_BELOW, 0x700000, 64, 64, 64, 64, 64}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StreamTrigger, AnEdgeNeedsTheOtherSideFirstWithItsHysteresis)
{
    // The counter only rises: a fall never comes, and a rise from below the
    // band comes once the signal has been at or below level - hysteresis.
    signOn(51200);
    KD_StreamConfig c = config(1, 60000);
    const KD_StreamTrigger falling = trigger(KD_TRIGGER_FALLING, 0, levelBelow(30000), 0.0, 0, 10, 1);
    ASSERT_EQ(KD_StreamStartTriggered(&c, &falling), 1);
    EXPECT_TRUE(readCaptures().empty());
    EXPECT_EQ(status().iEnd, KD_SCAN_END_SAMPLE_COUNT);
    EXPECT_EQ(status().ulSamplesReceived, 0u);

    // A level below the first code: the counter starts above it, never below
    // the band, so a rise never counts.
    KD_StreamConfig c2 = config(1, 30000);
    const KD_StreamTrigger rising = trigger(KD_TRIGGER_RISING, 0, levelBelow(0) + kVoltsPerCount / 4, 0.0, 0, 10, 1);
    ASSERT_EQ(KD_StreamStartTriggered(&c2, &rising), 1);
    EXPECT_TRUE(readCaptures().empty());
    EXPECT_EQ(status().iEnd, KD_SCAN_END_SAMPLE_COUNT);
}

// ---- re-arming, on the sine's edges ------------------------------------------

struct EdgeCase {
    const char *name;
    KD_TriggerKind kind;
    std::array<double, 3> seconds;  // when the three triggers come (channel 0: 1 Hz, from 0 V rising)
};

std::ostream &operator<<(std::ostream &os, const EdgeCase &c)
{
    return os << c.name;
}

class SineTrigger : public StreamTrigger, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(SineTrigger, ReArmsForEachCaptureAtItsEdge)
{
    const EdgeCase &k = GetParam();
    makeSineBus(4.0);                // device time runs four times as fast; the sine follows device time
    constexpr double rate = 6144.0;  // divider 49
    signOn(rate);
    KD_StreamConfig c = config(2, 0, 10);
    const KD_StreamTrigger t = trigger(k.kind, 0, 0.0, 0.5, 100, 300, 3);
    ASSERT_EQ(KD_StreamStartTriggered(&c, &t), 1);
    const std::vector<Capture> got = readCaptures(64);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(status().iEnd, KD_SCAN_END_SAMPLE_COUNT);
    const bool rising = k.kind == KD_TRIGGER_RISING;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Capture &cap = got[i];
        ASSERT_EQ(cap.samples.size(), 400u);
        EXPECT_EQ(cap.where.ulPreSamples, 100u);
        // The trigger's group is the 51st of the capture; channel 0 is watched.
        EXPECT_EQ(cap.where.ulTriggerSample, cap.where.ulFirstSample + 100);
        const double at = voltsOf(cap.samples[100]);
        const double before = voltsOf(cap.samples[98]);
        const bool up = k.kind == KD_TRIGGER_CROSSING ? i % 2 == 1 : rising;
        if (up) {
            EXPECT_GT(at, 0.0);
            EXPECT_LE(before, 0.0);
        } else {
            EXPECT_LT(at, 0.0);
            EXPECT_GE(before, 0.0);
        }
        // Where the device's clock puts the edge: its group over the group rate.
        const double seconds = static_cast<double>(cap.where.ulTriggerSample / 2) / (rate / 2);
        EXPECT_NEAR(seconds, k.seconds[i], 0.01) << "capture " << i;
        if (i) {
            EXPECT_GE(cap.where.ulFirstSample, got[i - 1].where.ulFirstSample + 400);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, SineTrigger,
                         ::testing::Values(EdgeCase{"rising", KD_TRIGGER_RISING, {1.0, 2.0, 3.0}},
                                           EdgeCase{"falling", KD_TRIGGER_FALLING, {0.5, 1.5, 2.5}},
                                           EdgeCase{"crossing", KD_TRIGGER_CROSSING, {0.5, 1.0, 1.5}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StreamTrigger, PlainReadsNeverMixTwoCaptures)
{
    makeSineBus(4.0);
    signOn(6144.0);
    KD_StreamConfig c = config(1, 0, 10);
    const KD_StreamTrigger t = trigger(KD_TRIGGER_CROSSING, 0, 0.0, 0.5, 30, 70, 4);
    ASSERT_EQ(KD_StreamStartTriggered(&c, &t), 1);
    std::vector<int32_t> buf(100000);
    uint64_t total = 0;
    for (int32_t n; (n = KD_StreamRead(buf.data(), nullptr, 100000, 2000)) != KD_STREAM_ENDED;) {
        ASSERT_GE(n, 0);
        EXPECT_LE(total % 100 + static_cast<uint64_t>(n), 100u) << "a read across two captures";
        total += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(total, 400u);
}

// ---- a trigger that never comes ------------------------------------------------

TEST_F(StreamTrigger, ATriggerThatNeverComesEndsOnTheLimitOrTheStop)
{
    signOn(51200);
    const KD_StreamTrigger never = trigger(KD_TRIGGER_ABOVE, 0, 4.5, 0.0, 100, 100, 0);
    struct Case {
        const char *name;
        KD_StreamConfig config;
        bool stop;
        KD_ScanEnd end;
    };
    const Case cases[] = {
        {"time limit", config(2, 0, 1), false, KD_SCAN_END_TIME_LIMIT},
        {"sample count", config(2, 20000), false, KD_SCAN_END_SAMPLE_COUNT},
        {"stopped", config(2), true, KD_SCAN_END_REQUESTED},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        device().clearCommandLog();
        ASSERT_EQ(KD_StreamStartTriggered(&k.config, &never), 1);
        std::thread stopper;
        if (k.stop)
            stopper = std::thread([] {
                std::this_thread::sleep_for(300ms);
                KD_StreamStop();
            });
        EXPECT_TRUE(readCaptures().empty());
        if (stopper.joinable()) stopper.join();
        const struct KD_StreamStatus s = status();
        EXPECT_EQ(s.iEnd, k.end);
        EXPECT_EQ(s.fEndConfirmed, 1);
        EXPECT_EQ(s.ulSamplesReceived, 0u);
        // The limits count the device's stream, captured or not.
        const uint64_t due = k.end == KD_SCAN_END_TIME_LIMIT ? 51200 : k.end == KD_SCAN_END_SAMPLE_COUNT ? 20000 : 0;
        EXPECT_GE(device().state().scanSamples, due);
    }
}

// ---- the digital inputs' change before the start -----------------------------

TEST_F(StreamTrigger, ADigitalChangeStartsTheScan)
{
    signOn(51200);
    ASSERT_EQ(EX_SendDigout(1, 0x05), 1);
    KD_StreamConfig c = config(2, 0, 20);
    KD_StreamTrigger t{};
    t.iKind = KD_TRIGGER_DIGITAL;
    t.bMask = 0x02;
    t.ulPostSamples = 1000;
    ASSERT_EQ(KD_StreamStartTriggered(&c, &t), 1);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(status().fRunning, 1);
    EXPECT_FALSE(device().state().scanning);
    // Outside the mask: no start.
    // The digital outputs loop back to the inputs; set them at the device, as a wire would (byte 2 is the check).
    const std::array<uint8_t, 8> other{0x02, 0x0D, 0x0F, 0, 0, 0, 0, 0};
    device().receive(other);
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(device().state().scanning);
    const std::array<uint8_t, 8> change{0x02, 0x0F, 0x11, 0, 0, 0, 0, 0};
    device().receive(change);
    const std::vector<Capture> got = readCaptures();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].where.ulTriggerSample, 0u);
    EXPECT_EQ(got[0].where.ulFirstSample, 0u);
    ASSERT_EQ(got[0].samples.size(), 1000u);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(got[0].samples[i], static_cast<int32_t>(i));
    EXPECT_EQ(status().iEnd, KD_SCAN_END_SAMPLE_COUNT);
}

TEST_F(StreamTrigger, ADigitalChangeThatNeverComesEndsOnTheLimitOrTheStop)
{
    signOn(51200);
    KD_StreamTrigger t{};
    t.iKind = KD_TRIGGER_DIGITAL;
    KD_StreamConfig limited = config(1, 0, 1);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(KD_StreamStartTriggered(&limited, &t), 1);
    EXPECT_TRUE(readCaptures().empty());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(status().iEnd, KD_SCAN_END_TIME_LIMIT);

    KD_StreamConfig open = config(1);
    ASSERT_EQ(KD_StreamStartTriggered(&open, &t), 1);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(KD_StreamStop(), 1);
    EXPECT_TRUE(readCaptures().empty());
    EXPECT_EQ(status().iEnd, KD_SCAN_END_REQUESTED);
    EXPECT_EQ(status().fRunning, 0);
    // No scan was started: the device heard no scan code.
    for (const kdsim::LoggedCommand &cmd : device().commandLog()) EXPECT_NE(cmd.bytes[0], 0xF0);
    // The device serves exchanges again.
    unsigned char inputs = 0xFF;
    EXPECT_EQ(EX_GetDigin(1, &inputs), 1);
}

// ---- refusals -----------------------------------------------------------------

TEST_F(StreamTrigger, RefusesTriggersThatCannotWork)
{
    signOn(51200);
    struct Case {
        const char *name;
        KD_StreamTrigger trigger;
        const char *reason;
    };
    KD_StreamTrigger digitalPre{};
    digitalPre.iKind = KD_TRIGGER_DIGITAL;
    digitalPre.ulPreSamples = 10;
    KD_StreamTrigger digitalTwice{};
    digitalTwice.iKind = KD_TRIGGER_DIGITAL;
    digitalTwice.uiCaptures = 2;
    KD_StreamTrigger digitalMask{};
    digitalMask.iKind = KD_TRIGGER_DIGITAL;
    digitalMask.bMask = 0x10;
    const Case cases[] = {
        {"no kind", trigger(static_cast<KD_TriggerKind>(0), 0, 0, 0, 0, 1, 1),
         "trigger kind 0 is not a KD_TriggerKind"},
        {"kind 7", trigger(static_cast<KD_TriggerKind>(7), 0, 0, 0, 0, 1, 1), "trigger kind 7"},
        {"channel", trigger(KD_TRIGGER_ABOVE, 4, 0, 0, 0, 1, 1), "trigger channel 4 is not one of the 4 channels"},
        {"negative channel", trigger(KD_TRIGGER_ABOVE, -1, 0, 0, 0, 1, 1), "trigger channel -1"},
        {"level", trigger(KD_TRIGGER_ABOVE, 0, std::nan(""), 0, 0, 1, 1), "trigger level is not a finite"},
        {"hysteresis", trigger(KD_TRIGGER_RISING, 0, 0, -0.1, 0, 1, 1), "hysteresis must be 0 V or more"},
        {"pre", trigger(KD_TRIGGER_RISING, 0, 0, 0, 65536, 1, 1),
         "65536 pre-trigger samples do not fit the ring of 65536"},
        {"digital pre", digitalPre, "a digital trigger has no pre-trigger samples"},
        {"digital captures", digitalTwice, "a digital trigger takes one capture, not 2"},
        {"digital mask", digitalMask, "digital trigger mask 0x10"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        KD_StreamConfig c = config(4);
        c.uiRingSamples = 65536;
        EXPECT_EQ(KD_StreamStartTriggered(&c, &k.trigger), 0);
        const struct KD_StreamStatus s = status();
        EXPECT_EQ(s.iEnd, KD_SCAN_END_START_REFUSED);
        EXPECT_NE(std::string(s.szReason).find(k.reason), std::string::npos) << s.szReason;
        EXPECT_EQ(s.fRunning, 0);
    }
    EXPECT_TRUE(device().commandLog().empty());  // nothing was sent
    // The largest pre-trigger that fits: the ring less one group.
    KD_StreamConfig c = config(4);
    c.uiRingSamples = 65536;
    const KD_StreamTrigger fits = trigger(KD_TRIGGER_ABOVE, 0, -6.0, 0, 65532, 4, 1);
    ASSERT_EQ(KD_StreamStartTriggered(&c, &fits), 1);
    const std::vector<Capture> got = readCaptures(4096);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].samples.size(), 65536u);
    EXPECT_EQ(got[0].samples.front(), 0);
    EXPECT_EQ(got[0].samples.back(), 65535);
}

// ---- a stream without a trigger reads as one capture, and a handle's stream --

TEST_F(StreamTrigger, WithoutATriggerTheRunIsOneCapture)
{
    signOn(51200);
    KD_StreamConfig c = config(2, 5000);
    ASSERT_EQ(KD_StreamStart(&c), 1);
    const std::vector<Capture> got = readCaptures(1000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].samples.size(), 5000u);
    EXPECT_EQ(got[0].where.ulTriggerSample, 0u);
    EXPECT_EQ(got[0].where.ulPreSamples, 0u);
}

TEST_F(StreamTrigger, AHandlesStreamTriggersToo)
{
    makeBus();
    KD_Device *h = KD_DeviceOpen(1, 0, 0, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(KD_DeviceSignOn(h, 51200), 1);
    KD_StreamConfig c = config(1, 0, 5);
    const KD_StreamTrigger t = trigger(KD_TRIGGER_RISING, 0, levelBelow(12345), 0, 45, 55, 1);
    ASSERT_EQ(KD_DeviceStreamStartTriggered(h, &c, &t), 1);
    std::vector<int32_t> buf(1000);
    KD_StreamCapture where{};
    uint64_t total = 0;
    for (int32_t n; (n = KD_DeviceStreamReadCapture(h, buf.data(), nullptr, 1000, 2000, &where)) != KD_STREAM_ENDED;) {
        ASSERT_GE(n, 0);
        if (n == 0) continue;
        EXPECT_EQ(where.ulTriggerSample, 12345u);
        EXPECT_EQ(buf[0], static_cast<int32_t>(12300 + where.ulOffset));
        total += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(total, 100u);
    KD_StreamTrigger bad = t;
    bad.iChannel = 3;
    EXPECT_EQ(KD_DeviceStreamStartTriggered(h, &c, &bad), 0);
    EXPECT_NE(std::string(KD_DeviceFailure(h)).find("trigger channel 3"), std::string::npos) << KD_DeviceFailure(h);
    KD_StreamCapture none{};
    EXPECT_EQ(KD_DeviceStreamReadCapture(nullptr, buf.data(), nullptr, 1000, 0, &none), KD_STREAM_REFUSED);
    KD_DeviceClose(h);
}

}  // namespace
