// SPDX-License-Identifier: MIT
// Continuous scans through the simulated device: every sample in order, each
// kind of end with its flags and its end-scan exchange, refusals, repeats.
#include <KD_USB2.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kdsim.h"
#include "support/failed_read.h"
#include "support/lib_bus_fixture.h"
#include "support/scan_fixture.h"

namespace kdsim {
void PrintTo(WriteError e, std::ostream *os)
{
    *os << (e == WriteError::stall ? "stall" : e == WriteError::io ? "io" : "timeout");
}
}  // namespace kdsim

namespace {

using namespace std::chrono_literals;
using ScanClock = std::chrono::steady_clock;

constexpr double kTopRate = 307200.0;
constexpr int32_t *kNormalEnd = nullptr;

struct Collected {
    std::vector<int32_t> samples;
    std::vector<unsigned char> tags;
};

// Consumer policies of the host thread.
enum class Host { drains, stalls };

class Scan : public kdtest::ScanFixture {
protected:
    // The host takes every sample (or none), and requests a stop once it has
    // taken `stopAfter` (0: never).
    Collected collect(Host host, size_t stopAfter = 0)
    {
        Collected got;
        run(
            [&](uint32_t pos, uint32_t n) -> uint32_t {
                if (host == Host::stalls) return 0;
                for (uint32_t i = 0; i < n; ++i) {
                    got.samples.push_back(ring[(pos + i) % ring.size()]);
                    got.tags.push_back(tagRing[(pos + i) % ring.size()]);
                }
                if (stopAfter && got.samples.size() >= stopAfter) KD_ScanRequestStop();
                return n;
            },
            2ms);
        return got;
    }
};

void expectCounterRun(const Collected &got, int channels, bool tagged)
{
    ASSERT_FALSE(got.samples.empty());
    for (size_t i = 0; i < got.samples.size(); ++i) {
        ASSERT_EQ(got.samples[i], static_cast<int32_t>(i & 0xFFFFFF)) << "sample " << i;
        if (tagged) {
            ASSERT_EQ(got.tags[i], i % channels) << "tag of sample " << i;
        }
    }
}

using kdtest::printedBy;

struct StreamCase {
    int channels;
    bool tagged;
};

class ScanStream : public Scan, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(ScanStream, EverySampleInOrderAtTheTopRate)
{
    const auto [channels, tagged] = GetParam();
    signOn(kTopRate);
    configure(channels, tagged, 1u << 18, 255);
    const Collected got = collect(Host::drains, 3 * 307200);
    EXPECT_EQ(result, kNormalEnd);
    expectNormalEnd();
    EXPECT_GE(got.samples.size(), 3u * 307200u);
    expectCounterRun(got, channels, tagged);
    const auto log = commands();
    ASSERT_GE(log.size(), 2u);
    const uint8_t code = tagged ? 0x8D : 0xF0;
    EXPECT_EQ(log.front()[0], code);
    EXPECT_EQ(log.front()[1], channels);
    EXPECT_EQ(log.front()[2], static_cast<uint8_t>(code + channels));
    EXPECT_EQ(log.back()[0], 0x8A);
    EXPECT_EQ(log.back()[2], 0x8A);
}

INSTANTIATE_TEST_SUITE_P(Channels, ScanStream,
                         ::testing::Values(StreamCase{1, false}, StreamCase{4, false}, StreamCase{8, false},
                                           StreamCase{1, true}, StreamCase{4, true}, StreamCase{8, true}),
                         [](const auto &info) {
                             return std::to_string(info.param.channels) + (info.param.tagged ? "Tagged" : "Plain");
                         });

// ---- each end of a scan: the settings or the device's fault, the flags, what follows

// How a scan ended, as the host sees it.
enum class End {
    normal,             // the normal road, confirmed by the end-scan echo
    normalEchoAside,    // the normal road, whatever became of the echo
    unconfirmed,        // the normal road without the echo: the device streams on
    usbErrorAttached,   // the USB-error road; the scan stopped the device's stream
    usbErrorGoneDevice  // the USB-error road on a device that went away
};

class ScanEnds;

struct EndCase {
    const char *name;
    void (*arrange)(ScanEnds &);  // the bus, the sign-on, the settings
    Host host;
    size_t stopAfter;  // samples after which the host asks for a stop (0: never)
    End end;
    const char *printed;                              // a text the scan prints (null: printing stays off)
    std::chrono::seconds atLeast, below;              // the scan's time (0 s: not bounded)
    void (*check)(ScanEnds &, const Collected &got);  // the case's own checks (or none)
    void (*then)(ScanEnds &);                         // what the next scan does (or nothing)
};

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.name;
}

