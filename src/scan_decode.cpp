// SPDX-License-Identifier: MIT
// Scan decoding: packet bytes 30 down to 1 as one stream, whole groups only,
// samples into the host's ring, stop conditions after every group.
#include "scan_decode.h"

#include "internal.h"
#include "scan_decode_paths.h"
#include "scan_decode_units.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <ctime>
#include <utility>

namespace kd {

namespace {

uint32_t wallSeconds()
{
    return static_cast<uint32_t>(std::time(nullptr));
}

// The clock is read only in a timed scan, out of line: a continuous scan
// pays for two flag loads per test.
[[gnu::noinline]] bool timedScanElapsed(const ScanDecoder &d)
{
    const uint32_t elapsed = d.now() - d.startTime;
    if (loadShared(dev().fScanSeconds)) return elapsed >= loadShared(dev().uiScanSeconds);
    if (loadShared(dev().fScanMinutes)) return elapsed / 60 >= loadShared(dev().uiScanMinutes);
    if (loadShared(dev().fScanHours)) return elapsed / 3600 >= loadShared(dev().uiScanHours);
    return false;
}

inline bool timeLimitReached(const ScanDecoder &d)
{
    if (loadShared(dev().fContinuousScan) != 0 || loadShared(dev().fTimedScan) != 1) return false;
    return timedScanElapsed(d);
}

// The read as one stream of data bytes: packet by packet, byte 30 down to 1.
struct PacketBytes {
    const unsigned char *buffer;
    int packets;
    int packet = 0;
    int position = 30;

    bool done() const { return packet == packets; }
    unsigned char take()
    {
        const unsigned char b = buffer[packet * kPacketSize + position];
        if (--position == 0) ++packet, position = 30;
        return b;
    }
};

// Samples are stored at once but handed to the host when the read is done:
// first the count (uiScansInBuff), then the position (uiWriteIndex), so that a
// host that takes samples up to uiWriteIndex never takes more than are counted.
struct SampleOutput {
    int32_t *samples;
    unsigned char *tags;
    uint32_t max;
    uint32_t writeIndex;
    uint32_t pending;  // written, not yet counted in uiScansInBuff

