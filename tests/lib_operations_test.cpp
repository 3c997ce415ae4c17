// SPDX-License-Identifier: MIT
// Single operations on a signed-on simulated device: one conversion in volts,
// digital inputs and outputs, the DAC, channel selection; their failures,
// refusals, diagnostics and the debug flag.
#include <chrono>
#include <cmath>
#include <limits>

#include "support/recorded_sleeps.h"
#include "support/lib_bus_fixture.h"

namespace {

using kdsim::SignalKind;
using kdsim::WriteError;
using kdtest::Command;
using kdtest::printedBy;

// A request is multiplied by 3276 and cut to a whole code, so 1.0 V becomes code 3276. One step is
// therefore the largest error a loopback reading may show.
constexpr double kDacStep = 1.0 / 3276.0;  // volts per DAC code
// The sentinels are values a good call cannot give: conversions stay within about 5 V of zero and
// the inputs are at most 0x0F. An output that still holds its sentinel was not written.
constexpr double kSentinelVolts = -123.25;
constexpr unsigned char kSentinelByte = 0x5A;
constexpr int32_t kSentinelErr = 0x7777;

class Operations : public kdtest::SignedOnDevice {};

// ---- conversion --------------------------------------------------------------

TEST_F(Operations, ConversionGivesTheReferenceVoltsExactly)
{
    // Codes are offset binary: volts = (code - 0x800000) * 5.9604645e-7. Code 0 gives -8388608 *
    // 5.9604645e-7 = -5.0000000188416, slightly past -5 V, and the top code ends one step short of
    // the same magnitude. The comparison is exact, so a scale of 10/2^24 would fail.
    const struct {
        uint32_t code;
        double volts;
    } cases[] = {
        {0x800000, 0.0},
        {0x800001, 5.9604645e-7},  // the decimal scale, not 10/2^24
        {0x000000, -5.0000000188416},
        {0xFFFFFF, 4.99999942279515},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        device().setSignal({SignalKind::constant, c.code});
        double volts = kSentinelVolts;
        ASSERT_EQ(EX_GetOneConversion(kNumber, &volts), 1);
        EXPECT_EQ(volts, c.volts);
        EXPECT_EQ(KD_Volts(static_cast<int32_t>(c.code)), c.volts) << "a C host's codes in the same volts";
    }
    // Bytes 3 and 4 still hold what sign-on's CMD_RATE (84 32 81 00 22) left there.
    const std::vector<Command> expected(4, Command{0x81, 0x00, 0x81, 0x00, 0x22, 0, 0, 0});
    // One command for each of the four codes: a conversion is a single write, with byte 2 the sum
    // of bytes 0 and 1.
    EXPECT_EQ(commands(), expected);
}

TEST_F(Operations, ReplyBytesNotDeliveredReadAsZero)
{
    // This code has non-zero bytes, so a reply buffer that was not cleared would repeat
    // 5.9604645e-7 in the second reading instead of giving the voltage of code 0.
    device().setSignal({SignalKind::constant, 0x800001});
    ASSERT_EQ(EX_SendDigout(kNumber, 0x06), 1);
    double volts = kSentinelVolts;
    ASSERT_EQ(EX_GetOneConversion(kNumber, &volts), 1);  // leaves the code in the reply buffer
    ASSERT_EQ(volts, 5.9604645e-7);

    // A 16-byte reply brings byte 0 but not bytes 28 to 30, which the cleared buffer reads as 0.
    kdsim::Faults shortReply;
    shortReply.shortReply = 2;
    device().setFaults(shortReply);
    ASSERT_EQ(EX_GetOneConversion(kNumber, &volts), 1);
    // With bytes 28 to 30 read as zero the code is 0, the negative end of the range, and the call
    // still reports success. A short reply thus looks like a real reading of about -5 V.
    EXPECT_EQ(volts, -5.0000000188416);
    unsigned char digin = kSentinelByte;
    ASSERT_EQ(EX_GetDigin(kNumber, &digin), 1);
    // Byte 0 lies in the part that was delivered, so the inputs are still right.
    EXPECT_EQ(digin, 0x06);
}

// Byte 26 lies outside the code bytes 28 to 30. The conversion call does not treat 0xFF there as a
// failure, and it returns the same volts as without the fault.
TEST_F(Operations, RefusalByteInTheReplyLeavesTheReading)
{
    device().setSignal({SignalKind::constant, 0x800001});
    kdsim::Faults refuse;
    refuse.refuseConnect = true;  // reply byte 26 = 0xFF
    device().setFaults(refuse);
    double volts = kSentinelVolts;
    ASSERT_EQ(EX_GetOneConversion(kNumber, &volts), 1);
    EXPECT_EQ(volts, 5.9604645e-7);
}

TEST_F(Operations, WaitsFollowTheirTransfers)
{
    // Each list holds the waits in microseconds, in the order they are asked for. EX_SendChan has
    // two: 200000 after the channel write, then 500 between the conversion write and its read.
    // Both DAC entry points ask for none.
    const struct {
        const char *name;
        unsigned char (*call)();
        std::vector<useconds_t> sleeps;
    } cases[] = {
        {"getConversion",
         [] {
             double v;
             unsigned char d;
             return getConversion(hDevice_global, kNumber, &v, &d, 0, &iErr);
         },
         {2000, 2000}},  // after the write, after the read
        {"EX_GetOneConversion",
         [] {
             double v;
             return EX_GetOneConversion(kNumber, &v);
         },
         {2000, 2000}},
        {"getDigitalInput",
         [] {
             unsigned char d;
             return getDigitalInput(hDevice_global, kNumber, &d, 0, &iErr);
         },
         {500}},
        {"EX_GetDigin",
         [] {
             unsigned char d;
             return EX_GetDigin(kNumber, &d);
         },
         {500}},
        {"EX_SendChan",
         [] {
             unsigned char d;
             return EX_SendChan(kNumber, 2, &d);
         },
         {200000, 500}},
        {"EX_SendDigout", [] { return EX_SendDigout(kNumber, 1); }, {}},
        {"EX_SendDAC", [] { return EX_SendDAC(kNumber, 1.0, 0); }, {}},
        {"EX_SendDAC_noWait", [] { return EX_SendDAC_noWait(kNumber, 1.0, 0); }, {}},
    };
    // Created after the fixture has signed on, so the waits of sign-on are not in the first list.
    // Each take() is compared with the waits of one call alone.
    kdtest::RecordedSleeps sleeps;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.call(), 1);
        EXPECT_EQ(sleeps.take(), c.sleeps);
    }
}

