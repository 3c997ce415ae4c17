// SPDX-License-Identifier: MIT
// One owner per device: every open claims the device's interface before it
// sends anything, a device that another open file holds is refused untouched
// with the holder named, closeDev lets it go, and KD_DeviceHolder tells who
// holds a device without disturbing it. The other holder here is a plain
// libusb handle of this test's own, a second open file as another program's
// would be; the library names this process as its holder then.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "support/lib_bus_fixture.h"

namespace {

using kdtest::printedBy;

class Ownership : public kdtest::LibBus {
protected:
    void SetUp() override
    {
        makeBus({kdtest::family(1), kdtest::family(2)});
        ASSERT_EQ(libusb_init(&ctx_), 0);
    }
    void TearDown() override
    {
        if (other_) libusb_close(other_);
        if (ctx_) libusb_exit(ctx_);
        LibBus::TearDown();
    }

    // Device 1 opened and claimed by another open file of the device node.
    void holdElsewhere()
    {
        libusb_device **list = nullptr;
        ASSERT_GT(libusb_get_device_list(ctx_, &list), 0);
        const int opened = libusb_open(list[0], &other_);
        libusb_free_device_list(list, 1);
        ASSERT_EQ(opened, 0);
        ASSERT_EQ(libusb_claim_interface(other_, 0), 0);
    }

    static std::string thisProgram()
    {
        std::ifstream in("/proc/self/comm");
        std::string name;
        std::getline(in, name);
        return "PID " + std::to_string(::getpid()) + ", " + name;
    }

    libusb_context *ctx_ = nullptr;
    libusb_device_handle *other_ = nullptr;
};

// Each way of opening a device, with the output it is allowed.
struct OpenRoad {
    const char *name;
    unsigned char (*open)();
};

void PrintTo(const OpenRoad &r, std::ostream *os)
{
    *os << r.name;
}

const OpenRoad kRoads[] = {
    {"KD_OpenDeviceByNumber", [] { return KD_OpenDevice(1, 0, 0, 1); }},
    {"KD_OpenDeviceByAddress", [] { return KD_OpenDevice(0, 1, 2, 1); }},
    {"InitUsbLib",
     [] {
         const uint16_t n = 1;
         return initUsbLib(&n, 0);
     }},
    {"ConnectAllDevices",
     [] {
         unsigned char connected = 0;
         uint16_t n = 1;
         double rate = 0;
         return EX_ConnectAllDevices(&connected, &n, &rate);
     }},
};

class OwnedOpen : public Ownership, public ::testing::WithParamInterface<OpenRoad> {};

TEST_P(OwnedOpen, ADeviceHeldElsewhereIsRefusedUntouchedAndOpensOnceLetGo)
{
    holdElsewhere();
    AllowPrintf(1);
    unsigned char opened = 1;
    const std::string out = printedBy([&] { opened = GetParam().open(); });
    const std::string line =
        "device 1 (serial KD1, bus 001 address 002) is in use by this program (" + thisProgram() + ")";
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_BUSY);
    EXPECT_EQ(hDevice_global, nullptr);
    EXPECT_EQ(std::string(KD_OpenFailure()), line);
    EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;
    EXPECT_TRUE(sent(0).empty()) << "nothing is sent to a device another file holds";
    EXPECT_EQ(device(0).state().portResets, 0u);

    ASSERT_EQ(libusb_release_interface(other_, 0), 0);
    EXPECT_EQ(GetParam().open(), 1);
    EXPECT_STREQ(KD_OpenFailure(), "");
    EXPECT_EQ(libusb_claim_interface(other_, 0), LIBUSB_ERROR_BUSY) << "the library holds it now";
    closeDev();
    EXPECT_EQ(libusb_claim_interface(other_, 0), 0) << "closeDev let it go at once";
}

INSTANTIATE_TEST_SUITE_P(Roads, OwnedOpen, ::testing::ValuesIn(kRoads),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Ownership, AnotherDeviceOfTheFamilyIsNotHeldByTheFirstsHolder)
{
    holdElsewhere();
    EXPECT_EQ(KD_OpenDevice(2, 0, 0, 0), 1);
    EXPECT_STREQ(KD_OpenFailure(), "");
    int32_t error = 0;
    double volts = 0;
    EXPECT_EQ(getConversion(hDevice_global, 2, &volts, nullptr, 0, &error), 1);
}

TEST_F(Ownership, TheHolderIsToldWithoutDisturbingIt)
{
    int32_t pid = -1;
    char program[32] = "x";
    EXPECT_EQ(KD_DeviceHolder(1, 2, &pid, program, sizeof program), 0) << "free";
    EXPECT_EQ(pid, 0);
    EXPECT_STREQ(program, "");

    holdElsewhere();
    EXPECT_EQ(KD_DeviceHolder(1, 2, &pid, program, sizeof program), 1);
    EXPECT_EQ(pid, ::getpid());
    EXPECT_EQ("PID " + std::to_string(pid) + ", " + program, thisProgram());
    EXPECT_EQ(libusb_release_interface(other_, 0), 0) << "the holder still holds its claim";

    ASSERT_EQ(KD_OpenDevice(1, 0, 0, 0), 1);
    device(0).clearCommandLog();  // the open's own end-scan handshake
    EXPECT_EQ(KD_DeviceHolder(1, 2, &pid, nullptr, 0), 1) << "the library's own open device";
    EXPECT_EQ(pid, ::getpid());
    EXPECT_EQ(KD_DeviceHolder(1, 3, nullptr, nullptr, 0), 0) << "device 2 is free";
    EXPECT_TRUE(sent(0).empty() && sent(1).empty()) << "asking sends nothing";

    EXPECT_EQ(KD_DeviceHolder(1, 9, &pid, program, sizeof program), -1) << "no device there";
    EXPECT_EQ(KD_DeviceHolder(1, 2, &pid, program, -1), -1);
    EXPECT_EQ(KD_DeviceHolder(1, 2, &pid, nullptr, 8), -1);
}

}  // namespace
