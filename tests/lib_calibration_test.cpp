// SPDX-License-Identifier: MIT
// The three calibrations on a signed-on simulated device: their commands, the
// re-selection of the host's channel with the sleeps around it, their effect on
// the converter, their failures, diagnostics and refusals.
#include "analog.h"

#include "support/recorded_sleeps.h"
#include "support/lib_bus_fixture.h"

namespace {

using kdsim::WriteError;
using kdtest::Command;
using kdtest::printedBy;

constexpr int32_t kSentinelErr = 0x7777;
constexpr double kChannelWait = 0.2;  // sendChan's sleep after a good write, seconds

struct Calibration {
    const char *name;
    unsigned char (*run)(libusb_device_handle *, uint16_t, unsigned char, int32_t *);
    uint8_t command;
    std::vector<useconds_t> sleeps;  // sendChan's 200 ms among them, in order
    const char *success;             // as printed: puts adds a line break
    const char *failure;             // for a stall (-9)
    bool clearsOffset, clearsGain;
};

const Calibration kCalibrations[] = {
    {"doSyscal",
     doSyscal,
     CMD_SYSCAL,
     {200000, 3000},
     "syscal success.\n\n",
     "doSyscal error -9 in bulk transfer\n",
     true,
     true},
    {"doFullscaleCal",
     doFullscaleCal,
     CMD_FULLSCALE_CAL,
     {200000, 2000},
     "fullscale cal success.\n\n",
     "doFullScaleCal error -9 in bulk transfer\n",
     false,
     true},
    {"doOffsetCal",
     doOffsetCal,
     CMD_OFFSET_CAL,
     {3000, 200000, 1000},
     "offset cal success.\n\n",
     "doOffsetCal error -9 in bulk transfer\n",
     true,
     false},
};

void PrintTo(const Calibration &c, std::ostream *os)
{
    *os << c.name;
}

class Calibrations : public kdtest::SignedOnDevice, public testing::WithParamInterface<Calibration> {
protected:
    static kdsim::Faults stallOn(uint8_t command)
    {
        kdsim::Faults f;
        f.writeErrors = {{.command = command, .error = WriteError::stall}};
        return f;
    }
};

TEST_P(Calibrations, SendTheCommandThenReselectTheHostsChannel)
{
    const Calibration &c = GetParam();
    bSingleChanScanChan = 5;
    usDeviceID = 0x1234;
    AllowPrintf(1);
    int32_t err = kSentinelErr;
    unsigned char result = 0;
    kdtest::RecordedSleeps sleeps;
    EXPECT_EQ(printedBy([&] { result = c.run(hDevice_global, kNumber, 1, &err); }), c.success);
    const double returned = bus_->seconds();
    EXPECT_EQ(sleeps.take(), c.sleeps);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err, kSentinelErr);
    EXPECT_EQ(device().state().channel, 5);

    // Bytes 3 and 4 still hold what sign-on's CMD_RATE (84 32 81 00 22) left there.
    const auto log = device().commandLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].bytes, (Command{c.command, 0x00, c.command, 0x00, 0x22, 0, 0, 0}));
    EXPECT_EQ(log[1].bytes, (Command{0x04, 0x05, 0x09, 0x00, 0x22, 0, 0, 0}));
    EXPECT_GE(returned - log[1].seconds, kChannelWait);
}

TEST_P(Calibrations, ReselectTheChannelTheHostKeeps)
{
    const Calibration &c = GetParam();
    int32_t err = kSentinelErr;
    // bSingleChanScanChan never set: channel 0. Its success message needs both gates.
    AllowPrintf(1);
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(c.run(hDevice_global, kNumber, 0, &err), 1); }), "");
    bSingleChanScanChan = 3;
    AllowPrintf(0);
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(c.run(hDevice_global, kNumber, 1, &err), 1); }), "");

    const auto sent = commands();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1][0], CMD_CHANNEL);
    EXPECT_EQ(sent[1][1], 0);
    EXPECT_EQ(sent[3][0], CMD_CHANNEL);
    EXPECT_EQ(sent[3][1], 3);
    EXPECT_EQ(err, kSentinelErr);
}

TEST_P(Calibrations, RemoveTheirShareOfTheConverterError)
{
    const Calibration &c = GetParam();
    const kdsim::DeviceState before = device().state();
    ASSERT_NE(before.offsetError, 0);
    ASSERT_NE(before.gainError, 0.0);
    int32_t err = kSentinelErr;
    ASSERT_EQ(c.run(hDevice_global, kNumber, 0, &err), 1);
    const kdsim::DeviceState after = device().state();
    EXPECT_EQ(after.offsetError, c.clearsOffset ? 0 : before.offsetError);
    EXPECT_EQ(after.gainError, c.clearsGain ? 0.0 : before.gainError);
}

