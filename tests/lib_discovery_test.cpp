// SPDX-License-Identifier: MIT
// Finding, opening, checking and closing a device on the simulated bus.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/lib_bus_fixture.h"

namespace {

using kdsim::DeviceSpec;
using kdsim::Faults;
using kdsim::WriteError;
using kdtest::descriptorDump;
using kdtest::family;
using kdtest::foreign;
using kdtest::openNumber;
using kdtest::printedBy;
using kdtest::vendorLine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Comes ahead of the vendor line when initUsbLib reaches a family device while no handle is held.
// A bus with only foreign devices doesn't get this far and prints nothing.
const std::string kFirstOpen = "\n**hDevice_global == NULL\n";
// Stands at the head of the output whenever a call starts with a device open: libusb is shut down
// and initialised again before the walk goes on, so the old handle is gone even if no new device
// is found.
const std::string kAlreadyOpen = "\n**hDevice_global != NULL\n\n**success reinitialising libusb after uninit\n";

class Discovery : public kdtest::LibBus {};

// ---- EX_ConnectAllDevices: one call -------------------------------------------

struct ConnectCase {
    const char *name;
    std::vector<DeviceSpec> bus;
    uint16_t request;
    // Expected as the return value, as the connected flag and as fSignedOn alike.
    unsigned char result;
    // Can name a device even when result is 0: a family device whose number differs from the
    // request stays open.
    int openAfter;  // bcdDevice of the device left open, -1 for none
};

// Lets GoogleTest name the case in a failure message instead of dumping the bytes of the struct.
void PrintTo(const ConnectCase &c, std::ostream *os)
{
    *os << c.name;
}

class ConnectAll : public kdtest::LibBus, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectAll, SetsTheFlagsFromTheOpening)
{
    const ConnectCase &c = GetParam();
    makeBus(c.bus);
    // Starts as the opposite of the expected value, so a call that leaves the flag untouched fails
    // the test. The -99 and 7 below serve the same purpose.
    fSignedOn = !c.result;
    iRetCode = -99;
    unsigned char connected = 7;
    // In and out: the request goes in, and a failed call overwrites it with 0. The rate is cleared
    // in the same way, while success leaves both as the host set them.
    uint16_t number = c.request;
    double rate = 1234.5;
    AllowPrintf(1);  // EX_ConnectAllDevices opens with debug 0: silent

    const std::string out = printedBy([&] { EXPECT_EQ(EX_ConnectAllDevices(&connected, &number, &rate), c.result); });

    EXPECT_EQ(out, "");
    EXPECT_EQ(connected, c.result);
    EXPECT_EQ(fSignedOn, c.result);
    EXPECT_EQ(iRetCode, 0);
    if (c.result) {
        EXPECT_EQ(number, c.request);
        EXPECT_EQ(rate, 1234.5);
    } else {
        EXPECT_EQ(number, 0);
        EXPECT_EQ(rate, 0.0);
        // -0.0 compares equal to 0.0, so the sign needs a check of its own.
        EXPECT_FALSE(std::signbit(rate));
    }
    EXPECT_EQ(openNumber(), c.openAfter);
    // Follows the open handle and not the result: with device 3 on the bus and 4 requested, the
    // call returns 0 but fDone is 1.
    EXPECT_EQ(fDone, c.openAfter >= 0 ? 1 : 0);
    EXPECT_NE(devs, nullptr);                                                        // the list stays for the host
    for (std::size_t i = 0; i < bus_->size(); ++i) EXPECT_THAT(sent(i), IsEmpty());  // opening sends nothing
}

INSTANTIATE_TEST_SUITE_P(
    Buses, ConnectAll,
    ::testing::Values(ConnectCase{"NoFamilyDevice", {foreign()}, 1, 0, -1},
                      ConnectCase{"MatchingNumber", {family(3)}, 3, 1, 3},
                      ConnectCase{"OtherNumberStaysOpen", {family(3)}, 4, 0, 3},
                      ConnectCase{"OnlyTheFirstFamilyDeviceIsOpened", {foreign(), family(1), family(2)}, 2, 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- initUsbLib: the walk over repeated calls ---------------------------------

TEST_F(Discovery, SecondCallWithASingleDeviceClosesItAndFindsNothing)
{
    // The first call opens entry 0 of the list. The second closes it and looks at entry 1, which
    // in a list of one device is the terminating NULL, so it returns 0 although the device is
    // still plugged in.
    makeBus({family(3)});
    AllowPrintf(1);
    const uint16_t three = 3;
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(initUsbLib(&three, 1), 1); }),
              kFirstOpen + vendorLine() + descriptorDump(3) + "successfully connected to: 3\n");
    EXPECT_EQ(openNumber(), 3);

    EXPECT_EQ(printedBy([&] { EXPECT_EQ(initUsbLib(&three, 1), 0); }),
              kAlreadyOpen + "\n**dev = devs[1]) == NULL\n\n**returning false\n");
    EXPECT_EQ(hDevice_global, nullptr);
    EXPECT_EQ(iRetCode, 0);  // the libusb_init after libusb_exit
}

