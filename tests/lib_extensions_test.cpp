// SPDX-License-Identifier: MIT
// The library's extensions on the simulated bus: every device of the family
// listed with its strings, and each one opened by number and by bus:address,
// with a device of another vendor listed between two of them.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/failing_enumeration.h"
#include "support/left_behind.h"
#include "support/lib_bus_fixture.h"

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
        for (std::size_t i = 0; i < bus_->size(); ++i) device(i).clearCommandLog();
        int32_t error = 0;
        double volts = 0;
        EXPECT_EQ(getConversion(hDevice_global, 0, &volts, nullptr, 0, &error), 1);
        for (std::size_t i = 0; i < bus_->size(); ++i)
            if (!device(i).commandLog().empty()) return i;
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

// An open sends one command, the end-scan command of its handshake (an idle
// device answers it with its echo at once), to the device it opens alone.
TEST_F(Extensions, OpeningLeavesTheSignedOnFlagAndSendsOnlyItsEndScan)
{
    for (unsigned char flag : {0, 1}) {
        fSignedOn = flag;
        ASSERT_EQ(KD_OpenDevice(2, 0, 0, 0), 1);
        EXPECT_EQ(fSignedOn, flag);
    }
    for (std::size_t i = 0; i < bus_->size(); ++i) {
        const std::vector<std::string> none, twoEndScans(2, "8a 00 8a 00 00 00 00 00");
        EXPECT_EQ(sent(i), device(i).number() == 2 ? twoEndScans : none) << i;
    }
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
    iRetCode = LIBUSB_ERROR_TIMEOUT;  // an earlier call's status
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(KD_OpenDevice(r.number, r.bus, r.address, 1), 0); }),
              std::string(r.line) + "\n");
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_NOT_FOUND) << "the status names this failure, not an earlier one";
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
    iRetCode = LIBUSB_ERROR_PIPE;
    EXPECT_EQ(KD_OpenDevice(1, 0, 0, 0), 0);
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(hDevice_global, nullptr);
}

// Enumeration fails for a moment while other processes enumerate or open at
// the same time: a few tries with short pauses, then the failure.
TEST_F(Extensions, ATransientEnumerationFailureIsRetried)
{
    kdtest::failNextEnumerations(2);
    ASSERT_EQ(KD_OpenDevice(1, 0, 0, 0), 1);
    EXPECT_EQ(kdtest::openNumber(), 1);
    EXPECT_EQ(kdtest::enumerationsAsked(), 3);
    kdtest::failNextEnumerations(2);
    EXPECT_EQ(KD_ListDevices(nullptr, 0), 3);
}

TEST_F(Extensions, ALastingEnumerationFailureIsReportedAfterAFewTries)
{
    ASSERT_EQ(KD_OpenDevice(3, 0, 0, 0), 1);
    kdtest::failNextEnumerations(1000);
    AllowPrintf(1);
    EXPECT_EQ(printedBy([] { EXPECT_EQ(KD_OpenDevice(1, 0, 0, 1), 0); }),
              "KD_OpenDevice: cannot list the USB devices (LIBUSB_ERROR_OTHER)\n");
    AllowPrintf(0);
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_OTHER);
    const int tries = kdtest::enumerationsAsked();
    EXPECT_GT(tries, 1);
    EXPECT_LE(tries, 10) << "bounded";
    EXPECT_EQ(KD_ListDevices(nullptr, 0), -1);
    EXPECT_EQ(kdtest::enumerationsAsked(), 2 * tries);
    kdtest::failNextEnumerations(0);
    EXPECT_EQ(kdtest::openNumber(), 3) << "the open device stays open";
}

// ---- a device that sends unasked: opening quiets it before anything trusts a reply

using kdtest::failEndScanWrites;
using kdtest::LeftBehind;
using kdtest::Leftover;
using kdtest::swallowReplies;

class Quieting : public LeftBehind, public ::testing::WithParamInterface<Leftover> {};

TEST_P(Quieting, StopsWhatTheDeviceSendsAndKeepsItsSettings)
{
    const Leftover &l = GetParam();
    leaveBehind(l);
    setFaults(l.faults);
    device().clearCommandLog();
    const std::string where = place();
    AllowPrintf(1);
    const std::string printed = printedBy([] { EXPECT_EQ(KD_OpenDevice(1, 0, 0, 1), 1); });
    AllowPrintf(0);
    EXPECT_THAT(printed,
                ::testing::StartsWith("KD_OpenDevice: " + where + " was sending unasked; CMD_END_SCAN quieted it ("));
    const kdsim::DeviceState s = device().state();
    EXPECT_FALSE(s.scanning);
    EXPECT_EQ(s.fifoRecords, 0u) << "everything it had sent is read";
    EXPECT_TRUE(s.signedOn);
    EXPECT_EQ(endScans(), l.endScansReceived);
    // Replies again, and the settings as they were: no sign-on happened.
    for (int i = 0; i < 3; ++i) {
        unsigned char inputs = 0;
        ASSERT_EQ(EX_GetDigin(1, &inputs), 1);
        EXPECT_EQ(inputs, 6) << i;
    }
    double volts = 0;
    ASSERT_EQ(EX_GetOneConversion(1, &volts), 1);
    EXPECT_NEAR(volts, 2.5, 0.002) << "channel 7 reads the DAC";
}

