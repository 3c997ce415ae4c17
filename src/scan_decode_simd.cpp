// SPDX-License-Identifier: MIT
// Vector kernels of the decoder's fast path. Within a packet the samples sit at
// fixed offsets (most significant byte first, going down), so each 16-byte
// load becomes four little-endian 32-bit samples with one byte shuffle.
// Compiled for their instruction sets one function at a time, and chosen at
// run time from what the processor reports. The choice of path is here too,
// for every processor family.
#include "scan_decode_paths.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KD_DECODE_X86 1
#endif

namespace kd {

#ifdef KD_DECODE_X86
namespace {

#define KD_SSSE3 [[gnu::target("ssse3")]]
#define KD_AVX2 [[gnu::target("avx2")]]

// -1 in a shuffle gives a zero byte: the top byte of every sample.
#define KD_FOUR_SAMPLES_FROM_15 13, 14, 15, -1, 10, 11, 12, -1, 7, 8, 9, -1, 4, 5, 6, -1
#define KD_TWO_SAMPLES_FROM_0 4, 5, 6, -1, 1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1

KD_SSSE3 inline __m128i load16(const unsigned char *at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}
KD_SSSE3 inline void store16(void *at, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i *>(at), v);
}
KD_SSSE3 inline void store8(void *at, __m128i v)
{
    _mm_storel_epi64(static_cast<__m128i *>(at), v);
}

// Plain: samples 0-3 from bytes 15..30, 4-7 from bytes 3..18 (the same
// pattern), 8-9 from bytes 0..15.
KD_SSSE3 void plainSsse3(const unsigned char *p, uint32_t units, int32_t *s)
{
    const __m128i four = _mm_setr_epi8(KD_FOUR_SAMPLES_FROM_15);
    const __m128i two = _mm_setr_epi8(KD_TWO_SAMPLES_FROM_0);
    for (uint32_t u = 0; u < units; ++u, p += 32, s += kPlainUnitSamples) {
        store16(s, _mm_shuffle_epi8(load16(p + 15), four));
        store16(s + 4, _mm_shuffle_epi8(load16(p + 3), four));
        store8(s + 8, _mm_shuffle_epi8(load16(p), two));
    }
}

// The same with one 256-bit shuffle for samples 0-7 (bytes 15..30 in the low
// lane, 3..18 in the high one).
KD_AVX2 void plainAvx2(const unsigned char *p, uint32_t units, int32_t *s)
{
    const __m256i eight = _mm256_setr_epi8(KD_FOUR_SAMPLES_FROM_15, KD_FOUR_SAMPLES_FROM_15);
    const __m128i two = _mm_setr_epi8(KD_TWO_SAMPLES_FROM_0);
    for (uint32_t u = 0; u < units; ++u, p += 32, s += kPlainUnitSamples) {
        const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(p + 15)), load16(p + 3), 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(s), _mm256_shuffle_epi8(bytes, eight));
        store8(s + 8, _mm_shuffle_epi8(load16(p), two));
    }
}

// The shuffles of a tagged unit: packet 0 (a) holds samples 0-6 and the top two
// bytes of sample 7, packet 1 (b) the rest of sample 7 at bytes 30 and 29, then
// samples 8-14.
struct TaggedShuffles {
    __m128i a15, a0, b13, b0, b15;  // loads: packet, first byte
};

#define KD_TAGGED_FOUR 13, 14, 15, -1, 9, 10, 11, -1, 5, 6, 7, -1, 1, 2, 3, -1

KD_SSSE3 inline TaggedShuffles taggedLoads(const unsigned char *a)
{
    const unsigned char *b = a + 32;
    return {load16(a + 15), load16(a), load16(b + 13), load16(b), load16(b + 15)};
}

KD_SSSE3 inline void taggedSamples(const TaggedShuffles &in, __m128i out[4])
{
    const __m128i four = _mm_setr_epi8(KD_TAGGED_FOUR);
    out[0] = _mm_shuffle_epi8(in.a15, four);
    out[1] = _mm_or_si128(
        _mm_shuffle_epi8(in.a0, _mm_setr_epi8(12, 13, 14, -1, 8, 9, 10, -1, 4, 5, 6, -1, -1, 1, 2, -1)),
        _mm_shuffle_epi8(in.b15, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 15, -1, -1, -1)));
    out[2] = _mm_shuffle_epi8(in.b13, four);
    out[3] = _mm_shuffle_epi8(in.b0, _mm_setr_epi8(10, 11, 12, -1, 6, 7, 8, -1, 2, 3, 4, -1, -1, -1, -1, -1));
}

KD_SSSE3 inline __m128i taggedTags(const TaggedShuffles &in)
{
    __m128i t = _mm_shuffle_epi8(in.a15, _mm_setr_epi8(12, 8, 4, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    t = _mm_or_si128(
        t, _mm_shuffle_epi8(in.a0, _mm_setr_epi8(-1, -1, -1, -1, 11, 7, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1)));
    t = _mm_or_si128(
        t, _mm_shuffle_epi8(in.b15, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1)));
    t = _mm_or_si128(
        t, _mm_shuffle_epi8(in.b13, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 12, 8, 4, 0, -1, -1, -1, -1)));
    t = _mm_or_si128(
        t, _mm_shuffle_epi8(in.b0, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 9, 5, 1, -1)));
    return _mm_and_si128(t, _mm_set1_epi8(0x0F));
}