// ---- digital inputs and outputs ---------------------------------------------

TEST_F(Operations, DigitalOutputsLoopBackToTheInputs)
{
    // The simulated reply sets the high nibble of byte 0; only the low one is the inputs.
    const struct {
        // The check byte is 0x02 plus the value, modulo 256: 0xF3 gives 0xF5, and 0xFF wraps to
        // 0x01. The inputs are the value's low nibble, so 0xF3 reads back as 0x3.
        unsigned char value, checkByte, inputs;
    } cases[] = {{0x00, 0x02, 0x0}, {0x05, 0x07, 0x5}, {0x0A, 0x0C, 0xA},
                 {0x0F, 0x11, 0xF}, {0xF3, 0xF5, 0x3}, {0xFF, 0x01, 0xF}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.value));
        // Cleared in each round so that the log holds just this round's three commands: the output
        // write, then one conversion command from each of the two reads.
        device().clearCommandLog();
        ASSERT_EQ(EX_SendDigout(kNumber, c.value), 1);
        EXPECT_EQ(device().state().digitalOutputs, c.value);

        unsigned char digin = kSentinelByte;
        ASSERT_EQ(EX_GetDigin(kNumber, &digin), 1);
        EXPECT_EQ(digin, c.inputs);

        unsigned char fromConversion = kSentinelByte;
        double volts;
        int32_t err = kSentinelErr;
        ASSERT_EQ(getConversion(hDevice_global, kNumber, &volts, &fromConversion, 0, &err), 1);
        EXPECT_EQ(fromConversion, c.inputs);
        // A good call leaves the error word alone, so a caller cannot take its value as a sign of
        // success.
        EXPECT_EQ(err, kSentinelErr);

        const auto sent = commands();
        ASSERT_EQ(sent.size(), 3u);
        // A digital output command sets bytes 0 to 2; the 00 22 after them was already in the
        // command buffer.
        EXPECT_EQ(sent[0], (Command{0x02, c.value, c.checkByte, 0x00, 0x22, 0, 0, 0}));
    }
}

