// SPDX-License-Identifier: MIT
// Shared by the scan suites: a bus with one counter device, the sign-on, the
// scan settings, doScan on its own thread beside a host that takes samples,
// the command log, and the flags each kind of end leaves.
#pragma once

#include <KD_USB2.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "kdsim.h"

namespace kdtest {

using namespace std::chrono_literals;

class ScanFixture : public ::testing::Test {
protected:
    std::unique_ptr<kdsim::Bus> bus;
    std::vector<int32_t> ring;
    std::vector<unsigned char> tagRing;
    void *result = reinterpret_cast<void *>(0x1);  // doScan's result, once run

    // One device with the counter signal, whatever else deviceSpec says.
    void makeBus(kdsim::DeviceSpec deviceSpec = {}, double clockScale = 1.0)
    {
        deviceSpec.signal.kind = kdsim::SignalKind::counter;
        bus = std::make_unique<kdsim::Bus>(std::vector<kdsim::DeviceSpec>{deviceSpec}, clockScale);
    }
    void makeBus(kdsim::Faults faults, double clockScale = 1.0)
    {
        kdsim::DeviceSpec deviceSpec;
        deviceSpec.faults = std::move(faults);
        makeBus(deviceSpec, clockScale);
    }
    kdsim::DeviceModel &device() { return bus->device(0); }

    // Opens and signs on (making the default bus if there is none); clears the log.
    void signOn(double rate)
    {
        if (!bus) makeBus();
        uint16_t number = device().number();
        ASSERT_EQ(initUsbLib(&number, 0), 1);
        ASSERT_EQ(EX_SignOn(number, 0, rate), 1);
        device().clearCommandLog();
    }

    void configure(int channels, bool tagged, uint32_t maxScans = 1u << 20, int packets = 64)
    {
        ring.assign(maxScans, -1);
        tagRing.assign(maxScans, 0xEE);
        scanStruct.paSamples = ring.data();
        scanStruct.paChanTags = tagRing.data();
        scanStruct.uiMaxScans = maxScans;
        scanStruct.uiWriteIndex = 0;
        scanStruct.uiScansInBuff = 0;  // the host starts before doScan clears it
        scanStruct.iPacketsPerRead = packets;
        scanStruct.iScanCommand = tagged ? 0x8D : 0xF0;
        scanStruct.iScanChannels = channels;
        scanStruct.fLocalBufferWrap = scanStruct.fScanEnded = 0;
        fContScanDone = fUSB_ERROR = fBadScanEnd = fEndScanTokenSent = fScanThreadWait = 0;
        fContinuousScan = 1;
        dblDataRate = 0;  // the simulator's threads share this process's processor time
    }

    // Runs doScan on its own thread; `host(readPos, waiting)` is called every
    // `period` while it runs, and once more after it returned, and returns how
    // many samples it took.
    void run(const std::function<uint32_t(uint32_t readPos, uint32_t waiting)> &host,
             std::chrono::milliseconds period = 1ms)
    {
        std::atomic<bool> finished{false};
        uint32_t readPos = scanStruct.uiWriteIndex;
        const uint32_t max = scanStruct.uiMaxScans;  // the ring as given to the scan
        std::thread scan([&] {
            result = doScan(nullptr);
            finished = true;
        });
        for (bool last = false; !last;) {
            last = finished;
            const uint32_t taken = host(readPos, KD_ScanSamplesWaiting());
            readPos = static_cast<uint32_t>((uint64_t{readPos} + taken) % max);
            KD_ScanTakeSamples(taken);
            if (!last) std::this_thread::sleep_for(period);
        }
        scan.join();
    }

    std::vector<std::array<uint8_t, 8>> commands()
    {
        std::vector<std::array<uint8_t, 8>> out;
        for (const auto &c : device().commandLog()) out.push_back(c.bytes);
        return out;
    }
    // CMD_END_SCAN after the latest scan start command.
    bool endScanSent()
    {
        const auto log = commands();
        const auto code = static_cast<uint8_t>(scanStruct.iScanCommand);
        bool started = false, sent = false;
        for (const auto &c : log) {
            if (c[0] == code && c[1] == static_cast<uint8_t>(scanStruct.iScanChannels)) started = true, sent = false;
            if (started && c[0] == 0x8A && c[1] == 0x00 && c[2] == 0x8A) sent = true;
        }
        return sent;
    }

    void expectNormalEnd()
    {
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(scanStruct.fScanEnded, 1);
        EXPECT_EQ(scanStruct.iScanStarted, 1);
        EXPECT_EQ(fScanThreadWait, 0);
        EXPECT_EQ(fEndScanTokenSent, 1);
        EXPECT_EQ(fGotCorrectEndScanCodes, 1);
        EXPECT_EQ(paEndScanCodes, aEndScanCodes);
        const unsigned char expected[5] = {0x00, 0x23, 0x03, 0x02, 0x01};
        EXPECT_EQ(0, std::memcmp(aEndScanCodes, expected, 5));
        EXPECT_EQ(fBadScanEnd, 0);
    }
    // `attached`: the device is still there, so the scan stopped its stream.
    // `ringKnownStarted`: false where the error may have come before all ten
    // reads were in flight (fScanThreadWait then still shows the earlier value).
    void expectUsbErrorEnd(bool attached, bool ringKnownStarted = true)
    {
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(*static_cast<int32_t *>(result), -1);
        EXPECT_EQ(scanStruct.fScanEnded, 1);
        EXPECT_EQ(scanStruct.iScanStarted, 0);
        EXPECT_EQ(scanStruct.iScanStatus, 0);
        if (ringKnownStarted) {
            EXPECT_EQ(fScanThreadWait, 1) << "the USB-error end leaves it up";
        }
        EXPECT_EQ(fEndScanTokenSent, 0) << "the end phase did not run";
        EXPECT_EQ(fBadScanEnd, 1);
        EXPECT_EQ(fUSB_ERROR, 1);
        EXPECT_EQ(fPossibleScanUSB_Err, 1);
        EXPECT_EQ(fContScanDone, 1);
        EXPECT_EQ(endScanSent(), attached);
    }

    // After an end of any kind, a short scan runs and ends normally with every
    // sample in order.
    void expectScanWorks(uint64_t samples = 20000)
    {
        device().setFaults({});
        device().clearCommandLog();
        configure(2, false, 1u << 16, 8);
        uint64_t next = 0, wrong = 0;
        run([&](uint32_t pos, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i, ++next) wrong += ring[(pos + i) % ring.size()] != int32_t(next & 0xFFFFFF);
            if (next >= samples) KD_ScanRequestStop();
            return n;
        });
        expectNormalEnd();
        EXPECT_GE(next, samples);
        EXPECT_EQ(wrong, 0u);
    }
};

}  // namespace kdtest
