// SPDX-License-Identifier: MIT
// Reliability at scale on the simulated device: every sample of long counter
// scans with a host that drains at random moments and sizes, the exact local
// overflow of a host that stalls, the faults of a scan and of each exchange
// with the recovery after them, every routine without a device, and a heap
// that stays flat over a thousand scans and connect/close cycles.
// With KD_SOAK set in the environment (make soak) the counts scale up.
#include <KD_USB2.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kdsim.h"
#include "support/scan_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kTopRate = 307200.0;
const bool kSoak = std::getenv("KD_SOAK") != nullptr;
const uint64_t kIntegritySamples = kSoak ? 100'000'000ull : 1'000'000ull;
// Under qemu-user (KD_EMULATED) a scan's start and end take tens of times
// longer: a tenth of the cycles, against the same slack, which a leak of
// 100 bytes a cycle still exceeds.
const int kCycles = std::getenv("KD_EMULATED") ? 100 : 1000;
// Under the sanitizers and a full parallel test run, the top rate can overflow
// the device's FIFO (a correct end, but not the one these tests look for).
const double kIntegrityRate = kSoak ? kTopRate : 100000.0;

double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

class Reliability : public kdtest::ScanFixture {
protected:
    void signOn(double rate = kTopRate) { ScanFixture::signOn(rate); }
};

// ---- integrity ----------------------------------------------------------------------

struct IntegrityCase {
    int channels;
    bool tagged;
};

class Integrity : public Reliability, public ::testing::WithParamInterface<IntegrityCase> {};

TEST_P(Integrity, EverySampleOnceAndInOrderWithRandomDrains)
{
    const auto [channels, tagged] = GetParam();
    makeBus(kdsim::DeviceSpec{}, kSoak ? 2.0 : 1.0);
    signOn(kIntegrityRate);
    configure(channels, tagged, 1u << 20, 255);
    std::mt19937 rng(static_cast<unsigned>(channels * 2 + tagged));
    uint64_t next = 0, wrong = 0, wrongTags = 0;
    auto nextPause = Clock::now();
    run([&](uint32_t pos, uint32_t waiting) -> uint32_t {
        if (Clock::now() < nextPause && !KD_ScanFlag(&scanStruct.fScanEnded)) return 0;
        nextPause = Clock::now() + std::chrono::microseconds(rng() % 30000);  // up to 30 ms
        const uint32_t n = KD_ScanFlag(&scanStruct.fScanEnded) ? waiting : std::min<uint32_t>(waiting, rng() % 200000);
        for (uint32_t i = 0; i < n; ++i, ++next) {
            const uint32_t at = (pos + i) % scanStruct.uiMaxScans;
            wrong += ring[at] != static_cast<int32_t>(next & 0xFFFFFF);
            wrongTags += tagged && tagRing[at] != next % channels;
        }
        if (next >= kIntegritySamples) KD_ScanRequestStop();
        return n;
    });
    expectNormalEnd();
    EXPECT_EQ(scanStruct.fLocalBufferWrap, 0);
    EXPECT_GE(next, kIntegritySamples);
    EXPECT_EQ(wrong, 0u) << "samples lost, repeated or changed";
    EXPECT_EQ(wrongTags, 0u);
    EXPECT_EQ(next % channels, 0u) << "whole groups only";
}

INSTANTIATE_TEST_SUITE_P(Shapes, Integrity,
                         ::testing::Values(IntegrityCase{1, false}, IntegrityCase{7, false}, IntegrityCase{3, true},
                                           IntegrityCase{8, true}),
                         [](const auto &info) {
                             return std::to_string(info.param.channels) + (info.param.tagged ? "Tagged" : "Plain");
                         });

