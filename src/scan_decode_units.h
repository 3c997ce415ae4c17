// SPDX-License-Identifier: MIT
// Whole units in general registers: the scalar kernels, and the short runs
// and tails of the vector kernels, which share this one copy of the rule.
#pragma once

#include "device_numbers.h"
#include "scan_decode_paths.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace kd {

// Four bytes from `at` upwards as one little-endian word (one load on most hosts).
inline uint32_t wordAt(const unsigned char *at)
{
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t word;
        std::memcpy(&word, at, sizeof word);
        return word;
    }
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Stores the low `n` bytes (0 to 7) of `bytes` in memory order with at most
// two fixed-size stores, which may overlap: the bytes come from a register,
// as a copy of variable length or byte stores read back as a word would stall.
inline void storeLowBytes(unsigned char *to, uint64_t bytes, int n)
{
    if constexpr (std::endian::native != std::endian::little) {
        for (int i = 0; i < n; ++i) to[i] = static_cast<unsigned char>(bytes >> (8 * i));
        return;
    }
    if (n >= 4) {
        const uint32_t low = static_cast<uint32_t>(bytes), high = static_cast<uint32_t>(bytes >> (8 * (n - 4)));
        std::memcpy(to, &low, 4);
        std::memcpy(to + n - 4, &high, 4);
    } else if (n >= 2) {
        const uint16_t low = static_cast<uint16_t>(bytes), high = static_cast<uint16_t>(bytes >> (8 * (n - 2)));
        std::memcpy(to, &low, 2);
        std::memcpy(to + n - 2, &high, 2);
    } else if (n == 1) {
        *to = static_cast<unsigned char>(bytes);
    }
}

// `n` samples of one packet at fixed offsets into room that does not wrap;
// `from` is the first one's most significant byte. Within a packet a sample
// reads upwards as least significant byte first (after the tag byte).
template <int size>  // 3, or 4 with the tag byte
[[gnu::always_inline]] inline void storeRun(const unsigned char *packet, int from, int n, int32_t *samples,
                                            unsigned char *tags)
{
    uint64_t staged = 0;  // the tags, stored together: byte stores between the loads cost dearly
    for (int k = 0; k < n; ++k) {
        const unsigned char *msb = packet + from - k * size;
        if constexpr (size == 3) {
            samples[k] = static_cast<int32_t>(wordAt(msb - 2) & 0xFFFFFF);  // byte msb + 1 stays in the packet
        } else {
            const uint32_t word = wordAt(msb - 3);
            samples[k] = static_cast<int32_t>(word >> 8);
            staged |= uint64_t{word & 0x0F} << (8 * k);
        }
    }
    if constexpr (size == 4) storeLowBytes(tags, staged, n);
}

// One plain unit: a packet, 10 samples.
[[gnu::always_inline]] inline void plainUnit(const unsigned char *packet, int32_t *samples)
{
    storeRun<3>(packet, 30, 10, samples, nullptr);
}

// One tagged unit: two packets, 15 samples and their tags. Sample 7 runs from
// bytes 2 and 1 of the first packet on to bytes 30 and 29 (its tag) of the second.
[[gnu::always_inline]] inline void taggedUnit(const unsigned char *packets, int32_t *samples, unsigned char *tags)
{
    const unsigned char *second = packets + device::kPacketSize;
    storeRun<4>(packets, 30, 7, samples, tags);
    samples[7] = packets[2] << 16 | packets[1] << 8 | second[30];
    tags[7] = second[29] & 0x0F;
    storeRun<4>(second, 28, 7, samples + 8, tags + 8);
}

// `units` (at least one) plain units, one after another.
[[gnu::always_inline]] inline void plainRun(const unsigned char *packets, uint32_t units, int32_t *samples)
{
    do {
        plainUnit(packets, samples);
        packets += device::kPacketSize, samples += kPlainUnitSamples;
    } while (--units);
}

// `units` (at least one) tagged units, one after another.
[[gnu::always_inline]] inline void taggedRun(const unsigned char *packets, uint32_t units, int32_t *samples,
                                             unsigned char *tags)
{
    do {
        taggedUnit(packets, samples, tags);
        packets += kTaggedUnitPackets * device::kPacketSize, samples += kTaggedUnitSamples, tags += kTaggedUnitSamples;
    } while (--units);
}

}  // namespace kd
