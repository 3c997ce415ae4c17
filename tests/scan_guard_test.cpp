// SPDX-License-Identifier: MIT
// A scan at a time, and hosts that misuse a running scan: a second scan, an
// exchange, closeDev, a ring changed under it, a host that takes samples up to
// uiWriteIndex. The running scan must lose nothing and nothing may crash.
#include <KD_USB2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kdsim.h"
#include "support/lib_bus_fixture.h"
#include "support/scan_fixture.h"

namespace {

using namespace std::chrono_literals;

class ScanGuard : public kdtest::ScanFixture {
protected:
    // A counter scan whose host checks every sample and, once `after` samples
    // have arrived, calls `misuse` once from its own thread (as a progress
    // callback would); the host then stops the scan at `stopAt` samples.
    void scanWith(const std::function<void()> &misuse, uint64_t after = 20000, uint64_t stopAt = 60000)
    {
        configure(2, false, 1u << 18, 16);
        bool done = false;
        run([&](uint32_t pos, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i, ++taken)
                wrong += ring[(pos + i) % ring.size()] != static_cast<int32_t>(taken & 0xFFFFFF);
            if (!done && taken >= after) {
                done = true;
                misuse();
            }
            if (taken >= stopAt) KD_ScanRequestStop();
            return n;
        });
        ASSERT_TRUE(done);
    }
    void expectEveryScanSampleInOrder()
    {
        EXPECT_EQ(wrong, 0u) << "the running scan lost or changed samples";
        EXPECT_GE(taken, 60000u);
    }
    uint64_t taken = 0, wrong = 0;
};

using kdtest::printedBy;

TEST_F(ScanGuard, SecondScanIsRefusedAndTheRunningOneIsUntouched)
{
    signOn(100000);
    AllowPrintf(1);
    void *second = nullptr;
    std::string out;
    scanWith([&] {
        out = printedBy([&] {
            std::thread other([&] { second = doScan(nullptr); });
            other.join();
        });
        // Its flags and counts are the running scan's own.
        EXPECT_EQ(scanStruct.fScanEnded, 0);
        EXPECT_EQ(scanStruct.iScanStarted, 1);
        EXPECT_EQ(KD_ScanFlag(&fScanThreadWait), 1);
    });
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*static_cast<int32_t *>(second), -1);
    EXPECT_NE(out.find("doScan refused: a scan is already running\n"), std::string::npos) << out;
    expectNormalEnd();
    expectEveryScanSampleInOrder();
    int starts = 0;
    for (const auto &c : commands()) starts += c[0] == 0xF0;
    EXPECT_EQ(starts, 1) << "the refused scan sent nothing";
}

