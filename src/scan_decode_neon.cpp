// SPDX-License-Identifier: MIT
// NEON kernels of the decoder's fast path, for 64-bit ARM, where NEON is
// always present. Every sample word is loaded straight into its lane (no
// table lookup, no reversal, no lane moves), and several packets are decoded
// in one block, their loads interleaved: each register then waits for nothing
// but its own loads. This is also the form that qemu-user runs fastest, where
// the suite and the benchmark run this path and where it must not fall behind
// the scalar one: qemu keeps vector registers in memory, emulates TBL a byte at
// a time, and makes each vector operation that consumes the previous one's
// result wait for it. Short runs and the tails of long ones go through
// general registers, in the scalar kernels' own code.
#include "scan_decode_paths.h"
#include "scan_decode_units.h"

#if defined(__aarch64__)
#include <arm_neon.h>

#include <utility>

namespace kd {

namespace {

constexpr int kPacketBytes = 32;

// Registers whose every lane is about to be loaded: nothing clears them first.
[[gnu::always_inline]] inline void fresh(uint32x4_t &v)
{
    asm volatile("" : "=w"(v));  // volatile: one for each register, not one copied
}

template <size_t n>
[[gnu::always_inline]] inline void freshRegisters(uint32x4_t (&r)[n])
{
    [&]<size_t... i>(std::index_sequence<i...>)
    {
        (fresh(r[i]), ...);
    }
    (std::make_index_sequence<n>{});
}

template <int lane>
inline void setLane(uint32x4_t &v, uint32_t word)
{
    v = vsetq_lane_u32(word, v, lane);
}

template <int lane>
inline void loadLane(uint32x4_t &v, const unsigned char *at)
{
    setLane<lane>(v, wordAt(at));
}

// The same, written out: in the tagged kernel the compiler would merge
// neighbouring lanes into a 64-bit load and a reversal (REV64), which qemu
// runs as a helper loop.
template <int lane>
inline void loadLaneAsIs(uint32x4_t &v, const unsigned char *at)
{
    asm("ld1 {%0.s}[%c2], [%1]" : "+w"(v) : "r"(at), "i"(lane), "m"(*reinterpret_cast<const unsigned char(*)[4]>(at)));
}

// Tagged words hold the sample above the tag byte.
inline int32x4_t taggedSamples(uint32x4_t words)
{
    return vreinterpretq_s32_u32(vshrq_n_u32(words, 8));
}

// How many of `width` lanes from lane `first` on hold one of `total` values.
constexpr int lanesFrom(int first, int total, int width)
{
    return total - first < width ? total - first : width;
}

// The first `n` 32-bit lanes of `v`.
template <int n>
inline void storeLanes(int32_t *at, int32x4_t v)
{
    if constexpr (n == 4) {
        vst1q_s32(at, v);
    } else {
        if constexpr (n >= 2) vst1_s32(at, vget_low_s32(v));
        if constexpr (n == 3) vst1q_lane_s32(at + 2, v, 2);
        if constexpr (n == 1) vst1q_lane_s32(at, v, 0);
    }
}

// The first `n` bytes of `v`.
template <int n>
inline void storeBytes(unsigned char *at, uint8x16_t v)
{
    if constexpr (n == 16) {
        vst1q_u8(at, v);
    } else {
        constexpr int eight = n & 8, four = n & 4, two = n & 2;
        if constexpr (eight != 0) vst1_u8(at, vget_low_u8(v));
        if constexpr (four != 0)
            vst1q_lane_u32(reinterpret_cast<uint32_t *>(at + eight), vreinterpretq_u32_u8(v), eight / 4);
        if constexpr (two != 0)
            vst1q_lane_u16(reinterpret_cast<uint16_t *>(at + eight + four), vreinterpretq_u16_u8(v),
                           (eight + four) / 2);
        if constexpr ((n & 1) != 0) vst1q_lane_u8(at + n - 1, v, n - 1);
    }
}

const uint32x4_t kLow24 = vdupq_n_u32(0xFFFFFF);

// Plain: sample k of a packet is the little-endian word at byte 28 - 3k less
// its top byte (the next sample's). `packets` packets, sample k of every packet
// loaded before sample k + 1 of any.
template <int packets>
[[gnu::always_inline]] inline void plainBlock(const unsigned char *p, int32_t *s)
{
    constexpr int samples = static_cast<int>(kPlainUnitSamples) * packets, regs = (samples + 3) / 4;
    uint32x4_t r[regs];
    freshRegisters(r);
    [&]<int... m>(std::integer_sequence<int, m...>)
    {
        constexpr auto packet = [](int i) { return i % packets; };
        constexpr auto sample = [](int i) { return i / packets; };
        constexpr auto slot = [=](int i) { return packet(i) * static_cast<int>(kPlainUnitSamples) + sample(i); };
        (loadLane<slot(m) % 4>(r[slot(m) / 4], p + packet(m) * kPacketBytes + 28 - 3 * sample(m)), ...);
    }
    (std::make_integer_sequence<int, samples>{});
    [&]<int... i>(std::integer_sequence<int, i...>)
    {
        (storeLanes<lanesFrom(4 * i, samples, 4)>(s + 4 * i, vreinterpretq_s32_u32(vandq_u32(r[i], kLow24))), ...);
    }
    (std::make_integer_sequence<int, regs>{});
}

// Runs of fewer units than these go through general registers, in the scalar
// kernels' own code, as a vector loop's tail does: under qemu-user a vector
// block's fixed cost is more than it saves on them (reads of 8 packets as
// vector blocks ran at 0.85 to 0.95 of the scalar speed). This file is built
// without auto-vectorization, which would turn the runs back into lane code.
constexpr uint32_t kPlainVectorRun = 16, kTaggedVectorRun = 16;

[[gnu::noinline]] KD_KERNEL_ALIGN(2048) void plainBlocks(const unsigned char *p, uint32_t units, int32_t *s)
{
    uint32_t u = 0;
    for (; u + 8 <= units; u += 8, p += 8 * kPacketBytes, s += 8 * kPlainUnitSamples) plainBlock<8>(p, s);
    if (u < units) plainRun(p, units - u, s);
}

KD_KERNEL_ALIGN(512) void plainNeon(const unsigned char *p, uint32_t units, int32_t *s)
{
    // The short run first, with one test, as the scalar kernel enters its loop
    // (no units at all take the long road, which stores nothing).
    if (units - 1 >= kPlainVectorRun - 1) return plainBlocks(p, units, s);
    plainRun(p, units, s);
}

// Tagged: sample j of a unit is the little-endian word (tag, then the sample
// from its least significant byte) at byte 27 - 4j of packet 0 (j < 7) and
// 25 - 4(j - 8) of packet 1 (j > 7). Sample 7 runs from bytes 2 and 1 of
// packet 0 on to bytes 30 and 29 (its tag) of packet 1: its word is built in
// a general register. Sample j of every unit is loaded before j + 1 of any.
template <int units>
[[gnu::always_inline]] inline void taggedBlock(const unsigned char *p, int32_t *s, unsigned char *t)
{
    constexpr int unitSamples = static_cast<int>(kTaggedUnitSamples), unitBytes = kTaggedUnitPackets * kPacketBytes;
    constexpr int samples = unitSamples * units, regs = (samples + 3) / 4, tagRegs = (samples + 15) / 16;
    uint32_t split[units];
    for (int u = 0; u < units; ++u) {
        const unsigned char *at = p + u * unitBytes;
        split[u] = (uint32_t{at[2]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[kPacketBytes + 30]} << 8) |
                   at[kPacketBytes + 29];
    }
    uint32x4_t r[regs];
    freshRegisters(r);
    [&]<int... m>(std::integer_sequence<int, m...>)
    {
        constexpr auto unit = [](int i) { return i % units; };
        constexpr auto sample = [](int i) { return i / units; };
        constexpr auto slot = [=](int i) { return unit(i) * unitSamples + sample(i); };
        constexpr auto offset = [=](int i) {
            return unit(i) * unitBytes + (sample(i) < 7 ? 27 - 4 * sample(i) : kPacketBytes + 25 - 4 * (sample(i) - 8));
        };
        ((sample(m) == 7 ? setLane<slot(m) % 4>(r[slot(m) / 4], split[unit(m)])
                         : loadLaneAsIs<slot(m) % 4>(r[slot(m) / 4], p + offset(m))),
         ...);
    }
    (std::make_integer_sequence<int, samples>{});
    [&]<int... i>(std::integer_sequence<int, i...>)
    {
        (storeLanes<lanesFrom(4 * i, samples, 4)>(s + 4 * i, taggedSamples(r[i])), ...);
    }
    (std::make_integer_sequence<int, regs>{});
    // The tags: the low byte of every word, sixteen words to a register (lanes
    // past the block's end are not stored).
    const uint8x16_t low4 = vdupq_n_u8(0x0F);
    [&]<int... g>(std::integer_sequence<int, g...>)
    {
        constexpr auto reg = [](int i) { return i < regs ? i : regs - 1; };
        (storeBytes<lanesFrom(16 * g, samples, 16)>(
             t + 16 * g, vandq_u8(vmovn_high_u16(vmovn_u16(vmovn_high_u32(vmovn_u32(r[reg(4 * g)]), r[reg(4 * g + 1)])),
                                                 vmovn_high_u32(vmovn_u32(r[reg(4 * g + 2)]), r[reg(4 * g + 3)])),
                                  low4)),
         ...);
    }
    (std::make_integer_sequence<int, tagRegs>{});
}

[[gnu::noinline]] KD_KERNEL_ALIGN(2048) void taggedBlocks(const unsigned char *p, uint32_t units, int32_t *s,
                                                          unsigned char *t)
{
    constexpr uint32_t unitBytes = kTaggedUnitPackets * kPacketBytes;
    uint32_t u = 0;
    for (; u + 2 <= units; u += 2, p += 2 * unitBytes, s += 2 * kTaggedUnitSamples, t += 2 * kTaggedUnitSamples)
        taggedBlock<2>(p, s, t);
    if (u < units) taggedRun(p, units - u, s, t);
}

KD_KERNEL_ALIGN(1024) void taggedNeon(const unsigned char *p, uint32_t units, int32_t *s, unsigned char *t)
{
    if (units - 1 >= kTaggedVectorRun - 1) return taggedBlocks(p, units, s, t);  // as plainNeon
    taggedRun(p, units, s, t);
}

const DecodeKernels kNeon{plainNeon, taggedNeon};

}  // namespace

const DecodeKernels *neonKernels()
{
    return &kNeon;
}

}  // namespace kd

#endif
