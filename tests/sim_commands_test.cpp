// SPDX-License-Identifier: MIT
// Every command of the wire protocol against the simulated firmware, through
// libusb: replies and echoes byte for byte, state changes, the command log.
#include <time.h>

#include <cmath>

#include "analog.h"
#include "support/sim_host.h"

namespace {

using kdsim::Signal;
using kdsim::SignalKind;
using kdtest::Bytes;
using kdtest::command;
using kdtest::rateCommand;

constexpr unsigned kSilence = 60;  // ms a read waits to show that no reply comes

// The range is half-open, so bytes(r, 24, 31) yields the seven bytes 24 to 30. Nothing here checks
// the bounds: both indices must lie within the transfer that was received.
Bytes bytes(const kdtest::Transfer &t, std::size_t from, std::size_t to)
{
    return Bytes(t.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 t.bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

class Commands : public kdtest::SimHost {
protected:
    // Silence is shown by a read of one full record that has to run into its timeout. A stray
    // reply would complete the read instead, and its size then appears in the failure message.
    void expectSilence()
    {
        const auto t = read(kdsim::kRecordSize, kSilence);
        EXPECT_EQ(t.status, LIBUSB_ERROR_TIMEOUT) << "unexpected reply of " << t.bytes.size() << " bytes";
    }
};

TEST_F(Commands, SignOnReplyCarriesTheSignature)
{
    start();
    const auto r = exchange(command(0x00));
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.bytes.size(), 32u);
    // The mask drops bit 0, so both 0x02 and 0x03 pass here; the other two signature bytes must
    // match exactly.
    EXPECT_EQ(r.bytes[26] & 0xFE, 0x02);
    EXPECT_EQ(r.bytes[27], 0x23);
    EXPECT_EQ(r.bytes[29], 0x8C);
    EXPECT_TRUE(device().state().signedOn);
    expectSilence();  // exactly one reply
}

// The three codes stand in the order they are sent. The divider is the low code plus the lowest
// five bits of the middle one times 256: 0x32 and 0x81 give 0x32 + 1 * 256 = 306.
struct RateCase {
    uint8_t low, mid, high;
    uint16_t divider;
};

class RateEcho : public Commands, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateEcho, EchoesTheCodesReversedAndRunsAtTheDividedClock)
{
    const RateCase c = GetParam();
    start();
    const auto r = exchange({0x84, c.low, c.mid, c.high, 0x22});
    ASSERT_EQ(r.status, 0);
    // Bytes 24 to 27 are fixed, and the codes follow with the high one first, the reverse of the
    // order in the command.
    EXPECT_EQ(bytes(r, 24, 31), (Bytes{0x01, 0x02, 0x03, 0x22, c.high, c.mid, c.low}));
    const auto s = device().state();
    EXPECT_EQ(s.divider, c.divider);
    // The clock is divided by divider + 1, so 0 is a valid divider and gives the full 307200/s,
    // while 3071 gives 307200 / 3072 = 100/s.
    EXPECT_DOUBLE_EQ(s.conversionsPerSecond, 307200.0 / (c.divider + 1));
}

INSTANTIATE_TEST_SUITE_P(Codes, RateEcho,
                         ::testing::Values(RateCase{0x32, 0x81, 0x00, 306},     // about 1000/s
                                           RateCase{0xFF, 0x8B, 0x00, 3071},    // 100/s
                                           RateCase{0x00, 0x80, 0x00, 0},       // the top rate
                                           RateCase{0xFF, 0x9F, 0x00, 8191},    // the lowest rate
                                           RateCase{0x6E, 0xE0, 0x05, 0x6E}));  // only 13 bits count

TEST_F(Commands, ConversionReplyCarriesTheSelectedChannelAndTheLoopedBackInputs)
{
    start({kdsim::familyDevice(1, Signal{SignalKind::constant, 0x123456})});
    for (uint8_t outputs : {0x00, 0x05, 0x3A, 0xFF}) {
        ASSERT_EQ(send(command(0x02, outputs)), 0);
        const auto r = exchange(command(0x81));
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.bytes.size(), 32u);
        // The 24-bit reading travels low byte first, so the constant 0x123456 shows up as 56 34
        // 12.
        EXPECT_EQ(bytes(r, 28, 31), (Bytes{0x56, 0x34, 0x12}));
        // Only the low four outputs are looped back to the inputs: with outputs 0x3A the low
        // nibble must read 0xA, and the 3 is not seen.
        EXPECT_EQ(r.bytes[0] & 0x0F, outputs & 0x0F) << "outputs " << int{outputs};
        EXPECT_NE(r.bytes[0] & 0xF0, 0) << "the high nibble is noise the host must mask";
        EXPECT_NE(r.bytes[26], 0xFF);
    }
}