// The inputs are four bits: whatever the device sets above them in reply byte 0
// (bit 4 included) is not an input, on every road that reads them.
TEST_F(Operations, OnlyTheLowNibbleOfReplyByteZeroIsTheInputs)
{
    // Every function that returns the inputs appears here with one signature, so the same cases
    // run through them all. A mask missing from one of them would show under its name.
    const struct {
        const char *name;
        unsigned char (*read)(unsigned char *);
    } readers[] = {
        {"getConversion",
         [](unsigned char *d) {
             double v;
             return getConversion(hDevice_global, kNumber, &v, d, 0, &iErr);
         }},
        {"getDigitalInput", [](unsigned char *d) { return getDigitalInput(hDevice_global, kNumber, d, 0, &iErr); }},
        {"EX_GetDigin", [](unsigned char *d) { return EX_GetDigin(kNumber, d); }},
        {"EX_SendChan", [](unsigned char *d) { return EX_SendChan(kNumber, 3, d); }},
    };
    const struct {
        // The outputs stay within four bits, so the expected inputs equal them without masking.
        // 0x10 tries bit 4 on its own, and 0xF0 the whole high nibble.
        uint8_t highBits, outputs;
    } cases[] = {{0x10, 0x05}, {0x10, 0x0F}, {0xF0, 0x00}, {0xF0, 0x0A}};
    for (const auto &c : cases) {
        kdsim::Faults f;
        f.diginHighBits = c.highBits;
        device().setFaults(f);
        ASSERT_EQ(EX_SendDigout(kNumber, c.outputs), 1);
        for (const auto &r : readers) {
            SCOPED_TRACE(testing::Message()
                         << r.name << ", high bits " << int{c.highBits} << ", outputs " << int{c.outputs});
            unsigned char inputs = kSentinelByte;
            ASSERT_EQ(r.read(&inputs), 1);
            EXPECT_EQ(inputs, c.outputs);
            // Checks the raw reply, to prove that the fault took effect: with 0x10 the high nibble
            // is 0xB0, with 0xF0 it is 0xF0. Without this the test could pass on a reply that had
            // nothing to mask.
            EXPECT_EQ(dataOut[0] & 0xF0, 0xA0 | c.highBits) << "the device set the high bits";
        }
    }
}

// ---- channel -------------------------------------------------------------------

TEST_F(Operations, SendChanSelectsWaitsAndReturnsTheInputs)
{
    // Sets a known pattern for EX_SendChan to return, since its last step is a read of the inputs.
    ASSERT_EQ(EX_SendDigout(kNumber, 0x09), 1);
    // Code 3276 has 12 in its low six bits; shifted left by two that is 0x30, which both later
    // commands then carry unchanged in bytes 3 and 4.
    ASSERT_EQ(EX_SendDAC(kNumber, 1.0, 0), 1);  // leaves 30 30 in bytes 3 and 4
    const struct {
        // The check byte is 0x04 plus the channel, modulo 256, so channel 0xFF gives 0x03. That
        // channel is sent as it is, with no range check in the way.
        unsigned char channel, checkByte;
    } cases[] = {{0x01, 0x05}, {0xFF, 0x03}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.channel));
        device().clearCommandLog();
        unsigned char digin = kSentinelByte;
        ASSERT_EQ(EX_SendChan(kNumber, c.channel, &digin), 1);
        EXPECT_EQ(digin, 0x09);
        EXPECT_EQ(device().state().channel, c.channel);

        const auto log = device().commandLog();
        // The channel command must come first and the conversion command second, because the
        // inputs come back in the reply to a conversion.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].bytes, (Command{0x04, c.channel, c.checkByte, 0x30, 0x30, 0, 0, 0}));
        EXPECT_EQ(log[1].bytes, (Command{0x81, 0x00, 0x81, 0x30, 0x30, 0, 0, 0}));
        EXPECT_GE(log[1].seconds - log[0].seconds, 0.2);  // the channel settles first
    }
}

// ---- DAC -----------------------------------------------------------------------