// A host that drains for a while and then stops taking: the overflow comes on
// exactly the sample that makes uiMaxScans + 1 untaken, never silent loss.
TEST_F(Reliability, HostThatStallsGetsTheOverflowAtMaxPlusOne)
{
    makeBus();
    signOn(kIntegrityRate);
    constexpr uint32_t kMax = 50000;
    configure(1, false, kMax, 16);
    uint64_t taken = 0, wrong = 0;
    run([&](uint32_t pos, uint32_t n) -> uint32_t {
        if (taken >= 200000) return 0;  // the stall
        for (uint32_t i = 0; i < n; ++i, ++taken) wrong += ring[(pos + i) % kMax] != int32_t(taken & 0xFFFFFF);
        return n;
    });
    expectNormalEnd();
    EXPECT_EQ(scanStruct.fLocalBufferWrap, 1);
    EXPECT_EQ(wrong, 0u);
    ASSERT_EQ(scanStruct.uiScansInBuff, kMax + 1);
    // The ring holds the untaken run, its oldest sample replaced by the newest.
    const uint32_t newest = (scanStruct.uiWriteIndex + kMax - 1) % kMax;
    const auto last = static_cast<int32_t>((taken + kMax) & 0xFFFFFF);
    EXPECT_EQ(ring[newest], last);
    for (uint32_t k = 1; k < kMax; ++k)
        ASSERT_EQ(ring[(newest + kMax - k) % kMax], (last - static_cast<int32_t>(k)) & 0xFFFFFF) << k;
}

// ---- faults of a scan ---------------------------------------------------------------

TEST_F(Reliability, DisconnectAtTheStartEndsOnTheUsbErrorRoadWithinTheReadTimeOut)
{
    kdsim::Faults f;
    f.disconnectAfterSamples = 1;
    makeBus(f);
    signOn();
    configure(4, true, 1u << 16, 32);
    const auto t0 = Clock::now();
    run([](uint32_t, uint32_t n) { return n; });
    EXPECT_LT(secondsSince(t0), 9.0) << "bounded by the read's 8000 ms time-out";
    expectUsbErrorEnd(false, false);  // the device may go before all ten reads are armed
    // The device is gone: the next scan fails to start, cleanly.
    configure(1, false, 1000, 1);
    EXPECT_EQ(*static_cast<int32_t *>(doScan(nullptr)), -1);
    EXPECT_EQ(scanStruct.iScanStarted, 0);
}

TEST_F(Reliability, DisconnectInTheEndPhaseLeavesNoEchoButAnEnd)
{
    makeBus();
    signOn();
    configure(1, false, 1u << 18, 64);
    const auto t0 = Clock::now();
    run([&](uint32_t, uint32_t n) {
        if (n) {
            KD_ScanRequestStop();
            if (bus->plugged(0)) bus->unplug(0);  // while the end phase drains and waits for its echo
        }
        return n;
    });
    EXPECT_LT(secondsSince(t0), 8.0 + 2.0 + 3.0 + 1.0) << "drain, end-scan write and echo wait are bounded";
    EXPECT_EQ(scanStruct.fScanEnded, 1);
    if (result == nullptr) {  // the stop came first: the end phase ran and saw no echo
        EXPECT_EQ(fEndScanTokenSent, 1);
        EXPECT_EQ(fGotCorrectEndScanCodes, 0);
        EXPECT_EQ(fScanThreadWait, 0);
    } else {  // the unplug reached a read first
        expectUsbErrorEnd(false);
    }
}

TEST_F(Reliability, ReadCancelledFromOutsideTakesTheUsbErrorRoadThenScansAgain)
{
    makeBus();
    signOn(10000);  // reads of 16 packets take 16 ms to fill: most are pending
    configure(1, false, 1u << 18, 16);
    bool cancelled = false;
    int tries = 0;
    run([&](uint32_t, uint32_t n) {
        if (n && !cancelled && ++tries < 200) {
            const int slot = (KD_ScanFlag(&bCurrentCall) + 5) % KD_RING_SLOTS;
            cancelled = libusb_cancel_transfer(scan_read_callback_struct.apTransfers[slot]) == 0;
        }
        if (tries >= 200) KD_ScanRequestStop();
        return n;
    });
    ASSERT_TRUE(cancelled);
    expectUsbErrorEnd(true);
    expectScanWorks();
}

struct ScanFault {
    const char *name;
    kdsim::Faults faults;
    bool usbErrorEnd;
    double boundSeconds;
};

class ScanFaults : public Reliability, public ::testing::WithParamInterface<ScanFault> {};

