// SPDX-License-Identifier: MIT
// Device handles on a simulated bus of several counter devices: each handle's
// stream runs from its own thread with every sample right; operations on one
// device while the others stream; one closed or unplugged mid-stream while
// the others go on; the specified interface and the handles refusing each
// other's device; bad handles refused without a crash.
#include <KD_USB2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kdsim.h"

namespace {

using namespace std::chrono_literals;

constexpr double kTopRate = 307200.0;
constexpr int kDevices = 3;

// How long the side-by-side streams run: a minute in the plain build; the
// sanitized and emulated builds run the same roads for a moment, at a rate
// they can keep up with beside the simulator in the same process.
double streamSeconds()
{
    const char *s = std::getenv("KD_HANDLE_STREAM_SECONDS");
    return s ? std::atof(s) : 60.0;
}
double streamRate()
{
    const char *s = std::getenv("KD_HANDLE_STREAM_RATE");
    return s ? std::atof(s) : kTopRate;
}

KD_StreamConfig config(int channels, uint64_t samples = 0)
{
    KD_StreamConfig c{};
    c.iChannels = channels;
    c.ulSamples = samples;
    c.fNoReadTimeLimit = 1;  // the simulator's threads share this process's processor time
    return c;
}

// What one reader took from its stream, checked against the counter as it
// goes: sample i of a stream is i mod 2^24, its tag i mod channels.
struct Reader {
    KD_Device *device = nullptr;
    int channels = 8;
    uint64_t taken = 0;
    uint64_t wrong = 0;
    uint64_t firstWrong = ~uint64_t{0};
    int32_t last = 0;

    void run(uint64_t until = 0)
    {
        std::vector<int32_t> buf(1 << 16);
        std::vector<uint8_t> tags(buf.size());
        for (;;) {
            const int32_t n = KD_DeviceStreamRead(device, buf.data(), tags.data(), static_cast<uint32_t>(buf.size()), 1000);
            last = n;
            if (n < 0) return;
            for (int32_t i = 0; i < n; ++i, ++taken) {
                if (buf[i] != static_cast<int32_t>(taken & 0xFFFFFF) || tags[i] != taken % channels) {
                    if (!wrong++) firstWrong = taken;
                }
            }
            if (until && taken >= until) return;
        }
    }
};

class DeviceHandles : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<kdsim::DeviceSpec> counters;
        for (uint16_t n = 1; n <= kDevices; ++n) {
            kdsim::DeviceSpec d;
            d.number = n;
            d.signal.kind = kdsim::SignalKind::counter;
            d.freshRefusesConnect = true;  // as the simulator's devices do by default
            counters.push_back(d);
        }
        bus_ = std::make_unique<kdsim::Bus>(counters);
    }
    void TearDown() override
    {
        for (KD_Device *d : open_) KD_DeviceClose(d);
        closeDev();
    }

    // Device N by number, signed on at `rate`.
    KD_Device *openSignedOn(uint16_t number, double rate)
    {
        int32_t status = 1;
        KD_Device *d = KD_DeviceOpen(number, 0, 0, nullptr, 0, &status);
        EXPECT_NE(d, nullptr) << KD_OpenFailure();
        EXPECT_EQ(status, 0);
        if (!d) return nullptr;
        open_.push_back(d);
        EXPECT_EQ(KD_DeviceSignOn(d, rate), 1) << KD_DeviceFailure(d);
        return d;
    }

    static struct KD_StreamStatus status(KD_Device *d)
    {
        struct KD_StreamStatus s;
        EXPECT_EQ(KD_DeviceStreamStatus(d, &s), 1);
        return s;
    }

    std::unique_ptr<kdsim::Bus> bus_;
    std::vector<KD_Device *> open_;
};

// Three devices, each streaming 8 channels from its own thread: every sample
// of each device's counter arrives once, in order, and none is lost.
TEST_F(DeviceHandles, StreamSideBySideWithEverySampleRight)
{
    const double rate = streamRate();
    const auto samples = static_cast<uint64_t>(streamSeconds() * rate) / 8 * 8;
    Reader readers[kDevices];
    for (int i = 0; i < kDevices; ++i) {
        readers[i].device = openSignedOn(static_cast<uint16_t>(i + 1), rate);
        ASSERT_NE(readers[i].device, nullptr);
        ASSERT_GT(KD_DeviceRate(readers[i].device), 0);
    }
    KD_StreamConfig c = config(8, samples);
    for (Reader &r : readers) ASSERT_EQ(KD_DeviceStreamStart(r.device, &c), 1) << KD_DeviceFailure(r.device);
    std::vector<std::thread> threads;
    for (Reader &r : readers) threads.emplace_back([&r] { r.run(); });
    for (auto &t : threads) t.join();
    for (int i = 0; i < kDevices; ++i) {
        SCOPED_TRACE("device " + std::to_string(i + 1));
        const Reader &r = readers[i];
        EXPECT_EQ(r.last, KD_STREAM_ENDED);
        EXPECT_EQ(r.taken, samples);
        EXPECT_EQ(r.wrong, 0u) << "first wrong sample " << r.firstWrong;
        const struct KD_StreamStatus s = status(r.device);
        EXPECT_EQ(s.iEnd, KD_SCAN_END_SAMPLE_COUNT) << KD_ScanEndName(s.iEnd);
        EXPECT_EQ(s.fEndConfirmed, 1);
        EXPECT_EQ(s.ulSamplesReceived, samples);
    }
    // The exported variables belong to the specified interface's device: no handle wrote them.
    EXPECT_EQ(hDevice_global, nullptr);
    EXPECT_EQ(scanStruct.paSamples, nullptr);
    EXPECT_EQ(fSignedOn, 0);
}