TEST_F(Operations, DacCommandBytesFollowTheCodeAndTheLowBits)
{
    // Dividing the top code by the scale gives about 5.0009 V. The next double below it already
    // falls to code 16382, so the pair pins the clamp's exact edge.
    const double top = 16383 / 3276.0;  // the smallest request that gives the top code
    const double inf = std::numeric_limits<double>::infinity();
    // The 14-bit code is split: its top eight bits go in byte 1, its low six, shifted left by two,
    // in bytes 3 and 4, where the caller's low bits are added. For 2.5 V the code is 8190: 8190 >>
    // 6 = 0x7F, and 62 << 2 = 0xF8. Byte 2 is 0x0A plus byte 1, modulo 256. Adding 0x20 to 0xF0
    // wraps to 0x10 and does not carry into byte 1.
    const struct {
        double volts;
        unsigned char lowBits;
        // Shown in the trace of a failing case but not compared; the bytes are what is checked.
        int code;  // for the reader
        std::array<uint8_t, 5> bytes;
    } cases[] = {
        {0.0, 0, 0, {0x0A, 0x00, 0x0A, 0x00, 0x00}},
        {0.3, 0, 982, {0x0A, 0x0F, 0x19, 0x58, 0x58}},
        {1.0, 0, 3276, {0x0A, 0x33, 0x3D, 0x30, 0x30}},
        {1.0, 3, 3276, {0x0A, 0x33, 0x3D, 0x33, 0x33}},
        {2.5, 0, 8190, {0x0A, 0x7F, 0x89, 0xF8, 0xF8}},
        {5.0, 0, 16380, {0x0A, 0xFF, 0x09, 0xF0, 0xF0}},
        {5.1, 0, 16383, {0x0A, 0xFF, 0x09, 0xFC, 0xFC}},
        {5.1, 255, 16383, {0x0A, 0xFF, 0x09, 0xFB, 0xFB}},
        // low bits beyond 3 add into the code bits and wrap
        {1.0, 4, 3276, {0x0A, 0x33, 0x3D, 0x34, 0x34}},
        {5.0, 0x20, 16380, {0x0A, 0xFF, 0x09, 0x10, 0x10}},
        // the top clamp is decided on the product, before any conversion
        {top, 0, 16383, {0x0A, 0xFF, 0x09, 0xFC, 0xFC}},
        {std::nextafter(top, 0.0), 0, 16382, {0x0A, 0xFF, 0x09, 0xF8, 0xF8}},
        {1e300, 0, 16383, {0x0A, 0xFF, 0x09, 0xFC, 0xFC}},
        {inf, 1, 16383, {0x0A, 0xFF, 0x09, 0xFD, 0xFD}},
        // below one step, and below zero, give code 0
        {0.0003, 0, 0, {0x0A, 0x00, 0x0A, 0x00, 0x00}},
        {-0.0, 0, 0, {0x0A, 0x00, 0x0A, 0x00, 0x00}},
        {-1.0, 2, 0, {0x0A, 0x00, 0x0A, 0x02, 0x02}},
        {-inf, 0, 0, {0x0A, 0x00, 0x0A, 0x00, 0x00}},
    };
    // Both entry points must send the same bytes for every request, so one table serves them.
    const struct {
        const char *name;
        unsigned char (*send)(uint16_t, double, unsigned char);
    } entryPoints[] = {{"EX_SendDAC", EX_SendDAC}, {"EX_SendDAC_noWait", EX_SendDAC_noWait}};

    for (const auto &e : entryPoints) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message()
                         << e.name << " " << c.volts << " V, low bits " << int{c.lowBits} << ", code " << c.code);
            device().clearCommandLog();
            ASSERT_EQ(e.send(kNumber, c.volts, c.lowBits), 1);
            EXPECT_EQ(iRetCode, 0);
            const Command expected{c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3], c.bytes[4], 0, 0, 0};
            // Comparing the whole log also proves that each call sends exactly one command.
            EXPECT_EQ(commands(), std::vector<Command>{expected});
        }
    }
}

// NaN compares false with every bound, so range clamps alone would let it through to an integer
// conversion that C++ leaves undefined. It has to be refused before a command is built.
TEST_F(Operations, DacRefusesNotANumber)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    iErr = kSentinelErr;
    EXPECT_EQ(EX_SendDAC(kNumber, nan, 0), 0);
    EXPECT_EQ(EX_SendDAC_noWait(kNumber, nan, 0), 0);
    int32_t err = kSentinelErr;
    // setDAC takes the voltage by pointer and has its own error word, so the refusal is checked
    // below the entry points too.
    EXPECT_EQ(setDAC(hDevice_global, kNumber, 0, &nan, 0, &err), 0);
    EXPECT_TRUE(commands().empty());
    // No transfer took place, so there is no status to report: only the return value of 0 tells
    // the caller.
    EXPECT_EQ(iErr, kSentinelErr);
    EXPECT_EQ(err, kSentinelErr);
}

