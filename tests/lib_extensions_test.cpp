// SPDX-License-Identifier: MIT
// The library's extensions on the simulated bus: every device of the family
// listed with its strings, and each one opened by number and by bus:address,
// with a device of another vendor listed between two of them.
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib_bus_fixture.h"

namespace {

using kdtest::printedBy;
using namespace std::chrono_literals;

kdsim::DeviceSpec withSerial(uint16_t number, std::string serial = {})
{
    kdsim::DeviceSpec d = kdtest::family(number);
    d.serial = std::move(serial);
    return d;
}

const char *const kProduct = "KD-USB2 data acquisition (simulated)";

class Extensions : public kdtest::LibBus {
protected:
    // Bus order: 3, 1, a foreign device, 2 (numbers out of order on purpose).
    void SetUp() override { makeBus({withSerial(3, "LAB-3"), withSerial(1), kdtest::foreign(), withSerial(2, "SN2")}); }

    std::vector<KD_DeviceInfo> list()
    {
        std::vector<KD_DeviceInfo> out(8);
        const int32_t n = KD_ListDevices(out.data(), static_cast<int32_t>(out.size()));
        EXPECT_GE(n, 0) << "iRetCode " << iRetCode;
        out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return out;
    }

    // The bus index of the device behind hDevice_global's last conversion.
    std::size_t answering()
    {
        for (std::size_t i = 0; i < bus_->size(); ++i) device(i).clear_command_log();
        int32_t error = 0;
        double volts = 0;
        EXPECT_EQ(getConversion(hDevice_global, 0, &volts, nullptr, 0, &error), 1);
        for (std::size_t i = 0; i < bus_->size(); ++i)
            if (!device(i).command_log().empty()) return i;
        return bus_->size();
    }
};

TEST_F(Extensions, ListsTheFamilyInBusOrderWithItsStrings)
{
    const auto devices = list();
    ASSERT_EQ(devices.size(), 3u);
    const uint16_t numbers[] = {3, 1, 2};
    const char *serials[] = {"LAB-3", "KD1", "SN2"};
    std::set<std::pair<int, int>> places;
    std::set<std::string> paths;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const KD_DeviceInfo &d = devices[i];
        EXPECT_EQ(d.usNumber, numbers[i]);
        EXPECT_STREQ(d.szSerial, serials[i]);
        EXPECT_STREQ(d.szProduct, kProduct);
        EXPECT_EQ(d.bBus, 1);
        places.insert({d.bBus, d.bAddress});
        // "BUS-PORT[.PORT...]" on the device's own bus
        EXPECT_THAT(d.szPortPath, ::testing::MatchesRegex("1-[0-9]+(\\.[0-9]+)*"));
        paths.insert(d.szPortPath);
    }
    EXPECT_EQ(places.size(), 3u);
    EXPECT_EQ(paths.size(), 3u);
    EXPECT_EQ(hDevice_global, nullptr) << "listing opens nothing for the host";
}

TEST_F(Extensions, CountsAllButFillsOnlyWhatFits)
{
    EXPECT_EQ(KD_ListDevices(nullptr, 0), 3);
    KD_DeviceInfo two[3];
    std::memset(two, 0xAB, sizeof two);
    EXPECT_EQ(KD_ListDevices(two, 2), 3);
    EXPECT_EQ(two[0].usNumber, 3);
    EXPECT_EQ(two[1].usNumber, 1);
    EXPECT_EQ(two[2].usNumber, 0xABAB) << "the entry past maxDevices is not written";
    EXPECT_EQ(KD_ListDevices(nullptr, 1), -1) << "no room for what it is told to fill";
}

TEST_F(Extensions, OpensEachDeviceByNumberAndByBusAddress)
{
    const auto devices = list();
    ASSERT_EQ(devices.size(), 3u);
    const std::size_t busIndex[] = {0, 1, 3};  // the foreign device sits at index 2
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const KD_DeviceInfo &d = devices[i];
        SCOPED_TRACE(d.usNumber);
        ASSERT_EQ(KD_OpenDevice(d.usNumber, 0, 0, 0), 1);
        EXPECT_EQ(kdtest::openNumber(), d.usNumber);
        EXPECT_EQ(answering(), busIndex[i]);
        // by place: the number is then ignored
        ASSERT_EQ(KD_OpenDevice(999, d.bBus, d.bAddress, 0), 1);
        EXPECT_EQ(kdtest::openNumber(), d.usNumber);
        EXPECT_EQ(answering(), busIndex[i]);
    }
}

TEST_F(Extensions, OpeningLeavesTheSignedOnFlagAndSendsNothing)
{
    for (unsigned char flag : {0, 1}) {
        fSignedOn = flag;
        ASSERT_EQ(KD_OpenDevice(2, 0, 0, 0), 1);
        EXPECT_EQ(fSignedOn, flag);
    }
    for (std::size_t i = 0; i < bus_->size(); ++i) EXPECT_TRUE(device(i).command_log().empty()) << i;
}

