// SPDX-License-Identifier: MIT
// NEON kernels of the decoder's fast path, for 64-bit ARM, where NEON is
// always present. They use whole-register loads and stores, lane inserts,
// shifts and reversals only, no table lookup (TBL): qemu-user emulates TBL
// one byte at a time, and the suite and the benchmark run this path there
// too, where it must not fall behind the scalar one.
#include "scan_decode_paths.h"

#if defined(__aarch64__)
#include <arm_neon.h>

#include <cstring>

namespace kd {

namespace {

inline uint32_t load32(const unsigned char *at)
{
    uint32_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

inline void store32(unsigned char *at, uint32_t word)
{
    std::memcpy(at, &word, sizeof word);
}

const uint32x4_t kLow24 = vdupq_n_u32(0xFFFFFF);

// Plain: sample k is the little-endian word at byte 28 - 3k less its top byte
// (the next sample's). Four such words, from `first` down, in one register.
inline int32x4_t fourPlain(const unsigned char *p, int first)
{
    uint32x4_t v = vdupq_n_u32(load32(p + first));
    v = vsetq_lane_u32(load32(p + first - 3), v, 1);
    v = vsetq_lane_u32(load32(p + first - 6), v, 2);
    v = vsetq_lane_u32(load32(p + first - 9), v, 3);
    return vreinterpretq_s32_u32(vandq_u32(v, kLow24));
}

void plainNeon(const unsigned char *p, uint32_t units, int32_t *s)
{
    for (uint32_t u = 0; u < units; ++u, p += 32, s += kPlainUnitSamples) {
        vst1q_s32(s, fourPlain(p, 28));
        vst1q_s32(s + 4, fourPlain(p, 16));
        uint32x2_t last = vdup_n_u32(load32(p + 4));
        last = vset_lane_u32(load32(p + 1), last, 1);
        vst1_s32(s + 8, vreinterpret_s32_u32(vand_u32(last, vget_low_u32(kLow24))));
    }
}

// Tagged: sample j of a packet is the little-endian word (tag, then the
// sample from its least significant byte) at byte 27 - 4j of packet 0, and
// 25 - 4(j - 8) of packet 1. A 16-byte load holds four of them in reverse order.
inline uint32x4_t fourTagged(const unsigned char *at)
{
    const uint32x4_t v = vrev64q_u32(vreinterpretq_u32_u8(vld1q_u8(at)));
    return vextq_u32(v, v, 2);
}

// The tags of two such registers, four each: bytes 0, 4, 8 and 12 of each.
inline uint8x8_t tagsOf(uint32x4_t a, uint32x4_t b)
{
    const uint16x8_t low = vcombine_u16(vmovn_u32(a), vmovn_u32(b));
    return vand_u8(vmovn_u16(low), vdup_n_u8(0x0F));
}

inline void storeSamples(int32_t *at, uint32x4_t words)
{
    vst1q_s32(at, vreinterpretq_s32_u32(vshrq_n_u32(words, 8)));
}

// Samples 0-3 from bytes 15..30 of packet 0, 3-6 from 3..18 (sample 3 twice,
// the same value), 7 from the two packets, 8-11 from bytes 13..28 of packet 1,
// 11-14 from 1..16: nothing is written past the unit's 15 samples and tags.
void taggedNeon(const unsigned char *p, uint32_t units, int32_t *s, unsigned char *t)
{
    for (uint32_t u = 0; u < units; ++u, p += 64, s += kTaggedUnitSamples, t += kTaggedUnitSamples) {
        const unsigned char *q = p + 32;
        const uint32x4_t a = fourTagged(p + 15), b = fourTagged(p + 3);
        const uint32x4_t c = fourTagged(q + 13), d = fourTagged(q + 1);
        storeSamples(s, a);
        storeSamples(s + 3, b);
        s[7] = p[2] << 16 | p[1] << 8 | q[30];
        storeSamples(s + 8, c);
        storeSamples(s + 11, d);
        const uint32x2_t first = vreinterpret_u32_u8(tagsOf(a, b)), second = vreinterpret_u32_u8(tagsOf(c, d));
        store32(t, vget_lane_u32(first, 0));
        store32(t + 3, vget_lane_u32(first, 1));
        t[7] = q[29] & 0x0F;
        store32(t + 8, vget_lane_u32(second, 0));
        store32(t + 11, vget_lane_u32(second, 1));
    }
}

const DecodeKernels kNeon{plainNeon, taggedNeon};

}  // namespace

const DecodeKernels *neonKernels()
{
    return &kNeon;
}

}  // namespace kd

#endif
