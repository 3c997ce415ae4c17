// SPDX-License-Identifier: MIT
// Scan decoding on built buffers: the byte stream, groups across packets and
// reads, tags, wrap, overflows and the stop conditions.
#include "scan_decode.h"
#include "scan_decode_paths.h"
#include "support/reference_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace kd {
// Paths by name in the failure messages.
void PrintTo(DecodePath path, std::ostream *os)
{
    *os << decodePathName(path);
}
}  // namespace kd

namespace {

// The plain rule, byte by byte, as a reference for the decoder.
struct ReferenceDecoder {
    // Bytes of a group still waiting for its last byte. They stay here from one packet to the next
    // and from one feed to the next, so a group may start in one read and end in another.
    std::vector<unsigned char> staging;
    // Bytes in one group: channels times sampleSize, so four plain channels give 12 and two tagged
    // ones give 8.
    int groupSize;
    int sampleSize;
    std::vector<int32_t> samples;
    std::vector<unsigned char> tags;
    void feed(const std::vector<unsigned char> &read)
    {
        // Whole 32-byte packets are taken, and the division drops a shorter tail. In each packet
        // the data runs backwards from byte 30 to byte 1. Byte 31 is the status byte and byte 0 is
        // skipped.
        for (size_t p = 0; p < read.size() / 32; ++p)
            for (int b = 30; b >= 1; --b) {
                staging.push_back(read[p * 32 + b]);
                // Nothing is emitted until the group is complete, so a partial group never adds
                // samples to the result.
                if (static_cast<int>(staging.size()) < groupSize) continue;
                for (int s = 0; s < groupSize; s += sampleSize) {
                    // The first byte taken is the most significant. 0x12, 0x34, 0x56 become
                    // 0x123456, and the top bit gives a large positive number because the 24 bits
                    // are not sign extended.
                    samples.push_back(staging[s] << 16 | staging[s + 1] << 8 | staging[s + 2]);
                    if (sampleSize == 4) tags.push_back(staging[s + 3] & 0x0F);
                }
                staging.clear();
            }
    }
};

// The time that the decoder reads through its now pointer. Tests move it by hand, so time limits
// are checked without waiting.
uint32_t g_fakeNow;
uint32_t fakeNow()
{
    return g_fakeNow;
}

class ScanDecode : public ::testing::Test {
protected:
    std::vector<int32_t> samples;
    std::vector<unsigned char> tags;
    kd::ScanDecoder decoder{};