struct Refusal {
    const char *name;
    uint16_t number;
    uint8_t bus, address;
    const char *line;
};

class ExtensionRefusals : public Extensions, public ::testing::WithParamInterface<Refusal> {};

// A device that is not there, or not of the family, is refused with a reason,
// printed only under fAllowPrintf and the debug flag; the open device stays.
TEST_P(ExtensionRefusals, SayWhyAndKeepTheOpenDevice)
{
    const Refusal &r = GetParam();
    ASSERT_EQ(KD_OpenDevice(3, 0, 0, 0), 1);
    libusb_device_handle *const open = hDevice_global;
    AllowPrintf(1);
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(KD_OpenDevice(r.number, r.bus, r.address, 1), 0); }),
              std::string(r.line) + "\n");
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(KD_OpenDevice(r.number, r.bus, r.address, 0), 0); }), "");
    AllowPrintf(0);
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(KD_OpenDevice(r.number, r.bus, r.address, 1), 0); }), "");
    EXPECT_EQ(hDevice_global, open);
    EXPECT_EQ(kdtest::openNumber(), 3);
}

// The foreign device is the third on the bus: address 2 + its index.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionRefusals,
    ::testing::Values(
        Refusal{"NoSuchNumber", 7, 0, 0, "KD_OpenDevice: no device of the family with number 7 is on the bus"},
        Refusal{"ForeignDevice", 0x0100, 1, 4, "KD_OpenDevice: no device of the family is at bus 1 address 4"},
        Refusal{"NoSuchAddress", 1, 1, 99, "KD_OpenDevice: no device of the family is at bus 1 address 99"},
        Refusal{"NoSuchBus", 1, 2, 2, "KD_OpenDevice: no device of the family is at bus 2 address 2"}),
    [](const auto &info) { return std::string(info.param.name); });

// The open device's strings come through its own handle; many list and open
// cycles leave no handle behind (umockdev has few device slots, ASan sees leaks).
TEST_F(Extensions, RepeatedListingAndOpeningHoldsNothing)
{
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(KD_OpenDevice(static_cast<uint16_t>(1 + i % 3), 0, 0, 0), 1) << i;
        const auto devices = list();
        ASSERT_EQ(devices.size(), 3u) << i;
        for (const KD_DeviceInfo &d : devices) ASSERT_STRNE(d.szSerial, "") << i << " device " << d.usNumber;
    }
}

// The scan owns the device and the shared state until doScan returns.
TEST_F(Extensions, RefusedWhileAScanRuns)
{
    ASSERT_EQ(KD_OpenDevice(1, 0, 0, 0), 1);
    ASSERT_EQ(EX_SignOn(1, 0, 1000), 1);
    std::vector<int32_t> ring(1 << 16);
    scanStruct.paSamples = ring.data();
    scanStruct.uiMaxScans = static_cast<uint32_t>(ring.size());
    scanStruct.uiWriteIndex = 0;
    scanStruct.iPacketsPerRead = 1;
    scanStruct.iScanCommand = 0xF0;
    scanStruct.iScanChannels = 1;
    fContinuousScan = 1;
    dblDataRate = 0;
    std::thread scan([] { doScan(nullptr); });
    for (int i = 0; i < 500 && KD_ScanSamplesWaiting() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(KD_ScanSamplesWaiting(), 0u) << "the scan never delivered";
    AllowPrintf(1);
    const std::string printed = printedBy([] {
        EXPECT_EQ(KD_ListDevices(nullptr, 0), -1);
        EXPECT_EQ(KD_OpenDevice(2, 0, 0, 1), 0);
    });
    AllowPrintf(0);
    KD_ScanRequestStop();
    scan.join();
    EXPECT_THAT(printed, ::testing::HasSubstr("KD_ListDevices refused: a scan is running\n"));
    EXPECT_THAT(printed, ::testing::HasSubstr("KD_OpenDevice refused: a scan is running\n"));
    EXPECT_EQ(kdtest::openNumber(), 1) << "the scanning device stays open";
    EXPECT_EQ(KD_ListDevices(nullptr, 0), 3) << "and everything works again after the scan";
}

TEST(ExtensionsWithoutDevices, AnEmptyBusListsNoneAndOpensNone)
{
    kdsim::Bus bus({kdtest::foreign()});
    EXPECT_EQ(KD_ListDevices(nullptr, 0), 0);
    EXPECT_EQ(KD_OpenDevice(1, 0, 0, 0), 0);
    EXPECT_EQ(hDevice_global, nullptr);
}

}  // namespace