TEST_F(Discovery, WalksFromTheFirstFamilyDeviceToTheOneAfterIt)
{
    // A host that wants device 2 has to call twice. The first call opens and dumps device 1 but
    // leaves out the success message because 1 is not 2; the second moves on to device 2 and dumps
    // only that one.
    makeBus({family(1), family(2)});
    AllowPrintf(1);
    const uint16_t two = 2;
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(initUsbLib(&two, 1), 0); }), kFirstOpen + vendorLine() + descriptorDump(1));
    EXPECT_EQ(openNumber(), 1);  // A stays open although its number differs

    EXPECT_EQ(printedBy([&] { EXPECT_EQ(initUsbLib(&two, 1), 1); }),
              kAlreadyOpen + vendorLine() + vendorLine() + descriptorDump(2) + "successfully connected to: 2\n");
    EXPECT_EQ(openNumber(), 2);
}

TEST_F(Discovery, DeviceOfAnotherVendorAfterTheFirstEndsTheWalk)
{
    // The second call closes device 1, meets the foreign device next and stops there without a
    // further message. Device 2 is never reached, so it can't be opened from this bus order by
    // calling again.
    makeBus({family(1), foreign(), family(2)});
    AllowPrintf(1);
    const uint16_t two = 2;
    EXPECT_EQ(initUsbLib(&two, 0), 0);
    EXPECT_EQ(openNumber(), 1);
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(initUsbLib(&two, 1), 0); }), kAlreadyOpen);
    EXPECT_EQ(hDevice_global, nullptr);
}

TEST_F(Discovery, BusWithoutAFamilyDevicePrintsNothing)
{
    makeBus({foreign(), foreign()});
    AllowPrintf(1);
    const uint16_t one = 1;
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(initUsbLib(&one, 1), 0); }), "");
    EXPECT_EQ(hDevice_global, nullptr);
    EXPECT_EQ(fDone, 0);
}

TEST_F(Discovery, DumpShowsTheBcdFieldsAsPlainDecimals)
{
    // The fields are printed as ordinary integers, not as BCD digits: USB 2.00 is 0x0200 and shows
    // as 512, and device number 0x0102 shows as 258. The request is compared with the same raw
    // value.
    makeBus({family(0x0102)});
    AllowPrintf(1);
    const uint16_t number = 0x0102;
    const std::string out = printedBy([&] { EXPECT_EQ(initUsbLib(&number, 1), 1); });
    EXPECT_THAT(out, ::testing::HasSubstr("\n\tUSB Specification Release Number : 512\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("\n\tDevice Release Number : 258\n"));
    EXPECT_THAT(out, ::testing::EndsWith("successfully connected to: 258\n"));
}

TEST_F(Discovery, MessagesNeedBothThePrintSwitchAndTheDebugFlag)
{
    makeBus({family(1), family(2)});
    const uint16_t two = 2;
    AllowPrintf(0);
    // Debug flag on, print switch off; the second call below has them the other way round. Either
    // one being off is enough for silence.
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(initUsbLib(&two, 1), 0); }), "");
    AllowPrintf(1);
    bDBG = 1;  // initUsbLib gates on its own flag, not on bDBG
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(initUsbLib(&two, 0), 1); }), "");
}