class ScanEnds : public Scan, public ::testing::WithParamInterface<EndCase> {
public:
    using Scan::commands;
    using Scan::configure;
    using Scan::device;
    using Scan::endScanSent;
    using Scan::expectScanWorks;
    using Scan::makeBus;
    using Scan::result;
    using Scan::ring;
    using Scan::signOn;

    void expectEnd(End end)
    {
        switch (end) {
        case End::normal:
            expectNormalEnd();
            EXPECT_TRUE(endScanSent());
            break;
        case End::normalEchoAside:
            EXPECT_EQ(result, kNormalEnd);
            EXPECT_EQ(fEndScanTokenSent, 1);
            EXPECT_EQ(fScanThreadWait, 0);
            EXPECT_TRUE(endScanSent());
            break;
        case End::unconfirmed:
            EXPECT_EQ(result, kNormalEnd);
            EXPECT_EQ(fGotCorrectEndScanCodes, 0);
            EXPECT_EQ(fEndScanTokenSent, 1);
            EXPECT_EQ(fScanThreadWait, 0);
            EXPECT_TRUE(device().state().scanning) << "the device still streams";
            break;
        case End::usbErrorAttached: expectUsbErrorEnd(true); break;
        case End::usbErrorGoneDevice: expectUsbErrorEnd(false); break;
        }
    }
};

TEST_P(ScanEnds, LeaveTheirFlagsWithinTheirTimeThenTheNextScanDoesAsExpected)
{
    const EndCase &c = GetParam();
    c.arrange(*this);
    if (c.printed) AllowPrintf(1);
    Collected got;
    const auto start = std::chrono::steady_clock::now();
    const std::string out = printedBy([&] { got = collect(c.host, c.stopAfter); });
    const auto took = std::chrono::steady_clock::now() - start;
    AllowPrintf(0);
    if (c.atLeast > 0s) {
        EXPECT_GE(took, c.atLeast);
    }
    if (c.below > 0s) {
        EXPECT_LT(took, c.below) << "the end is bounded";
    }
    expectEnd(c.end);
    if (c.printed) {
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    }
    if (c.check) c.check(*this, got);
    if (c.then) {
        c.then(*this);
        EXPECT_EQ(scanStruct.fLocalBufferWrap, 0);
    }
}

kdsim::Faults stallAfter(uint64_t samples)
{
    kdsim::Faults f;
    f.stallAfterSamples = samples;
    return f;
}

void shortReads(ScanEnds &t, bool tagged)
{
    kdsim::DeviceSpec d;
    d.faults.shortReads = 3;  // every third read comes back with half its records
    // A FIFO that holds the whole run: the device never overflows, however
    // slowly the host takes its reads (under emulation on a busy machine, reads
    // of 16 packets at 100 kHz fall behind), so the samples run on unbroken.
    d.fifoPackets = 1u << 15;
    t.makeBus(d);
    t.signOn(100000);
    t.configure(3, tagged, 1u << 18, 16);
}

void checkShortReads(const Collected &got, bool tagged)
{
    expectCounterRun(got, 3, tagged);
    EXPECT_GE(got.samples.size(), 100000u);
}

void nextScanWorks(ScanEnds &t)
{
    t.expectScanWorks(20000);
}