TEST_F(Operations, DacLoopsBackWithinOneStep)
{
    const unsigned char loopback = kdsim::DeviceSpec{}.dacChannel;
    unsigned char digin;
    // Conversions read the selected channel, so the channel that carries the DAC must be chosen
    // before the loop.
    ASSERT_EQ(EX_SendChan(kNumber, loopback, &digin), 1);
    for (double volts : {0.3, 1.0, 2.5, 4.9}) {
        SCOPED_TRACE(volts);
        ASSERT_EQ(EX_SendDAC(kNumber, volts, 0), 1);
        double read = kSentinelVolts;
        ASSERT_EQ(EX_GetOneConversion(kNumber, &read), 1);
        // The code is cut, not rounded: 0.3 V asks for 982.8 steps, gets 982, and reads back about
        // 0.00024 V low.
        EXPECT_NEAR(read, volts, kDacStep);
    }
}

// ---- failures --------------------------------------------------------------------

struct Outputs {
    // A fresh object starts with both sentinels, so a test can also see a write to the output that
    // the call was not meant to touch.
    double volts = kSentinelVolts;
    unsigned char digin = kSentinelByte;
};

// One failing call and all it may leave behind. The lists show how far it got: a read timeout in
// EX_GetOneConversion has its command received and one wait of 2000, while a failed write has
// neither.
struct FailureCase {
    const char *name;
    kdsim::Faults faults;
    unsigned char (*call)(Outputs &);
    // Expected in both iErr and iRetCode after the failure.
    int32_t status;
    std::vector<uint8_t> received;  // byte 0 of what reached the device (a failed write does not)
    std::vector<useconds_t> sleeps;
    const char *printed;  // with fAllowPrintf and bDBG both set
    bool clearsDebug;     // the entry point clears bDBG, failure or not
};

// The error is tied to one command byte, so other writes still pass. This lets EX_SendChan send
// its channel command and then fail on the conversion write.
kdsim::Faults writeFails(uint8_t command, WriteError error)
{
    kdsim::Faults f;
    f.writeErrors = {{.command = command, .error = error}};
    return f;
}

// The command reaches the device but its answer does not come back, so the call fails in the read
// with a timeout, after the wait that follows the write.
kdsim::Faults noReply()
{
    kdsim::Faults f;
    f.noReply = 1;
    return f;
}