// Each enumeration replaces the list in devs (the one before is released);
// the current list stays readable until the next one.
TEST_F(Discovery, DevsHoldsTheLatestListWhateverTheOutcome)
{
    makeBus({foreign(), family(1), family(2)});
    // Reading each descriptor, and not just counting pointers, shows that the devices in the list
    // are still referenced. The count stops at the terminating NULL and is 0 when devs itself is
    // null.
    const auto countEntries = [] {
        int n = 0;
        libusb_device_descriptor d{};
        for (; devs && devs[n]; ++n) EXPECT_EQ(libusb_get_device_descriptor(devs[n], &d), 0);
        return n;
    };
    const uint16_t two = 2;
    unsigned char present = 0, match = 0;
    // Each round enumerates twice, once per library call. The walk does not move on past device 2:
    // with 2 already open, the next call finds 2 again, because the search restarts at the first
    // family device.
    for (int round = 0; round < 10; ++round) {
        // First device 1 (no match); from then on the one after it, device 2.
        EXPECT_EQ(initUsbLib(&two, 0), round == 0 ? 0 : 1);
        EXPECT_EQ(countEntries(), 3);
        EXPECT_EQ(checkConnectKadmor(2, &present, &match), 1);
        EXPECT_EQ(countEntries(), 3);
        EXPECT_EQ(cnt, 3);
    }
}

// ---- checkConnectKadmor ------------------------------------------------------

struct PresenceCase {
    const char *name;
    std::vector<DeviceSpec> bus;
    uint16_t request;
    // result goes with present, not with match: a family device with another number gives 1, 1, 0.
    // Callers that need a certain number must look at match.
    unsigned char result, present, match;
};

void PrintTo(const PresenceCase &c, std::ostream *os)
{
    *os << c.name;
}

class Presence : public kdtest::LibBus, public ::testing::WithParamInterface<PresenceCase> {};

TEST_P(Presence, ExaminesOnlyTheFirstFamilyDeviceAndOpensNothing)
{
    const PresenceCase &c = GetParam();
    makeBus(c.bus);
    AllowPrintf(1);
    unsigned char present = 9, match = 9;
    iRetCode = -99;
    // An impossible count, so the check below proves that the call wrote it. The count covers the
    // whole bus, foreign devices included.
    cnt = -5;
    const std::string out = printedBy([&] { EXPECT_EQ(checkConnectKadmor(c.request, &present, &match), c.result); });
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(match, c.match);
    EXPECT_EQ(cnt, static_cast<int64_t>(c.bus.size()));
    EXPECT_EQ(iRetCode, 0);
    EXPECT_EQ(out, c.present ? vendorLine() : "");
    EXPECT_EQ(hDevice_global, nullptr);
    EXPECT_NE(devs, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Buses, Presence,
    ::testing::Values(PresenceCase{"FirstOfTwoHasAnotherNumber", {family(1), family(2)}, 2, 1, 1, 0},
                      PresenceCase{"FirstMatches", {foreign(), family(1), family(2)}, 1, 1, 1, 1},
                      PresenceCase{"NoFamilyDevice", {foreign(), foreign()}, 1, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Discovery, PresenceCheckLeavesTheOpenDeviceAlone)
{
    // The number asked for is 2, but the first family device is 1: the return value of 1 only says
    // that a family device is present.
    makeBus({family(1), family(2)});
    const uint16_t one = 1;
    ASSERT_EQ(initUsbLib(&one, 0), 1);
    libusb_device_handle *const open = hDevice_global;
    unsigned char present = 0, match = 0;
    bDBG = 1;
    AllowPrintf(0);
    // The print switch alone silences the check, even with bDBG set.
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(checkConnectKadmor(2, &present, &match), 1); }), "");
    EXPECT_EQ(hDevice_global, open);
    EXPECT_EQ(openNumber(), 1);
    int32_t status = 0;
    EXPECT_EQ(checkDevConnect(hDevice_global, &status), 1);  // still usable
}

// ---- checkDevConnect -----------------------------------------------------------

struct AnswerCase {
    const char *name;
    Faults faults;
    unsigned char result;
    // 1 is a refusal by the device, 2 a failed check write or a failed reply read, 3 a failed
    // conversion write.
    int32_t status;  // -55: left alone
    // Stays 0 for a refusal, since every transfer went well and only the content of the reply says
    // no.
    int32_t retCode;
    // Commands that reached the device; a write that failed is not among them.
    std::vector<std::string> sent;
    bool replyRead;                 // the reply buffer was cleared and read
    double minSeconds, maxSeconds;  // time-outs: 2000 ms per write, 5000 ms for the read
};