INSTANTIATE_TEST_SUITE_P(Leftovers, Quieting,
                         ::testing::Values(Leftover{"TopRateFullBuffer", 4096, 307200, true, true, {}, 1},
                                           Leftover{"DeepestBufferFull", 65536, 307200, true, true, {}, 1},
                                           // A slow stream, once it has sent its first packet.
                                           Leftover{"SlowStream", 4096, 100, true, false, {}, 1},
                                           Leftover{"EndScanWriteFailsOnce", 4096, 307200, true, true,
                                                    failEndScanWrites(1), 1},
                                           Leftover{"EchoSwallowed", 4096, 20000, true, true, swallowReplies(1), 1},
                                           Leftover{"ReplyNobodyRead", 4096, 1000, false, false, {}, 1},
                                           // An earlier host's echo comes before the open's own: the short
                                           // read behind it finds the open's, and the device is read to silence.
                                           Leftover{"EchoNobodyRead", 4096, 1000, false, false, {}, 1, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LeftBehind, NothingIsReadFromADeviceThatCannotBeQuieted)
{
    leaveBehind(Leftover{"", 4096, 307200, true, true, {}, 0});
    setFaults(failEndScanWrites(0));
    device().clearCommandLog();
    const std::string where = place();
    AllowPrintf(1);
    const std::string printed = printedBy([] { EXPECT_EQ(KD_OpenDevice(1, 0, 0, 1), 0); });
    EXPECT_EQ(printedBy([] { EXPECT_EQ(KD_OpenDevice(1, 0, 0, 0), 0); }), "") << "under the debug flag only";
    AllowPrintf(0);
    EXPECT_EQ(printed, "KD_OpenDevice: " + where +
                           " sends unasked and could not be quieted: CMD_END_SCAN could not be written "
                           "(LIBUSB_ERROR_PIPE); it is not opened\n");
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(hDevice_global, nullptr) << "nothing can be read from it as a reply";
    EXPECT_TRUE(device().state().scanning);
    unsigned char inputs = 0;
    EXPECT_EQ(EX_GetDigin(1, &inputs), 0);
    // Once the command gets through, the device is quiet and usable.
    setFaults({});
    ASSERT_EQ(KD_OpenDevice(1, 0, 0, 0), 1);
    EXPECT_FALSE(device().state().scanning);
    ASSERT_EQ(EX_GetDigin(1, &inputs), 1);
    EXPECT_EQ(inputs, 6);
}

// A stream is an exchange like any other: refused, naming the cause, while the
// device may still be streaming; once the device is quieted it streams again.
TEST_F(LeftBehind, AStreamIsRefusedWhileTheDeviceMayStillStream)
{
    leaveBehind(Leftover{"", 4096, 307200, true, true, {}, 0});
    setFaults(failEndScanWrites(0));
    EXPECT_EQ(KD_OpenDevice(1, 0, 0, 0), 0);
    KD_StreamConfig c{};
    c.dblRate = 307200;
    c.iChannels = 2;
    c.fNoReadTimeLimit = 1;  // the simulator's threads share this process's processor time
    device().clearCommandLog();
    EXPECT_EQ(KD_StreamStart(&c), 0);
    struct KD_StreamStatus st;
    KD_StreamStatus(&st);
    EXPECT_STREQ(st.szReason,
                 "the device may still be streaming (it could not be quieted when opened); open it again or sign on");
    EXPECT_EQ(st.iEnd, KD_SCAN_END_START_REFUSED);
    EXPECT_TRUE(codes().empty()) << "nothing sent";
    setFaults({});
    ASSERT_EQ(KD_OpenDevice(1, 0, 0, 0), 1);
    ASSERT_EQ(KD_StreamStart(&c), 1);
    int32_t samples[64];
    EXPECT_GT(KD_StreamRead(samples, nullptr, 64, 5000), 0);
    EXPECT_EQ(KD_StreamStop(), 1);
    KD_StreamStatus(&st);
    EXPECT_EQ(st.iEnd, KD_SCAN_END_REQUESTED);
}

// A device that hears CMD_END_SCAN but streams on (and never echoes) is given
// up after the second command, within a few seconds at any rate: at a low one
// its reads fill only at its pace, at a high one it sends more than its buffer.
class IgnoredEnd : public LeftBehind, public ::testing::WithParamInterface<double> {};

TEST_P(IgnoredEnd, ADeviceThatStreamsOnIsGivenUpWithinAFewSeconds)
{
    leaveBehind(Leftover{"", 4096, GetParam(), true, false, {}, 0});
    kdsim::Faults f;
    f.ignoreEndScan = true;
    setFaults(f);
    device().clearCommandLog();
    AllowPrintf(1);
    std::string printed;
    const double seconds = kdtest::secondsIn([&] { printed = printedBy([] { EXPECT_EQ(KD_OpenDevice(1, 0, 0, 1), 0); }); });
    AllowPrintf(0);
    const std::string line = "device 1 keeps streaming and ignores the end-scan command; unplug it or power it off";
    EXPECT_EQ(printed, "KD_OpenDevice: " + line + "\n");
    EXPECT_EQ(std::string(KD_OpenFailure()), line);
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(hDevice_global, nullptr);
    EXPECT_EQ(endScans(), 2);
    // Before, a drain waited for a buffer's worth of records at the device's
    // pace: 33 s at 20 kHz, the 60 s cap below that.
    EXPECT_LT(seconds, 15.0) << "at " << GetParam() << " Hz";
    EXPECT_TRUE(device().state().scanning) << "the fault kept it streaming";
}

INSTANTIATE_TEST_SUITE_P(Rates, IgnoredEnd, ::testing::Values(100.0, 20000.0, 307200.0),
                         [](const auto &info) { return std::to_string(static_cast<int>(info.param)) + "Hz"; });

}  // namespace
