// SPDX-License-Identifier: MIT
// The decoder's whole-packet kernels and the choice between them: a portable
// scalar one, and vector shuffles where the processor has them (SSSE3 and AVX2
// on x86, NEON on 64-bit ARM). Every kernel gives the same samples and tags;
// the choice only changes the speed.
#pragma once

#include <cstdint>

// Under qemu-user a branch into another 4 KiB page is never chained: each one
// goes through a lookup, so a kernel whose loop straddles a page runs up to a
// third slower, by the luck of the link. On 64-bit ARM, whose builds are
// tested and timed under qemu, each kernel is aligned to a power of two
// (at most a page) that is larger than its code, so that it lies in one page.
#if defined(__aarch64__)
#define KD_KERNEL_ALIGN(bytes) [[gnu::aligned(bytes)]]
#else
#define KD_KERNEL_ALIGN(bytes)
#endif

namespace kd {

enum class DecodePath : uint8_t { scalar, ssse3, avx2, neon };
constexpr DecodePath kDecodePaths[] = {DecodePath::scalar, DecodePath::ssse3, DecodePath::avx2, DecodePath::neon};

// A plain unit is one packet that starts a sample at byte 30: 10 samples.
// A tagged unit is two packets, the first starting a sample at byte 30: the
// 7.5 samples of each make 15 whole samples and their tags.
constexpr uint32_t kPlainUnitSamples = 10;
constexpr uint32_t kTaggedUnitSamples = 15;
constexpr int kTaggedUnitPackets = 2;

struct DecodeKernels {
    // `units` plain units from `packets` into samples[0 .. 10 * units).
    void (*plain)(const unsigned char *packets, uint32_t units, int32_t *samples);
    // `units` tagged units into samples and tags [0 .. 15 * units).
    void (*tagged)(const unsigned char *packets, uint32_t units, int32_t *samples, unsigned char *tags);
};

// What the processor offers the vector paths. SSE3 is not SSSE3, nor AVX
// AVX2: a processor may have the first of each pair without the second.
struct ProcessorFeatures {
    bool sse3 = false, ssse3 = false, avx = false, avx2 = false, neon = false;
};

// This processor's features, as it reports them (NEON: as this build assumes).
ProcessorFeatures processorFeatures();

// Replaces the feature test that the choice of path consults, so that tests
// can play a processor that lacks a feature; null restores the processor's
// own. The decoder chooses its path again on its next read.
void setFeatureTest(ProcessorFeatures (*test)());

// The vector kernels of a path, or null when this build or processor lacks it.
const DecodeKernels *vectorKernels(DecodePath path);

// The fastest path this processor offers; the decoder starts on it.
DecodePath bestDecodePath();

// Switches the decoder to `path` for the scans that follow (tests, fuzzing,
// benchmarks). False, and no change, when the processor lacks it.
bool useDecodePath(DecodePath path);
DecodePath activeDecodePath();
const char *decodePathName(DecodePath path);

// Forgets the path taken, so that the next read chooses again.
void forgetDecodePath();

// The NEON kernels (scan_decode_neon.cpp), on 64-bit ARM builds only.
const DecodeKernels *neonKernels();

}  // namespace kd
