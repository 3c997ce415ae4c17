// SPDX-License-Identifier: MIT
// NEON kernels of the decoder's fast path, for 64-bit ARM, where NEON is
// always present. A table lookup (TBL) picks any byte of up to four 16-byte
// registers: a plain unit (one packet) and a tagged unit (two packets) each
// fit in the table whole, so every four samples, or sixteen tags, are one
// lookup, with indices worked out below from the byte order of the stream.
#include "scan_decode_paths.h"

#if defined(__aarch64__)
#include <arm_neon.h>

#include <array>
#include <cstring>

namespace kd {

namespace {

constexpr uint8_t kZero = 0xFF;  // an index outside the table gives a zero byte

// Where byte `i` of the stream (bytes 30 down to 1 of each packet in turn) sits in the unit.
constexpr uint8_t streamByte(int i)
{
    return static_cast<uint8_t>(32 * (i / 30) + 30 - i % 30);
}

// Indices of `count` samples of `size` stream bytes each (most significant
// first), as little-endian 32-bit words; the lanes after them get zeros.
template <int size, int count, int lanes>
constexpr std::array<uint8_t, 4 * lanes> sampleIndices()
{
    std::array<uint8_t, 4 * lanes> t{};
    for (int j = 0; j < lanes; ++j)
        for (int b = 0; b < 4; ++b) t[4 * j + b] = j < count && b < 3 ? streamByte(size * j + 2 - b) : kZero;
    return t;
}

// Indices of the tag bytes of the 15 samples of a tagged unit, one byte each.
constexpr std::array<uint8_t, 16> tagIndices()
{
    std::array<uint8_t, 16> t{};
    for (int j = 0; j < 16; ++j) t[j] = j < 15 ? streamByte(4 * j + 3) : kZero;
    return t;
}

constexpr auto kPlain = sampleIndices<3, 10, 12>();
constexpr auto kTagged = sampleIndices<4, 15, 16>();
constexpr auto kTags = tagIndices();

inline uint8x16_t indices(const uint8_t *at)
{
    return vld1q_u8(at);
}

void plainNeon(const unsigned char *p, uint32_t units, int32_t *s)
{
    const uint8x16_t first = indices(kPlain.data()), second = indices(kPlain.data() + 16),
                     third = indices(kPlain.data() + 32);
    for (uint32_t u = 0; u < units; ++u, p += 32, s += kPlainUnitSamples) {
        const uint8x16x2_t packet = {{vld1q_u8(p), vld1q_u8(p + 16)}};
        vst1q_u8(reinterpret_cast<uint8_t *>(s), vqtbl2q_u8(packet, first));
        vst1q_u8(reinterpret_cast<uint8_t *>(s + 4), vqtbl2q_u8(packet, second));
        vst1_u8(reinterpret_cast<uint8_t *>(s + 8), vget_low_u8(vqtbl2q_u8(packet, third)));
    }
}

void taggedNeon(const unsigned char *p, uint32_t units, int32_t *s, unsigned char *t)
{
    uint8x16_t samples[4];
    for (int i = 0; i < 4; ++i) samples[i] = indices(kTagged.data() + 16 * i);
    const uint8x16_t tags = indices(kTags.data());
    const uint8x16_t low = vdupq_n_u8(0x0F);
    for (uint32_t u = 0; u < units; ++u, p += 64, s += kTaggedUnitSamples, t += kTaggedUnitSamples) {
        const uint8x16x4_t unit = {{vld1q_u8(p), vld1q_u8(p + 16), vld1q_u8(p + 32), vld1q_u8(p + 48)}};
        uint8x16_t out[4];
        for (int i = 0; i < 4; ++i) out[i] = vqtbl4q_u8(unit, samples[i]);
        const uint8x16_t tagBytes = vandq_u8(vqtbl4q_u8(unit, tags), low);
        uint8_t *to = reinterpret_cast<uint8_t *>(s);
        vst1q_u8(to, out[0]);
        vst1q_u8(to + 16, out[1]);
        vst1q_u8(to + 32, out[2]);
        if (u + 1 < units) {
            // The 16th sample and tag are the next unit's first, overwritten by it.
            vst1q_u8(to + 48, out[3]);
            vst1q_u8(t, tagBytes);
        } else {  // the last unit ends exactly at sample 15 and tag 15
            vst1_u8(to + 48, vget_low_u8(out[3]));
            vst1q_lane_u32(reinterpret_cast<uint32_t *>(to + 56), vreinterpretq_u32_u8(out[3]), 2);
            uint8_t last[16];
            vst1q_u8(last, tagBytes);
            std::memcpy(t, last, kTaggedUnitSamples);
        }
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