// While devices 1 and 2 stream, device 3 takes single operations, and each
// streaming handle refuses its own operations with the reason.
TEST_F(DeviceHandles, OperationsOnOneDeviceWhileTheOthersStream)
{
    KD_Device *streaming[2] = {openSignedOn(1, 20000), openSignedOn(2, 20000)};
    KD_Device *idle = openSignedOn(3, 1000);
    ASSERT_TRUE(streaming[0] && streaming[1] && idle);
    KD_StreamConfig c = config(2);
    for (KD_Device *d : streaming) ASSERT_EQ(KD_DeviceStreamStart(d, &c), 1);
    Reader readers[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        readers[i].device = streaming[i];
        readers[i].channels = 2;
        threads.emplace_back([&r = readers[i]] { r.run(); });
    }
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(KD_DeviceSetDigitalOutputs(idle, static_cast<uint8_t>(round)), 1) << KD_DeviceFailure(idle);
        uint8_t inputs = 0xFF;
        ASSERT_EQ(KD_DeviceReadDigitalInputs(idle, &inputs), 1) << KD_DeviceFailure(idle);
        EXPECT_EQ(inputs, round & 0x0F) << "the outputs loop back to the inputs";
        double volts = -1;
        ASSERT_EQ(KD_DeviceReadVolts(idle, &volts), 1) << KD_DeviceFailure(idle);
        EXPECT_EQ(KD_DeviceFailure(idle), std::string());
    }
    ASSERT_EQ(KD_DeviceSelectChannel(idle, 5), 1);
    ASSERT_EQ(KD_DeviceSetDAC(idle, 2.5), 1);
    ASSERT_EQ(KD_DeviceCalibrate(idle, KD_CALIBRATION_OFFSET), 1) << KD_DeviceFailure(idle);
    double rate = 5000;
    ASSERT_EQ(KD_DeviceSetRate(idle, &rate), 1) << KD_DeviceFailure(idle);
    EXPECT_DOUBLE_EQ(rate, 307200.0 / 61);
    EXPECT_DOUBLE_EQ(KD_DeviceRate(idle), 307200.0 / 61);

    uint8_t inputs = 0;
    EXPECT_EQ(KD_DeviceReadDigitalInputs(streaming[0], &inputs), 0);
    EXPECT_EQ(KD_DeviceFailure(streaming[0]), std::string("getDigitalInput refused: a scan is running"));
    EXPECT_EQ(KD_DeviceStatus(streaming[0]), 0) << "a refusal has no USB status";
    EXPECT_EQ(KD_DeviceCalibrate(idle, 7), 0);
    EXPECT_EQ(KD_DeviceFailure(idle),
              std::string("KD_DeviceCalibrate refused: 7 is not a calibration (0 offset, 1 full scale, 2 system)"));

    for (KD_Device *d : streaming) EXPECT_EQ(KD_DeviceStreamStop(d), 1);
    for (auto &t : threads) t.join();
    for (const Reader &r : readers) {
        EXPECT_GT(r.taken, 0u);
        EXPECT_EQ(r.wrong, 0u) << "first wrong sample " << r.firstWrong;
        EXPECT_EQ(status(r.device).iEnd, KD_SCAN_END_REQUESTED);
    }
}