// Every routine that exchanges with the device refuses while a scan runs:
// result 0, nothing sent, and the reason said.
TEST_F(ScanGuard, EveryExchangeIsRefusedWhileAScanRuns)
{
    signOn(100000);
    libusb_device_handle *const h = hDevice_global;
    double volts = 7.0, rate = 1000;
    unsigned char digin = 0xEE, connected = 0xEE;
    uint16_t number = 1;
    int32_t err = -55;
    const std::pair<const char *, std::function<unsigned char()>> routines[] = {
        {"initUsbLib", [&] { return initUsbLib(&number, 0); }},
        {"checkDevConnect", [&] { return checkDevConnect(h, &err); }},
        {"EX_ConnectAllDevices", [&] { return EX_ConnectAllDevices(&connected, &number, &rate); }},
        {"sendSignon", [&] { return sendSignon(h, 1, 0, &rate, 0, &err); }},
        {"EX_SignOn", [] { return EX_SignOn(1, 0, 1000); }},
        {"EX_ConnectOneDevice", [] { return EX_ConnectOneDevice(1, 0, 1000); }},
        {"sendRate", [&] { return sendRate(h, 1, &rate, 0, &err); }},
        {"resetDevFirmware", [] { return resetDevFirmware(1); }},
        {"resetSimple", [&] { return resetSimple(h, 1, 0, 0, &err); }},
        {"sendSignonToken", [] { return sendSignonToken(1); }},
        {"getConversion", [&] { return getConversion(h, 1, &volts, &digin, 0, &err); }},
        {"getDigitalInput", [&] { return getDigitalInput(h, 1, &digin, 0, &err); }},
        {"sendChan", [&] { return sendChan(h, 1, 1, 0, &err); }},
        {"setDigout", [&] { return setDigout(h, 1, 1, 0, &err); }},
        {"setDAC", [&] { return setDAC(h, 1, 0, &volts, 0, &err); }},
        {"doSyscal", [&] { return doSyscal(h, 1, 0, &err); }},
        {"doFullscaleCal", [&] { return doFullscaleCal(h, 1, 0, &err); }},
        {"doOffsetCal", [&] { return doOffsetCal(h, 1, 0, &err); }},
        {"getConversion", [&] { return EX_GetOneConversion(1, &volts); }},
        {"getDigitalInput", [&] { return EX_GetDigin(1, &digin); }},
        {"sendRate", [&] { return EX_SendRate(1, &rate); }},
        {"sendChan", [&] { return EX_SendChan(1, 1, &digin); }},
        {"setDigout", [] { return EX_SendDigout(1, 1); }},
        {"setDAC", [] { return EX_SendDAC(1, 1.0, 0); }},
        {"setDAC", [] { return EX_SendDAC_noWait(1, 1.0, 0); }},
    };
    AllowPrintf(1);
    std::vector<std::string> failures;
    scanWith([&] {
        const auto before = device().commandLog().size();
        for (const auto &[name, call] : routines) {
            unsigned char got = 0xEE;
            const std::string out = printedBy([&] { got = call(); });
            if (got != 0) failures.push_back(std::string(name) + " did not refuse");
            if (out.find(std::string(name) + " refused: a scan is running\n") == std::string::npos)
                failures.push_back(std::string(name) + " printed: " + out);
        }
        if (device().commandLog().size() != before) failures.push_back("something reached the device");
    });
    for (const auto &f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(fSignedOn, 1) << "a refused sign-on or connect changes nothing";
    EXPECT_EQ(hDevice_global, h);
    EXPECT_EQ(volts, 7.0);
    EXPECT_EQ(digin, 0xEE);
    EXPECT_EQ(err, -55);
    EXPECT_EQ(number, 1);
    expectNormalEnd();
    expectEveryScanSampleInOrder();
}

// closeDev from another thread mid-scan, while the host goes on draining: the
// scan is asked to stop, ends normally on that request (not on an overflow of
// the host's ring), then the device is closed; nothing waits forever.
TEST_F(ScanGuard, CloseDevStopsTheScanBeforeClosing)
{
    signOn(100000);
    constexpr uint64_t kBackstop = 2000000;  // 20 s of samples: the host stops a scan that was never asked to
    unsigned char closed = 0xEE;
    std::thread closer;
    AllowPrintf(1);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string out =
        printedBy([&] { scanWith([&] { closer = std::thread([&] { closed = closeDev(); }); }, 20000, kBackstop); });
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(hDevice_global, nullptr);
    expectNormalEnd();
    EXPECT_EQ(fContScanDone, 1) << "closeDev asked for the stop";
    EXPECT_LT(taken, kBackstop) << "closeDev's request stopped the scan, not the host's";
    EXPECT_EQ(scanStruct.fLocalBufferWrap, 0) << "the scan ended on the stop request, not on a full ring";
    EXPECT_NE(out.find("closeDev: stopping the running scan first\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("buffer wrap"), std::string::npos) << out;
    EXPECT_TRUE(endScanSent());
    EXPECT_EQ(wrong, 0u);
}

// closeDev racing the start of a scan: closeDev either waits for the scan
// (which it stops) or closes first, and the scan then finds no device. The
// device is never handed to a scan while it is being closed (ThreadSanitizer
// watches hDevice_global).
TEST_F(ScanGuard, CloseDevRacingAScanStartWaitsForItOrClosesFirst)
{
    int waited = 0, closedFirst = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        signOn(100000);
        configure(1, false, 1u << 16, 4);
        std::thread scan([&] { result = doScan(nullptr); });
        if (round % 2)
            std::this_thread::sleep_for(std::chrono::microseconds(5 * round));  // now one, now the other first
        const unsigned char closed = closeDev();
        scan.join();
        EXPECT_EQ(closed, 1);
        EXPECT_EQ(hDevice_global, nullptr);
        if (result == nullptr) {
            ++waited;
            expectNormalEnd();
            EXPECT_EQ(fContScanDone, 1) << "closeDev asked the scan to stop";
        } else {
            ++closedFirst;
            EXPECT_EQ(*static_cast<int32_t *>(result), -1);
            EXPECT_EQ(scanStruct.iScanStarted, 0) << "the scan found no device";
        }
    }
    EXPECT_EQ(waited + closedFirst, 40);
}

// A host that sees a scan's end in its flags (fScanThreadWait back at 0 after
// the normal end; fScanEnded 1 with iScanStarted 0 after the USB-error end)
// sees every flag of that end, and its next call is served at once, not
// refused: no flag of the scan is stored once other calls are served again.
TEST_F(ScanGuard, HostThatSeesTheEndSeesEveryFlagAndIsServed)
{
    signOn(100000);
    int refused = 0;
    for (const bool usbError : {false, true}) {
        for (int round = 0; round < 25; ++round) {
            SCOPED_TRACE(std::string(usbError ? "USB-error end, round " : "normal end, round ") +
                         std::to_string(round));
            configure(1, false, 1u << 16, 4);
            fContScanDone = 1;      // stops after the first group
            fUSB_ERROR = usbError;  // or ends at the first read
            std::atomic<bool> returned{false};
            std::thread scan([&] {
                result = doScan(nullptr);
                returned = true;
            });
            if (usbError) {
                while (!KD_ScanFlag(&scanStruct.fScanEnded) || KD_ScanField(&scanStruct.iScanStarted) != 0)
                    std::this_thread::yield();
            } else {
                // The scan may rise and lower fScanThreadWait while a busy
                // machine does not run this thread: then it has returned.
                while (!KD_ScanFlag(&fScanThreadWait) && !returned) std::this_thread::yield();
                while (KD_ScanFlag(&fScanThreadWait)) std::this_thread::yield();
                // A plain read: fScanThreadWait falls after it is stored.
                EXPECT_EQ(fEndScanTokenSent, 1);
            }
            unsigned char digin = 0xEE;
            const unsigned char served = EX_GetDigin(1, &digin);
            refused += served == 0;
            // Plain reads: the call that was served orders them after every store of the scan.
            if (usbError) {
                EXPECT_EQ(fContScanDone, 1);
                EXPECT_EQ(scanStruct.iScanStatus, 0);
                EXPECT_EQ(fBadScanEnd, 1);
                EXPECT_EQ(fScanThreadWait, 1);
            } else {
                EXPECT_EQ(fGotCorrectEndScanCodes, 1);
            }
            scan.join();
        }
    }
    EXPECT_EQ(refused, 0) << "a host that saw the end was refused";
}

// A host that swaps and shrinks its ring mid-scan: the scan goes on in the
// ring it was given (ASan watches), and the small array is never written.
TEST_F(ScanGuard, HostChangingTheRingMidScanChangesNothing)
{
    signOn(100000);
    std::vector<int32_t> small(8, -7);
    std::vector<unsigned char> smallTags(8, 0xEE);
    scanWith([&] {
        scanStruct.paSamples = small.data();
        scanStruct.paChanTags = smallTags.data();
        scanStruct.uiMaxScans = 8;
        scanStruct.iPacketsPerRead = 255;
        scanStruct.iScanChannels = 10;
    });
    EXPECT_EQ(small, std::vector<int32_t>(8, -7));
    expectNormalEnd();
    expectEveryScanSampleInOrder();
}

// A host that takes samples up to uiWriteIndex and lowers uiScansInBuff by
// what it took must never find more samples than are counted.
TEST_F(ScanGuard, WriteIndexNeverRunsAheadOfTheCount)
{
    signOn(307200);
    configure(1, false, 1u << 16, 1);  // a publication every 10 samples
    std::atomic<bool> finished{false};
    std::thread scan([&] {
        result = doScan(nullptr);
        finished = true;
    });
    uint32_t readPos = 0;
    uint64_t reads = 0, ahead = 0, taken = 0;
    while (!finished) {
        const uint32_t index = __atomic_load_n(&scanStruct.uiWriteIndex, __ATOMIC_ACQUIRE);
        const uint32_t n = (index + scanStruct.uiMaxScans - readPos) % scanStruct.uiMaxScans;
        if (n > KD_ScanSamplesWaiting()) ++ahead;
        KD_ScanTakeSamples(n);
        readPos = index;
        taken += n;
        if (++reads % 1024 == 0 && taken >= 600000) KD_ScanRequestStop();
    }
    scan.join();
    EXPECT_EQ(ahead, 0u) << "samples visible at uiWriteIndex before they were counted";
    expectNormalEnd();
}

}  // namespace