    // `s` points at the sample's most significant byte; the others follow at
    // `step` (+1 in the staging area, -1 in a packet).
    template <int step>
    void put(const unsigned char *s, bool tagged)
    {
        samples[writeIndex] = (s[0] << 16) | (s[step] << 8) | s[2 * step];
        if (tagged) tags[writeIndex] = s[3 * step] & 0x0F;
        if (++writeIndex == max) writeIndex = 0;
        ++pending;
    }
    void advance(uint32_t n)  // n samples stored in room that does not wrap
    {
        writeIndex += n;
        if (writeIndex == max) writeIndex = 0;
        pending += n;
    }
    void publish(ScanDecoder &d)
    {
        if (pending) std::atomic_ref<uint32_t>(dev().scanStruct.uiScansInBuff).fetch_add(pending, std::memory_order_acq_rel);
        storeShared(dev().scanStruct.uiWriteIndex, writeIndex);
        d.writeIndex = writeIndex;
        pending = 0;
    }
};

// Stages one byte; true when it completes a group.
bool stage(ScanDecoder &d, PacketBytes &in)
{
    d.staging[d.index++] = in.take();
    if (d.index < d.groupSize) return false;
    d.index = 0;
    return true;
}

template <int size>
void storeGroupOf(const ScanDecoder &d, SampleOutput &out)
{
    for (unsigned i = 0; i < d.samplesPerGroup; ++i) out.put<1>(d.staging + i * size, size == 4);
}

void storeGroup(const ScanDecoder &d, SampleOutput &out)
{
    if (d.sampleSize == 4)
        storeGroupOf<4>(d, out);
    else
        storeGroupOf<3>(d, out);
}

// Steps after a complete group: store its samples, then the overflow, stop and
// time tests. Returns the decisions taken.
unsigned completeGroup(const ScanDecoder &d, bool deviceOverflowBit, SampleOutput &out)
{
    unsigned decision = kDecisionNone;
    const uint32_t counted = loadShared(dev().scanStruct.uiScansInBuff) + out.pending;
    storeGroup(d, out);
    for (uint32_t i = 1; i <= d.samplesPerGroup; ++i) {
        const uint32_t inBuffer = counted + i;
        if (inBuffer <= out.max) continue;
        storeShared(dev().scanStruct.fLocalBufferWrap, static_cast<unsigned char>(1));
        say(printsAllowed(), "\n got LOCAL buffer wrap!");
        sayf(printsAllowed(), "scans in buff: %d, max: %d", static_cast<int>(inBuffer), static_cast<int>(out.max));
        storeShared(dev().scanStruct.fScanEnded, static_cast<unsigned char>(1));
        decision |= kDecisionLocalOverflow | kDecisionStop;
    }
    if (deviceOverflowBit) decision |= kDecisionDeviceOverflow;
    if (loadShared(dev().fContScanDone) || timeLimitReached(d)) {
        storeShared(dev().scanStruct.fScanEnded, static_cast<unsigned char>(1));
        decision |= kDecisionStop;
    }
    return decision;
}

// Eight bytes from `at` upwards as one little-endian value.
inline uint64_t littleEndianAt(const unsigned char *at)
{
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native != std::endian::little) word = __builtin_bswap64(word);
    return word;
}

// `n` whole samples of the staging area (below a group: fewer than 8 tagged
// ones) into the ring. Where they fit without wrapping, each is one word read
// most significant byte first and the tags are stored together.
template <int size>
void putStaged(const ScanDecoder &d, unsigned n, SampleOutput &out)
{
    if (out.max - out.writeIndex < n) {
        for (unsigned i = 0; i < n; ++i) out.put<1>(d.staging + i * size, size == 4);
        return;
    }
    int32_t *samples = out.samples + out.writeIndex;
    uint64_t tags = 0;
    for (unsigned i = 0; i < n; ++i) {
        // The sample's three bytes, and the tag byte or the next sample's first.
        const uint32_t word = __builtin_bswap32(wordAt(d.staging + i * size));
        samples[i] = static_cast<int32_t>(word >> 8);
        if constexpr (size == 4) tags |= uint64_t{word & 0x0F} << (8 * i);
    }
    if constexpr (size == 4) storeLowBytes(out.tags + out.writeIndex, tags, static_cast<int>(n));
    out.advance(n);
}

// storeRun for a length known only at run time: one of the runs of fixed
// length, each straight code, rather than a loop that tests every sample.
template <int size>
inline void storeAnyRun(const unsigned char *packet, int from, int n, int32_t *samples, unsigned char *tags)
{
    [&]<int... k>(std::integer_sequence<int, k...>)
    {
        ((n == k + 1 ? storeRun<size>(packet, from, k + 1, samples, tags) : void()), ...);
    }
    (std::make_integer_sequence<int, 30 / size>{});
}

// The tagged sample that runs from bytes 2 and 1 of `packet` on to bytes 30
// and 29 of the next.
inline void putSplitSample(const unsigned char *packet, SampleOutput &out)
{
    const unsigned char s[4] = {packet[2], packet[1], packet[kPacketSize + 30], packet[kPacketSize + 29]};
    out.put<1>(s, true);
}

KD_KERNEL_ALIGN(512) void plainScalar(const unsigned char *packets, uint32_t units, int32_t *samples)
{
    if (units) plainRun(packets, units, samples);
}

KD_KERNEL_ALIGN(1024)
void taggedScalar(const unsigned char *packets, uint32_t units, int32_t *samples, unsigned char *tags)
{
    if (units) taggedRun(packets, units, samples, tags);
}

const DecodeKernels kScalarKernels{plainScalar, taggedScalar};

// The decoder's path: chosen from the processor on first use, or set by useDecodePath.
std::atomic<const DecodeKernels *> g_kernels{nullptr};
std::atomic<DecodePath> g_path{DecodePath::scalar};

const DecodeKernels &activeKernels()
{
    if (const DecodeKernels *k = g_kernels.load(std::memory_order_acquire)) return *k;
    useDecodePath(bestDecodePath());
    return *g_kernels.load(std::memory_order_acquire);
}

// `count` samples straight from the packets while the staging area is empty:
// whole units through the kernels, the rest (a read's first or last partial
// packet, the end of the host's ring, a tagged run that starts at byte 28) here.
template <int size>
void storeSamples(PacketBytes &in, uint32_t count, SampleOutput &out, const DecodeKernels &kernels)
{
    constexpr uint32_t unitSamples = size == 3 ? kPlainUnitSamples : kTaggedUnitSamples;
    constexpr int unitPackets = size == 3 ? 1 : kTaggedUnitPackets;
    while (count) {
        const unsigned char *packet = in.buffer + in.packet * kPacketSize;
        const uint32_t room = out.max - out.writeIndex;
        if (in.position == 30 && count >= unitSamples && room >= unitSamples) {
            const uint32_t units = (count < room ? count : room) / unitSamples;
            if constexpr (size == 3)
                kernels.plain(packet, units, out.samples + out.writeIndex);
            else
                kernels.tagged(packet, units, out.samples + out.writeIndex, out.tags + out.writeIndex);
            out.advance(units * unitSamples);
            in.packet += static_cast<int>(units) * unitPackets;
            count -= units * unitSamples;
            continue;
        }
        uint32_t n = static_cast<uint32_t>(in.position / size);
        if (n > count) n = count;
        if (n > room) n = room;
        storeAnyRun<size>(packet, in.position, static_cast<int>(n), out.samples + out.writeIndex,
                          size == 4 ? out.tags + out.writeIndex : nullptr);
        out.advance(n);
        count -= n;
        in.position -= static_cast<int>(n) * size;
        if (in.position == 0) {
            ++in.packet, in.position = 30;
        } else if (count && in.position < size) {  // a tagged sample runs on into the next packet
            putSplitSample(packet, out);
            ++in.packet, in.position = 28;
            --count;
        }
    }
}

// The rest of the read, less than a group, into the staging area: eight bytes
// at a time reversed as one word, then what is left of the packet the same way.
[[gnu::always_inline]] inline void stageRest(ScanDecoder &d, PacketBytes &in)
{
    while (!in.done()) {
        const unsigned char *packet = in.buffer + in.packet * kPacketSize;
        // What is left is less than a group: it fits (said for the compiler,
        // which cannot see it and warns of an overflow on some targets).
        if (d.index + in.position > kStagingSize) __builtin_unreachable();
        unsigned char *to = d.staging + d.index;
        d.index = static_cast<uint8_t>(d.index + in.position);
        int b = in.position;
        for (; b >= 8; b -= 8, to += 8) {
            uint64_t word;
            std::memcpy(&word, packet + b - 7, sizeof word);
            word = __builtin_bswap64(word);  // loaded and stored in memory order: reversed on any host
            std::memcpy(to, &word, sizeof word);
        }
        if (b) storeLowBytes(to, __builtin_bswap64(littleEndianAt(packet + 1)) >> (8 * (8 - b)), b);  // bytes b..1
        ++in.packet, in.position = 30;
    }
}

// Whole groups in `bytes` stream bytes without a division: a multiply by
// ceil(2^32 / size) is exact for every count a read can hold (below 2^16).
inline uint32_t wholeGroups(uint32_t bytes, uint8_t groupSize)
{
    static constexpr auto kReciprocals = [] {
        std::array<uint64_t, 256> r{};
        for (size_t g = 1; g < r.size(); ++g) r[g] = ((uint64_t{1} << 32) + g - 1) / g;
        return r;
    }();
    return static_cast<uint32_t>((bytes * kReciprocals[groupSize]) >> 32);
}

// True when no stop condition can arise while decoding `groups` more groups:
// no stop request, time limit not yet reached (a read lasts milliseconds, the
// limit counts whole seconds), no overflow bit, room for every sample.
bool quietRead(const ScanDecoder &d, bool deviceOverflowBit, uint32_t groups)
{
    if (d.groupSize == 0 || deviceOverflowBit || loadShared(dev().fContScanDone) || timeLimitReached(d)) return false;
    const uint64_t most = uint64_t{loadShared(dev().scanStruct.uiScansInBuff)} + uint64_t{groups} * d.samplesPerGroup;
    return most <= d.maxScans;
}

// A read in which no stop condition can arise: finish the staged sample, hand
// on the staged samples, take the rest of the read's `left` samples (whole
// groups) at fixed offsets, stage what remains; nothing to test on the way.
template <int size>
void decodeQuietly(ScanDecoder &d, PacketBytes &in, uint32_t left, SampleOutput &out)
{
    if (left && d.index) {  // nothing staged: nothing to finish or hand on
        while (d.index % size)
            if (stage(d, in)) storeGroupOf<size>(d, out), left -= d.samplesPerGroup;
        const unsigned staged = d.index / size;
        putStaged<size>(d, staged, out);
        left -= staged;
        d.index = 0;
    }
    storeSamples<size>(in, left, out, activeKernels());
    stageRest(d, in);
}

// A read in which a stop condition may arise: group by group, each tested
// as it completes; the first decision ends the read. Out of line, so that the
// quiet road does not carry its registers.
[[gnu::noinline]] unsigned decodeTesting(ScanDecoder &d, PacketBytes in, bool deviceOverflowBit)
{
    SampleOutput out{d.samples, d.tags, d.maxScans, d.writeIndex, 0};
    unsigned decision = kDecisionNone;
    while (!in.done() && !decision)
        if (stage(d, in)) decision = completeGroup(d, deviceOverflowBit, out);
    out.publish(d);
    return decision;
}

}  // namespace