TEST_P(Calibrations, FailedWriteSendsNoChannel)
{
    const Calibration &c = GetParam();
    device().setFaults(stallOn(c.command));
    AllowPrintf(1);
    int32_t err = kSentinelErr;
    unsigned char result = 1;
    kdtest::RecordedSleeps sleeps;
    EXPECT_EQ(printedBy([&] { result = c.run(hDevice_global, kNumber, 1, &err); }), c.failure);
    EXPECT_EQ(sleeps.take(), std::vector<useconds_t>{});
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_PIPE);
    EXPECT_TRUE(commands().empty());  // the failed write itself never reached the device
}

TEST_P(Calibrations, FailedReselectionStillReturnsOne)
{
    const Calibration &c = GetParam();
    device().setFaults(stallOn(CMD_CHANNEL));
    AllowPrintf(1);  // sendChan's message needs fAllowPrintf only
    int32_t err = kSentinelErr;
    unsigned char result = 0;
    kdtest::RecordedSleeps sleeps;
    EXPECT_EQ(printedBy([&] { result = c.run(hDevice_global, kNumber, 0, &err); }), "Error -9 in bulk transfer\n");
    // sendChan skips its wait; the routine's own sleeps still follow.
    std::vector<useconds_t> own = c.sleeps;
    std::erase(own, 200000u);
    EXPECT_EQ(sleeps.take(), own);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(codes(), std::vector<uint8_t>{c.command});
}

TEST_P(Calibrations, RefuseWithoutAnOpenDevice)
{
    const Calibration &c = GetParam();
    libusb_device_handle *handle = hDevice_global;
    int32_t err = kSentinelErr;
    clearDevHandle(0);  // the handle stays open but the library no longer has a device
    EXPECT_EQ(c.run(handle, kNumber, 0, &err), 0);
    hDevice_global = handle;
    closeDev();
    EXPECT_EQ(c.run(handle, kNumber, 0, &err), 0);
    EXPECT_EQ(c.run(nullptr, kNumber, 0, &err), 0);
    EXPECT_EQ(err, kSentinelErr);
    EXPECT_TRUE(commands().empty());
}

INSTANTIATE_TEST_SUITE_P(Calibration, Calibrations, testing::ValuesIn(kCalibrations),
                         [](const testing::TestParamInfo<Calibration> &p) { return p.param.name; });

// The library has opened device number 1; a second one is opened behind its back.
class TwoDevices : public kdtest::SignedOnDevice {
protected:
    std::vector<kdsim::DeviceSpec> devices() const override
    {
        return {kdsim::familyDevice(kNumber), kdsim::familyDevice(2)};
    }
};

TEST_F(TwoDevices, ReselectionGoesToTheOpenDevice)
{
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(nullptr, &list);
    libusb_device_handle *other = nullptr;
    for (ssize_t i = 0; i < n && !other; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.bcdDevice == 2) libusb_open(list[i], &other);
    }
    libusb_free_device_list(list, 1);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(other, hDevice_global);

    for (const auto &c : kCalibrations) {
        SCOPED_TRACE(c.name);
        device(0).clearCommandLog();
        device(1).clearCommandLog();
        int32_t err = kSentinelErr;
        EXPECT_EQ(c.run(other, kNumber, 0, &err), 1);
        EXPECT_EQ(codes(0), std::vector<uint8_t>{CMD_CHANNEL});  // hDevice_global
        EXPECT_EQ(codes(1), std::vector<uint8_t>{c.command});    // the handle argument
    }
    libusb_close(other);
}

// The offset error shows on the DAC loopback channel at 0 V and is gone after an
// offset calibration, whose re-selection keeps the loopback channel selected.
class CalibrationEffect : public kdtest::SignedOnDevice {};

TEST_F(CalibrationEffect, OffsetCalibrationZeroesTheLoopbackReading)
{
    const unsigned char loopback = kdsim::DeviceSpec{}.dacChannel;
    bSingleChanScanChan = loopback;
    unsigned char digin;
    ASSERT_EQ(EX_SendChan(kNumber, loopback, &digin), 1);
    ASSERT_EQ(EX_SendDAC(kNumber, 0.0, 0), 1);
    double volts = 0;
    ASSERT_EQ(EX_GetOneConversion(kNumber, &volts), 1);
    EXPECT_EQ(volts, kdsim::analog::kPowerOnOffsetError * 5.9604645e-7);

    int32_t err = kSentinelErr;
    ASSERT_EQ(doOffsetCal(hDevice_global, kNumber, 0, &err), 1);
    ASSERT_EQ(EX_GetOneConversion(kNumber, &volts), 1);
    EXPECT_EQ(volts, 0.0);
}

}  // namespace
