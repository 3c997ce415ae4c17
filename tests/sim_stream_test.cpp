// SPDX-License-Identifier: MIT
// The scan stream through the bus: packet layout, integrity at the top rate,
// the device FIFO, the end-scan echo, unplugging mid-stream.
#include <cmath>
#include <thread>

#include "analog.h"
#include "support/sim_host.h"

namespace {

using namespace std::chrono_literals;
using kdsim::SignalKind;
using kdtest::Bytes;
using kdtest::command;
using kdtest::Packet;
using kdtest::rateCommand;

// Fixture for the tests below: each picks a device spec, starts a scan and then checks raw packets
// or decoded samples.
class Stream : public kdtest::SimHost {
protected:
    // The rate goes through exchange(), which takes its echo, so the first packet read after the
    // start command is scan data. The ASSERTs here return only from this helper; a test that calls
    // it still runs on.
    void startScan(uint8_t code, uint8_t channels, uint16_t divider, kdsim::DeviceSpec deviceSpec)
    {
        start({deviceSpec});
        ASSERT_EQ(exchange(rateCommand(divider)).status, 0);
        ASSERT_EQ(send(command(code, channels)), 0);
    }
    // A device whose samples count up by one from 0, so that a sample's value is also its index
    // and a loss or repeat shows at once.
    static kdsim::DeviceSpec counter() { return kdsim::familyDevice(1, {SignalKind::counter, 0}); }
};

TEST_F(Stream, PacketsCarryDataFromByte30DownToByte1)
{
    startScan(0x8D, 1, 0, counter());  // tagged: 7.5 samples per packet
    const auto r = bulkRead(2 * 32);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.bytes.size(), 64u);
    Bytes first(r.bytes.begin(), r.bytes.begin() + 32), second(r.bytes.begin() + 32, r.bytes.end());
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(second[0], 1) << "byte 0 counts packets";
    EXPECT_EQ(first[31], 0);
    // rbegin() + 1 is byte 30 and the range stops before byte 22, so this compares bytes 30 down
    // to 23 in sending order: samples 0 and 1, each three value bytes, high byte first, then the
    // tag.
    EXPECT_EQ(Bytes(first.rbegin() + 1, first.rbegin() + 9), (Bytes{0, 0, 0, 0xA0, 0, 0, 1, 0xA0}));
    EXPECT_EQ(first[2], 0x00) << "the eighth sample starts at bytes 2 and 1";
    EXPECT_EQ(first[1], 0x00);
    // Seven samples of 4 bytes fill bytes 30 to 3. Sample 7 has only its two upper value bytes in
    // this packet; its low byte, 7, and its tag open the next.
    EXPECT_EQ(second[30], 0x07) << "and ends in byte 30 and 29 of the next packet";
    EXPECT_EQ(second[29], 0xA0);
    EXPECT_EQ(second[28], 0x00);
}

struct Layout {
    uint8_t code;
    uint8_t channels;
};

// Found by GoogleTest when it prints a parameter. The int{} casts matter: a uint8_t would be
// streamed as a character.
void PrintTo(const Layout &l, std::ostream *os)
{
    *os << std::hex << int{l.code} << "x" << int{l.channels};
}

class TopRate : public Stream, public ::testing::WithParamInterface<Layout> {};