bool useDecodePath(DecodePath path)
{
    const DecodeKernels *kernels = path == DecodePath::scalar ? &kScalarKernels : vectorKernels(path);
    if (!kernels) return false;
    g_path.store(path, std::memory_order_relaxed);
    g_kernels.store(kernels, std::memory_order_release);
    return true;
}

void forgetDecodePath()
{
    g_kernels.store(nullptr, std::memory_order_release);
}

DecodePath activeDecodePath()
{
    activeKernels();
    return g_path.load(std::memory_order_relaxed);
}

void prepareDecoder(ScanDecoder &d, int32_t channels, bool tagged, uint32_t startTime)
{
    d = ScanDecoder{};
    d.sampleSize = tagged ? 4 : 3;
    d.samplesPerGroup = static_cast<uint8_t>(channels);
    d.groupSize = static_cast<uint8_t>(channels * d.sampleSize);
    d.startTime = startTime;
    d.now = wallSeconds;
    d.samples = dev().scanStruct.paSamples;
    d.tags = dev().scanStruct.paChanTags;
    d.maxScans = dev().scanStruct.uiMaxScans;
    d.writeIndex = dev().scanStruct.uiWriteIndex;
}

unsigned decodeRead(ScanDecoder &d, const unsigned char *buffer, int packets)
{
    if (loadShared(dev().fUSB_ERROR)) {
        storeShared(dev().scanStruct.fScanEnded, static_cast<unsigned char>(1));
        return kDecisionStop;
    }
    return decodePackets(d, buffer, packets);
}

