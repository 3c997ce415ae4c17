// SPDX-License-Identifier: MIT
// The faults a device can be told to show, each seen by a plain libusb host.
#include <thread>

#include "support/sim_host.h"

namespace {

using kdsim::Faults;
using kdtest::Bytes;
using kdtest::command;
using kdtest::rateCommand;

constexpr unsigned kSilence = 60;  // ms

class FaultTest : public kdtest::SimHost {
protected:
    // The faults are part of the device's spec, so they hold from the first command on. Tests that
    // need to change them later call setFaults on the running device.
    void startWith(const Faults &f, kdsim::Signal signal = {})
    {
        kdsim::DeviceSpec d = kdsim::familyDevice(1, signal);
        d.faults = f;
        start({d});
    }
};

TEST_F(FaultTest, RefusedConnectCheckShowsInConversionByte26)
{
    Faults f;
    f.refuseConnect = true;
    startWith(f);
    ASSERT_EQ(send(command(0x06)), 0);
    EXPECT_EQ(exchange(command(0x81)).bytes.at(26), 0xFF);
    // An empty set replaces the whole previous one, so this clears refuseConnect.
    device().setFaults({});  // settable at run time
    EXPECT_NE(exchange(command(0x81)).bytes.at(26), 0xFF);
}

// The signature is one byte, at a given index of the reply, that identifies the answer to this
// command.
struct Answered {
    const char *name;
    Bytes command;
    std::size_t signatureByte;
    uint8_t signature;
};

void PrintTo(const Answered &a, std::ostream *os)
{
    *os << a.name;
}

class NoReply : public FaultTest, public ::testing::WithParamInterface<Answered> {};

TEST_P(NoReply, SwallowsTheNextNRepliesOnly)
{
    const Answered &a = GetParam();
    Faults f;
    // The count is of replies, not of commands refused: two commands go unanswered and the third
    // must get its full reply.
    f.noReply = 2;
    startWith(f);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(send(a.command), 0);
        EXPECT_EQ(read(kdsim::kRecordSize, kSilence).status, LIBUSB_ERROR_TIMEOUT) << "command " << i;
    }
    const auto r = exchange(a.command);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.bytes.at(a.signatureByte), a.signature);
}

INSTANTIATE_TEST_SUITE_P(Commands, NoReply,
                         ::testing::Values(Answered{"SignOn", command(0x00), 29, 0x8C},
                                           Answered{"Rate", rateCommand(306), 27, 0x22},
                                           Answered{"Conversion", command(0x81), 26, 0x00},
                                           Answered{"EndScan", command(0x8A), 27, 0x23}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FaultTest, DiginHighBitsSitAboveTheLoopedBackInputs)
{
    const struct {
        // Byte 0 is the low nibble of the outputs under a high nibble of 0xA with the mask ORed
        // in. Mask 0x40 with outputs 0xF3 gives 0xA0 | 0x40 | 0x03 = 0xE3; the F of the outputs is
        // lost.
        uint8_t mask, outputs, byte0;
    } cases[] = {{0x00, 0x05, 0xA5}, {0x10, 0x05, 0xB5}, {0xF0, 0x0F, 0xFF}, {0x40, 0xF3, 0xE3}};
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << int{c.mask} << ", outputs " << int{c.outputs});
        Faults f;
        f.diginHighBits = c.mask;
        device().setFaults(f);
        ASSERT_EQ(send(command(0x02, c.outputs)), 0);
        EXPECT_EQ(exchange(command(0x81)).bytes.at(0), c.byte0);
    }
}

TEST_F(FaultTest, ShortRepliesArriveAsSixteenByteTransfers)
{
    Faults f;
    f.shortReply = 1;
    startWith(f);
    const auto first = exchange(command(0x00));
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.bytes.size(), 16u);
    // The fault was set for one reply, so the second sign-on is back to a full record.
    EXPECT_EQ(exchange(command(0x00)).bytes.size(), 32u);
}

TEST_F(FaultTest, WrongRateEchoesStillSetTheRate)
{
    Faults f;
    f.wrongRateEcho = 1;
    startWith(f);
    const auto wrong = exchange(rateCommand(306));
    ASSERT_EQ(wrong.status, 0);
    // Byte 30 of the echo is the low code, 0x32 for 306. Only the echo is falsified; the divider
    // checked next is the one that was asked for.
    EXPECT_NE(wrong.bytes[30], 306 & 0xFF);
    EXPECT_EQ(device().state().divider, 306);
    const auto right = exchange(rateCommand(306));
    EXPECT_EQ(Bytes(right.bytes.begin() + 24, right.bytes.begin() + 31),
              (Bytes{0x01, 0x02, 0x03, 0x22, 0x00, 0x81, 0x32}));
}