// Messages are compared whole, line ends included. An empty one under an entry point that clears
// bDBG means the flag was gone before the routine below could print; getDigitalInput and setDigout
// are also called directly with their own debug argument, and then they do print.
const FailureCase kFailures[] = {
    {"ConversionWriteIoError",
     writeFails(CMD_GET_CONVERSION, WriteError::io),
     [](Outputs &o) { return EX_GetOneConversion(1, &o.volts); },
     LIBUSB_ERROR_IO,
     {},
     {},
     "transfer return code: -1 in io\ngetConversion error -1 in bulk transfer\n",
     false},
    {"ConversionReadTimeout",
     noReply(),
     [](Outputs &o) { return EX_GetOneConversion(1, &o.volts); },
     LIBUSB_ERROR_TIMEOUT,
     {CMD_GET_CONVERSION},
     {2000},
     "send get-conv token success.\n\ngetConversoin error in bulk transfer\n",
     false},
    {"DiginWriteStall",
     writeFails(CMD_GET_CONVERSION, WriteError::stall),
     [](Outputs &o) { return EX_GetDigin(1, &o.digin); },
     LIBUSB_ERROR_PIPE,
     {},
     {},
     "",
     true},
    {"DigitalInputWriteIoError",
     writeFails(CMD_GET_CONVERSION, WriteError::io),
     [](Outputs &o) { return getDigitalInput(hDevice_global, 1, &o.digin, 1, &iErr); },
     LIBUSB_ERROR_IO,
     {},
     {},
     "transfer return code: -1 in io\n",
     false},
    {"DigitalInputReadTimeout",
     noReply(),
     [](Outputs &o) { return getDigitalInput(hDevice_global, 1, &o.digin, 1, &iErr); },
     LIBUSB_ERROR_TIMEOUT,
     {CMD_GET_CONVERSION},
     {500},
     "getDigitalInput - error in bulk transfer\n",
     false},
    // sendChan's message needs fAllowPrintf only; a failed change neither waits nor reads.
    {"SendChanWriteStall",
     writeFails(CMD_CHANNEL, WriteError::stall),
     [](Outputs &o) { return EX_SendChan(1, 3, &o.digin); },
     LIBUSB_ERROR_PIPE,
     {},
     {},
     "Error -9 in bulk transfer\n",
     true},
    {"SendChanReadTimeout",
     noReply(),
     [](Outputs &o) { return EX_SendChan(1, 3, &o.digin); },
     LIBUSB_ERROR_TIMEOUT,
     {CMD_CHANNEL, CMD_GET_CONVERSION},
     {200000, 500},
     "",
     true},
    {"SendDigoutWriteIoError",
     writeFails(CMD_DIGOUT, WriteError::io),
     [](Outputs &) { return EX_SendDigout(1, 0x0F); },
     LIBUSB_ERROR_IO,
     {},
     {},
     "",
     true},
    {"SetDigoutWriteIoError",
     writeFails(CMD_DIGOUT, WriteError::io),
     [](Outputs &) { return setDigout(hDevice_global, 1, 0x0F, 1, &iErr); },
     LIBUSB_ERROR_IO,
     {},
     {},
     "setDigou error -1 in bulk transfer\n",
     false},
    {"SendDacWriteTimeout",
     writeFails(CMD_DAC, WriteError::timeout),
     [](Outputs &) { return EX_SendDAC(1, 1.0, 0); },
     LIBUSB_ERROR_TIMEOUT,
     {},
     {},
     "setDAC error -7 in bulk transfer\n",
     false},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase. Without it a failing case would be described by a dump of the struct's bytes.
void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class Failures : public kdtest::SignedOnDevice, public testing::WithParamInterface<FailureCase> {};

// Runs each case twice on a newly signed-on device: with its fault, to see what a failure changes,
// then without it, to see that nothing of the failure blocks the next call.
TEST_P(Failures, LeaveOutputsAndReportTheStatus)
{
    const FailureCase &c = GetParam();
    // Set in the test body, after the fixture's sign-on, so the fault can hit only the call under
    // test.
    device().setFaults(c.faults);
    iErr = kSentinelErr;
    // Both gates are open so that any message the failure can print is caught.
    AllowPrintf(1);
    bDBG = 1;
    Outputs out;
    // Starts at 1 so that the 0 expected below must come from the call.
    unsigned char result = 1;
    kdtest::RecordedSleeps sleeps;
    EXPECT_EQ(printedBy([&] { result = c.call(out); }), c.printed);
    EXPECT_EQ(sleeps.take(), c.sleeps);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(iErr, c.status);
    EXPECT_EQ(iRetCode, c.status);
    EXPECT_EQ(out.volts, kSentinelVolts);
    EXPECT_EQ(out.digin, kSentinelByte);
    EXPECT_EQ(codes(), c.received);
    EXPECT_EQ(bDBG, c.clearsDebug ? 0 : 1);

    // The next good call succeeds; iErr is only written on failure.
    device().setFaults({});
    // Closes only one of the gates: setDAC's success line depends on the debug flag alone and can
    // still appear.
    AllowPrintf(0);
    EXPECT_EQ(c.call(out), 1);
    // iErr keeps the old failure through a later success, while iRetCode goes back to 0. A caller
    // must look at the return value before reading iErr.
    EXPECT_EQ(iErr, c.status);
    EXPECT_EQ(iRetCode, 0);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, Failures, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase> &p) { return p.param.name; });