unsigned decodePackets(ScanDecoder &d, const unsigned char *buffer, int packets)
{
    if (packets <= 0) return kDecisionNone;  // no whole packet: nothing to decode, no status to read
    const bool deviceOverflowBit = (buffer[31] & 0x01) != 0;  // packet 0's status only
    PacketBytes in{buffer, packets};
    const uint32_t groups = wholeGroups(d.index + 30u * static_cast<uint32_t>(packets), d.groupSize);

    if (!quietRead(d, deviceOverflowBit, groups)) [[unlikely]]
        return decodeTesting(d, in, deviceOverflowBit);
    SampleOutput out{d.samples, d.tags, d.maxScans, d.writeIndex, 0};
    if (d.sampleSize == 4)
        decodeQuietly<4>(d, in, groups * d.samplesPerGroup, out);
    else
        decodeQuietly<3>(d, in, groups * d.samplesPerGroup, out);
    out.publish(d);
    return kDecisionNone;
}

void announceDecision(unsigned decision)
{
    if (decision & kDecisionDeviceOverflow) {
        say(printsAllowed(), "\ngot MICRO-CODE buffer wrap!");
        sayf(printsAllowed(), "may need to increase stacked requests");
    } else if (decision & kDecisionLocalOverflow) {
        say(printsAllowed(), "\ngot LOCAL buffer wrap!");
        sayf(printsAllowed(), "may need to increase local buffer size");
    }
}

}  // namespace kd