TEST_F(Commands, CounterConversionsReturnSuccessiveValues)
{
    // The counter starts at 0 and moves on by one with each conversion, so a lost or repeated
    // conversion would show as a wrong value.
    start({kdsim::familyDevice(1, Signal{SignalKind::counter, 0})});
    for (uint32_t expected = 0; expected < 3; ++expected) {
        const auto r = exchange(command(0x81));
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.bytes[28] | r.bytes[29] << 8 | r.bytes[30] << 16, static_cast<int>(expected));
    }
}

TEST_F(Commands, EndScanEchoComesEvenWithoutAScan)
{
    start();
    const auto r = exchange(command(0x8A));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(bytes(r, 24, 29), (Bytes{0x01, 0x02, 0x03, 0x23, 0x00}));
}

// The last three fields are the state expected after the command. Zero is the power-on value, so a
// row with three zeros says that the command left the outputs, the channel and the DAC alone.
struct SilentCase {
    const char *name;
    Bytes command;
    uint8_t outputs, channel;
    uint16_t dac;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of SilentCase. Failures then show the case's name.
void PrintTo(const SilentCase &c, std::ostream *os)
{
    *os << c.name;
}

class SilentCommand : public Commands, public ::testing::WithParamInterface<SilentCase> {};

// Commands without a reply change the device and nothing comes back; a wrong
// check byte makes the firmware drop the command altogether.
TEST_P(SilentCommand, ChangesOnlyTheDeviceState)
{
    const SilentCase &c = GetParam();
    start();
    ASSERT_EQ(send(c.command), 0);
    expectSilence();
    const auto s = device().state();
    EXPECT_EQ(s.digitalOutputs, c.outputs);
    EXPECT_EQ(s.channel, c.channel);
    EXPECT_EQ(s.dacCode, c.dac);
    // These two flags matter most for the rows with a bad sign-on or scan start, where an accepted
    // command would have set one of them.
    EXPECT_FALSE(s.scanning);
    EXPECT_FALSE(s.signedOn);
    ASSERT_EQ(device().commandLog().size(), 1u) << "received, whatever its check byte";
}

// The third byte is the sum of the first two modulo 256: 0x02 + 0x5A = 0x5C, and 0x02 + 0xFF wraps
// to 0x01. The BadCheck rows break that sum. A DAC command carries the upper eight bits of a
// 14-bit code, then the lower six shifted left by two, sent twice: 0x33 * 64 + (0x30 >> 2) = 3264
// + 12 = 3276. The two lowest bits of that byte are dropped, so 0xFF and 0xFF give 16383.
INSTANTIATE_TEST_SUITE_P(Commands, SilentCommand,
                         ::testing::Values(SilentCase{"DigitalOutputs", {0x02, 0x5A, 0x5C}, 0x5A, 0, 0},
                                           SilentCase{"DigitalOutputsWrap", {0x02, 0xFF, 0x01}, 0xFF, 0, 0},
                                           SilentCase{"Channel", {0x04, 0x03, 0x07}, 0, 3, 0},
                                           SilentCase{"Dac1V", {0x0A, 0x33, 0x3D, 0x30, 0x30}, 0, 0, 3276},
                                           SilentCase{"DacTopWithLowBits", {0x0A, 0xFF, 0x09, 0xFF, 0xFF}, 0, 0, 16383},
                                           SilentCase{"ConnectCheck", {0x06, 0x00, 0x06}, 0, 0, 0},
                                           SilentCase{"OffsetCal", {0x82, 0x00, 0x82}, 0, 0, 0},
                                           SilentCase{"Reset", {0x01, 0x00, 0x01}, 0, 0, 0},
                                           SilentCase{"BadCheckDigout", {0x02, 0x05, 0x08}, 0, 0, 0},
                                           SilentCase{"BadCheckChannel", {0x04, 0x03, 0x00}, 0, 0, 0},
                                           SilentCase{"BadCheckSignOn", {0x00, 0x01, 0x00}, 0, 0, 0},
                                           SilentCase{"BadCheckConversion", {0x81, 0x00, 0x80}, 0, 0, 0},
                                           SilentCase{"BadCheckEndScan", {0x8A, 0x00, 0x8B}, 0, 0, 0},
                                           SilentCase{"BadCheckScanStart", {0xF0, 0x02, 0xF0}, 0, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The parameter picks the way to reset: true for a USB port reset, false for command 0x01. Both
// must lead to the same state, apart from the count of port resets.
class PowerOn : public Commands, public ::testing::WithParamInterface<bool> {};

TEST_P(PowerOn, ResetBringsBackThePowerOnState)
{
    const bool portReset = GetParam();
    start();
    ASSERT_EQ(exchange(command(0x00)).status, 0);
    // Each command moves part of the state away from its power-on value, as otherwise the checks
    // after the reset would prove nothing. The DAC, for example, goes to 0x10 * 64 + (0x40 >> 2) =
    // 1040.
    for (const Bytes &c : {command(0x02, 0x0F), command(0x04, 5), Bytes{0x0A, 0x10, 0x1A, 0x40, 0x40}, command(0x85),
                           rateCommand(0), command(0xF0, 1)})
        ASSERT_EQ(send(c), 0);
    ASSERT_EQ(read().status, 0) << "the rate echo";
    ASSERT_TRUE(device().state().scanning);

    if (portReset)
        ASSERT_EQ(libusb_reset_device(handle_), 0);
    else
        ASSERT_EQ(send(command(0x01)), 0);
    const auto s = device().state();
    EXPECT_FALSE(s.signedOn);
    EXPECT_FALSE(s.scanning);
    EXPECT_EQ(s.digitalOutputs, 0);
    EXPECT_EQ(s.channel, 0);
    EXPECT_EQ(s.dacCode, 0);
    EXPECT_EQ(s.divider, kdsim::kPowerOnDivider);
    EXPECT_EQ(s.offsetError, kdsim::analog::kPowerOnOffsetError);
    EXPECT_EQ(s.gainError, kdsim::analog::kPowerOnGainError);
    EXPECT_EQ(s.fifoRecords, 0u) << "queued scan data is gone";
    EXPECT_EQ(s.portResets, portReset ? 1u : 0u);
    // The scan was running until the reset, so this also shows that no late scan record reaches
    // the host.
    expectSilence();
}

INSTANTIATE_TEST_SUITE_P(By, PowerOn, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "UsbPortReset" : "ResetCommand"; });

// With freshRefusesConnect (kdusb-sim's default) the conversion reply that
// answers a connect check tells a fresh device from a signed-on one; other
// conversion replies do not change.
TEST_F(Commands, FreshDeviceRefusesTheConnectCheckUntilSignedOn)
{
    kdsim::DeviceSpec deviceSpec = kdsim::familyDevice();
    deviceSpec.freshRefusesConnect = true;
    start({deviceSpec});
    // The check itself has no reply; its verdict is byte 26 of the conversion that follows, 0xFF
    // for refused. A reply of the wrong length gives -1, which matches neither expected value.
    auto connectCheck = [&] {
        EXPECT_EQ(send(command(0x06)), 0);
        const auto r = exchange(command(0x81));
        EXPECT_EQ(r.status, 0);
        return r.bytes.size() == 32 ? r.bytes[26] : -1;
    };
    auto plainConversion = [&] { return exchange(command(0x81)).bytes.at(26); };
    EXPECT_EQ(connectCheck(), 0xFF);
    // The device is still fresh here, yet a conversion without a check before it reads 0x00: the
    // refusal marks only the reply that answers the check.
    EXPECT_EQ(plainConversion(), 0x00);
    ASSERT_EQ(exchange(command(0x00)).status, 0);  // sign-on
    EXPECT_EQ(connectCheck(), 0x00);
    ASSERT_EQ(send(command(0x01)), 0);  // firmware reset: fresh again
    EXPECT_EQ(connectCheck(), 0xFF);
    ASSERT_EQ(exchange(command(0x00)).status, 0);
    ASSERT_EQ(libusb_reset_device(handle_), 0);  // so is a port reset
    EXPECT_EQ(connectCheck(), 0xFF);
}

TEST_F(Commands, FreshDeviceAcceptsTheConnectCheckByDefault)
{
    start();
    EXPECT_EQ(send(command(0x06)), 0);
    EXPECT_EQ(exchange(command(0x81)).bytes.at(26), 0x00);
}

struct CalCase {
    const char *name;
    uint8_t command;
    bool removesOffset, removesGain;
};

void PrintTo(const CalCase &c, std::ostream *os)
{
    *os << c.name;
}

class Calibration : public Commands, public ::testing::WithParamInterface<CalCase> {
protected:
    // Leaves the DAC at code 3276 and the converter on channel 7, and returns the 24-bit reading
    // put together from its low byte upwards. It can be called again after a calibration to
    // compare the two readings.
    uint32_t dacReading()
    {  // 1.000 V on the DAC, read back on its channel
        EXPECT_EQ(send({0x0A, 0x33, 0x3D, 0x30, 0x30}), 0);
        EXPECT_EQ(send(command(0x04, 7)), 0);
        const auto r = exchange(command(0x81));
        EXPECT_EQ(r.status, 0);
        return r.bytes[28] | r.bytes[29] << 8 | r.bytes[30] << 16;
    }
};

TEST_P(Calibration, RemovesItsPartOfTheBuiltInError)
{
    const CalCase &c = GetParam();
    start();  // sine signal; the DAC reads back on channel 7
    const double exact = kdsim::analog::codeForVolts(3276 / 3276.0);
    // One DAC code is 1/3276 V; dividing by the volts per count turns that into converter counts,
    // the unit of the readings.
    const double oneDacStep = 1.0 / 3276 / kdsim::kVoltsPerCount;
    const uint32_t before = dacReading();
    EXPECT_NE(before, exact) << "the device starts with an error";
    // The subtraction is done in double because exact is one, so a reading below the exact code
    // gives a negative difference and does not wrap around.
    EXPECT_LT(std::abs(before - exact), oneDacStep) << "but reads back within one DAC step";

    ASSERT_EQ(send(command(c.command)), 0);
    const auto s = device().state();
    // Comparing with the flag checks both directions: the calibration must clear its own error and
    // must leave the other one in place.
    EXPECT_EQ(s.offsetError == 0, c.removesOffset);
    EXPECT_EQ(s.gainError == 0, c.removesGain);
    // The reading can be held to the exact code only when both errors are gone; after a single
    // calibration the other one still shifts it.
    if (c.removesOffset && c.removesGain) {
        EXPECT_EQ(dacReading(), exact);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, Calibration,
                         ::testing::Values(CalCase{"Offset", 0x82, true, false},
                                           CalCase{"FullScale", 0x83, false, true},
                                           CalCase{"System", 0x85, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Commands, LogRecordsEveryCommandInOrderWithItsTime)
{
    start();
    // The last command has a wrong check byte, 0x00 where 0x02 + 0x05 needs 0x07, and must be
    // logged all the same.
    const std::vector<Bytes> sent = {
        command(0x04, 3), {0x84, 0x32, 0x81, 0x00, 0x22}, command(0x81), {0x02, 0x05, 0x00}};
    for (const Bytes &c : sent) ASSERT_EQ(send(c), 0);
    const auto log = device().commandLog();
    ASSERT_EQ(log.size(), sent.size());
    double previous = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        Bytes full = sent[i];
        // A log entry always holds eight bytes, so the shorter command is padded with zeros before
        // the comparison.
        full.resize(8);
        EXPECT_EQ(Bytes(log[i].bytes.begin(), log[i].bytes.end()), full) << "command " << i;
        EXPECT_GE(log[i].seconds, previous);
        previous = log[i].seconds;
    }
    // Log times and the bus clock share one time base, so no entry may lie later than now.
    EXPECT_LE(previous, bus_->seconds());
}

TEST_F(Commands, SilentDeviceTimesOutAndStillAnswersAfterwards)
{
    start();
    kdtest::Transfer r;
    const double ms = kdtest::elapsedMs([&] { r = read(kdsim::kRecordSize, 100); });
    EXPECT_EQ(r.status, LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(ms, 100);
    // The abandoned read is gone: the next reply reaches the next read.
    const auto reply = exchange(command(0x00));
    ASSERT_EQ(reply.status, 0);
    EXPECT_EQ(reply.bytes[29], 0x8C);
}

TEST_F(Commands, WaitingForTheDeviceCostsNoProcessorTime)
{
    start();
    timespec t0{}, t1{};
    // This clock adds up the processor time of all threads in the process, so a busy loop in any
    // of them would count, not just one in the reading thread.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
    EXPECT_EQ(read(kdsim::kRecordSize, 1000).status, LIBUSB_ERROR_TIMEOUT);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
    // The nanosecond part may be negative, which the sum evens out: from 1.9 s to 2.1 s it is 1 -
    // 0.8 = 0.2 s.
    const double cpu = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    EXPECT_LT(cpu, 0.2) << "a second of waiting must not spin a core";
}

TEST_F(Commands, DeviceOfAnotherVendorAnswersNothing)
{
    start({kdsim::foreignDevice()});
    // The write succeeds and is logged although the device does not act on it, so a host can tell
    // such a device only by the missing reply.
    ASSERT_EQ(send(command(0x00)), 0);
    expectSilence();
    EXPECT_FALSE(device().state().signedOn);
    EXPECT_EQ(device().commandLog().size(), 1u);
}

}  // namespace
