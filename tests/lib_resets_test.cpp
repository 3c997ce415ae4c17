// SPDX-License-Identifier: MIT
// Firmware resets and the sign-on token: their waits, retries and messages.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "support/lib_bus_fixture.h"

namespace {

using kdsim::Faults;
using kdsim::WriteError;
using kdtest::failWrites;
using kdtest::family;
using kdtest::printedBy;
using kdtest::secondsIn;
using ::testing::ElementsAre;

// Bytes 3 and 4 are zero because no test here sends a DAC or rate command first; after one, they
// would repeat its bytes.
const std::string kReset = "01 00 01 00 00 00 00 00";
// Code, argument and their sum are all zero, so the sign-on command looks like an empty buffer.
const std::string kSignon = "00 00 00 00 00 00 00 00";

class Resets : public kdtest::LibBus {
protected:
    // Faults given here are in place before initUsbLib runs. The sign-on token tests call it
    // without any and set theirs later.
    void open(Faults faults = {})
    {
        makeBus({family(7, faults)});
        const uint16_t seven = 7;
        ASSERT_EQ(initUsbLib(&seven, 0), 1);
    }
};

TEST_F(Resets, FirmwareResetWaitsTwoSecondsAfterAnAcceptedCommand)
{
    open();
    // This message needs both flags; with bDBG at 0 it stays silent even when printing is allowed.
    AllowPrintf(1);
    bDBG = 1;
    std::string out;
    EXPECT_GE(secondsIn([&] { out = printedBy([] { EXPECT_EQ(resetDevFirmware(7), 1); }); }), 2.0);
    EXPECT_EQ(out, "device firmware reset success for device: 7");
    EXPECT_THAT(sent(), ElementsAre(kReset));
    EXPECT_EQ(iRetCode, 0);
}

// The write alone takes about 2 s to time out. The wait that follows an accepted command would
// bring the total to 4 s, so the 3.5 s limit shows that it was skipped.
TEST_F(Resets, FirmwareResetGivesUpAfterTheWritesTimeOutWithoutWaiting)
{
    Faults f;
    f.writeErrors = {failWrites(CMD_RESET, WriteError::timeout)};
    open(f);
    const double seconds = secondsIn([] { EXPECT_EQ(resetDevFirmware(7), 0); });
    EXPECT_GE(seconds, 2.0);  // the write's time-out
    EXPECT_LT(seconds, 3.5);  // and no wait after it
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_TIMEOUT);
}

// A stall is reported at once, so the 1 s limit rules out both the 2 s wait and a write time-out.
TEST_F(Resets, FirmwareResetReturnsAtOnceWhenTheCommandFails)
{
    Faults f;
    f.writeErrors = {failWrites(CMD_RESET, WriteError::stall)};
    open(f);
    AllowPrintf(1);
    bDBG = 1;
    std::string out;
    EXPECT_LT(secondsIn([&] { out = printedBy([] { EXPECT_EQ(resetDevFirmware(7), 0); }); }), 1.0);
    EXPECT_EQ(out, "device firmware reset failed for device: 7");
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_PIPE);
}

struct Simple {
    const char *name;
    Faults faults;
    unsigned char result;
    // The test presets -55, which is neither 0 nor the error of the failing case, so a success
    // that wrote anything else here would show.
    int32_t error;  // -55: left alone
    const char *printed;
};

void PrintTo(const Simple &c, std::ostream *os)
{
    *os << c.name;
}

Faults ioErrorOnReset()
{
    Faults f;
    f.writeErrors = {failWrites(CMD_RESET, WriteError::io)};
    return f;
}

// Resets already brings in the test base class, so only the parameter interface is added;
// TestWithParam would bring in a second copy of that base.
class SimpleReset : public Resets, public ::testing::WithParamInterface<Simple> {};