    // Prepares the globals, the ring and the decoder for one scan. The scanStruct fields are
    // filled before prepareDecoder because the decoder goes on using the ring it was given at the
    // start. A test must not resize samples or tags afterwards, since the decoder would still
    // write to the old storage.
    void setUpScan(int channels, bool tagged, uint32_t maxScans = 4096)
    {
        // Values that decoding cannot produce: a 24-bit sample is never -1 and a 4-bit tag is
        // never 0xEE. A slot that still holds one was not written.
        samples.assign(maxScans, -1);
        tags.assign(maxScans, 0xEE);
        scanStruct.paSamples = samples.data();
        scanStruct.paChanTags = tags.data();
        scanStruct.uiMaxScans = maxScans;
        scanStruct.uiWriteIndex = 0;
        scanStruct.uiScansInBuff = 0;
        scanStruct.iScanChannels = channels;
        scanStruct.fLocalBufferWrap = scanStruct.fScanEnded = 0;
        // These flags are globals that outlive a test, so a stop request or an error left by an
        // earlier one would end this scan early.
        fContScanDone = fUSB_ERROR = fTimedScan = fContinuousScan = 0;
        // The start time 1000 equals the fake clock below, so a new scan has run for 0 seconds.
        kd::prepareDecoder(decoder, channels, tagged, 1000);
        // Assigned after prepareDecoder so that the preparation cannot replace the fake clock.
        decoder.now = fakeNow;
        g_fakeNow = 1000;
    }
    unsigned decode(const std::vector<unsigned char> &read)
    {
        return kd::decodeRead(decoder, read.data(), static_cast<int>(read.size() / 32));
    }
};

TEST_F(ScanDecode, OneChannelTakesBytes30DownTo1InTriples)
{
    setUpScan(1, false);
    std::vector<unsigned char> read(32);
    for (int b = 0; b < 32; ++b) read[b] = static_cast<unsigned char>(b);
    read[30] = 0x80, read[29] = 0x00, read[28] = 0x00;  // first sample: 8388608
    read[27] = 0x00, read[26] = 0x01, read[25] = 0x02;  // second: 258
    read[31] = 0;                                       // status: no overflow
    EXPECT_EQ(decode(read), kd::kDecisionNone);
    // One packet has 30 data bytes, which is 10 samples of 3 bytes.
    ASSERT_EQ(scanStruct.uiScansInBuff, 10u);
    EXPECT_EQ(scanStruct.uiWriteIndex, 10u);
    EXPECT_EQ(samples[0], 8388608);
    EXPECT_EQ(samples[1], 258);
    EXPECT_EQ(samples[9], 3 << 16 | 2 << 8 | 1);  // bytes 3, 2, 1; bytes 0 and 31 never data
    EXPECT_EQ(samples[10], -1);
    EXPECT_EQ(tags[0], 0xEE) << "untagged scans never touch the tag array";
}

TEST_F(ScanDecode, FourChannelGroupRunsIntoTheNextPacket)
{
    setUpScan(4, false);
    std::vector<unsigned char> read(64, 0);
    for (int b = 1; b <= 30; ++b)
        read[b] = static_cast<unsigned char>(b), read[32 + b] = static_cast<unsigned char>(100 + b);
    // Byte b of packet 0 holds b and byte b of packet 1 holds 100 + b, so an expected value shows
    // both the packet and the position it came from.
    EXPECT_EQ(decode(read), kd::kDecisionNone);
    ASSERT_EQ(scanStruct.uiScansInBuff, 20u);  // 60 bytes = 5 groups of 12
    // third group: bytes 6..1 of packet 0 then 30..25 of packet 1
    EXPECT_EQ(samples[8], 6 << 16 | 5 << 8 | 4);
    EXPECT_EQ(samples[9], 3 << 16 | 2 << 8 | 1);
    EXPECT_EQ(samples[10], 130 << 16 | 129 << 8 | 128);
    EXPECT_EQ(samples[11], 127 << 16 | 126 << 8 | 125);
}

TEST_F(ScanDecode, TaggedSampleSplitAcrossReadsKeepsItsTag)
{
    // A tagged sample takes 4 bytes, so 30 data bytes give 7 samples and leave 2 bytes over. The
    // decoder has to keep those two until the next read.
    setUpScan(1, true);
    std::vector<unsigned char> first(32, 0), second(32, 0);
    for (int b = 1; b <= 30; ++b) first[b] = 0x10;
    first[2] = 0x12, first[1] = 0x34;      // eighth sample: MSB and middle byte
    second[30] = 0x56, second[29] = 0xA7;  // its LSB and tag byte (next read)
    EXPECT_EQ(decode(first), kd::kDecisionNone);
    EXPECT_EQ(scanStruct.uiScansInBuff, 7u) << "7.5 tagged samples per packet";
    EXPECT_EQ(decode(second), kd::kDecisionNone);
    ASSERT_GE(scanStruct.uiScansInBuff, 8u);
    EXPECT_EQ(samples[7], 0x123456);
    // The low four bits of 0xA7 are the tag, 7. The high four bits are dropped.
    EXPECT_EQ(tags[7], 7);
}

// The status bit is looked at once a group is complete. Eight tagged channels need 32 bytes and
// one packet brings 30, so the last case ends its read before the bit is ever tested.
TEST_F(ScanDecode, DeviceOverflowBitCountsOnlyInPacketZeroAfterAGroup)
{
    struct Case {
        const char *name;
        int channels;
        bool tagged;
        int packets;
        int overflowPacket;
        unsigned expected;
    } cases[] = {
        {"bit in packet 0", 1, false, 2, 0, kd::kDecisionDeviceOverflow},
        {"bit in packet 1 only", 1, false, 2, 1, kd::kDecisionNone},
        {"read completes no group", 8, true, 1, 0, kd::kDecisionNone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setUpScan(c.channels, c.tagged);
        std::vector<unsigned char> read(static_cast<size_t>(c.packets) * 32, 0x11);
        // 0xFE sets each status bit except the lowest, which shows that the other seven do not
        // count as an overflow.
        for (int p = 0; p < c.packets; ++p) read[p * 32 + 31] = p == c.overflowPacket ? 0x01 : 0xFE;
        EXPECT_EQ(decode(read), c.expected);
    }
}

TEST_F(ScanDecode, DeviceOverflowStopsAfterTheFirstGroup)
{
    setUpScan(1, false);
    std::vector<unsigned char> read(32, 0x22);
    read[31] = 0x01;
    // A device overflow comes back without the stop bit, unlike a local overflow, which sets both.
    EXPECT_EQ(decode(read), kd::kDecisionDeviceOverflow);
    EXPECT_EQ(scanStruct.uiScansInBuff, 1u) << "the rest of the read is not decoded";
}

TEST_F(ScanDecode, WrapsAndOverflowsTheHostRing)
{
    // Each read below brings 60 data bytes, or 20 samples. Five reads fill the 100 slots exactly
    // without an overflow, and the first group of the sixth read goes over.
    setUpScan(4, false, 100);
    scanStruct.uiWriteIndex = 0;
    AllowPrintf(1);
    ReferenceDecoder ref{{}, 12, 3, {}, {}};
    std::mt19937 rng(7);
    testing::internal::CaptureStdout();
    unsigned decision = kd::kDecisionNone;
    while (decision == kd::kDecisionNone) {
        std::vector<unsigned char> read(64);
        for (auto &b : read) b = static_cast<unsigned char>(rng());
        // Clearing packet 0's status byte is enough to keep a device overflow out. Packet 1's
        // stays random because it is not consulted.
        read[31] = 0;
        // The reference has no ring and takes the whole sixth read, so it ends with more samples
        // than the decoder. The checks below pick out the indices both have.
        ref.feed(read);
        decision = decode(read);
    }
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(decision, kd::kDecisionLocalOverflow | kd::kDecisionStop);
    EXPECT_EQ(scanStruct.fLocalBufferWrap, 1);
    EXPECT_EQ(scanStruct.fScanEnded, 1);
    // The 101st sample overflows; its whole group (samples 101..104) is still stored.
    EXPECT_EQ(scanStruct.uiScansInBuff, 104u);
    EXPECT_EQ(scanStruct.uiWriteIndex, 4u);
    EXPECT_EQ(samples[0], ref.samples[100]) << "the 101st sample replaces the first";
    EXPECT_EQ(samples[3], ref.samples[103]);
    // Slot 4 still holds the fifth sample of the scan: writing stopped at the end of the
    // overflowing group.
    EXPECT_EQ(samples[4], ref.samples[4]);
    size_t lines = 0;
    for (size_t at = 0; (at = out.find("\n got LOCAL buffer wrap!\n", at)) != std::string::npos; ++at) ++lines;
    // One line for each sample past the limit, 101 to 104. The searched text has a space before
    // "got", which the message of announceDecision lacks.
    EXPECT_EQ(lines, 4u) << out;
    EXPECT_NE(out.find("scans in buff: 104, max: 100"), std::string::npos) << out;
}

// A decision is a set of bits, and one message at most is printed for it. A stop with no overflow
// prints nothing.
TEST_F(ScanDecode, DeviceOverflowMessageTakesPrecedence)
{
    AllowPrintf(1);
    struct Case {
        unsigned decision;
        const char *expected;
    } cases[] = {
        {kd::kDecisionDeviceOverflow | kd::kDecisionLocalOverflow | kd::kDecisionStop,
         "\ngot MICRO-CODE buffer wrap!\nmay need to increase stacked requests"},
        {kd::kDecisionLocalOverflow | kd::kDecisionStop,
         "\ngot LOCAL buffer wrap!\nmay need to increase local buffer size"},
        {kd::kDecisionStop, ""},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        kd::announceDecision(c.decision);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    }
}

TEST_F(ScanDecode, HostTakingSamplesAvoidsTheOverflow)
{
    // Twenty reads of 10 samples pass through 25 slots, so the write index goes round eight times.
    // The host empties the ring after each read, so at most 10 samples wait.
    setUpScan(1, false, 25);
    std::vector<unsigned char> read(32, 0x33);
    read[31] = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(decode(read), kd::kDecisionNone) << "read " << i;
        KD_ScanTakeSamples(10);
    }
    // The flag marks an overflow, not a return of the index to 0, so it stays clear here.
    EXPECT_EQ(scanStruct.fLocalBufferWrap, 0);
    EXPECT_EQ(scanStruct.uiWriteIndex, 200u % 25u);
}

// Limits are tested after a group is stored. A stop therefore leaves one sample of the single
// channel, while a read that runs through leaves all 10. Several cases use a limit of 0 on the
// unit that must be ignored: if it were consulted, the scan would stop at once.
TEST_F(ScanDecode, StopConditionsAfterAGroup)
{
    struct Case {
        const char *name;
        unsigned char continuous, timed, seconds, minutes, hours;
        uint32_t limitSeconds, limitMinutes, limitHours;
        uint32_t elapsed;
        bool stops;
    } cases[] = {
        {"seconds limit 0", 0, 1, 1, 0, 0, 0, 0, 0, 0, true},
        {"seconds not reached", 0, 1, 1, 0, 0, 5, 0, 0, 4, false},
        {"seconds reached", 0, 1, 1, 0, 0, 5, 0, 0, 5, true},
        {"minutes at 119 s", 0, 1, 0, 1, 0, 0, 2, 0, 119, false},
        {"minutes at 120 s", 0, 1, 0, 1, 0, 0, 2, 0, 120, true},
        {"hours at 3599 s", 0, 1, 0, 0, 1, 0, 0, 1, 3599, false},
        {"hours at 3600 s", 0, 1, 0, 0, 1, 0, 0, 1, 3600, true},
        {"seconds win over minutes", 0, 1, 1, 1, 0, 1000, 0, 0, 999, false},
        {"no unit flag", 0, 1, 0, 0, 0, 0, 0, 0, 100000, false},
        {"fTimedScan 2 is no limit", 0, 2, 1, 0, 0, 0, 0, 0, 100, false},
        {"continuous wins", 1, 1, 1, 0, 0, 0, 0, 0, 100, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setUpScan(1, false);
        fContinuousScan = c.continuous, fTimedScan = c.timed;
        // setUpScan does not touch the unit flags or the limits, so each case has to set all six.
        fScanSeconds = c.seconds, fScanMinutes = c.minutes, fScanHours = c.hours;
        uiScanSeconds = c.limitSeconds, uiScanMinutes = c.limitMinutes, uiScanHours = c.limitHours;
        scanStruct.fScanEnded = 0;
        // The scan was prepared with start time 1000, so this clock value makes exactly c.elapsed
        // seconds pass.
        g_fakeNow = 1000 + c.elapsed;
        std::vector<unsigned char> read(32, 0x44);
        read[31] = 0;
        EXPECT_EQ(decode(read), c.stops ? kd::kDecisionStop : kd::kDecisionNone);
        EXPECT_EQ(scanStruct.uiScansInBuff, c.stops ? 1u : 10u);
        EXPECT_EQ(scanStruct.fScanEnded, c.stops ? 1 : 0);
    }
}

// The two conditions are seen at different points: a stop request after a group has been stored, a
// USB error before anything of the read is stored.
TEST_F(ScanDecode, StopRequestAndUsbErrorLeaveTheRead)
{
    setUpScan(2, false);
    std::vector<unsigned char> read(32, 0x55);
    read[31] = 0;
    fContScanDone = 1;
    EXPECT_EQ(decode(read), kd::kDecisionStop);
    EXPECT_EQ(scanStruct.uiScansInBuff, 2u) << "one group, then the read is left";

    setUpScan(2, false);
    fContScanDone = 0;
    fUSB_ERROR = 1;
    scanStruct.fScanEnded = 0;
    EXPECT_EQ(decode(read), kd::kDecisionStop);
    EXPECT_EQ(scanStruct.uiScansInBuff, 0u) << "nothing of the read is decoded";
    EXPECT_EQ(scanStruct.fScanEnded, 1);
    fUSB_ERROR = 0;
}

// With no channels there is no group to fill, yet a stop request must still be noticed, or such a
// scan could not be ended.
TEST_F(ScanDecode, ZeroChannelsStoresNothingButStillTestsEachByte)
{
    setUpScan(0, false);
    std::vector<unsigned char> read(32, 0x66);
    read[31] = 0;
    EXPECT_EQ(decode(read), kd::kDecisionNone);
    EXPECT_EQ(scanStruct.uiScansInBuff, 0u);
    fContScanDone = 1;
    EXPECT_EQ(decode(read), kd::kDecisionStop);
    EXPECT_EQ(samples[0], -1);
}

// The decoder's paths this processor can take: the scalar one always.
std::vector<kd::DecodePath> availablePaths()
{
    std::vector<kd::DecodePath> paths;
    // The scalar path is accepted without asking. The others count when vectorKernels returns a
    // table for them, which depends on the feature test in force at the time of the call.
    for (kd::DecodePath p : kd::kDecodePaths)
        if (p == kd::DecodePath::scalar || kd::vectorKernels(p)) paths.push_back(p);
    return paths;
}

TEST_F(ScanDecode, MatchesTheByteByByteRuleOnRandomReads)
{
    std::mt19937 rng(12345);
    // 200 rounds for each available path, taken in turn, so the paths share one random sequence
    // but not the same reads.
    for (int round = 0; round < 200 * static_cast<int>(availablePaths().size()); ++round) {
        const kd::DecodePath path = availablePaths()[round % availablePaths().size()];
        ASSERT_TRUE(kd::useDecodePath(path));
        SCOPED_TRACE(kd::decodePathName(path));
        const bool tagged = rng() % 2;
        const int channels = 1 + static_cast<int>(rng() % (tagged ? 8 : 10));
        const int packets = 1 + static_cast<int>(rng() % 70);
        SCOPED_TRACE(testing::Message() << "channels " << channels << " tagged " << tagged << " packets " << packets);
        // Six reads of at most 70 packets give at most 6 * 70 * 10 = 4200 samples. A ring of 65536
        // neither wraps nor overflows, which leaves the byte order and the carried groups as the
        // things tested.
        setUpScan(channels, tagged, 1u << 16);
        ReferenceDecoder ref{{}, channels * (tagged ? 4 : 3), tagged ? 4 : 3, {}, {}};
        for (int r = 0; r < 6; ++r) {
            std::vector<unsigned char> read(static_cast<size_t>(packets) * 32);
            for (auto &b : read) b = static_cast<unsigned char>(rng());
            // Only the overflow bit is cleared. The other status bits stay random and must make no
            // difference.
            read[31] &= 0xFE;
            ref.feed(read);
            ASSERT_EQ(decode(read), kd::kDecisionNone);
        }
        // Bytes of an unfinished group count on neither side, so the totals agree even when the
        // last read ends inside a group.
        ASSERT_EQ(scanStruct.uiScansInBuff, ref.samples.size());
        for (size_t i = 0; i < ref.samples.size(); ++i) {
            ASSERT_EQ(samples[i], ref.samples[i]) << "sample " << i;
            if (tagged) {
                ASSERT_EQ(tags[i], ref.tags[i]) << "tag " << i;
            }
        }
    }
}

}  // namespace

namespace {

// A host that swaps or shrinks its ring while the scan runs: the decoder keeps
// writing into the ring it was given at the start, and never past its end.
TEST_F(ScanDecode, KeepsTheRingItWasGivenAtTheStart)
{
    setUpScan(1, false, 25);
    std::vector<int32_t> other(4, -7);
    std::vector<unsigned char> read(64, 0x11);
    read[31] = read[63] = 0;                     // no overflow bit
    EXPECT_EQ(decode(read), kd::kDecisionNone);  // 20 samples
    scanStruct.paSamples = other.data();
    scanStruct.uiMaxScans = 4;
    scanStruct.uiWriteIndex = 3;
    // The waiting count, unlike the ring and the index, is still taken from scanStruct. Without
    // this reset, 20 more samples would make 40 in a ring of 25 and overflow.
    scanStruct.uiScansInBuff = 0;
    EXPECT_EQ(decode(read), kd::kDecisionNone);  // 20 more: wraps at 25, not at 4
    // The decoder goes on from its own index 20 and writes the result back: 20 + 20 = 40, which is
    // slot 15. Starting from the 3 set above would have given another value.
    EXPECT_EQ(scanStruct.uiWriteIndex, 40u % 25u);
    EXPECT_EQ(other, std::vector<int32_t>(4, -7)) << "the swapped-in array is never written";
    EXPECT_EQ(samples[14], 0x111111);
}

}  // namespace

namespace {

// Every path the dispatch can take, on reads of any size into small rings that
// wrap inside a packet, from any first index, with a host that takes part of
// what is waiting between reads and sometimes falls behind (local overflow),
// sometimes asks to stop, and reads whose packet 0 reports a device overflow.
TEST_F(ScanDecode, EveryPathMatchesTheRuleAcrossWrapsTakesAndDecisions)
{
    std::mt19937 rng(777);
    for (kd::DecodePath path : availablePaths()) {
        ASSERT_TRUE(kd::useDecodePath(path));
        ASSERT_EQ(kd::activeDecodePath(), path);
        for (int round = 0; round < 300; ++round) {
            const bool tagged = rng() % 2;
            const int channels = 1 + static_cast<int>(rng() % (tagged ? 8 : 10));
            // Two rounds in three use a ring of at most 200 slots, which may be smaller than one
            // packet's samples or even than one group.
            const uint32_t maxScans = rng() % 3 ? 1 + rng() % 200 : 1 + rng() % 5000;
            const uint32_t first = rng() % maxScans;
            SCOPED_TRACE(testing::Message()
                         << kd::decodePathName(path) << " round " << round << ": " << channels
                         << (tagged ? " tagged" : " plain") << " channels, ring " << maxScans << " from " << first);
            setUpScan(channels, tagged, maxScans);
            std::fill(samples.begin(), samples.end(), 0);  // as the reference's ring starts
            std::fill(tags.begin(), tags.end(), 0);
            scanStruct.uiWriteIndex = first;
            // setUpScan prepared the decoder with write index 0. It is prepared again so that it
            // starts from first, because an index changed later is not picked up.
            kd::prepareDecoder(decoder, channels, tagged, 1000);
            decoder.now = fakeNow;
            kdref::ReferenceDecoder ref(channels, tagged, maxScans, first);
            for (int r = 0; r < 40; ++r) {
                const int packets = rng() % 4 ? 1 + static_cast<int>(rng() % 70) : 1 + static_cast<int>(rng() % 3);
                std::vector<unsigned char> read(static_cast<size_t>(packets) * 32);
                for (auto &b : read) b = static_cast<unsigned char>(rng());
                // One read in sixteen keeps its random status byte, and half of those have the
                // overflow bit set.
                if (rng() % 16) read[31] &= 0xFE;
                fContScanDone = rng() % 32 == 0;
                // The reference gets the stop request as an argument, while the decoder reads the
                // global, so both must see the same value for this read.
                const unsigned want = ref.decodeRead(read.data(), packets, fContScanDone);
                ASSERT_EQ(decode(read), want) << "read " << r;
                ASSERT_EQ(scanStruct.uiWriteIndex, ref.writeIndex) << "read " << r;
                ASSERT_EQ(scanStruct.uiScansInBuff, ref.inBuffer) << "read " << r;
                // The whole ring is compared, not just the new samples, so a stray write to an old
                // or unused slot also fails.
                ASSERT_EQ(samples, ref.samples) << "read " << r;
                if (tagged) {
                    ASSERT_EQ(tags, ref.tags) << "read " << r;
                }
                if (want) break;  // the scan ends here
                // Usually the host takes everything. Otherwise it takes from 0 up to all that is
                // waiting, and what stays behind can build up to a local overflow.
                const uint32_t taken = rng() % 3 ? ref.inBuffer : static_cast<uint32_t>(rng() % (ref.inBuffer + 1));
                KD_ScanTakeSamples(taken);
                ref.inBuffer -= taken;
            }
        }
    }
    // The last round may have ended on a stop request, which would otherwise stay set in the
    // global.
    fContScanDone = 0;
}

// The decoder starts on the fastest path the processor has, so that a machine
// with the vector units never decodes on the scalar path by mistake.
TEST(DecodePaths, StartsOnTheFastestPathAndSwitchesOnRequest)
{
    kd::DecodePath fastest = kd::DecodePath::scalar;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // AVX2 is asked for first because processors that have it also have SSSE3, and the weaker
    // answer would hide the faster path.
    if (__builtin_cpu_supports("avx2"))
        fastest = kd::DecodePath::avx2;
    else if (__builtin_cpu_supports("ssse3"))
        fastest = kd::DecodePath::ssse3;
#elif defined(__aarch64__)
    fastest = kd::DecodePath::neon;
#endif
    EXPECT_EQ(kd::bestDecodePath(), fastest);
    EXPECT_EQ(kd::activeDecodePath(), fastest) << kd::decodePathName(kd::activeDecodePath());
    for (kd::DecodePath p : availablePaths()) {
        EXPECT_TRUE(kd::useDecodePath(p));
        EXPECT_EQ(kd::activeDecodePath(), p);
    }
}

// Processors that lack a feature, played through the feature test: the
// decoder must never choose a path whose instructions the processor lacks
// (SSE3 is not SSSE3, AVX is not AVX2), and falls back to the next one.
kd::ProcessorFeatures g_played;
// Stands in for the processor's own feature test and reports whatever the current case put in
// g_played.
kd::ProcessorFeatures playedProcessor()
{
    return g_played;
}

TEST(DecodePaths, ProcessorWithoutAFeatureFallsBack)
{
    const kd::ProcessorFeatures real = kd::processorFeatures();
    struct Case {
        const char *name;
        kd::ProcessorFeatures features;
        kd::DecodePath expected;
    } cases[] = {
        {"nothing", {}, kd::DecodePath::scalar},
        {"SSE3 without SSSE3", {.sse3 = true}, kd::DecodePath::scalar},
        {"AVX without SSSE3 or AVX2", {.sse3 = true, .avx = true}, kd::DecodePath::scalar},
        {"SSSE3 and AVX without AVX2", {.sse3 = true, .ssse3 = true, .avx = true}, kd::DecodePath::ssse3},
        {"AVX2", {.sse3 = true, .ssse3 = true, .avx = true, .avx2 = true}, kd::DecodePath::avx2},
        {"NEON", {.neon = true}, kd::DecodePath::neon},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A path this build lacks, or whose instructions this processor lacks, cannot be played.
        if (c.expected != kd::DecodePath::scalar && !kd::vectorKernels(c.expected)) continue;
        // Filled before the test is installed, so the choice of a path can never see the features
        // of the previous case.
        g_played = c.features;
        kd::setFeatureTest(playedProcessor);
        EXPECT_EQ(kd::bestDecodePath(), c.expected);
        EXPECT_EQ(kd::activeDecodePath(), c.expected) << "chosen again after the feature test changed";
        for (kd::DecodePath p : kd::kDecodePaths) {
            // A processor with AVX2 may also run the SSSE3 path, so that path is not expected to
            // be refused there.
            const bool allowed = p == kd::DecodePath::scalar || p == c.expected ||
                                 (p == kd::DecodePath::ssse3 && c.expected == kd::DecodePath::avx2);
            if (allowed) continue;
            EXPECT_EQ(kd::vectorKernels(p), nullptr) << kd::decodePathName(p);
            // A refusal has to show in both places: no kernel table is handed out, and the switch
            // reports failure without changing the active path.
            EXPECT_FALSE(kd::useDecodePath(p)) << kd::decodePathName(p);
            EXPECT_EQ(kd::activeDecodePath(), c.expected) << "a refused path leaves the decoder where it was";
        }
        // A null pointer brings back the processor's own test. The checks above are EXPECTs, which
        // do not leave the function on failure, so this line is still reached.
        kd::setFeatureTest(nullptr);
    }
    const kd::ProcessorFeatures after = kd::processorFeatures();
    EXPECT_EQ(after.ssse3, real.ssse3);
    EXPECT_EQ(kd::activeDecodePath(), kd::bestDecodePath()) << "the processor's own test is back";
}

}  // namespace