const EndCase kEndCases[] = {
    {"TimeLimit",
     [](ScanEnds &t) {
         t.signOn(10000);
         t.configure(2, false, 1u << 16, 8);
         fContinuousScan = 0;
         fTimedScan = 1;
         fScanSeconds = 1;
         uiScanSeconds = 2;
     },
     Host::drains, 0, End::normal, nullptr, 1s, 10s,
     [](ScanEnds &, const Collected &got) { expectCounterRun(got, 2, false); }, nullptr},
    {"HostTakesNothingLocalOverflow",
     [](ScanEnds &t) {
         t.signOn(kTopRate);
         t.configure(1, false, 5000, 16);
     },
     Host::stalls, 0, End::normal, "\ngot LOCAL buffer wrap!\nmay need to increase local buffer size", 0s, 0s,
     [](ScanEnds &t, const Collected &) {
         EXPECT_EQ(scanStruct.fLocalBufferWrap, 1);
         EXPECT_EQ(scanStruct.uiScansInBuff, 5001u);
         EXPECT_EQ(t.ring[0], 5000) << "the overflowing sample replaced the first";
         EXPECT_EQ(t.ring[1], 1);
     },
     nextScanWorks},
    {"DeviceOverflow",
     [](ScanEnds &t) {
         kdsim::Faults f;
         f.overflowAfterSamples = 20000;
         t.makeBus(f);
         t.signOn(kTopRate);
         t.configure(1, false, 1u << 16, 16);
     },
     Host::drains, 0, End::normalEchoAside, "\ngot MICRO-CODE buffer wrap!\nmay need to increase stacked requests", 0s,
     0s,
     [](ScanEnds &, const Collected &got) {
         EXPECT_EQ(scanStruct.fLocalBufferWrap, 0);
         expectCounterRun(got, 1, false);
     },
     [](ScanEnds &t) { t.expectScanWorks(40000); }},  // past the sample the fault was set at
    {"Disconnect",
     [](ScanEnds &t) {
         kdsim::Faults f;
         f.disconnectAfterSamples = 100000;
         t.makeBus(f);
         t.signOn(kTopRate);
         t.configure(4, true, 1u << 18, 32);
     },
     Host::drains, 0, End::usbErrorGoneDevice, "\n\nscan data timeout\ndevice seems to have been disconnected\n", 0s,
     0s, [](ScanEnds &, const Collected &got) { expectCounterRun(got, 4, true); },
     [](ScanEnds &t) {
         // The device is gone: the next scan fails to start, cleanly.
         t.configure(1, false);
         EXPECT_EQ(*static_cast<int32_t *>(doScan(nullptr)), -1);
         EXPECT_EQ(scanStruct.iScanStarted, 0);
     }},
    {"StalledStream",
     [](ScanEnds &t) {
         t.makeBus(stallAfter(5000));
         t.signOn(kTopRate);
         t.configure(1, false, 1u << 16, 4);
     },
     Host::drains, 0, End::usbErrorAttached, nullptr, 8s /* the read's 8000 ms time-out */, 0s,
     [](ScanEnds &, const Collected &got) {
         expectCounterRun(got, 1, false);
         EXPECT_LE(got.samples.size(), 5000u);
     },
     nextScanWorks},  // the ring was retired
    {"StopRequestLeftFromBeforeStopsAfterTheFirstGroup",
     [](ScanEnds &t) {
         t.signOn(kTopRate);
         t.configure(3, false, 1u << 16, 4);
         fContScanDone = 1;
     },
     Host::drains, 0, End::normal, nullptr, 0s, 0s,
     [](ScanEnds &, const Collected &got) { EXPECT_EQ(got.samples.size(), 3u); }, nullptr},
    {"OnlyTheWholeCodeSelectsTaggedSamples",
     [](ScanEnds &t) {
         t.signOn(kTopRate);
         t.configure(1, false, 1u << 16, 4);
         scanStruct.iScanCommand = 0x18D;  // sends 0x8D, yet decodes 3-byte samples
         scanStruct.paChanTags = nullptr;  // so no tag array is needed
         fContScanDone = 1;
     },
     Host::drains, 0, End::normal, nullptr, 0s, 0s,
     [](ScanEnds &t, const Collected &) {
         ASSERT_FALSE(t.commands().empty());
         const std::array<uint8_t, 8> start{0x8D, 0x01, 0x8E, 0, 0, 0, 0, 0};
         EXPECT_EQ(t.commands().front(), start);
     },
     nullptr},
    {"NanDataRateNeverBreaksTheReadTimeLimit",
     [](ScanEnds &t) {
         t.signOn(kTopRate);
         t.configure(1, false, 1u << 16, 4);
         dblDataRate = std::numeric_limits<double>::quiet_NaN();
     },
     Host::drains, 5000, End::normal, nullptr, 0s, 0s,
     [](ScanEnds &, const Collected &got) {
         EXPECT_EQ(fPossibleScanPower_Err, 0);
         EXPECT_EQ(fUSB_ERROR, 0);
         expectCounterRun(got, 1, false);
     },
     nullptr},
    // Ten tagged reads of 106 packets fill in 7.95 s at 1000 Hz: within their time-out.
    {"ReadsThatFillInTimeAreAccepted",
     [](ScanEnds &t) {
         t.signOn(1000);
         t.configure(1, true, 1000, 106);
         dblDataRate = 1000;
         fContScanDone = 1;
     },
     Host::drains, 0, End::normal, nullptr, 0s, 0s, nullptr, nullptr},
    // The device never hears CMD_END_SCAN and streams on: the echo wait reads
    // and drops its packets for a bounded time only.
    {"EndScanWriteFailingWhileTheDeviceStreams",
     [](ScanEnds &t) {
         kdsim::Faults f;
         f.writeErrors.push_back({CMD_END_SCAN, kdsim::WriteError::stall, 0});
         t.makeBus(f);
         t.signOn(100000);
         t.configure(1, false, 1u << 16, 16);
     },
     Host::drains, 20000, End::unconfirmed, "from library -> incorrect end of scan codes", 0s, 12s, nullptr, nullptr},
    // Only the whole packets a short read delivered are decoded, so every
    // sample arrives once and in order, none from an earlier read.
    {"ShortReadsPlain", [](ScanEnds &t) { shortReads(t, false); }, Host::drains, 100000, End::normal, nullptr, 0s, 0s,
     [](ScanEnds &, const Collected &got) { checkShortReads(got, false); }, nullptr},
    {"ShortReadsTagged", [](ScanEnds &t) { shortReads(t, true); }, Host::drains, 100000, End::normal, nullptr, 0s, 0s,
     [](ScanEnds &, const Collected &got) { checkShortReads(got, true); }, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Ends, ScanEnds, ::testing::ValuesIn(kEndCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the read that fails: its whole packets reach the host before the end

using kdtest::FailedRead;

class ScanFailedRead : public Scan, public ::testing::WithParamInterface<FailedRead> {};

// The last read holds a part of a read's packets when the device falls silent
// or goes: the host gets every whole group the device sent, once and in order,
// and the end keeps the USB error's flags and result.
TEST_P(ScanFailedRead, DeliversItsWholePacketsBeforeTheUsbErrorEnd)
{
    const FailedRead f = GetParam();
    constexpr uint64_t kSent = 10000;
    kdsim::Faults faults;
    (f.unplug ? faults.disconnectAfterSamples : faults.stallAfterSamples) = kSent;
    makeBus(faults);
    signOn(30720);
    const int packets = f.tagged ? 41 : 31;  // about 10 ms of data a read
    configure(f.channels, f.tagged, 1u << 16, packets);
    const Collected got = collect(Host::drains);
    expectUsbErrorEnd(!f.unplug);
    const kdsim::DeviceState st = device().state();
    EXPECT_NE(st.scanPacketsSent % packets, 0u) << "the last read was a partial one";
    const uint64_t whole = kdtest::groupedSamplesSent(st, f.channels, f.tagged);
    EXPECT_GE(whole + 8 + f.channels, kSent) << "within a packet and a group of the fault";
    ASSERT_EQ(got.samples.size(), whole) << "every whole group the device sent";
    expectCounterRun(got, f.channels, f.tagged);
    EXPECT_EQ(scanStruct.uiWriteIndex, whole);
    EXPECT_EQ(scanStruct.fLocalBufferWrap, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ScanFailedRead, ::testing::ValuesIn(kdtest::kFailedReads),
    [](const auto &info) { return std::string(info.param.name); });

// A child made by fork() while a host's scan runs has no scan and no device:
// its closeDev returns at once and sends nothing, and the parent's scan goes on.
TEST_F(Scan, ForkedChildOfAScanningHostClosesNothing)
{
    signOn(51200);
    configure(1, false, 1u << 18, 16);
    pid_t child = -1;
    auto forkedAt = std::chrono::steady_clock::now();
    Collected got;
    run([&](uint32_t pos, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) got.samples.push_back(ring[(pos + i) % ring.size()]);
        if (child < 0 && got.samples.size() >= 5000) {
            forkedAt = std::chrono::steady_clock::now();
            child = fork();
            if (child == 0) _exit(closeDev() == 1 && !hDevice_global && EX_SendDigout(1, 3) == 0 ? 0 : 1);
        }
        if (got.samples.size() >= 100000) KD_ScanRequestStop();
        return n;
    });
    ASSERT_GT(child, 0);
    int wstatus = 0;
    pid_t done = 0;
    // Far below the 60 s that closeDev waits for a scan that never ends.
    while ((done = waitpid(child, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < forkedAt + 20s)
        std::this_thread::sleep_for(5ms);
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &wstatus, 0);
    }
    ASSERT_EQ(done, child) << "the child's closeDev waited for the parent's scan";
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    expectNormalEnd();
    expectCounterRun(got, 1, false);
    EXPECT_GE(got.samples.size(), 100000u);
    const auto log = commands();
    ASSERT_EQ(log.size(), 2u) << "the start and the end-scan command, none from the child";
    EXPECT_EQ(log[1][0], CMD_END_SCAN);
}

TEST_F(Scan, NegativeDataRateBreaksTheReadTimeLimit)
{
    signOn(kTopRate);
    configure(1, false, 1u << 16, 4);
    dblDataRate = -1.0;
    AllowPrintf(1);
    const std::string out = printedBy([&] { collect(Host::drains); });
    EXPECT_EQ(result, kNormalEnd);
    EXPECT_EQ(fPossibleScanPower_Err, 1);
    EXPECT_EQ(fUSB_ERROR, 1);
    EXPECT_EQ(scanStruct.uiScansInBuff, 0u) << "nothing of the read is decoded";
    EXPECT_EQ(fEndScanTokenSent, 1);
    EXPECT_EQ(fScanThreadWait, 0);
    EXPECT_EQ(scanStruct.iScanStarted, 1);
    EXPECT_TRUE(endScanSent());
    EXPECT_NE(out.find("\n\nscan data timeout\npacket read-time taken: "), std::string::npos) << out;
    EXPECT_NE(out.find("packet max read-time needed: -40.000000 \n"), std::string::npos) << out;

    // Stale fUSB_ERROR from that scan: the next one ends on the USB-error road.
    configure(1, false, 1u << 16, 4);
    fUSB_ERROR = 1;
    collect(Host::drains);
    expectUsbErrorEnd(true);
    // Its stream was stopped: the next exchanges read their own replies, not scan data.
    ASSERT_EQ(EX_SendDigout(1, 0x05), 1);
    unsigned char digin = 0xEE;
    ASSERT_EQ(EX_GetDigin(1, &digin), 1);
    EXPECT_EQ(digin, 0x05);
}

TEST_F(Scan, FailedStartSendsNothingElse)
{
    kdsim::DeviceSpec deviceSpec;
    deviceSpec.faults.writeErrors.push_back({0xF0, kdsim::WriteError::stall, 0});
    makeBus(deviceSpec);
    signOn(kTopRate);
    configure(1, false);
    fScanThreadWait = 1;
    AllowPrintf(1);
    void *r = nullptr;
    const std::string out = printedBy([&] { r = doScan(nullptr); });
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(*static_cast<int32_t *>(r), -1);
    EXPECT_EQ(scanStruct.fScanEnded, 1);
    EXPECT_EQ(scanStruct.iScanStarted, 0);
    EXPECT_EQ(fScanThreadWait, 1) << "a failed start leaves it as it was";
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_PIPE);
    EXPECT_TRUE(commands().empty());
    EXPECT_NE(out.find("Error in bulk transfer \n"), std::string::npos);
}

TEST_F(Scan, RefusesSettingsThatCannotWork)
{
    signOn(1000);
    struct Case {
        const char *name;
        void (*spoil)();
        const char *message;
    } cases[] = {
        {"null samples", [] { scanStruct.paSamples = nullptr; }, "paSamples is null"},
        {"null tags, tagged",
         [] {
             scanStruct.paChanTags = nullptr;
             scanStruct.iScanCommand = 0x8E;
         },
         "paChanTags"},
        {"no capacity", [] { scanStruct.uiMaxScans = 0; }, "uiMaxScans is 0"},
        {"index past the end", [] { scanStruct.uiWriteIndex = scanStruct.uiMaxScans; }, "uiWriteIndex"},
        {"no packets", [] { scanStruct.iPacketsPerRead = 0; }, "iPacketsPerRead 0"},
        {"too many packets", [] { scanStruct.iPacketsPerRead = 256; }, "iPacketsPerRead 256"},
        {"negative channels", [] { scanStruct.iScanChannels = -1; }, "iScanChannels -1"},
        {"11 plain channels", [] { scanStruct.iScanChannels = 11; }, "iScanChannels 11"},
        {"9 tagged channels",
         [] {
             scanStruct.iScanChannels = 9;
             scanStruct.iScanCommand = 0x8F;
         },
         "iScanChannels 9"},
        {"channels beyond 8 bits", [] { scanStruct.iScanChannels = 257; }, "iScanChannels 257"},
        // Ten reads of 255 packets need 25.5 s at 100 Hz: the last could never fill in its 8 s.
        {"reads that cannot fill in time",
         [] {
             scanStruct.iPacketsPerRead = 255;
             dblDataRate = 100;
         },
         "iPacketsPerRead 255 at 100 Hz"},
        {"reads that fill just at the time-out",
         [] {
             scanStruct.iPacketsPerRead = 8;
             dblDataRate = 100;
         },
         "iPacketsPerRead 8 at 100 Hz"},
        {"tagged reads that cannot fill in time",
         [] {
             scanStruct.iPacketsPerRead = 11;  // 7.5 samples a packet: 8.25 s
             scanStruct.iScanCommand = 0x8D;
             dblDataRate = 100;
         },
         "iPacketsPerRead 11 at 100 Hz"},
        {"no device", [] { closeDev(); }, "no device is open"},
    };
    AllowPrintf(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        configure(2, false, 1000, 4);
        c.spoil();
        void *r = nullptr;
        const std::string out = printedBy([&] { r = doScan(nullptr); });
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(*static_cast<int32_t *>(r), -1);
        EXPECT_EQ(scanStruct.fScanEnded, 1);
        EXPECT_EQ(scanStruct.iScanStarted, 0);
        EXPECT_NE(out.find("doScan refused: "), std::string::npos) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    EXPECT_TRUE(commands().empty()) << "a refused scan sends nothing";
}

// A device that never hears CMD_END_SCAN streams on: at the top rate the drain
// ends once the device has sent more than it could hold, at 100 Hz (where
// that would take hours and it never falls silent) on the drain's time cap of
// 10 s. Either way the end is unconfirmed and doScan returns in bounded time.
class ScanDeafDevice : public Scan, public ::testing::WithParamInterface<double> {};

TEST_P(ScanDeafDevice, EndsUnconfirmedWithinTheCap)
{
    const double rate = GetParam();
    kdsim::DeviceSpec deviceSpec;
    deviceSpec.faults.writeErrors.push_back(kdtest::failWrites(CMD_END_SCAN, kdsim::WriteError::stall));
    makeBus(deviceSpec);
    signOn(rate);
    configure(1, false, 1u << 16, rate < 1000 ? 1 : 64);
    AllowPrintf(1);
    bool stopped = false;
    uint64_t taken = 0;
    ScanClock::time_point stopAt{};
    const std::string out = printedBy([&] {
        run([&](uint32_t, uint32_t n) {
            taken += n;
            if (!stopped && taken >= 50) {
                stopAt = ScanClock::now();
                stopped = true;
                KD_ScanRequestStop();
            }
            return n;
        });
    });
    const auto took = ScanClock::now() - stopAt;
    ASSERT_TRUE(stopped);
    EXPECT_EQ(result, kNormalEnd);
    EXPECT_EQ(fGotCorrectEndScanCodes, 0);
    EXPECT_EQ(fEndScanTokenSent, 1);
    EXPECT_EQ(fScanThreadWait, 0);
    EXPECT_LT(took, 25s) << "the reads drained, the write, the drain's cap";
    EXPECT_TRUE(device().state().scanning) << "the device never heard the end";
    EXPECT_NE(out.find("from library -> incorrect end of scan codes"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Rates, ScanDeafDevice, ::testing::Values(kTopRate, 100.0),
                         [](const auto &info) { return std::to_string(static_cast<int>(info.param)) + "Hz"; });

// The end-scan write fails once: the end stays unconfirmed for the host, as
// before, but the scan sends CMD_END_SCAN once more and drains before doScan
// returns, so that the device no longer streams and the next exchanges read
// their own replies (they read scan packets: digin gave 5, 7, 9).
class ScanEndWriteFailsOnce : public Scan, public ::testing::WithParamInterface<kdsim::WriteError> {};

TEST_P(ScanEndWriteFailsOnce, TheScanEndsTheStreamAndLaterReadingsAreExact)
{
    kdsim::DeviceSpec deviceSpec;
    deviceSpec.faults.writeErrors.push_back(kdtest::failWrites(CMD_END_SCAN, GetParam(), 1));
    makeBus(deviceSpec);
    signOn(20000);
    ASSERT_EQ(EX_SendDigout(1, 0x05), 1);
    configure(2, false, 1u << 16, 8);
    const Collected got = collect(Host::drains, 20000);
    EXPECT_EQ(result, kNormalEnd);
    EXPECT_EQ(fGotCorrectEndScanCodes, 0) << "the end as the host sees it stays unconfirmed";
    EXPECT_EQ(fEndScanTokenSent, 1);
    EXPECT_EQ(fScanThreadWait, 0);
    expectCounterRun(got, 2, false);
    EXPECT_FALSE(device().state().scanning);
    EXPECT_TRUE(endScanSent()) << "the second CMD_END_SCAN reached the device";
    for (int i = 0; i < 3; ++i) {
        unsigned char digin = 0xEE;
        ASSERT_EQ(EX_GetDigin(1, &digin), 1);
        EXPECT_EQ(digin, 0x05);
    }
    device().setSignal({kdsim::SignalKind::constant, 0x800001});
    double volts = 0;
    ASSERT_EQ(EX_GetOneConversion(1, &volts), 1);
    EXPECT_EQ(volts, 5.9604645e-7);
    device().setSignal({kdsim::SignalKind::counter, 0});
    expectScanWorks();
}

INSTANTIATE_TEST_SUITE_P(Failures, ScanEndWriteFailsOnce,
                         ::testing::Values(kdsim::WriteError::stall, kdsim::WriteError::timeout), [](const auto &info) {
                             return info.param == kdsim::WriteError::stall ? std::string("Stall")
                                                                           : std::string("Timeout");
                         });

// A device that never hears CMD_END_SCAN streams on, whether the scan ended
// normally or on the USB-error road: every later exchange (and scan) refuses
// with the cause, sends nothing and reads nothing, until a sign-on, whose port
// reset stops the stream.
TEST_F(Scan, DeviceLeftStreamingRefusesExchangesUntilASignOn)
{
    struct Case {
        const char *name;
        bool usbErrorLeftSet;
        const char *cause;
    } cases[] = {
        {"normal end", false, "the end of its last scan was not confirmed"},
        {"USB-error end", true, "its stream was not stopped after a USB error"},
    };
    kdsim::DeviceSpec deviceSpec;
    deviceSpec.faults.writeErrors.push_back(kdtest::failWrites(CMD_END_SCAN, kdsim::WriteError::stall));
    makeBus(deviceSpec);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        signOn(kTopRate);
        ASSERT_EQ(EX_SendDigout(1, 0x05), 1);
        configure(1, false, 1u << 16, 64);
        fUSB_ERROR = c.usbErrorLeftSet;
        collect(Host::drains, 20000);
        ASSERT_TRUE(device().state().scanning) << "the device never heard the end";
        AllowPrintf(1);
        const std::string line =
            std::string(" refused: the device may still be streaming (") + c.cause + "); open it again or sign on\n";
        device().clearCommandLog();
        libusb_device_handle *const h = hDevice_global;
        unsigned char digin = 0xEE;
        double volts = 7.0, rate = 1000;
        int32_t err = -55;
        const std::pair<const char *, std::function<unsigned char()>> routines[] = {
            {"getConversion", [&] { return getConversion(h, 1, &volts, &digin, 0, &err); }},
            {"getDigitalInput", [&] { return getDigitalInput(h, 1, &digin, 0, &err); }},
            {"sendChan", [&] { return sendChan(h, 1, 1, 0, &err); }},
            {"setDigout", [&] { return setDigout(h, 1, 1, 0, &err); }},
            {"setDAC", [&] { return setDAC(h, 1, 0, &volts, 0, &err); }},
            {"doSyscal", [&] { return doSyscal(h, 1, 0, &err); }},
            {"doFullscaleCal", [&] { return doFullscaleCal(h, 1, 0, &err); }},
            {"doOffsetCal", [&] { return doOffsetCal(h, 1, 0, &err); }},
            {"sendRate", [&] { return sendRate(h, 1, &rate, 0, &err); }},
            {"checkDevConnect", [&] { return checkDevConnect(h, &err); }},
            {"getConversion", [&] { return EX_GetOneConversion(1, &volts); }},
            {"getDigitalInput", [&] { return EX_GetDigin(1, &digin); }},
            {"sendChan", [&] { return EX_SendChan(1, 1, &digin); }},
            {"setDigout", [] { return EX_SendDigout(1, 0x03); }},
            {"setDAC", [] { return EX_SendDAC(1, 1.0, 0); }},
            {"setDAC", [] { return EX_SendDAC_noWait(1, 1.0, 0); }},
            {"sendRate", [&] { return EX_SendRate(1, &rate); }},
        };
        for (const auto &[name, call] : routines) {
            SCOPED_TRACE(name);
            unsigned char got = 0xEE;
            const std::string out = printedBy([&] { got = call(); });
            EXPECT_EQ(got, 0);
            EXPECT_EQ(out, name + line);
        }
        configure(1, false, 1u << 16, 64);
        void *r = nullptr;
        const std::string out = printedBy([&] { r = doScan(nullptr); });
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(*static_cast<int32_t *>(r), -1);
        EXPECT_EQ(scanStruct.iScanStarted, 0);
        EXPECT_EQ(out, "doScan" + line);
        EXPECT_TRUE(commands().empty()) << "a refused call sent something";
        EXPECT_EQ(digin, 0xEE);
        EXPECT_EQ(volts, 7.0);
        EXPECT_EQ(err, -55);
        AllowPrintf(0);

        // A sign-on resets the port: the device stops, and exchanges are served again.
        uint16_t number = 1;
        ASSERT_EQ(EX_SignOn(number, 0, kTopRate), 1);
        EXPECT_FALSE(device().state().scanning);
        ASSERT_EQ(EX_SendDigout(1, 0x06), 1);
        ASSERT_EQ(EX_GetDigin(1, &digin), 1);
        EXPECT_EQ(digin, 0x06);
        ASSERT_EQ(closeDev(), 1);
    }
}

TEST_F(Scan, EndPhaseMessagesFollowTheirGates)
{
    signOn(kTopRate);
    AllowPrintf(1);
    for (unsigned char debug : {0, 1}) {
        SCOPED_TRACE(debug);
        configure(1, false, 1u << 16, 8);
        fContScanDone = 1;
        bDBG = debug;
        const std::string out = printedBy([&] { collect(Host::drains); });
        EXPECT_EQ(out.find("sending end-scan codes\n") != std::string::npos, debug == 1) << out;
        EXPECT_NE(out.find("from library -> starting wait for end-scan codes echo\n"
                           "from library -> should be: 0, 23, 3, 2, 1\n"),
                  std::string::npos);
        EXPECT_NE(out.find("from library -> end-scan codes: 0, 23, 3, 2, 1\n"), std::string::npos) << out;
    }
}

TEST_F(Scan, RepeatedScansKeepEverySample)
{
    signOn(100000);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        configure(2, round % 2 == 1, 1u << 16, 16);
        const Collected got = collect(Host::drains, 20000);
        EXPECT_EQ(result, kNormalEnd);
        expectNormalEnd();
        expectCounterRun(got, 2, round % 2 == 1);
        for (int slot = 0; slot < KD_RING_SLOTS; ++slot) {
            EXPECT_EQ(scan_read_callback_struct.apTransfers[slot], nullptr) << "retired";
            EXPECT_EQ(scan_read_callback_struct.apBuffers[slot], nullptr);
        }
    }
}

}  // namespace