// Half a second at 307200 samples/s through ten reads of 64 packets each. The
// device's buffer holds the whole run, so that a slow (emulated, busy) host
// cannot overflow it: what is checked is the bus, which must lose nothing.
TEST_P(TopRate, CounterArrivesWithoutLossOrRepeat)
{
    const Layout l = GetParam();
    const bool tagged = l.code >= 0x8D && l.code <= 0x8F;
    // Both counts give 153600 samples, half a second at 307200: 20480 packets of 7.5 tagged
    // samples, or 15360 of 10 untagged.
    const std::size_t packets = tagged ? 20480 : 15360;
    kdsim::DeviceSpec deviceSpec = counter();
    deviceSpec.fifoPackets = 1u << 15;
    // Ties the larger of the two packet counts to the FIFO size set above; a longer run needs both
    // changed.
    static_assert(20480 <= 1u << 15);
    startScan(l.code, l.channels, 0, deviceSpec);
    const auto r = stream(packets);
    EXPECT_TRUE(r.failedStatuses.empty());
    for (int len : r.readLengths) ASSERT_EQ(len, 64 * 32) << "records are packed: every read comes full";
    const auto samples = kdtest::decode(r.packets, tagged);
    ASSERT_GE(samples.size(), 150000u);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Samples are 24 bits wide, hence the mask; a run of 153600 does not reach the wrap.
        ASSERT_EQ(samples[i].value, i & 0xFFFFFF) << "sample " << i;
        if (tagged) {
            // The tag's low four bits carry the channel, counted from 0; the high four must not be
            // zero.
            ASSERT_EQ(samples[i].tag & 0x0F, i % l.channels) << "tag of sample " << i;
            ASSERT_NE(samples[i].tag & 0xF0, 0);
        }
    }
    for (std::size_t p = 0; p < r.packets.size(); ++p) {
        // Byte 0 is an 8-bit count: packet 256 carries 0 again.
        ASSERT_EQ(r.packets[p][0], p & 0xFF);
        ASSERT_EQ(r.packets[p][31] & 1, 0) << "no overflow";
    }
}

INSTANTIATE_TEST_SUITE_P(Scans, TopRate,
                         ::testing::Values(Layout{0xF0, 1}, Layout{0xF0, 4}, Layout{0x8E, 3}, Layout{0x8F, 8}));

TEST_F(Stream, SineChannelsKeepTheirAmplitudeAndTheDacChannelItsLevel)
{
    // 8 channels at 10240 samples/s; ten times the real clock makes it quick.
    start({kdsim::familyDevice()}, 10.0);
    // Set before the scan starts, because the very first samples already count towards lo[7] and
    // hi[7].
    ASSERT_EQ(send({0x0A, 0x66, 0x70, 0x60, 0x60}), 0);  // DAC code 6552: 2.000 V
    // The divider counts from 0: 307200 / (29 + 1) = 10240 samples/s, shared by the 8 channels.
    ASSERT_EQ(exchange(rateCommand(29)).status, 0);
    ASSERT_EQ(send(command(0xF0, 8)), 0);
    const auto samples = kdtest::decode(stream(8192, 10, 32).packets, false);  // 2.4 s of device time
    std::array<double, 8> lo, hi;
    lo.fill(10);
    hi.fill(-10);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Code 0x800000 is 0 V. The cast keeps the subtraction signed, so that codes below the
        // middle come out negative.
        const double v = (static_cast<int32_t>(samples[i].value) - 0x800000) * kdsim::kVoltsPerCount;
        // Untagged samples carry no channel, so position alone gives it; one lost sample would
        // shift every later one to a wrong channel.
        lo[i % 8] = std::min(lo[i % 8], v);
        hi[i % 8] = std::max(hi[i % 8], v);
    }
    for (unsigned ch = 0; ch < 7; ++ch) {
        const double a = kdsim::analog::sineAmplitude(ch);
        EXPECT_NEAR(hi[ch], a, 0.01 * a) << "channel " << ch;
        EXPECT_NEAR(lo[ch], -a, 0.01 * a) << "channel " << ch;
    }
    EXPECT_NEAR(lo[7], 2.0, 0.0004);
    EXPECT_NEAR(hi[7], 2.0, 0.0004);
}

TEST_F(Stream, FifoOverflowsWhenTheHostStopsReading)
{
    kdsim::DeviceSpec deviceSpec = counter();
    // 50 packets hold 500 samples, about 1.6 ms at the top rate, so the sleep below overruns the
    // FIFO many times over.
    deviceSpec.fifoPackets = 50;
    startScan(0xF0, 1, 0, deviceSpec);
    std::this_thread::sleep_for(50ms);  // the FIFO holds 1.6 ms of data
    EXPECT_TRUE(device().state().fifoOverflowed);
    const auto r = stream(100, 1, 10);
    ASSERT_GE(r.packets.size(), 100u);
    const auto samples = kdtest::decode(r.packets, false);
    for (std::size_t p = 0; p < 50; ++p) {
        EXPECT_EQ(r.packets[p][31] & 1, 0) << "queued before the overflow: packet " << p;
        EXPECT_EQ(samples[p * 10].value, p * 10);
    }
    // The overflow bit stays set on all packets after the first 50, not just on the one where data
    // was lost.
    for (std::size_t p = 50; p < r.packets.size(); ++p) EXPECT_EQ(r.packets[p][31] & 1, 1) << "packet " << p;
    // Index 500 is the first sample of packet 50. Without a gap its value would be exactly 500.
    EXPECT_GT(samples[500].value, 500u) << "what did not fit is lost";
}