// A conversion exchange clears the reply buffer before its command write: when
// that write fails, dataOut holds 32 zero bytes, never the reply before it.
TEST_F(Operations, FailedConversionWriteLeavesTheReplyBufferZero)
{
    // Each function that sends a conversion command is here, since each has to clear the buffer
    // itself or through what it calls.
    const struct {
        const char *name;
        WriteError error;
        unsigned char (*call)();
    } cases[] = {
        {"getConversion", WriteError::stall,
         [] {
             double v;
             unsigned char d;
             return getConversion(hDevice_global, kNumber, &v, &d, 0, &iErr);
         }},
        {"getDigitalInput", WriteError::io,
         [] {
             unsigned char d;
             return getDigitalInput(hDevice_global, kNumber, &d, 0, &iErr);
         }},
        {"EX_GetOneConversion", WriteError::io,
         [] {
             double v;
             return EX_GetOneConversion(kNumber, &v);
         }},
        {"EX_GetDigin", WriteError::stall,
         [] {
             unsigned char d;
             return EX_GetDigin(kNumber, &d);
         }},
        {"EX_SendChan", WriteError::stall,
         [] {
             unsigned char d;
             return EX_SendChan(kNumber, 2, &d);  // the channel write succeeds, the conversion write fails
         }},
    };
    // The top code and all four outputs on give a reply with non-zero bytes at both ends of the
    // data, so leftovers cannot pass for a cleared buffer.
    device().setSignal({SignalKind::constant, 0xFFFFFF});
    ASSERT_EQ(EX_SendDigout(kNumber, 0x0F), 1);
    const uint8_t zeros[32] = {};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Lifts the previous round's write error; otherwise the conversion that fills the buffer
        // would fail as well.
        device().setFaults({});
        double volts;
        ASSERT_EQ(EX_GetOneConversion(kNumber, &volts), 1);
        // 0xA0 from the simulated high nibble plus inputs 0x0F. Byte 30 below is the top byte of
        // code 0xFFFFFF.
        ASSERT_EQ(dataOut[0], 0xAF);  // a reply that is not zero in the buffer
        ASSERT_EQ(dataOut[30], 0xFF);
        device().setFaults(writeFails(CMD_GET_CONVERSION, c.error));
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(kdtest::hex(dataOut, 32), kdtest::hex(zeros, 32));
    }
}

// ---- refusals and the debug flag -----------------------------------------------------

struct EntryPoint {
    const char *name;
    unsigned char (*call)(Outputs &);
    // The two flags differ when the sign-on check comes before the clearing: EX_SendDigout and
    // EX_GetDigin clear bDBG when they run but leave it when they refuse. EX_SendChan clears it
    // either way.
    bool clearsDebug;             // when it runs
    bool clearsDebugWhenRefused;  // when it refuses for want of fSignedOn
};

// The arguments are all valid, so when these calls fail in the tests below the cause is the state
// of the sign-on flag or the handle. A new entry point added here is covered by all three tests.
const EntryPoint kEntryPoints[] = {
    {"EX_SendChan", [](Outputs &o) { return EX_SendChan(1, 2, &o.digin); }, true, true},
    {"EX_SendDigout", [](Outputs &) { return EX_SendDigout(1, 0x03); }, true, false},
    {"EX_GetDigin", [](Outputs &o) { return EX_GetDigin(1, &o.digin); }, true, false},
    {"EX_SendDAC", [](Outputs &) { return EX_SendDAC(1, 2.0, 0); }, false, false},
    {"EX_SendDAC_noWait", [](Outputs &) { return EX_SendDAC_noWait(1, 2.0, 0); }, false, false},
    {"EX_GetOneConversion", [](Outputs &o) { return EX_GetOneConversion(1, &o.volts); }, false, false},
};

TEST_F(Operations, EntryPointsClearOrPassOnTheDebugFlag)
{
    for (const auto &e : kEntryPoints) {
        SCOPED_TRACE(e.name);
        // Set again in each round, because the entry point before may have cleared it.
        bDBG = 1;
        Outputs out;
        unsigned char result = 0;
        printedBy([&] { result = e.call(out); });  // EX_SendDAC's message needs the flag alone
        EXPECT_EQ(result, 1);
        EXPECT_EQ(bDBG, e.clearsDebug ? 0 : 1);
    }
}

TEST_F(Operations, EntryPointsRefuseWhenNotSignedOn)
{
    // Only the flag is changed and the device stays open, so the refusal rests on fSignedOn alone.
    fSignedOn = 0;
    for (const auto &e : kEntryPoints) {
        SCOPED_TRACE(e.name);
        bDBG = 1;
        iErr = kSentinelErr;
        Outputs out;
        EXPECT_EQ(e.call(out), 0);
        EXPECT_EQ(bDBG, e.clearsDebugWhenRefused ? 0 : 1);
        // A refusal writes no status; iErr is kept for failed transfers.
        EXPECT_EQ(iErr, kSentinelErr);
        EXPECT_EQ(out.volts, kSentinelVolts);
        EXPECT_EQ(out.digin, kSentinelByte);
    }
    // Looked at once after the loop, which covers all the entry points together.
    EXPECT_TRUE(commands().empty());
}