TEST_F(FaultTest, SignOnReplyOnlyReachesTheSecondRead)
{
    Faults f;
    f.signonSecondRead = true;
    startWith(f);
    ASSERT_EQ(send(command(0x00)), 0);
    // The reply is held back past this whole read and not lost: the next read gets it without a
    // new command.
    EXPECT_EQ(read(kdsim::kRecordSize, 32).status, LIBUSB_ERROR_TIMEOUT);
    const auto second = read(kdsim::kRecordSize, 32);
    ASSERT_EQ(second.status, 0);
    EXPECT_EQ(second.bytes.at(29), 0x8C);
}

struct WriteCase {
    const char *name;
    kdsim::WriteError error;
    int libusbError;
};

void PrintTo(const WriteCase &w, std::ostream *os)
{
    *os << w.name;
}

class WriteErrors : public FaultTest, public ::testing::WithParamInterface<WriteCase> {};

// A failed write never reaches the firmware: no effect, nothing logged.
TEST_P(WriteErrors, FailTheChosenCommandCountTimes)
{
    const WriteCase &w = GetParam();
    Faults f;
    // The entry reads command byte, error, count: the first two writes of 0x04 fail and other
    // commands are not touched.
    f.writeErrors = {{0x04, w.error, 2}};
    startWith(f);
    for (int i = 0; i < 2; ++i) {
        double ms = kdtest::elapsedMs([&] { EXPECT_EQ(send(command(0x04, 5), 100), w.libusbError); });
        // Only the timeout error has to use up the full 100 ms given to send; for the others just
        // the status is checked.
        if (w.error == kdsim::WriteError::timeout) {
            EXPECT_GE(ms, 100);
        }
    }
    EXPECT_EQ(device().state().channel, 0);
    EXPECT_TRUE(device().commandLog().empty());
    ASSERT_EQ(send(command(0x02, 1)), 0) << "other commands go through";
    ASSERT_EQ(send(command(0x04, 5)), 0) << "after COUNT failures the command works";
    EXPECT_EQ(device().state().channel, 5);
    // The two entries are the two writes that succeeded, 0x02 and the last 0x04.
    EXPECT_EQ(device().commandLog().size(), 2u);
}

TEST_P(WriteErrors, WithoutACountFailEveryTime)
{
    const WriteCase &w = GetParam();
    Faults f;
    // A count of 0 means no limit. Three writes in a row stand for that, with a short timeout to
    // keep the timeout case quick.
    f.writeErrors = {{0x81, w.error, 0}};
    startWith(f);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(command(0x81), 50), w.libusbError) << "write " << i;
}

INSTANTIATE_TEST_SUITE_P(Statuses, WriteErrors,
                         ::testing::Values(WriteCase{"Stall", kdsim::WriteError::stall, LIBUSB_ERROR_PIPE},
                                           WriteCase{"Io", kdsim::WriteError::io, LIBUSB_ERROR_IO},
                                           WriteCase{"Timeout", kdsim::WriteError::timeout, LIBUSB_ERROR_TIMEOUT}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FaultTest, StalledScanStopsProducingAfterNSamples)
{
    Faults f;
    f.stallAfterSamples = 95;  // 9.5 packets: the half packet never comes
    startWith(f, {kdsim::SignalKind::counter, 0});
    ASSERT_EQ(exchange(rateCommand(0)).status, 0);
    ASSERT_EQ(send(command(0xF0, 1)), 0);
    // A packet holds ten samples in 32 bytes, so 95 samples fill nine packets and leave five
    // samples over.
    const auto first = bulkRead(9 * 32, 1000);
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first.bytes.size(), 9u * 32);
    EXPECT_EQ(bulkRead(32, 200).status, LIBUSB_ERROR_TIMEOUT);
    // The device counts all 95 samples though the host got only 90, and it still reports a running
    // scan: to the host the stall shows as nothing but a timeout.
    EXPECT_EQ(device().state().scanSamples, 95u);
    EXPECT_TRUE(device().state().scanning);
}

TEST_F(FaultTest, EveryNthScanReadCompletesWithHalfItsRecords)
{
    Faults f;
    f.shortReads = 3;
    startWith(f, {kdsim::SignalKind::counter, 0});
    ASSERT_EQ(exchange(rateCommand(0)).status, 0);
    ASSERT_EQ(send(command(0xF0, 1)), 0);
    // Runs across all reads, so a sample lost at a shortened read would break the sequence. Within
    // a packet the oldest sample sits at the end, in bytes 28 to 30 with its high byte last, and
    // the newest in bytes 1 to 3. Reads 3 and 6 bring four packets, the others eight, 400 samples
    // in all.
    uint32_t next = 0;
    for (int read = 1; read <= 6; ++read) {
        const auto r = bulkRead(8 * 32, 1000);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.bytes.size(), (read % 3 == 0 ? 4u : 8u) * 32) << "read " << read;
        // Whole records only, and nothing skipped: the stream runs on in the next read.
        for (std::size_t p = 0; p < r.bytes.size() / 32; ++p)
            for (int b = 30; b >= 3; b -= 3, ++next)
                ASSERT_EQ(r.bytes[p * 32 + b] << 16 | r.bytes[p * 32 + b - 1] << 8 | r.bytes[p * 32 + b - 2], next);
    }
}