TEST_F(Stream, EndScanEchoFollowsTheRecordsStillQueued)
{
    startScan(0xF0, 1, 0, counter());
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(send(command(0x8A)), 0);
    // Taken after the end-scan command, when the scan adds no more records, so the count is final
    // and includes the echo. That is why packets + 1 must equal it below.
    const std::size_t queued = device().state().fifoRecords;
    ASSERT_GT(queued, 100u);
    EXPECT_FALSE(device().state().scanning);
    std::size_t packets = 0;
    kdtest::Transfer r;
    // In a scan packet byte 27 is the high byte of the second sample. The counter would have to
    // pass 0x230000, over 7 s at this rate, before data could be mistaken for the echo.
    while ((r = read()).status == 0 && r.bytes[27] != 0x23) {
        EXPECT_EQ(r.bytes[0], packets & 0xFF) << "scan packet " << packets;
        ++packets;
    }
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(Bytes(r.bytes.begin() + 24, r.bytes.begin() + 29), (Bytes{0x01, 0x02, 0x03, 0x23, 0x00}));
    EXPECT_EQ(packets + 1, queued);
    EXPECT_EQ(read(32, 60).status, LIBUSB_ERROR_TIMEOUT) << "nothing after the echo";
}

TEST_F(Stream, RateChangeDuringAScanKeepsTheCounterRunning)
{
    startScan(0xF0, 1, 29, counter());
    auto packets = stream(100, 1, 10).packets;
    // Sent without waiting for the echo: the scan is running, so the next packet read may well be
    // data.
    ASSERT_EQ(send(rateCommand(0)), 0);
    EXPECT_EQ(device().state().divider, 0);
    // An echo left in would decode as ten false samples. Untagged packets hold ten whole samples,
    // so taking one packet out does not shift the rest.
    for (const Packet &p : stream(200, 1, 10).packets)
        if (!(p[24] == 0x01 && p[27] == 0x22)) packets.push_back(p);  // the rate echo joins the stream
    const auto samples = kdtest::decode(packets, false);
    // 300 packets less one echo give 2990 samples.
    ASSERT_GE(samples.size(), 2900u);
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i].value, i) << "sample " << i;
}

TEST_F(Stream, UnplugEndsPendingReadsWithNoDevice)
{
    startScan(0xF0, 1, 0, counter());
    // The packet count is out of reach, so the unplug is what ends the stream. The plugged() check
    // keeps a later callback from unplugging twice.
    const auto r = stream(1u << 30, 10, 64, [&](std::size_t n) {
        if (n >= 640 && bus_->plugged(0)) bus_->unplug(0);
    });
    // Reads still pending end with NO_DEVICE; those already complete cannot go again.
    EXPECT_FALSE(r.failedStatuses.empty());
    // Each of the ten reads must end in exactly one of the two ways.
    EXPECT_EQ(r.failedStatuses.size() + r.resubmitErrors.size(), 10u);
    // Two different libusb enums: a transfer's completion status here, a function's error code in
    // the next loop.
    for (int s : r.failedStatuses) EXPECT_EQ(s, LIBUSB_TRANSFER_NO_DEVICE);
    for (int e : r.resubmitErrors) EXPECT_EQ(e, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(send(command(0x8A)), LIBUSB_ERROR_NO_DEVICE);
    // The remove event reaches libusb's list.
    ssize_t listed = 1;
    // The removal is noticed asynchronously, so poll for about a second at most.
    for (int i = 0; i < 100 && listed != 0; ++i) {
        libusb_device **list = nullptr;
        listed = libusb_get_device_list(ctx_, &list);
        // The 1 also drops the reference the list holds on each device.
        libusb_free_device_list(list, 1);
        if (listed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(listed, 0);
}

}  // namespace
