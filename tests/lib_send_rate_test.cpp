// SPDX-License-Identifier: MIT
// Changing the rate of a signed-on device: the wait, the command, the echo
// loop with its firmware-reset recovery, and EX_SendRate's rules.
#include <atomic>
#include <string>
#include <vector>

#include "support/lib_bus_fixture.h"

namespace {

using kdsim::Faults;
using kdtest::family;
using kdtest::inOrder;
using kdtest::printedBy;
using kdtest::rateEchoDump;
using kdtest::secondsIn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kRate500 = "84 65 82 00 22 00 00 00";
constexpr double kAchievable500 = 500.32573289902274;
const std::string kRate500Lines =
    "got bLow: 101, bMid: 130, bHigh: 0\nsending rate (requested was: 500.000000, adjusted: 500.325733\n";

// Device 1, signed on at 1000/s; the log starts empty.
class RateChange : public kdtest::LibBus {
protected:
    void SetUp() override
    {
        makeBus({family(1)});
        const uint16_t one = 1;
        ASSERT_EQ(initUsbLib(&one, 0), 1);
        ASSERT_EQ(EX_SignOn(1, 0, 1000), 1);
        device().clearCommandLog();
    }
};

TEST_F(RateChange, SendsTheCodesAfterTwoSecondsAndReturnsTheAchievableRate)
{
    AllowPrintf(1);
    double rate = 500;
    int32_t error = -55;
    const double start = bus_->seconds();
    std::string out;
    const double seconds =
        secondsIn([&] { out = printedBy([&] { EXPECT_EQ(sendRate(hDevice_global, 1, &rate, 1, &error), 1); }); });

    EXPECT_GE(seconds, 2.0);
    ASSERT_THAT(sent(), ElementsAre(kRate500));
    EXPECT_GE(device().commandLog()[0].seconds - start, 2.0);  // the sleep comes before the command
    EXPECT_EQ(rate, kAchievable500);
    EXPECT_EQ(dblDevActualRate, kAchievable500);
    EXPECT_EQ(error, -55);
    EXPECT_EQ(device().state().divider, 613);
    EXPECT_EQ(out,
              kRate500Lines + "**rate send success.\n" + rateEchoDump(0x82, 0x65) + "exiting sendRate - SUCCESS\n");
}

// Through the entry point the debug flag is 0: only the lines gated by
// fAllowPrintf alone appear; bDBG ends at 0, iErr and the host's rate stay.
TEST_F(RateChange, EntryPointPassesDebugZeroAndKeepsTheHostsRate)
{
    AllowPrintf(1);
    bDBG = 1;
    iErr = -5;
    const double rate = 100;
    EXPECT_EQ(printedBy([&] { EXPECT_EQ(EX_SendRate(1, &rate), 1); }),
              "**rate send success.\n" + rateEchoDump(0x8B, 0xFF));
    EXPECT_THAT(sent(), ElementsAre("84 ff 8b 00 22 00 00 00"));
    EXPECT_EQ(rate, 100);
    EXPECT_EQ(dblDevActualRate, 100);
    EXPECT_EQ(bDBG, 0);
    EXPECT_EQ(iErr, -5);
}

TEST_F(RateChange, EntryPointRefusesBeforeSignOn)
{
    fSignedOn = 0;
    bDBG = 1;
    iErr = -5;
    const double rate = 500;
    EXPECT_LT(secondsIn([&] { EXPECT_EQ(EX_SendRate(1, &rate), 0); }), 1.0);
    EXPECT_EQ(bDBG, 1);
    EXPECT_EQ(iErr, -5);
    EXPECT_EQ(dblDevActualRate, 0.0);
    EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(RateChange, FailedWriteKeepsTheNewRateForTheHostOnly)
{
    Faults f;
    f.writeErrors = {kdtest::failWrites(CMD_RATE, kdsim::WriteError::io)};
    setFaults(f);
    AllowPrintf(1);
    double rate = 500;
    int32_t error = -55;
    const std::string out = printedBy([&] { EXPECT_EQ(sendRate(hDevice_global, 1, &rate, 1, &error), 0); });
    EXPECT_EQ(out, kRate500Lines + "Error -1 sending rate \nexiting sendRate - FAILED\n");
    EXPECT_EQ(error, LIBUSB_ERROR_IO);
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_IO);
    EXPECT_EQ(rate, 500);
    EXPECT_EQ(dblDevActualRate, kAchievable500);

    iErr = 0;
    EXPECT_EQ(EX_SendRate(1, &rate), 0);
    EXPECT_EQ(iErr, LIBUSB_ERROR_IO);
}

// The echo reads do not clear the reply buffer: an echo of the same codes
// left there by the sign-on counts even when the read fails.
TEST_F(RateChange, EchoLeftFromTheSignOnIsAcceptedAfterAFailedRead)
{
    Faults f;
    f.noReply = 1;
    setFaults(f);
    const double rate = 1000;
    const double seconds = secondsIn([&] { EXPECT_EQ(EX_SendRate(1, &rate), 1); });
    EXPECT_GE(seconds, 2.0 + 4.0);  // the wait and the read's time-out
    EXPECT_LT(seconds, 8.0);
    EXPECT_EQ(iRetCode, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(dblDevActualRate, 1000.6514657980455);
    EXPECT_THAT(sent(), ElementsAre("84 32 81 00 22 00 00 00"));
}

// A device that echoes wrongly and only answers the codes once it has been
// reset and signed on again. The simulator has no such fault, so the test
// stands in for the late echo: when the recovery's sign-on command arrives,
// it hands the model the same rate command, whose echo then waits behind the
// sign-on reply.
TEST_F(RateChange, TwoWrongEchoesThenFirmwareResetAndSignOnThenTheEcho)
{
    Faults f;
    f.wrongRateEcho = 1;  // the first read gets a wrong echo, the second none
    setFaults(f);
    std::atomic<int> injected{0};
    const uint8_t rate500[8] = {0x84, 0x65, 0x82, 0x00, 0x22, 0, 0, 0};
    device().setCommandObserver([&](const kdsim::LoggedCommand &c) {
        if (c.bytes[0] == CMD_SIGNON && injected.fetch_add(1) == 0) device().receive(rate500);
    });
    const unsigned resetsBefore = device().state().portResets;
    AllowPrintf(1);
    bDBG = 0;
    double rate = 500;
    int32_t error = -55;
    std::string out;
    const double seconds =
        secondsIn([&] { out = printedBy([&] { EXPECT_EQ(sendRate(hDevice_global, 1, &rate, 1, &error), 1); }); });
    device().setCommandObserver(nullptr);

    EXPECT_GE(seconds, 2.0 + 2.0 + 5.0);  // the wait, the firmware reset, the sign-on command
    EXPECT_EQ(injected.load(), 1);
    // The library's commands: one rate command, the reset, the sign-on (bytes
    // 3 and 4 carried over); the last is the stand-in's.
    EXPECT_THAT(sent(), ElementsAre(kRate500, "01 00 01 00 22 00 00 00", "00 00 00 00 22 00 00 00", kRate500));
    EXPECT_EQ(device().state().portResets, resetsBefore + 1);
    EXPECT_EQ(rate, kAchievable500);
    EXPECT_EQ(error, -55);
    EXPECT_TRUE(inOrder(out, {"**rate send success.\n", "syscal failed - doing firmware reset, then send signon\n\n",
                              "library -> signon token-send success\n", "*#*iRetCode 0, len: 32\n",
                              "#**# got CORRECT call return vals\n", rateEchoDump(0x82, 0x65),
                              "exiting sendRate - SUCCESS\n"}));
    EXPECT_THAT(out, Not(HasSubstr("device firmware reset")));  // F+B, and bDBG is 0
    EXPECT_THAT(out, Not(HasSubstr("signon results:")));
}

}  // namespace