TEST_P(SimpleReset, SendsTheResetOnTheGivenHandleWithoutWaiting)
{
    const Simple &c = GetParam();
    open(c.faults);
    AllowPrintf(1);  // its messages need fAllowPrintf alone
    int32_t error = -55;
    std::string out;
    // One second is well below the 2 s that resetDevFirmware spends after an accepted reset, so a
    // wait added to resetSimple would fail here.
    EXPECT_LT(
        secondsIn([&] { out = printedBy([&] { EXPECT_EQ(resetSimple(hDevice_global, 7, 1, 1, &error), c.result); }); }),
        1.0);
    EXPECT_EQ(out, c.printed);
    EXPECT_EQ(error, c.error);
    // iRetCode is set on both outcomes, while the caller's error is written only on failure.
    EXPECT_EQ(iRetCode, c.result ? 0 : LIBUSB_ERROR_IO);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, SimpleReset,
                         ::testing::Values(Simple{"Accepted", {}, 1, -55, "simple reset success.\n\n"},
                                           Simple{"Failed", ioErrorOnReset(), 0, LIBUSB_ERROR_IO,
                                                  "resetSimple error -1 in bulk transfer during a reset\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- sendSignonToken ----------------------------------------------------------

struct Token {
    const char *name;
    Faults faults;
    // allow goes to fAllowPrintf and dbg to bDBG. The wrong-reply line needs neither, the send and
    // read lines need allow alone, and the dump of signon results needs dbg as well.
    unsigned char allow, dbg;
    unsigned char result;
    // Expected time adds up as 3 s after the accepted send plus 2 s for each read: 5 s with one
    // read and 7 s with two. Failed sends add next to nothing, at most 8 ms each in these cases.
    double minSeconds, maxSeconds;
    unsigned portResets;
    int32_t retCode;
    std::vector<std::string> sent;
    std::string printed;
};

void PrintTo(const Token &c, std::ostream *os)
{
    *os << c.name;
}

// A count of 0 sets no limit, so all four sends fail; 3 lets the fourth through. With secondRead
// set, the first read fails and the second gets the reply.
Faults signonWrites(unsigned failures, bool secondRead = false, WriteError error = WriteError::stall)
{
    Faults f;
    f.writeErrors = {failWrites(CMD_SIGNON, error, failures)};
    f.signonSecondRead = secondRead;
    return f;
}
// The first read gets 16 bytes instead of 32 and the second gets nothing, so one sign-on command
// uses up both reads.
Faults shortReply()
{
    Faults f;
    f.shortReply = 1;
    return f;
}

const std::string kSendFailed = "library -> signon token-send failed\n";
const std::string kGiveUp = "library -> signon token-send returning FALSE\n";
const std::string kWrong = "#**# got WRONG signon return vals\n";

class SignonToken : public Resets, public ::testing::WithParamInterface<Token> {};

// Sends are retried (each after a new port reset) up to four failures in one
// call; a sent command is followed by 3 s, then up to two reads 2 s apart.
TEST_P(SignonToken, RetriesSendsAndReadsAsCounted)
{
    const Token &c = GetParam();
    open();
    // The shared reply buffer and its count belong to other exchanges.
    int32_t status = 0;
    // This exchange comes before the snapshot of dataOut, so a later change can only come from
    // sendSignonToken. Its own commands are why the log is cleared before the call.
    ASSERT_EQ(checkDevConnect(hDevice_global, &status), 1);
    std::array<unsigned char, 32> replyBefore;
    std::memcpy(replyBefore.data(), dataOut, 32);
    // 77 matches none of the lengths the cases read (32, 16 and 0), so storing one of them in the
    // shared count would show.
    iLenOut = 77;
    device().clearCommandLog();
    setFaults(c.faults);
    AllowPrintf(c.allow);
    bDBG = c.dbg;

    std::string out;
    const double seconds = secondsIn([&] { out = printedBy([&] { EXPECT_EQ(sendSignonToken(7), c.result); }); });

    EXPECT_GE(seconds, c.minSeconds);
    EXPECT_LT(seconds, c.maxSeconds);
    EXPECT_EQ(out, c.printed);
    // The count is compared without a starting value, so it also shows that opening the device and
    // checking the connection reset no port.
    EXPECT_EQ(device().state().portResets, c.portResets);
    EXPECT_EQ(iRetCode, c.retCode);
    EXPECT_EQ(sent(), c.sent);
    EXPECT_EQ(std::memcmp(replyBefore.data(), dataOut, 32), 0);
    EXPECT_EQ(iLenOut, 77);
    // The device must still be open under its number after the port resets, even when the call
    // gives up.
    EXPECT_EQ(kdtest::openNumber(), 7);
}

// A refused write never reaches the command log, so sent is empty when no send is accepted and
// holds one entry after three failures and a success, though that case resets the port four times.
// Four time-outs of 8 ms give the 0.032 s minimum. The last case prints iRetCode as unsigned:
// 4294967289 is 2^32 - 7, and -7 is LIBUSB_ERROR_TIMEOUT.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SignonToken,
    ::testing::Values(
        Token{"Answered",
              {},
              1,
              1,
              1,
              5.0,
              30.0,
              1,
              0,
              {kSignon},
              "library -> signon token-send success\n*#*iRetCode 0, len: 32\n#**# got CORRECT call return vals\n"
              "signon results:\nmyDataOut[26]: 0x2\nmyDataOut[27]: 0x23\nmyDataOut[28]: 0x0\nmyDataOut[29]: 0x8c\n"
              "myDataOut[30]: 0x0\nmyDataOut[31]: 0x0\n\nNOTE: may be all zeoes after first signon?\n"},
        Token{"NeverAccepted",
              signonWrites(0),
              1,
              1,
              0,
              0.0,
              1.0,
              4,
              LIBUSB_ERROR_PIPE,
              {},
              kSendFailed + kSendFailed + kSendFailed + kSendFailed + kGiveUp},
        Token{"SendsTimeOutAfter8ms",
              signonWrites(0, false, WriteError::timeout),
              1,
              1,
              0,
              0.032,
              1.0,
              4,
              LIBUSB_ERROR_TIMEOUT,
              {},
              kSendFailed + kSendFailed + kSendFailed + kSendFailed + kGiveUp},
        // With printing off only the wrong-read line appears.
        Token{"ThreeFailedSendsAndAFailedRead", signonWrites(3, true), 0, 1, 1, 7.0, 9.5, 4, 0, {kSignon}, kWrong},
        // A short read fails like a missing one; reads time out after 32 ms.
        Token{"ShortThenNoReply",
              shortReply(),
              1,
              0,
              0,
              7.0,
              9.5,
              1,
              LIBUSB_ERROR_TIMEOUT,
              {kSignon},
              "library -> signon token-send success\n*#*iRetCode 0, len: 16\n" + kWrong +
                  "*#*iRetCode 4294967289, len: 0\n" + kWrong + kGiveUp}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
