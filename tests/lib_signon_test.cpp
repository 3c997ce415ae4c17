// SPDX-License-Identifier: MIT
// Signing on through the simulated device: the three commands, the reply and
// echo loops with their shared count, the messages, and the two entry points.
#include <string>
#include <vector>

#include "support/lib_bus_fixture.h"

namespace {

using kdsim::Faults;
using kdtest::family;
using kdtest::foreign;
using kdtest::linesStartingWith;
using kdtest::printedBy;
using kdtest::rateEchoDump;
using kdtest::secondsIn;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

const std::string kSignonAtLoad = "00 00 00 00 00 00 00 00";
// Byte 0 is the rate command 0x84, then come the low and the middle byte of the rate code. For
// 1000 these are 0x32 and 0x81; without the top bit 0x80 of the middle byte they form 0x132 = 306,
// and 307200 / (306 + 1) gives the adjusted rate 1000.651466.
const std::string kRate1000 = "84 32 81 00 22 00 00 00";
// The tests below expect this same command whether the caller asked for channel 9, 3, 5 or 0,
// which is how they show that sign-on ignores its channel argument.
const std::string kChannel0 = "04 00 04 00 22 00 00 00";

class Signon : public kdtest::LibBus {
protected:
    // Opens device 1 of a bus with one device.
    void open(Faults faults = {})
    {
        makeBus({family(1, faults)});
        const uint16_t one = 1;
        ASSERT_EQ(initUsbLib(&one, 0), 1);
    }
};

// ---- the sequence, message by message ----------------------------------------------

struct Transcript {
    double rate;
    std::string codesLine, rateLine, rateCommand;
    uint8_t bMid, bLow;
};

// googletest finds this by argument-dependent lookup and uses it in failure messages, so it has to
// stay in the namespace of Transcript; without it the parameter would be shown as raw bytes.
void PrintTo(const Transcript &t, std::ostream *os)
{
    *os << t.rate;
}

class SignonTranscript : public Signon, public ::testing::WithParamInterface<Transcript> {};

TEST_P(SignonTranscript, PrintsEveryStepWhenBothSwitchesAreOn)
{
    const Transcript &t = GetParam();
    open();
    AllowPrintf(1);
    // -55 is no libusb status, so finding it unchanged at the end proves that the success path did
    // not write through the pointer.
    int32_t error = -55;
    const std::string out = printedBy([&] { EXPECT_EQ(sendSignon(hDevice_global, 1, 9, &t.rate, 1, &error), 1); });

    // The whole output is compared as one string, so the order of the steps, the blank lines and
    // the spelling all count. The channel line says 0 although the call asked for 9.
    EXPECT_EQ(out, std::string("sending signon token\nsignon token-send success\n\nreading signon return vals\n"
                               "iRetCode 0, iLenOut: 32\n"
                               "signon results:\ndataOut[26]: 0x2\ndataOut[27]: 0x23\ndataOut[28]: 0x0\n"
                               "dataOut[29]: 0x8c\ndataOut[30]: 0x0\ndataOut[31]: 0x0\n\n"
                               "NOTE: may be all zeoes after first signon?\n"
                               "send signon getting rate codes\n") +
                       t.codesLine + t.rateLine +
                       "sendSignon sending rate codes\nrate send success.\nchecking rate send return vals.\n"
                       "got iRetCode: 0, iLenOut: 32 \n" +
                       rateEchoDump(t.bMid, t.bLow) +
                       "sendSignon - sending channel: 0\nfrom signon chan-change - iRetCode: 0, iLenIn: 8\n"
                       "sendSignon - channel change success.\n\nexiting signon\n");
    EXPECT_THAT(sent(), ElementsAre(kSignonAtLoad, t.rateCommand, kChannel0));
    EXPECT_EQ(error, -55);  // written only on failure
}

// 1000 cannot be hit exactly, so the requested and the adjusted rate are both printed. 100 can:
// 0xFF and 0x8B without its top bit give 0xBFF = 3071, and 307200 / 3072 is 100, so the shorter
// rate line is expected.
INSTANTIATE_TEST_SUITE_P(
    Rates, SignonTranscript,
    ::testing::Values(Transcript{1000, "got bLow: 50, bMid: 129, bHigh: 0\n",
                                 "sending rate (requested was: 1000.000000, adjusted: 1000.651466\n", kRate1000, 0x81,
                                 0x32},
                      Transcript{100, "got bLow: 255, bMid: 139, bHigh: 0\n", "sending rate 100.000000\n",
                                 "84 ff 8b 00 22 00 00 00", 0x8B, 0xFF}));

// ---- replies that come late, wrong or never; writes that fail ----------------------

struct Trouble {
    const char *name;
    Faults faults;
    unsigned char result;
    int32_t error;  // -55: left alone
    // The two kinds of read are told apart in the output: sign-on reads print "iRetCode " with a
    // space, echo reads "got iRetCode: ". The line "iRetCode: -7" has a colon and counts as
    // neither.
    int signonReads, echoReads;
    std::vector<std::string> sent;
    std::string ending;
    double minSeconds, maxSeconds;  // the reads' time-outs: 32 ms sign-on, 4000 ms echo
};

void PrintTo(const Trouble &c, std::ostream *os)
{
    *os << c.name;
}

Faults neverAnswers()
{
    Faults f;
    f.noReply = 100;
    return f;
}
// The first sign-on read times out and the second gets the reply, which leaves the shared count at
// 1. With wrongEchoes set, this costs the echo loop one of its reads.
Faults secondRead(unsigned wrongEchoes = 0)
{
    Faults f;
    f.signonSecondRead = true;
    f.wrongRateEcho = wrongEchoes;
    return f;
}
// One wrong echo is enough to use up the loop: the first read gets it, and the reads after it find
// nothing and time out.
Faults wrongEcho()
{
    Faults f;
    f.wrongRateEcho = 1;
    return f;
}
Faults failWrite(uint8_t command, kdsim::WriteError error)
{
    Faults f;
    f.writeErrors = {kdtest::failWrites(command, error)};
    return f;
}

const std::string kEchoFailed = "sendSignon - syscal failed - incorrect values returned\n\nexiting signon - FAILED\n";
// -7 is LIBUSB_ERROR_TIMEOUT: the last read of the loop found no data and took the count to 3,
// past the limit of 2.
const std::string kThirdWrongEcho = "tempCnt: 3\niRetCode: -7, iLenIn: 8\n";

class SignonTrouble : public Signon, public ::testing::WithParamInterface<Trouble> {};

// tempCnt counts failed sign-on reads and goes on counting wrong echoes: the
// echo is read until it exceeds 2. Every failure returns at once.
TEST_P(SignonTrouble, ReadsAsOftenAsTheSharedCountAllows)
{
    const Trouble &c = GetParam();
    open(c.faults);
    AllowPrintf(1);
    int32_t error = -55;
    const double rate = 1000;
    std::string out;
    const double seconds = secondsIn(
        [&] { out = printedBy([&] { EXPECT_EQ(sendSignon(hDevice_global, 1, 0, &rate, 1, &error), c.result); }); });

    EXPECT_EQ(error, c.error);
    EXPECT_EQ(linesStartingWith(out, "iRetCode "), c.signonReads) << out;
    EXPECT_EQ(linesStartingWith(out, "got iRetCode: "), c.echoReads) << out;
    EXPECT_EQ(sent(), c.sent);
    EXPECT_THAT(out, EndsWith(c.ending));
    // The lower bound proves that the expected time-outs were really waited for; the upper one
    // leaves slack for a slow machine but catches an extra 4000 ms read.
    EXPECT_GE(seconds, c.minSeconds);
    EXPECT_LT(seconds, c.maxSeconds);
}

// The minimum times follow from the reads. NeverAnswers waits 2 x 32 ms = 0.064 s. A wrong echo
// takes the count to 1, then two time-outs of 4 s take it to 3, which is 8 s. After one failed
// sign-on read the wrong echo makes it 2 and a single time-out makes it 3, hence 4 s. The
// 4294967289 in the first ending is -7 printed as an unsigned 32-bit number.
INSTANTIATE_TEST_SUITE_P(
    Replies, SignonTrouble,
    ::testing::Values(
        Trouble{"NeverAnswers",
                neverAnswers(),
                0,
                LIBUSB_ERROR_TIMEOUT,
                2,
                0,
                {kSignonAtLoad},
                "iRetCode 4294967289, iLenOut: 0\ntempCnt: 2\n"
                "sendSignon error -7 reading signon return values\nexiting signon - FAILED\n",
                0.064,
                1.0},
        Trouble{"ReplyOnTheSecondRead",
                secondRead(),
                1,
                -55,
                2,
                1,
                {kSignonAtLoad, kRate1000, kChannel0},
                "exiting signon\n",
                0.032,
                1.0},
        Trouble{"WrongEchoIsReadThreeTimes",
                wrongEcho(),
                0,
                -55,
                1,
                3,
                {kSignonAtLoad, kRate1000},
                kThirdWrongEcho + kEchoFailed,
                8.0,
                11.0},
        Trouble{"AfterASecondReadTheEchoIsReadTwice",
                secondRead(1),
                0,
                -55,
                2,
                2,
                {kSignonAtLoad, kRate1000},
                kThirdWrongEcho + kEchoFailed,
                4.0,
                7.0},
        Trouble{"SignonWriteFails",
                failWrite(CMD_SIGNON, kdsim::WriteError::io),
                0,
                LIBUSB_ERROR_IO,
                0,
                0,
                {},
                "sending signon token\nerror -1 sending signon token \nexiting signon - FAILED\n",
                0.0,
                1.0},
        Trouble{"RateWriteTimesOutAfter8ms",
                failWrite(CMD_RATE, kdsim::WriteError::timeout),
                0,
                LIBUSB_ERROR_TIMEOUT,
                1,
                0,
                {kSignonAtLoad},
                "sendSignon sending rate codes\nsendSignon error -7 sending rate\nexiting signon - FAILED\n",
                0.008,
                1.0},
        Trouble{"ChannelWriteFails",
                failWrite(CMD_CHANNEL, kdsim::WriteError::stall),
                0,
                LIBUSB_ERROR_PIPE,
                1,
                1,
                {kSignonAtLoad, kRate1000},
                "from signon chan-change - iRetCode: -9, iLenIn: 0\nsendSignon - error -9 sending channel\n",
                0.0,
                1.0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- EX_SignOn ------------------------------------------------------------------------

TEST_F(Signon, SignOnUsesTheOpenDeviceQuietlyAndAlwaysChannelZero)
{
    makeBus({family(1)});
    unsigned char connected = 0;
    uint16_t number = 1;
    double unused = 0;
    ASSERT_EQ(EX_ConnectAllDevices(&connected, &number, &unused), 1);
    ASSERT_FALSE(device().state().signedOn);  // connecting alone is no sign-on
    AllowPrintf(1);
    // Preset so that the zeros checked below must come from the call, not from load.
    bDBG = 1;
    iErr = -5;

    EXPECT_EQ(printedBy([] { EXPECT_EQ(EX_SignOn(1, 3, 500), 1); }), "");
    EXPECT_EQ(fSignedOn, 1);
    EXPECT_EQ(bDBG, 0);
    EXPECT_EQ(iErr, 0);
    EXPECT_THAT(sent(), ElementsAre(kSignonAtLoad, "84 65 82 00 22 00 00 00", kChannel0));
    const kdsim::DeviceState s = device().state();
    EXPECT_TRUE(s.signedOn);
    // 613 is 0x265, the command's bytes 0x65 and 0x82 without the top bit of the latter. The
    // actual rate below is 307200 / 614 = 500.3257.
    EXPECT_EQ(s.divider, 613);
    EXPECT_EQ(s.channel, 0);
    EXPECT_EQ(s.portResets, 1u);
    EXPECT_EQ(dblActualRate, 500.32573289902274);
    EXPECT_EQ(dblDevActualRate, 0.0);  // sign-on leaves it alone
    ASSERT_NE(dataOut, nullptr);
    // The echo is checked from offset 24 of the reply buffer and carries the middle byte before
    // the low one, 82 65, the reverse of the command's 65 82.
    EXPECT_EQ(kdtest::hex(dataOut + 24, 7), "01 02 03 22 00 82 65");  // the accepted echo
}

TEST_F(Signon, SignOnFailureClearsTheFlagAndLeavesTheStatusInIErr)
{
    open(neverAnswers());
    fSignedOn = 1;
    EXPECT_EQ(EX_SignOn(1, 0, 1000), 0);
    EXPECT_EQ(fSignedOn, 0);
    EXPECT_EQ(iErr, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_TIMEOUT);
}

// Without an open device nothing is sent and no handle reaches libusb.
TEST_F(Signon, SignOnWithoutAnOpenDeviceSendsNothing)
{
    makeBus({family(1)});
    fSignedOn = 1;
    bDBG = 1;
    iErr = -5;
    EXPECT_EQ(EX_SignOn(1, 0, 1000), 0);
    EXPECT_EQ(fSignedOn, 0);
    EXPECT_EQ(bDBG, 0);
    // The refusal is told by the return value alone: iErr is cleared to 0 and holds no libusb
    // status.
    EXPECT_EQ(iErr, 0);
    EXPECT_THAT(sent(), IsEmpty());
}

// The two routines that take just a number refuse as well, since no device has been opened. The
// reply buffer is handed out at the first read, so a null dataOut shows that none of the calls got
// that far.
TEST(NoDevice, RoutinesRefuseANullHandle)
{
    int32_t error = -55;
    double rate = 1000;
    EXPECT_EQ(sendSignon(nullptr, 1, 0, &rate, 1, &error), 0);
    EXPECT_EQ(sendRate(nullptr, 1, &rate, 1, &error), 0);
    EXPECT_EQ(resetSimple(nullptr, 1, 0, 0, &error), 0);
    EXPECT_EQ(resetDevFirmware(1), 0);
    EXPECT_EQ(sendSignonToken(1), 0);
    EXPECT_EQ(error, -55);
    EXPECT_EQ(rate, 1000);
    EXPECT_EQ(dataOut, nullptr);
}

// ---- EX_ConnectOneDevice ---------------------------------------------------------

TEST_F(Signon, ConnectOneDeviceOpensAndSignsOn)
{
    // The foreign device takes bus position 0, so the wanted one is at position 1. sent(1) and
    // device(1) below take that position, while openNumber() gives the device number, which is 1
    // too.
    makeBus({foreign(), family(1)});
    AllowPrintf(1);
    bDBG = 1;
    iErr = -5;
    EXPECT_EQ(printedBy([] { EXPECT_EQ(EX_ConnectOneDevice(1, 5, 1000), 1); }), "");
    EXPECT_EQ(kdtest::openNumber(), 1);
    EXPECT_EQ(fSignedOn, 1);
    EXPECT_EQ(bDBG, 0);
    EXPECT_EQ(iErr, 0);
    EXPECT_THAT(sent(1), ElementsAre(kSignonAtLoad, kRate1000, kChannel0));
    EXPECT_EQ(device(1).state().channel, 0);
    EXPECT_EQ(dblActualRate, 1000.6514657980455);
}

struct Reopen {
    const char *name;
    Faults faults;
    const char *printed;
    double minSeconds, maxSeconds;
    std::vector<std::string> sent;
};

void PrintTo(const Reopen &c, std::ostream *os)
{
    *os << c.name;
}

Faults refuseReset()
{
    Faults f;
    f.writeErrors = {kdtest::failWrites(CMD_RESET, kdsim::WriteError::stall, 1)};
    return f;
}

class ConnectOneWithADeviceOpen : public Signon, public ::testing::WithParamInterface<Reopen> {};

// A device already open gets a firmware reset (F+B lines with bDBG as the
// host left it) and is signed on whether or not the reset worked.
TEST_P(ConnectOneWithADeviceOpen, ResetsTheFirmwareThenSignsOn)
{
    const Reopen &c = GetParam();
    open(c.faults);
    AllowPrintf(1);
    bDBG = 1;
    std::string out;
    const double seconds = secondsIn([&] { out = printedBy([] { EXPECT_EQ(EX_ConnectOneDevice(1, 0, 1000), 1); }); });
    EXPECT_EQ(out, c.printed);
    // A reset that works must take at least 2 s and a refused one less than 1.5 s, so the wait may
    // happen on success only.
    EXPECT_GE(seconds, c.minSeconds);
    EXPECT_LT(seconds, c.maxSeconds);
    EXPECT_EQ(sent(), c.sent);
    EXPECT_EQ(fSignedOn, 1);
    EXPECT_EQ(bDBG, 0);
}

// Each printed line is two messages run together: resetDevFirmware's own, which ends without a
// newline, and a shorter one after it. The refused reset is not in the command log, so that list
// starts with the sign-on.
INSTANTIATE_TEST_SUITE_P(Resets, ConnectOneWithADeviceOpen,
                         ::testing::Values(Reopen{"ResetWorks",
                                                  {},
                                                  "device firmware reset success for device: 1firmware reset success\n",
                                                  2.0,
                                                  30.0,
                                                  {"01 00 01 00 00 00 00 00", kSignonAtLoad, kRate1000, kChannel0}},
                                           Reopen{"ResetFails",
                                                  refuseReset(),
                                                  "device firmware reset failed for device: 1firmware reset failed\n",
                                                  0.0,
                                                  1.5,
                                                  {kSignonAtLoad, kRate1000, kChannel0}}),
                         [](const auto &info) { return std::string(info.param.name); });

// With no device to open, the call returns before it touches the flags: the three preset values
// survive, unlike in SignOnWithoutAnOpenDeviceSendsNothing, where they are cleared.
TEST_F(Signon, ConnectOneDeviceFindingNothingChangesNothing)
{
    makeBus({foreign()});
    fSignedOn = 1;
    bDBG = 1;
    iErr = -5;
    EXPECT_EQ(EX_ConnectOneDevice(1, 0, 1000), 0);
    EXPECT_EQ(fSignedOn, 1);
    EXPECT_EQ(bDBG, 1);
    EXPECT_EQ(iErr, -5);
    EXPECT_EQ(hDevice_global, nullptr);
}

// A device with another number stays open; the next call then resets and
// signs on to it, whatever its number.
TEST_F(Signon, ConnectOneDeviceWithAnotherNumberSignsOnAtTheSecondCall)
{
    makeBus({family(1)});
    EXPECT_EQ(EX_ConnectOneDevice(2, 0, 1000), 0);
    EXPECT_EQ(kdtest::openNumber(), 1);
    EXPECT_EQ(fSignedOn, 0);
    EXPECT_THAT(sent(), IsEmpty());

    // Now a device is open, so this call takes the path of ConnectOneWithADeviceOpen: reset
    // command first, then sign-on. That number 2 is not the open device's number does not stop it.
    EXPECT_EQ(EX_ConnectOneDevice(2, 0, 1000), 1);
    EXPECT_EQ(fSignedOn, 1);
    EXPECT_THAT(sent(), ElementsAre("01 00 01 00 00 00 00 00", kSignonAtLoad, kRate1000, kChannel0));
}

}  // namespace