TEST_F(Operations, NothingReachesAClosedDevice)
{
    // The reverse of the test before: the flag still allows the calls, so it is the closed handle
    // that must stop them.
    closeDev();  // fSignedOn stays 1
    ASSERT_EQ(fSignedOn, 1);
    iErr = kSentinelErr;
    for (const auto &e : kEntryPoints) {
        SCOPED_TRACE(e.name);
        Outputs out;
        EXPECT_EQ(e.call(out), 0);
        EXPECT_EQ(out.volts, kSentinelVolts);
        EXPECT_EQ(out.digin, kSentinelByte);
    }
    EXPECT_EQ(iErr, kSentinelErr);
    EXPECT_TRUE(commands().empty());
}

// ---- diagnostics on success ----------------------------------------------------------

TEST_F(Operations, SuccessMessagesFollowTheirGates)
{
    // The reply carries the code low byte first: 0x45, 0x23, 0x81 are the 69, 35 and 129 in bytes
    // 28 to 30. The volts are 0x12345 = 74565 steps of 5.9604645e-7, printed as 0.044444.
    device().setSignal({SignalKind::constant, 0x812345});
    const std::string dump = "send get-conv token success.\n\n"
                             "\033[H\033[2J"  // the terminal's clear sequence, written directly: no shell runs
                             "success reading conversion:\n"
                             "dataOut[0]: 160 \n"  // the simulated reply's high nibble 0xA, inputs 0
                             "dataOut[24]: 0 \n"
                             "dataOut[25]: 0 \n"
                             "dataOut[26]: 0\n"
                             "dataOut[27]: 0\n"
                             "dataOut[28]: 69\n"
                             "dataOut[29]: 35\n"
                             "dataOut[30]: 129\n"
                             "dataOut[31]: 0\n\n"
                             "volts: 0.044444\n\n";
    const std::string dacSuccess = "send analog-out token success.\n\n";
    const struct {
        const char *name;
        unsigned char (*call)();
        // The conversion is tried with all four settings of the two gates and prints only with
        // both open. The DAC prints whenever debug is 1, whatever allow is.
        unsigned char allow, debug;
        std::string printed;
    } cases[] = {
        // getConversion: F+D
        {"conversion",
         [] {
             double v;
             return EX_GetOneConversion(1, &v);
         },
         0, 0, ""},
        {"conversion",
         [] {
             double v;
             return EX_GetOneConversion(1, &v);
         },
         1, 0, ""},
        {"conversion",
         [] {
             double v;
             return EX_GetOneConversion(1, &v);
         },
         0, 1, ""},
        {"conversion",
         [] {
             double v;
             return EX_GetOneConversion(1, &v);
         },
         1, 1, dump},
        // setDAC's success message: the debug flag alone
        {"dac", [] { return EX_SendDAC(1, 1.0, 0); }, 0, 0, ""},
        {"dac", [] { return EX_SendDAC(1, 1.0, 0); }, 1, 0, ""},
        {"dac", [] { return EX_SendDAC(1, 1.0, 0); }, 0, 1, dacSuccess},
        {"dac", [] { return EX_SendDAC_noWait(1, 1.0, 0); }, 1, 1, dacSuccess},
        // the others print nothing on success, and clear the flag before their routine
        {"channel",
         [] {
             unsigned char d;
             return EX_SendChan(1, 1, &d);
         },
         1, 1, ""},
        {"digout", [] { return EX_SendDigout(1, 1); }, 1, 1, ""},
        {"digin",
         [] {
             unsigned char d;
             return EX_GetDigin(1, &d);
         },
         1, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " allow " << int{c.allow} << " debug " << int{c.debug});
        // Both gates are set for every case, since EX_SendChan, EX_SendDigout and EX_GetDigin
        // leave bDBG cleared for whatever follows.
        AllowPrintf(c.allow);
        bDBG = c.debug;
        unsigned char result = 0;
        EXPECT_EQ(printedBy([&] { result = c.call(); }), c.printed);
        EXPECT_EQ(result, 1);
    }
}

}  // namespace