void PrintTo(const AnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

// Byte 2 is the sum of bytes 0 and 1, here 06 + 00. Bytes 3 and 4 are zero because no rate command
// was sent before; after a sign-on they would still hold what that command left.
const std::string kConnectCheck = "06 00 06 00 00 00 00 00";
const std::string kGetConversion = "81 00 81 00 00 00 00 00";

Faults refusing()
{
    Faults f;
    f.refuseConnect = true;
    return f;
}
Faults failing(uint8_t command, WriteError e)
{
    Faults f;
    f.writeErrors = {kdtest::failWrites(command, e)};
    return f;
}
// Both writes succeed and only the read fails, after its full 5 seconds.
Faults silent()
{
    Faults f;
    f.noReply = 1;
    return f;
}

class Answer : public kdtest::LibBus, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answer, ReportsRefusalAndFailuresByTheirCodes)
{
    const AnswerCase &c = GetParam();
    makeBus({family(1)});
    const uint16_t one = 1;
    ASSERT_EQ(initUsbLib(&one, 0), 1);
    int32_t status = -55;
    // A good exchange first, so that the reply buffer holds a conversion reply.
    ASSERT_EQ(checkDevConnect(hDevice_global, &status), 1);
    ASSERT_NE(dataOut, nullptr);
    unsigned char *const buffer = dataOut;
    ASSERT_NE(buffer[0], 0);  // byte 0 carries the digital inputs (0xA0 | outputs)
    // The good exchange must be out of the log, and the faults may only start now, or the expected
    // commands and time would include it.
    device().clearCommandLog();
    setFaults(c.faults);

    const double seconds = kdtest::secondsIn([&] { EXPECT_EQ(checkDevConnect(hDevice_global, &status), c.result); });
    EXPECT_GE(seconds, c.minSeconds);
    EXPECT_LT(seconds, c.maxSeconds);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(iRetCode, c.retCode);
    EXPECT_EQ(sent(), c.sent);
    EXPECT_EQ(dataOut, buffer);  // one reply buffer for the life of the library
    // Without a read, iLenOut still holds the length from the good exchange, so it says nothing
    // about this call.
    if (c.replyRead) {
        EXPECT_EQ(iLenOut, c.retCode == 0 ? 32 : 0);
    }
    // Byte 0 is zero only if the buffer was cleared and no reply came to fill it. After a failed
    // write the old reply is still there, so a host must not take the buffer's content as proof of
    // a fresh answer.
    EXPECT_EQ(buffer[0] == 0, c.replyRead && c.retCode != 0) << "cleared before the read";
    // 0xFF in byte 26 marks the refusal. It is 0 in an accepting reply, in the kept old one and in
    // a cleared buffer.
    EXPECT_EQ(buffer[26], c.faults.refuseConnect ? 0xFF : 0x00);
}