TEST_P(ScanFaults, EndAsSpecifiedWithinTheirBoundThenScanAgain)
{
    const ScanFault &c = GetParam();
    makeBus(c.faults);
    signOn(20000);  // slow enough that a loaded machine cannot overflow the device instead
    configure(2, false, 1u << 18, 8);
    const auto t0 = Clock::now();
    run([](uint32_t, uint32_t n) { return n; });
    EXPECT_LT(secondsSince(t0), c.boundSeconds);
    EXPECT_EQ(scanStruct.fScanEnded, 1);
    if (c.usbErrorEnd)
        expectUsbErrorEnd(true);  // a stalled device is still attached
    else
        expectNormalEnd();
    expectScanWorks();
}

kdsim::Faults stallAfter(uint64_t n)
{
    kdsim::Faults f;
    f.stallAfterSamples = n;
    return f;
}
kdsim::Faults overflowAfter(uint64_t n)
{
    kdsim::Faults f;
    f.overflowAfterSamples = n;
    return f;
}

INSTANTIATE_TEST_SUITE_P(Faults, ScanFaults,
                         ::testing::Values(ScanFault{"StallAtTheStart", stallAfter(1), true, 10.0},
                                           ScanFault{"StallMidScan", stallAfter(20000), true, 12.0},
                                           ScanFault{"DeviceOverflowAtTheStart", overflowAfter(1), false, 5.0},
                                           ScanFault{"DeviceOverflowMidScan", overflowAfter(40000), false, 8.0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- hostile input ---------------------------------------------------------------

// Random scan data and random replies: under ASan no memory error; the scan
// stores in-range values and ends, missing its echo; the exchanges that test
// their reply fail and say so.
TEST_F(Reliability, RandomDataAndRepliesAreSurvivedAndEveryFailureReported)
{
    makeBus();
    signOn();
    kdsim::Faults f;
    f.garble = 0x5EED;
    device().setFaults(f);
    for (const auto &[channels, tagged] : {std::pair{10, false}, std::pair{8, true}, std::pair{3, true}}) {
        SCOPED_TRACE(channels);
        configure(channels, tagged, 1u << 18, 255);
        uint64_t taken = 0, outOfRange = 0;
        run([&](uint32_t pos, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i, ++taken) {
                const uint32_t at = (pos + i) % scanStruct.uiMaxScans;
                outOfRange += ring[at] < 0 || ring[at] > 0xFFFFFF || (tagged && tagRing[at] > 15);
            }
            if (taken >= kIntegritySamples / 2) KD_ScanRequestStop();
            return n;
        });
        EXPECT_EQ(result, nullptr);
        EXPECT_GE(taken, kIntegritySamples / 2);
        EXPECT_EQ(outOfRange, 0u);
        EXPECT_EQ(fEndScanTokenSent, 1);
        EXPECT_EQ(fGotCorrectEndScanCodes, 0) << "a random echo is not the end-scan echo";
    }
    const double rate = 1000;
    EXPECT_EQ(EX_SendRate(1, &rate), 0) << "a random rate echo fails";
    EXPECT_EQ(EX_SignOn(1, 0, 1000), 0) << "a random sign-on reply fails";
    EXPECT_EQ(fSignedOn, 0);
}

// ---- faults of each exchange ----------------------------------------------------------

struct ExchangeFault {
    std::string name;
    std::function<void(kdsim::Faults &)> fault;
    std::function<unsigned char()> call;
    int32_t expectedErr;  // iErr after the failure
};

class ExchangeFaults : public Reliability, public ::testing::WithParamInterface<ExchangeFault> {};

TEST_P(ExchangeFaults, FailWithTheStatusWithinTheTimeOutsThenWorkAgain)
{
    const ExchangeFault &c = GetParam();
    makeBus();
    signOn(1000);
    kdsim::Faults f;
    c.fault(f);
    device().setFaults(f);
    iErr = 0;
    const auto t0 = Clock::now();
    EXPECT_EQ(c.call(), 0);
    EXPECT_LT(secondsSince(t0), 12.0);
    EXPECT_EQ(iErr, c.expectedErr);
    device().setFaults({});
    EXPECT_EQ(c.call(), 1) << "the library works again once the fault is gone";
}

kdsim::WriteFault writeFault(uint8_t command, kdsim::WriteError e)
{
    kdsim::WriteFault w;
    w.command = command;
    w.error = e;
    return w;
}

std::vector<ExchangeFault> exchangeFaults()
{
    struct Exchange {
        const char *name;
        uint8_t command;
        std::function<unsigned char()> call;
    };
    static double volts = 0;
    static unsigned char digin = 0;
    static const double rate = 2000;
    const Exchange exchanges[] = {
        {"GetOneConversion", 0x81, [] { return EX_GetOneConversion(1, &volts); }},
        {"GetDigin", 0x81, [] { return EX_GetDigin(1, &digin); }},
        {"SendChan", 0x04, [] { return EX_SendChan(1, 2, &digin); }},
        {"SendDigout", 0x02, [] { return EX_SendDigout(1, 0x0A); }},
        {"SendDAC", 0x0A, [] { return EX_SendDAC(1, 1.5, 0); }},
        {"Syscal", 0x85, [] { return doSyscal(hDevice_global, 1, 0, &iErr); }},
        {"OffsetCal", 0x82, [] { return doOffsetCal(hDevice_global, 1, 0, &iErr); }},
        {"FullscaleCal", 0x83, [] { return doFullscaleCal(hDevice_global, 1, 0, &iErr); }},
        {"SendRate", 0x84, [] { return EX_SendRate(1, &rate); }},
        {"SignOn", 0x00, [] { return EX_SignOn(1, 0, 1000); }},
        {"SignOnRate", 0x84, [] { return EX_SignOn(1, 0, 1000); }},
        {"SignOnChannel", 0x04, [] { return EX_SignOn(1, 0, 1000); }},
        {"ResetSimple", 0x01, [] { return resetSimple(hDevice_global, 1, 0, 0, &iErr); }},
    };
    const std::pair<const char *, kdsim::WriteError> errors[] = {
        {"Stall", kdsim::WriteError::stall}, {"Io", kdsim::WriteError::io}, {"Timeout", kdsim::WriteError::timeout}};
    const int32_t statuses[] = {LIBUSB_ERROR_PIPE, LIBUSB_ERROR_IO, LIBUSB_ERROR_TIMEOUT};
    std::vector<ExchangeFault> out;
    for (const Exchange &x : exchanges) {
        for (int e = 0; e < 3; ++e) {
            const uint8_t command = x.command;
            const kdsim::WriteError error = errors[e].second;
            out.push_back({std::string(x.name) + "Write" + errors[e].first,
                           [=](kdsim::Faults &f) { f.writeErrors.push_back(writeFault(command, error)); }, x.call,
                           statuses[e]});
        }
    }
    // Replies: missing or short where the routine tests what it read.
    out.push_back(
        {"GetOneConversionNoReply", [](kdsim::Faults &f) { f.noReply = 1; }, exchanges[0].call, LIBUSB_ERROR_TIMEOUT});
    out.push_back(
        {"GetDiginNoReply", [](kdsim::Faults &f) { f.noReply = 1; }, exchanges[1].call, LIBUSB_ERROR_TIMEOUT});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Exchanges, ExchangeFaults, ::testing::ValuesIn(exchangeFaults()),
                         [](const auto &info) { return info.param.name; });

// Missing, short and wrong replies where the outcome is not a plain failure.
struct ReplyFault {
    std::string name;
    std::function<void(kdsim::Faults &)> fault;
    std::function<unsigned char()> call;
    unsigned char result;
    double boundSeconds;
    std::function<bool()> outcome = [] { return true; };  // what else the faulty call left
};

class ReplyFaults : public Reliability, public ::testing::WithParamInterface<ReplyFault> {};

TEST_P(ReplyFaults, TakeTheirRoadWithinTheirBoundThenWorkAgain)
{
    const ReplyFault &c = GetParam();
    makeBus();
    signOn(1000);
    kdsim::Faults f;
    c.fault(f);
    device().setFaults(f);
    const auto t0 = Clock::now();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_LT(secondsSince(t0), c.boundSeconds);
    EXPECT_TRUE(c.outcome());
    device().setFaults({});
    EXPECT_EQ(c.call(), 1) << "the library works again once the fault is gone";
}

double g_volts;
const double g_rate = 2000;

INSTANTIATE_TEST_SUITE_P(Replies, ReplyFaults,
                         ::testing::Values(
                             // 16 of 32 bytes: the cleared buffer gives code 0, that is -5 V, and success.
                             ReplyFault{"ConversionShortReply", [](kdsim::Faults &f) { f.shortReply = 1; },
                                        [] { return EX_GetOneConversion(1, &g_volts); }, 1, 1.0,
                                        [] { return g_volts == -8388608 * 5.9604645e-7; }},
                             // Two sign-on reads of 32 ms, then failure.
                             ReplyFault{"SignOnNoReply", [](kdsim::Faults &f) { f.noReply = 1; },
                                        [] { return EX_SignOn(1, 0, 1000); }, 0, 2.0},
                             // The second of the two sign-on reads gets the reply: success.
                             ReplyFault{"SignOnReplyOnTheSecondRead",
                                        [](kdsim::Faults &f) { f.signonSecondRead = true; },
                                        [] { return EX_SignOn(1, 0, 1000); }, 1, 2.0},
                             // A wrong echo is not sent again: two reads, the firmware reset and
                             // sign-on token, one last read, then failure.
                             ReplyFault{"RateEchoWrong", [](kdsim::Faults &f) { f.wrongRateEcho = 1; },
                                        [] { return EX_SendRate(1, &g_rate); }, 0, 25.0},
                             ReplyFault{"RateEchoMissing", [](kdsim::Faults &f) { f.noReply = 1; },
                                        [] { return EX_SendRate(1, &g_rate); }, 0, 30.0}),
                         [](const auto &info) { return info.param.name; });

// ---- no device ----------------------------------------------------------------------

enum class NoDevice { neverOpened, afterCloseDev, afterClearDevHandle };

std::string stateName(NoDevice state)
{
    switch (state) {
    case NoDevice::neverOpened: return "NeverOpened";
    case NoDevice::afterCloseDev: return "AfterCloseDev";
    case NoDevice::afterClearDevHandle: return "AfterClearDevHandle";
    }
    return "";
}

class WithoutADevice : public Reliability, public ::testing::WithParamInterface<NoDevice> {};

TEST_P(WithoutADevice, EveryRoutineRefusesAndSendsNothing)
{
    makeBus();
    libusb_device_handle *stale = nullptr;
    if (GetParam() != NoDevice::neverOpened) {
        signOn(1000);
        stale = hDevice_global;
        if (GetParam() == NoDevice::afterCloseDev)
            closeDev();
        else
            clearDevHandle(1);
    }
    ASSERT_EQ(hDevice_global, nullptr);
    // The routines that take a handle get none: a closed one is the host's
    // own fault, and a forgotten one is still open and the host's own business.
    libusb_device_handle *const held = nullptr;
    double volts = 0, rate = 1000;
    unsigned char digin = 0;
    int32_t err = 0;
    const std::pair<const char *, std::function<unsigned char()>> routines[] = {
        {"EX_SignOn", [] { return EX_SignOn(1, 0, 1000); }},
        {"EX_SendRate", [&] { return EX_SendRate(1, &rate); }},
        {"EX_GetOneConversion", [&] { return EX_GetOneConversion(1, &volts); }},
        {"EX_GetDigin", [&] { return EX_GetDigin(1, &digin); }},
        {"EX_SendChan", [&] { return EX_SendChan(1, 1, &digin); }},
        {"EX_SendDigout", [] { return EX_SendDigout(1, 1); }},
        {"EX_SendDAC", [] { return EX_SendDAC(1, 1.0, 0); }},
        {"EX_SendDAC_noWait", [] { return EX_SendDAC_noWait(1, 1.0, 0); }},
        {"resetDevFirmware", [] { return resetDevFirmware(1); }},
        {"sendSignonToken", [] { return sendSignonToken(1); }},
        {"resetSimple", [&] { return resetSimple(held, 1, 0, 0, &err); }},
        {"sendSignon", [&] { return sendSignon(held, 1, 0, &rate, 0, &err); }},
        {"sendRate", [&] { return sendRate(held, 1, &rate, 0, &err); }},
        {"checkDevConnect", [&] { return checkDevConnect(held, &err); }},
        {"getConversion", [&] { return getConversion(held, 1, &volts, &digin, 0, &err); }},
        {"getDigitalInput", [&] { return getDigitalInput(held, 1, &digin, 0, &err); }},
        {"sendChan", [&] { return sendChan(held, 1, 1, 0, &err); }},
        {"setDigout", [&] { return setDigout(held, 1, 1, 0, &err); }},
        {"setDAC", [&] { return setDAC(held, 1, 0, &volts, 0, &err); }},
        {"doSyscal", [&] { return doSyscal(held, 1, 0, &err); }},
        {"doFullscaleCal", [&] { return doFullscaleCal(held, 1, 0, &err); }},
        {"doOffsetCal", [&] { return doOffsetCal(held, 1, 0, &err); }},
    };
    const auto t0 = Clock::now();
    for (const auto &[name, call] : routines) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), 0);
    }
    EXPECT_LT(secondsSince(t0), 1.0) << "refused before any wait";
    configure(1, false, 1000, 1);
    void *r = doScan(nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(*static_cast<int32_t *>(r), -1);
    EXPECT_EQ(closeDev(), 1);
    EXPECT_EQ(clearDevHandle(1), 1);
    EXPECT_TRUE(device().commandLog().empty()) << "nothing reached the device";
    if (stale && GetParam() == NoDevice::afterClearDevHandle) libusb_close(stale);
}

