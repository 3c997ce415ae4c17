// SPDX-License-Identifier: MIT
// Command bytes and reply tests: the packet builders and reply checks on their
// own, and the bytes that reach the simulated device over a whole session.
#include <array>
#include <string>
#include <vector>

#include "internal.h"
#include "support/lib_bus_fixture.h"

namespace {

using kdtest::hex;

// Both tests that use this compare all eight bytes of the shared str_tx, so a known filler shows
// which bytes a builder left alone.
void fillCommandBuffer(uint8_t value)
{
    for (auto &b : str_tx) b = value;
}

// code and argument go in, and bytes is the whole buffer expected afterwards, in the text form
// hex() gives.
struct Built {
    uint8_t code, argument;
    const char *bytes;  // all eight, bytes 3 to 7 kept from before
};

void PrintTo(const Built &b, std::ostream *os)
{
    *os << hex(&b.code, 1) << ' ' << hex(&b.argument, 1);
}

class BuildCommand : public ::testing::TestWithParam<Built> {};

// The check byte is the low byte of code plus argument: 0x04 + 0xFF = 0x103 leaves 03, and 0x8A +
// 0x80 = 0x10A leaves 0a. An exclusive-or would give fb for the first, so the cases that overflow
// tell the two apart.
TEST_P(BuildCommand, WritesCodeArgumentAndCheckByteOnly)
{
    fillCommandBuffer(0x5A);
    kd::buildCommand(GetParam().code, GetParam().argument);
    EXPECT_EQ(hex(str_tx, 8), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Commands, BuildCommand,
                         ::testing::Values(Built{CMD_SIGNON, 0x00, "00 00 00 5a 5a 5a 5a 5a"},
                                           Built{CMD_CHANNEL, 0x03, "04 03 07 5a 5a 5a 5a 5a"},
                                           Built{CMD_CHANNEL, 0xFF, "04 ff 03 5a 5a 5a 5a 5a"},
                                           Built{CMD_DIGOUT, 0xFF, "02 ff 01 5a 5a 5a 5a 5a"},
                                           Built{CMD_GET_CONVERSION, 0x00, "81 00 81 5a 5a 5a 5a 5a"},
                                           Built{CMD_END_SCAN, 0x80, "8a 80 0a 5a 5a 5a 5a 5a"}));

// The codes follow 0x84 in the order low, mid, high, and byte 4 is 0x22. Bytes 5 to 7 keep the
// filler, so a rate command overwrites two bytes more than buildCommand does.
TEST(BuildRate, WritesFiveBytesWithoutCheckByte)
{
    fillCommandBuffer(0x5A);
    kd::buildRate(0x32, 0x81, 0x00);
    EXPECT_EQ(hex(str_tx, 8), "84 32 81 00 22 5a 5a 5a");
}

// The array is copied to offset 24 of a zeroed reply, so its index 3 is byte 27 and its last three
// entries are bytes 28 to 30.
struct Echo {
    const char *name;
    std::array<uint8_t, 7> bytes24to30;
    bool accepted;
};

void PrintTo(const Echo &c, std::ostream *os)
{
    *os << c.name;
}

class RateEcho : public ::testing::TestWithParam<Echo> {};

// Codes of a request of 1000/s: bLow 0x32, bMid 0x81, bHigh 0x00.
TEST_P(RateEcho, ComparesSevenBytesIgnoringBitZeroOfByte27)
{
    std::array<uint8_t, 32> reply{};
    std::copy(GetParam().bytes24to30.begin(), GetParam().bytes24to30.end(), reply.begin() + 24);
    EXPECT_EQ(kd::isRateEcho(reply.data(), 0x32, 0x81, 0x00), GetParam().accepted);
}

// The echo returns the codes in reverse order, high, mid, low: 00 81 32 for a command that carried
// 32 81 00. Against 0x22, 0x23 differs in bit 0 alone and passes, while 0x21 also lacks bit 1 and
// fails.
INSTANTIATE_TEST_SUITE_P(
    Replies, RateEcho,
    ::testing::Values(Echo{"Exact", {0x01, 0x02, 0x03, 0x22, 0x00, 0x81, 0x32}, true},
                      Echo{"Byte27Is23", {0x01, 0x02, 0x03, 0x23, 0x00, 0x81, 0x32}, true},
                      Echo{"Byte27Is21", {0x01, 0x02, 0x03, 0x21, 0x00, 0x81, 0x32}, false},
                      Echo{"LowAndHighExchanged", {0x01, 0x02, 0x03, 0x22, 0x32, 0x81, 0x00}, false},
                      Echo{"Byte24Wrong", {0x00, 0x02, 0x03, 0x22, 0x00, 0x81, 0x32}, false},
                      Echo{"Byte26Wrong", {0x01, 0x02, 0x02, 0x22, 0x00, 0x81, 0x32}, false},
                      Echo{"MidWrong", {0x01, 0x02, 0x03, 0x22, 0x00, 0x80, 0x32}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// When low and high are the same, reversing them changes nothing, so the comparison cannot tell
// the order of the bytes for such a rate.
TEST(RateEcho, ExchangedBytesPassWhenLowEqualsHigh)
{
    std::array<uint8_t, 32> reply{};
    const uint8_t echo[] = {0x01, 0x02, 0x03, 0x22, 0x00, 0x80, 0x00};  // request 307200: 00 80 00
    std::copy(std::begin(echo), std::end(echo), reply.begin() + 24);
    EXPECT_TRUE(kd::isRateEcho(reply.data(), 0x00, 0x80, 0x00));
}

TEST(SignonSignature, Byte26MayBeTwoOrThree)
{
    // 0x06 and 0x82 have bit 1 set as 0x02 does, but also a higher bit. Their refusal shows that
    // the whole byte is compared apart from bit 0, not bit 1 alone.
    for (uint8_t b26 : {0x00, 0x01, 0x02, 0x03, 0x06, 0x82}) {
        std::array<uint8_t, 32> reply{};
        reply[26] = b26;
        reply[27] = 0x23;
        reply[29] = 0x8C;
        EXPECT_EQ(kd::isSignonSignature(reply.data()), b26 == 0x02 || b26 == 0x03) << int(b26);
    }
    std::array<uint8_t, 32> reply{};
    reply[26] = 0x02;
    // Bit 0 of byte 27 counts here, unlike in the rate echo: 0x22 is refused although bytes 26 and
    // 29 are right.
    reply[27] = 0x22;
    reply[29] = 0x8C;
    EXPECT_FALSE(kd::isSignonSignature(reply.data()));
    reply[27] = 0x23;
    reply[29] = 0x8D;
    EXPECT_FALSE(kd::isSignonSignature(reply.data()));
}

// Bytes 3 and 4 of a three-byte command repeat the last CMD_DAC or CMD_RATE,
// whichever came later; 5 to 7 stay zero (the fixture checks every command).
class Session : public kdtest::LibBus {};

// The order of the calls is the point: three-byte commands are sent before any five-byte one,
// after a DAC command, after a rate command and after a second DAC command, so each takeover of
// bytes 3 and 4 shows.
TEST_F(Session, UnwrittenBytesCarryOverFromTheLastFiveByteCommand)
{
    makeBus();
    const uint16_t one = 1;
    ASSERT_EQ(initUsbLib(&one, 0), 1);
    libusb_device_handle *const h = hDevice_global;
    int32_t error = 0, status = 0;
    const double oneVolt = 1.0, rate = 1000.0;

    // Each checkDevConnect accounts for two entries in the log below, 06 and then 81; sendSignon
    // accounts for three: 00, 84 and 04.
    EXPECT_EQ(checkDevConnect(h, &status), 1);
    EXPECT_EQ(setDAC(h, one, 0, &oneVolt, 0, &error), 1);
    EXPECT_EQ(checkDevConnect(h, &status), 1);
    EXPECT_EQ(sendSignon(h, one, 5, &rate, 0, &error), 1);
    EXPECT_EQ(checkDevConnect(h, &status), 1);
    EXPECT_EQ(resetSimple(h, one, 0, 0, &error), 1);
    // This differs from the first setDAC in its third argument alone, which turns bytes 3 and 4
    // from 30 30 into 33 33. The check byte stays 3d, 0x0a + 0x33, as it does not cover them.
    EXPECT_EQ(setDAC(h, one, 3, &oneVolt, 0, &error), 1);
    EXPECT_EQ(resetSimple(h, one, 0, 0, &error), 1);

    EXPECT_EQ(sent(), (std::vector<std::string>{
                          "06 00 06 00 00 00 00 00",
                          "81 00 81 00 00 00 00 00",  // all zero at load
                          "0a 33 3d 30 30 00 00 00",  // DAC 3276, low bits 0
                          "06 00 06 30 30 00 00 00",
                          "81 00 81 30 30 00 00 00",
                          "00 00 00 30 30 00 00 00",  // sign-on
                          "84 32 81 00 22 00 00 00",  // rate 1000
                          "04 00 04 00 22 00 00 00",  // channel 0
                          "06 00 06 00 22 00 00 00",
                          "81 00 81 00 22 00 00 00",
                          "01 00 01 00 22 00 00 00",
                          "0a 33 3d 33 33 00 00 00",  // DAC 3276, low bits 3
                          "01 00 01 33 33 00 00 00",
                      }));
    EXPECT_EQ(hex(str_tx, 8), "01 00 01 33 33 00 00 00");  // the library never clears it
}

}  // namespace