// CheckWriteTimesOut and ReplyReadFails give the same status 2 and the same time-out code; only
// the commands sent and the waiting time, about 2 against 5 seconds, tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Faults, Answer,
    ::testing::Values(
        AnswerCase{"Accepts", {}, 1, -55, 0, {kConnectCheck, kGetConversion}, true, 0, 1},
        AnswerCase{"Refuses", refusing(), 0, 1, 0, {kConnectCheck, kGetConversion}, true, 0, 1},
        AnswerCase{
            "CheckWriteFails", failing(CMD_CONNECT_CHECK, WriteError::stall), 0, 2, LIBUSB_ERROR_PIPE, {}, false, 0, 1},
        AnswerCase{"CheckWriteTimesOut",
                   failing(CMD_CONNECT_CHECK, WriteError::timeout),
                   0,
                   2,
                   LIBUSB_ERROR_TIMEOUT,
                   {},
                   false,
                   2,
                   4},
        AnswerCase{"ConversionWriteFails",
                   failing(CMD_GET_CONVERSION, WriteError::io),
                   0,
                   3,
                   LIBUSB_ERROR_IO,
                   {kConnectCheck},
                   false,
                   0,
                   1},
        AnswerCase{
            "ReplyReadFails", silent(), 0, 2, LIBUSB_ERROR_TIMEOUT, {kConnectCheck, kGetConversion}, true, 5, 7}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- closing and forgetting ------------------------------------------------------

TEST(CloseDev, WithNoDeviceOpenReturnsOne)
{
    // Closing or forgetting nothing counts as success, so a host may call either without checking
    // for a device first.
    EXPECT_EQ(closeDev(), 1);
    EXPECT_EQ(clearDevHandle(0), 1);
    EXPECT_EQ(hDevice_global, nullptr);
}

// After the handle is closed or forgotten, nothing reaches the device any
// more, although fSignedOn still says 1.
class Dropped : public kdtest::LibBus, public ::testing::WithParamInterface<bool> {};

TEST_P(Dropped, NothingIsSentWithoutAnOpenDevice)
{
    const bool close = GetParam();
    makeBus({family(1)});
    unsigned char connected = 0;
    uint16_t number = 1;
    double rate = 0;
    // Leaves fSignedOn at 1, so the refusals below can only come from the missing handle.
    ASSERT_EQ(EX_ConnectAllDevices(&connected, &number, &rate), 1);
    libusb_device_handle *const handle = hDevice_global;
    libusb_device **const list = devs;

    EXPECT_EQ(close ? closeDev() : clearDevHandle(1), 1);
    EXPECT_EQ(hDevice_global, nullptr);
    EXPECT_EQ(fSignedOn, 1);
    EXPECT_EQ(devs, list);

    const double seconds = kdtest::secondsIn([&] {
        const double r = 1000;
        EXPECT_EQ(EX_SendRate(1, &r), 0);
        EXPECT_EQ(resetDevFirmware(1), 0);
        EXPECT_EQ(sendSignonToken(1), 0);
        EXPECT_EQ(EX_SignOn(1, 0, 1000), 0);
    });
    EXPECT_LT(seconds, 1.0);  // none of them reached its sleeps
    EXPECT_EQ(fSignedOn, 0);  // EX_SignOn's failure clears it
    EXPECT_THAT(sent(), IsEmpty());
    // clearDevHandle drops only the library's pointer, so the host now owns the handle and has to
    // close it. After closeDev the pointer is dead and must not be used, hence the condition.
    if (!close) {
        int32_t status = -55;
        EXPECT_EQ(checkDevConnect(handle, &status), 1);  // a forgotten handle is still open
        EXPECT_THAT(sent(), ElementsAre(kConnectCheck, kGetConversion));
        libusb_close(handle);
    }
}

INSTANTIATE_TEST_SUITE_P(CloseOrForget, Dropped, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "closeDev" : "clearDevHandle"; });

// libusb hands out the addresses of closed handles again: a handle the host
// opens itself after many connect/close cycles is served like any other.
TEST_F(Discovery, AHandleTheHostOpensItselfIsServedAfterManyCycles)
{
    makeBus({family(1)});
    // These pointers are dangling after closeDev; they are only compared by value, never used as
    // handles.
    std::vector<libusb_device_handle *> closed;
    for (int i = 0; i < 20; ++i) {
        const uint16_t one = 1;
        ASSERT_EQ(initUsbLib(&one, 0), 1);
        closed.push_back(hDevice_global);
        ASSERT_EQ(closeDev(), 1);
    }
    libusb_device **list = nullptr;
    ASSERT_GT(libusb_get_device_list(nullptr, &list), 0);
    libusb_device_handle *own = nullptr;
    ASSERT_EQ(libusb_open(list[0], &own), 0);
    // Releasing the list with its references is fine here, as libusb_open took its own reference
    // to the device.
    libusb_free_device_list(list, 1);
    // Whether an address comes back depends on the allocator, so it is recorded and not asserted.
    RecordProperty("address_reused", std::find(closed.begin(), closed.end(), own) != closed.end());

    int32_t status = -55;
    unsigned char digin = 0xEE;
    const double rate = 1000;
    // hDevice_global is null from here on: these four calls work on the handle passed in and do
    // not need a device opened by the library.
    EXPECT_EQ(resetSimple(own, 1, 0, 0, &status), 1);
    EXPECT_EQ(checkDevConnect(own, &status), 1);
    EXPECT_EQ(getDigitalInput(own, 1, &digin, 0, &status), 1);
    EXPECT_EQ(sendSignon(own, 1, 0, &rate, 0, &status), 1);
    EXPECT_EQ(status, -55);
    // 1 + 2 + 1 + 3 commands make 7. The twenty cycles before add none, since opening and closing
    // send nothing.
    EXPECT_EQ(sent().size(), 7u) << "reset; check, conversion; conversion; sign-on, rate, channel";
    libusb_close(own);
}

TEST(CheckDevConnect, NullHandleIsRefused)
{
    // The refusal comes back in the return value alone; status keeps its old content, unlike after
    // a failed transfer.
    int32_t status = -55;
    EXPECT_EQ(checkDevConnect(nullptr, &status), 0);
    EXPECT_EQ(status, -55);
}

}  // namespace