INSTANTIATE_TEST_SUITE_P(States, WithoutADevice,
                         ::testing::Values(NoDevice::neverOpened, NoDevice::afterCloseDev,
                                           NoDevice::afterClearDevHandle),
                         [](const auto &info) { return stateName(info.param); });

// ---- memory ------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainHeap = false;  // the sanitizers keep their own heap (and find leaks themselves)
#else
constexpr bool kPlainHeap = true;
#endif

size_t heapInUse()
{
    return mallinfo2().uordblks;
}

// Runs `cycle` a few times to settle caches, then kCycles times, and prints
// the heap in use before and after; the growth must stay within `slack`.
// Any leak per cycle is at least one 16-byte chunk, 16 KiB over the cycles;
// the slack leaves room for the caches of libusb and the simulator under load.
// (Each cycle clears the simulator's command log, which shares this heap.)
void expectFlatHeap(const char *what, const std::function<void()> &cycle, size_t slack)
{
    if (!kPlainHeap) GTEST_SKIP() << "heap figures need the plain allocator";
    for (int i = 0; i < 10; ++i) cycle();
    const size_t before = heapInUse();
    for (int i = 0; i < kCycles; ++i) cycle();
    const size_t after = heapInUse();
    std::printf("heap in use over %d %s: %zu -> %zu bytes (%+lld)\n", kCycles, what, before, after,
                static_cast<long long>(after) - static_cast<long long>(before));
    EXPECT_LE(after, before + slack) << what;
}

TEST_F(Reliability, HeapStaysFlatOverScansInARow)
{
    makeBus();
    signOn();
    expectFlatHeap(
        "scans",
        [&] {
            configure(1, false, 4096, 4);
            fContScanDone = 1;  // stops after its first group: the whole ring and end phase, every time
            run([](uint32_t, uint32_t n) { return n; });
            ASSERT_EQ(fGotCorrectEndScanCodes, 1);
            device().clearCommandLog();
        },
        8 * 1024);
}

TEST_F(Reliability, HeapStaysFlatOverConnectCloseCycles)
{
    makeBus();
    expectFlatHeap(
        "connect/close cycles",
        [&] {
            uint16_t number = 1;
            ASSERT_EQ(initUsbLib(&number, 0), 1);
            ASSERT_EQ(closeDev(), 1);
            device().clearCommandLog();
        },
        8 * 1024);
}

}  // namespace