// The last unit of a run ends exactly at sample 15 and tag 15; the ones before
// it write 16 of each, the 16th being overwritten by the next unit.
KD_SSSE3 inline void storeLastTagged(const __m128i samples[4], __m128i tags, int32_t *s, unsigned char *t)
{
    store16(s, samples[0]);
    store16(s + 4, samples[1]);
    store16(s + 8, samples[2]);
    store8(s + 12, samples[3]);
    s[14] = _mm_cvtsi128_si32(_mm_srli_si128(samples[3], 8));
    // Tags 0-7, then 7-14 (tag 7 twice, the same value), straight from the
    // register: a copy through memory would read back a store still in flight.
    store8(t, tags);
    store8(t + 7, _mm_srli_si128(tags, 7));
}

KD_SSSE3 void taggedSsse3(const unsigned char *p, uint32_t units, int32_t *s, unsigned char *t)
{
    __m128i samples[4];
    for (uint32_t u = 1; u < units; ++u, p += 64, s += kTaggedUnitSamples, t += kTaggedUnitSamples) {
        const TaggedShuffles in = taggedLoads(p);
        taggedSamples(in, samples);
        for (int i = 0; i < 4; ++i) store16(s + 4 * i, samples[i]);
        store16(t, taggedTags(in));
    }
    if (units == 0) return;
    const TaggedShuffles in = taggedLoads(p);
    taggedSamples(in, samples);
    storeLastTagged(samples, taggedTags(in), s, t);
}

KD_AVX2 void taggedAvx2(const unsigned char *p, uint32_t units, int32_t *s, unsigned char *t)
{
    // Samples 0-7 and 8-15 each in one 256-bit shuffle; the tags as with SSSE3.
    const __m256i low = _mm256_setr_epi8(KD_TAGGED_FOUR, 12, 13, 14, -1, 8, 9, 10, -1, 4, 5, 6, -1, -1, 1, 2, -1);
    const __m256i high = _mm256_setr_epi8(KD_TAGGED_FOUR, 10, 11, 12, -1, 6, 7, 8, -1, 2, 3, 4, -1, -1, -1, -1, -1);
    const __m256i lsb7 = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                          -1, -1, -1, -1, -1, -1, -1, -1, -1, 15, -1, -1, -1);
    for (uint32_t u = 0; u < units; ++u, p += 64, s += kTaggedUnitSamples, t += kTaggedUnitSamples) {
        const TaggedShuffles in = taggedLoads(p);
        const __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(in.a15), in.a0, 1);
        const __m256i b = _mm256_inserti128_si256(_mm256_castsi128_si256(in.b13), in.b0, 1);
        const __m256i first = _mm256_or_si256(_mm256_shuffle_epi8(a, low),
                                              _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(in.b15), lsb7));
        const __m256i second = _mm256_shuffle_epi8(b, high);
        const __m128i tags = taggedTags(in);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(s), first);
        if (u + 1 < units) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(s + 8), second);
            store16(t, tags);
        } else {
            const __m128i samples[4] = {_mm256_castsi256_si128(first), _mm256_extracti128_si256(first, 1),
                                        _mm256_castsi256_si128(second), _mm256_extracti128_si256(second, 1)};
            storeLastTagged(samples, tags, s, t);
        }
    }
}

const DecodeKernels kSsse3{plainSsse3, taggedSsse3};
const DecodeKernels kAvx2{plainAvx2, taggedAvx2};

}  // namespace
#endif

namespace {

ProcessorFeatures reportedFeatures()
{
    ProcessorFeatures f;
#ifdef KD_DECODE_X86
    __builtin_cpu_init();
    f.sse3 = __builtin_cpu_supports("sse3");
    f.ssse3 = __builtin_cpu_supports("ssse3");
    f.avx = __builtin_cpu_supports("avx");
    f.avx2 = __builtin_cpu_supports("avx2");  // includes the system's saving of the 256-bit registers
#endif
#if defined(__aarch64__)
    f.neon = true;  // every 64-bit ARM processor has it: chosen when the library is built
#endif
    return f;
}

std::atomic<ProcessorFeatures (*)()> g_featureTest{reportedFeatures};

// The kernels of `path` if this build has them, whatever the processor.
const DecodeKernels *builtKernels(DecodePath path)
{
    switch (path) {
    case DecodePath::scalar: return nullptr;
#ifdef KD_DECODE_X86
    case DecodePath::ssse3: return &kSsse3;
    case DecodePath::avx2: return &kAvx2;
#else
    case DecodePath::ssse3:
    case DecodePath::avx2: return nullptr;
#endif
    case DecodePath::neon: return neonKernels();
    }
    return nullptr;
}

bool processorHas(DecodePath path, const ProcessorFeatures &f)
{
    switch (path) {
    case DecodePath::scalar: return true;
    case DecodePath::ssse3: return f.ssse3;
    case DecodePath::avx2: return f.avx2;
    case DecodePath::neon: return f.neon;
    }
    return false;
}

}  // namespace

ProcessorFeatures processorFeatures()
{
    return reportedFeatures();
}

void setFeatureTest(ProcessorFeatures (*test)())
{
    g_featureTest.store(test ? test : reportedFeatures);
    forgetDecodePath();
}

const DecodeKernels *vectorKernels(DecodePath path)
{
    const DecodeKernels *kernels = builtKernels(path);
    return kernels && processorHas(path, g_featureTest.load()()) ? kernels : nullptr;
}

DecodePath bestDecodePath()
{
    for (DecodePath path : {DecodePath::avx2, DecodePath::ssse3, DecodePath::neon})
        if (vectorKernels(path)) return path;
    return DecodePath::scalar;
}

const char *decodePathName(DecodePath path)
{
    switch (path) {
    case DecodePath::scalar: return "scalar";
    case DecodePath::ssse3: return "ssse3";
    case DecodePath::avx2: return "avx2";
    case DecodePath::neon: return "neon";
    }
    return "?";
}

#if !defined(__aarch64__)
const DecodeKernels *neonKernels()
{
    return nullptr;
}
#endif

}  // namespace kd