// Closing one device mid-stream, and unplugging another, leave the third
// streaming with every sample right.
TEST_F(DeviceHandles, OneClosedAndOneUnpluggedMidStreamTheThirdGoesOn)
{
    KD_Device *d[kDevices];
    for (int i = 0; i < kDevices; ++i) ASSERT_NE(d[i] = openSignedOn(static_cast<uint16_t>(i + 1), 20000), nullptr);
    KD_StreamConfig c = config(4);
    for (KD_Device *h : d) ASSERT_EQ(KD_DeviceStreamStart(h, &c), 1);
    Reader readers[kDevices];
    std::vector<std::thread> threads;
    for (int i = 0; i < kDevices; ++i) {
        readers[i].device = d[i];
        readers[i].channels = 4;
    }
    // Device 1's reader stops at 20000 samples; the handle is then closed.
    threads.emplace_back([&] { readers[0].run(20000); });
    threads.emplace_back([&] { readers[1].run(); });
    threads.emplace_back([&] { readers[2].run(); });
    threads[0].join();
    KD_DeviceClose(d[0]);
    open_.erase(open_.begin());
    EXPECT_EQ(KD_DeviceStreamStart(d[0], &c), 0) << "a closed handle is refused";
    EXPECT_EQ(KD_DeviceFailure(d[0]), std::string("the device handle is closed"));
    bus_->unplug(1);
    threads[1].join();
    EXPECT_EQ(status(d[1]).iEnd, KD_SCAN_END_DEVICE_GONE) << KD_ScanEndName(status(d[1]).iEnd);

    // The third streams on: its samples keep coming, right, after both (for
    // as long as it runs: an end would fail below).
    const uint64_t before = status(d[2]).ulSamplesReceived;
    while (status(d[2]).fRunning && status(d[2]).ulSamplesReceived < before + 20000) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(status(d[2]).fRunning, 1) << KD_ScanEndName(status(d[2]).iEnd);
    EXPECT_EQ(KD_DeviceStreamStop(d[2]), 1);
    threads[2].join();
    for (const Reader &r : readers) EXPECT_EQ(r.wrong, 0u) << "first wrong sample " << r.firstWrong;
    EXPECT_GE(readers[0].taken, 20000u);
    EXPECT_EQ(status(d[2]).iEnd, KD_SCAN_END_REQUESTED);
    // Device 1 is free again for another opener.
    KD_Device *again = KD_DeviceOpen(1, 0, 0, nullptr, 0, nullptr);
    ASSERT_NE(again, nullptr) << KD_OpenFailure();
    open_.push_back(again);
}

// One owner per device: a handle and the specified interface refuse each
// other's device, and two handles refuse one device; choosing by serial and
// by bus and address finds the device asked for.
TEST_F(DeviceHandles, ADeviceHasOneOpenerAcrossHandlesAndTheExportedInterface)
{
    KD_Device *bySerial = KD_DeviceOpen(0, 0, 0, "KD2", 0, nullptr);
    ASSERT_NE(bySerial, nullptr) << KD_OpenFailure();
    open_.push_back(bySerial);
    KD_DeviceInfo info{};
    ASSERT_EQ(KD_DeviceDescribe(bySerial, &info), 1);
    EXPECT_EQ(info.usNumber, 2);
    EXPECT_STREQ(info.szSerial, "KD2");

    int32_t status = 0;
    EXPECT_EQ(KD_DeviceOpen(0, info.bBus, info.bAddress, nullptr, 0, &status), nullptr);
    EXPECT_EQ(status, LIBUSB_ERROR_BUSY);
    EXPECT_NE(std::string(KD_OpenFailure()).find("is in use by this program"), std::string::npos) << KD_OpenFailure();
    EXPECT_EQ(KD_OpenDevice(2, 0, 0, 0), 0) << "the specified interface is refused the handle's device";
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_BUSY);
    EXPECT_EQ(hDevice_global, nullptr);

    ASSERT_EQ(KD_OpenDevice(3, 0, 0, 0), 1);
    EXPECT_EQ(KD_DeviceOpen(3, 0, 0, nullptr, 0, &status), nullptr);
    EXPECT_EQ(status, LIBUSB_ERROR_BUSY);
    EXPECT_EQ(KD_DeviceOpen(0, 0, 0, "KD9", 0, &status), nullptr);
    EXPECT_EQ(status, LIBUSB_ERROR_NOT_FOUND);
    EXPECT_STREQ(KD_OpenFailure(), "no device of the family with serial KD9 is on the bus");
    EXPECT_EQ(KD_DeviceOpen(9, 0, 0, nullptr, 0, &status), nullptr);
    EXPECT_EQ(status, LIBUSB_ERROR_NOT_FOUND);

    // The exported device works beside the handle's.
    ASSERT_EQ(EX_SignOn(3, 0, 1000), 1);
    ASSERT_EQ(EX_SendDigout(3, 0x6), 1);
    ASSERT_EQ(KD_DeviceSignOn(bySerial, 1000), 1);
    ASSERT_EQ(KD_DeviceSetDigitalOutputs(bySerial, 0x9), 1);
    unsigned char exportedInputs = 0;
    uint8_t handleInputs = 0;
    ASSERT_EQ(EX_GetDigin(3, &exportedInputs), 1);
    ASSERT_EQ(KD_DeviceReadDigitalInputs(bySerial, &handleInputs), 1);
    EXPECT_EQ(exportedInputs, 0x6);
    EXPECT_EQ(handleInputs, 0x9);
}