TEST_F(FaultTest, OverflowBitAppearsAfterNSamples)
{
    Faults f;
    f.overflowAfterSamples = 100;  // ten packets
    startWith(f, {kdsim::SignalKind::counter, 0});
    ASSERT_EQ(exchange(rateCommand(0)).status, 0);
    ASSERT_EQ(send(command(0xF0, 1)), 0);
    const auto r = bulkRead(20 * 32, 1000);
    ASSERT_EQ(r.bytes.size(), 20u * 32);
    // Packets 0 to 9 carry samples 0 to 99 and have bit 0 of byte 31 clear; from packet 10 on it
    // is set.
    for (std::size_t p = 0; p < 20; ++p) EXPECT_EQ(r.bytes[p * 32 + 31] & 1, p >= 10 ? 1 : 0) << "packet " << p;
    // A new scan starts without it, until it has produced N samples again.
    ASSERT_EQ(send(command(0xF0, 1)), 0);
    // This must be a packet of the new scan: one left over from the old scan would still have the
    // bit set.
    EXPECT_EQ(bulkRead(32, 1000).bytes.at(31) & 1, 0);
}

class Disconnect : public FaultTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Disconnect, UnplugsTheDeviceUnderAPendingRead)
{
    const bool bySamples = GetParam();
    Faults f;
    // 2000 samples are 200 packets, a little more than three reads of 64, so the loop below must
    // go on reading until a read fails. In the timed case no scan runs and the read simply waits,
    // with a timeout well beyond 300 ms.
    if (bySamples)
        f.disconnectAfterSamples = 2000;
    else
        f.disconnectAfterMs = 300;
    // The unplug's time counts from the device's start, inside startWith: time
    // it from before, so that a slow start (emulation, a busy machine) does not
    // shorten what the test sees.
    kdtest::Transfer r;
    const double ms = kdtest::elapsedMs([&] {
        startWith(f, {kdsim::SignalKind::counter, 0});
        if (bySamples) {
            ASSERT_EQ(exchange(rateCommand(0)).status, 0);
            ASSERT_EQ(send(command(0xF0, 1)), 0);
        }
        do r = bulkRead(64 * 32, 2000);
        while (r.status == 0);
    });
    // A failed ASSERT inside the lambda leaves only the lambda, so the test has to be stopped
    // here.
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(r.status, LIBUSB_ERROR_NO_DEVICE);
    if (!bySamples) {
        EXPECT_GE(ms, 300) << "not before its time";
    }
    // The unplug must show on the bus, in the device's own state and to a host that still holds an
    // open handle.
    EXPECT_FALSE(bus_->plugged(0));
    EXPECT_FALSE(device().state().connected);
    EXPECT_EQ(send(command(0x00)), LIBUSB_ERROR_NO_DEVICE);
}

INSTANTIATE_TEST_SUITE_P(After, Disconnect, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Samples" : "Milliseconds"; });

// A timed unplug that falls due while the bus is still being made (it attaches
// its listeners last) must still happen, on every device.
TEST_F(FaultTest, TimedUnplugDueBeforeTheBusIsReadyStillHappens)
{
    std::vector<kdsim::DeviceSpec> devices;
    for (uint16_t n = 1; n <= 3; ++n) {
        kdsim::DeviceSpec d = kdsim::familyDevice(n);
        d.faults.disconnectAfterMs = 1;
        devices.push_back(d);
    }
    // The bus is made directly and no device is opened, as all of them may be gone within a
    // millisecond.
    bus_ = std::make_unique<kdsim::Bus>(devices);
    auto anyPlugged = [&] {
        for (std::size_t i = 0; i < bus_->size(); ++i)
            if (bus_->plugged(i)) return true;
        return false;
    };
    // Bounded only against a hang: the unplug is due 1 ms after the start.
    while (anyPlugged() && bus_->seconds() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (std::size_t i = 0; i < bus_->size(); ++i) {
        EXPECT_FALSE(bus_->plugged(i)) << "device " << i;
        EXPECT_FALSE(device(i).state().connected) << "device " << i;
    }
    // The context is created only after the unplugs, so the listing cannot rest on devices it saw
    // earlier. Comparing with 0 also catches a negative error code.
    ASSERT_EQ(libusb_init(&ctx_), 0);
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    libusb_free_device_list(list, 1);
    EXPECT_EQ(n, 0) << "a fresh listing still shows unplugged devices";
}

TEST_F(FaultTest, DisconnectTimeRestartsWhenTheFaultIsSet)
{
    start();
    Faults f;
    f.disconnectAfterMs = 200;
    // Taken before the fault is set, so the measured span covers the whole delay. Had the 200 ms
    // counted from the device's start, the span could come out shorter; the limit of 0.19 s leaves
    // 10 ms of tolerance.
    const double setAt = bus_->seconds();
    device().setFaults(f);
    EXPECT_EQ(read(kdsim::kRecordSize, 2000).status, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_GE(bus_->seconds() - setAt, 0.19);
}

}  // namespace