// A fresh device refuses the connect check; one signed on accepts it and is
// then served as signed on, with the settings it had.
TEST_F(DeviceHandles, ConnectCheckTellsAFreshDeviceFromASignedOnOne)
{
    KD_Device *d = KD_DeviceOpen(1, 0, 0, nullptr, 0, nullptr);
    ASSERT_NE(d, nullptr);
    open_.push_back(d);
    EXPECT_EQ(KD_DeviceCheckSignedOn(d), 0) << "fresh since power-on";
    uint8_t inputs = 0;
    EXPECT_EQ(KD_DeviceReadDigitalInputs(d, &inputs), 0) << "not signed on: refused";
    EXPECT_STREQ(KD_DeviceFailure(d), "reading the digital inputs failed");
    ASSERT_EQ(KD_DeviceSignOn(d, 1000), 1);
    ASSERT_EQ(KD_DeviceSetDigitalOutputs(d, 0x5), 1);
    KD_DeviceClose(d);
    open_.clear();

    d = KD_DeviceOpen(1, 0, 0, nullptr, 0, nullptr);
    ASSERT_NE(d, nullptr);
    open_.push_back(d);
    EXPECT_EQ(KD_DeviceRate(d), 0) << "a device taken as it is has no known rate";
    EXPECT_EQ(KD_DeviceCheckSignedOn(d), 1);
    ASSERT_EQ(KD_DeviceReadDigitalInputs(d, &inputs), 1) << KD_DeviceFailure(d);
    EXPECT_EQ(inputs, 0x5);
}

// Null and closed handles are refused by every call, with nothing touched.
TEST_F(DeviceHandles, BadHandlesAreRefusedWithoutACrash)
{
    KD_Device *closed = KD_DeviceOpen(1, 0, 0, nullptr, 0, nullptr);
    ASSERT_NE(closed, nullptr);
    KD_DeviceClose(closed);
    KD_DeviceClose(closed);  // twice: nothing happens
    KD_DeviceClose(nullptr);
    KD_Device *unknown = reinterpret_cast<KD_Device *>(&open_);  // never given out
    for (KD_Device *bad : {static_cast<KD_Device *>(nullptr), closed, unknown}) {
        SCOPED_TRACE(bad == nullptr ? "null" : bad == closed ? "closed" : "unknown");
        double v = 0;
        uint8_t b = 0;
        KD_StreamConfig c = config(1);
        struct KD_StreamStatus s;
        int32_t samples[8];
        KD_DeviceInfo info;
        EXPECT_EQ(KD_DeviceSignOn(bad, 1000), 0);
        EXPECT_EQ(KD_DeviceCheckSignedOn(bad), 0);
        EXPECT_EQ(KD_DeviceRate(bad), 0);
        EXPECT_EQ(KD_DeviceSetRate(bad, &v), 0);
        EXPECT_EQ(KD_DeviceReadVolts(bad, &v), 0);
        EXPECT_EQ(KD_DeviceReadDigitalInputs(bad, &b), 0);
        EXPECT_EQ(KD_DeviceSetDigitalOutputs(bad, 1), 0);
        EXPECT_EQ(KD_DeviceSetDAC(bad, 1.0), 0);
        EXPECT_EQ(KD_DeviceSelectChannel(bad, 1), 0);
        EXPECT_EQ(KD_DeviceCalibrate(bad, KD_CALIBRATION_SYSTEM), 0);
        EXPECT_EQ(KD_DeviceStreamStart(bad, &c), 0);
        EXPECT_EQ(KD_DeviceStreamRead(bad, samples, nullptr, 8, 0), KD_STREAM_REFUSED);
        EXPECT_EQ(KD_DeviceStreamStop(bad), 0);
        EXPECT_EQ(KD_DeviceStreamStatus(bad, &s), 0);
        EXPECT_EQ(KD_DeviceDescribe(bad, &info), 0);
        EXPECT_EQ(KD_DeviceStatus(bad), 0);
    }
    EXPECT_STREQ(KD_DeviceFailure(nullptr), "the device handle is null");
    EXPECT_STREQ(KD_DeviceFailure(closed), "the device handle is closed");
    EXPECT_STREQ(KD_DeviceFailure(unknown), "not a device handle of this library");
    const auto log = bus_->device(0).commandLog();
    ASSERT_EQ(log.size(), 1u) << "nothing was sent but the open's end-scan handshake";
    EXPECT_EQ(log[0].bytes[0], CMD_END_SCAN);
}

}  // namespace
