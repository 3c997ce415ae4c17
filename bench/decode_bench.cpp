// SPDX-License-Identifier: MIT
// Decoding completed reads into the host's ring, against memcpy of the same
// bytes and against the plain byte-by-byte rule: hot (the read and the ring
// in the first-level caches) and cold (reads taken in random order from a
// pool much larger than the last-level cache, written into a ring as large,
// as when they arrive from USB). The library runs on its fastest path, and on
// the scalar path for comparison. Before timing anything it checks, on every
// path, that the library's decoder and the byte-by-byte rule give identical
// rings on random reads of random sizes.
#include "scan_decode.h"
#include "scan_decode_paths.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "reference_decoder.h"

namespace {

using kd::kPacketSize;

constexpr uint32_t kHotRing = 5000;                            // samples: ring and read stay in the first-level caches
constexpr size_t kPoolBytes = 128u << 20;                      // cold reads: four times a 32 MB last-level cache
constexpr uint32_t kColdRing = kPoolBytes / kPacketSize * 10;  // samples: what the pool decodes into

struct Config {
    bool tagged;
    int channels;
    int packets;
    size_t bytes() const { return static_cast<size_t>(packets) * kPacketSize; }
};

// Random scan data whose packets report no device overflow.
void fillRandom(unsigned char *at, size_t bytes, uint64_t seed)
{
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < bytes; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(at + i, &x, std::min<size_t>(8, bytes - i));
    }
    for (size_t i = 31; i < bytes; i += kPacketSize) at[i] &= 0xFE;
}

std::vector<unsigned char> randomRead(std::mt19937 &rng, int packets)
{
    std::vector<unsigned char> read(static_cast<size_t>(packets) * kPacketSize);
    fillRandom(read.data(), read.size(), rng());
    return read;
}

void startScan(const Config &c, int32_t *samples, unsigned char *tags, uint32_t maxScans, kd::ScanDecoder &decoder)
{
    scanStruct.paSamples = samples;
    scanStruct.paChanTags = tags;
    scanStruct.uiMaxScans = maxScans;
    scanStruct.uiWriteIndex = 0;
    scanStruct.uiScansInBuff = 0;
    scanStruct.iScanChannels = c.channels;
    fContinuousScan = 1;
    fContScanDone = fUSB_ERROR = 0;
    kd::prepareDecoder(decoder, c.channels, c.tagged, 0);
}

// Runs the decoder on `path` for one benchmark, then returns to the fastest.
struct OnPath {
    explicit OnPath(kd::DecodePath path) { kd::useDecodePath(path); }
    ~OnPath() { kd::useDecodePath(kd::bestDecodePath()); }
};

std::vector<kd::DecodePath> availablePaths()
{
    std::vector<kd::DecodePath> paths{kd::DecodePath::scalar};
    for (kd::DecodePath p : kd::kDecodePaths)
        if (kd::vectorKernels(p)) paths.push_back(p);
    return paths;
}

// Reads of 1 to 255 packets with the host taking everything after each read:
// the two rings, indices and decisions must agree at every step, on every path.
bool selfCheck()
{
    std::mt19937 rng(20240611);
    long reads = 0;
    std::string paths;
    for (kd::DecodePath path : availablePaths()) {
        const OnPath on(path);
        paths += std::string(paths.empty() ? "" : ", ") + kd::decodePathName(path);
        for (bool tagged : {false, true})
            for (int channels = 1; channels <= (tagged ? 8 : 10); ++channels) {
                const Config c{tagged, channels, 0};
                const uint32_t maxScans = 1 + rng() % 5000;
                std::vector<int32_t> samples(maxScans);
                std::vector<unsigned char> tags(maxScans);
                kd::ScanDecoder decoder{};
                startScan(c, samples.data(), tags.data(), maxScans, decoder);
                kdref::ReferenceDecoder ref(channels, tagged, maxScans);
                for (int i = 0; i < 200; ++i, ++reads) {
                    const int packets = 1 + static_cast<int>(rng() % 255);
                    const auto read = randomRead(rng, packets);
                    const unsigned got = kd::decodeRead(decoder, read.data(), packets);
                    const unsigned want = ref.decodeRead(read.data(), packets);
                    const bool same = got == want && scanStruct.uiWriteIndex == ref.writeIndex &&
                                      scanStruct.uiScansInBuff == ref.inBuffer && samples == ref.samples &&
                                      (!tagged || tags == ref.tags);
                    if (!same) {
                        std::fprintf(stderr,
                                     "self-check FAILED on the %s path: tagged %d, %d channels, read %d of %d "
                                     "packets\n",
                                     kd::decodePathName(path), tagged, channels, i, packets);
                        return false;
                    }
                    scanStruct.uiScansInBuff = ref.inBuffer = 0;  // the host took everything
                }
            }
    }
    std::printf("self-check: %ld random reads decoded identically to the byte-by-byte rule (paths: %s; fastest: "
                "%s)\n",
                reads, paths.c_str(), kd::decodePathName(kd::bestDecodePath()));
    return true;
}

void countBytes(benchmark::State &state, const Config &c)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.bytes()));
}

// ---- hot -----------------------------------------------------------------------

void Library(benchmark::State &state, Config c, kd::DecodePath path)
{
    const OnPath on(path);
    std::mt19937 rng(1);
    const auto read = randomRead(rng, c.packets);
    std::vector<int32_t> samples(kHotRing);
    std::vector<unsigned char> tags(kHotRing);
    kd::ScanDecoder decoder{};
    startScan(c, samples.data(), tags.data(), kHotRing, decoder);
    for (auto _ : state) {
        scanStruct.uiScansInBuff = 0;
        benchmark::DoNotOptimize(kd::decodeRead(decoder, read.data(), c.packets));
        benchmark::ClobberMemory();
    }
    countBytes(state, c);
}

void ByteByByte(benchmark::State &state, Config c)
{
    std::mt19937 rng(1);
    const auto read = randomRead(rng, c.packets);
    kdref::ReferenceDecoder ref(c.channels, c.tagged, kHotRing);
    for (auto _ : state) {
        ref.inBuffer = 0;
        benchmark::DoNotOptimize(ref.decodeRead(read.data(), c.packets));
        benchmark::ClobberMemory();
    }
    countBytes(state, c);
}

void Memcpy(benchmark::State &state, Config c)
{
    std::mt19937 rng(1);
    const auto read = randomRead(rng, c.packets);
    std::vector<unsigned char> copy(read.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), read.data(), read.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    countBytes(state, c);
}

// ---- cold ----------------------------------------------------------------------

// One pool of random packets, the reads taken from it in random order, and
// the rings they are written into; built once, every page touched, and shared
// by the cold benchmarks. The place in the order carries on from run to run,
// so that no read comes round again before the whole pool has been visited.
struct ColdPool {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(kPoolBytes);
    std::vector<int32_t> samples = std::vector<int32_t>(kColdRing, 1);
    std::vector<unsigned char> tags = std::vector<unsigned char>(kColdRing, 1);
    std::vector<unsigned char> copies = std::vector<unsigned char>(kPoolBytes, 1);
    std::vector<uint32_t> order;  // read slots, shuffled
    size_t readBytes = 0, next = 0;

    ColdPool() { fillRandom(bytes.data(), kPoolBytes, 99); }
    void useReadsOf(size_t size)
    {
        if (size == readBytes) return;
        order.resize(kPoolBytes / size);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), std::mt19937(5));
        readBytes = size, next = 0;
    }
    const unsigned char *nextRead()
    {
        const unsigned char *read = bytes.data() + order[next] * readBytes;
        if (++next == order.size()) next = 0;
        return read;
    }
};

// Reads from USB come one at a time, each after its own completion: nothing
// of a read starts before the loads of the one before have completed. Without
// this, a loop as short as memcpy's overlaps the cache misses of ten reads
// in a row, which no read arriving from USB can do.
inline void oneReadAtATime()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_lfence();
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

ColdPool &coldPool()
{
    static ColdPool pool;
    return pool;
}

void LibraryCold(benchmark::State &state, Config c)
{
    ColdPool &pool = coldPool();
    pool.useReadsOf(c.bytes());
    kd::ScanDecoder decoder{};
    startScan(c, pool.samples.data(), pool.tags.data(), kColdRing, decoder);
    for (auto _ : state) {
        oneReadAtATime();
        scanStruct.uiScansInBuff = 0;
        benchmark::DoNotOptimize(kd::decodeRead(decoder, pool.nextRead(), c.packets));
        benchmark::ClobberMemory();
    }
    countBytes(state, c);
}

// `overlapped`: without the one-read-at-a-time barrier, for comparison only.
void MemcpyCold(benchmark::State &state, Config c, bool overlapped)
{
    ColdPool &pool = coldPool();
    pool.useReadsOf(c.bytes());
    unsigned char *ring = pool.copies.data();
    size_t at = 0;
    for (auto _ : state) {
        if (!overlapped) oneReadAtATime();
        std::memcpy(ring + at, pool.nextRead(), c.bytes());
        if ((at += c.bytes()) == kPoolBytes) at = 0;
        benchmark::DoNotOptimize(ring);
        benchmark::ClobberMemory();
    }
    countBytes(state, c);
}

// Interleaved by shape so that each ratio compares neighbours in time.
void registerAll()
{
    for (bool tagged : {false, true})
        for (int channels : {1, 4, 8})
            for (int packets : {1, 8, 64}) {
                const Config c{tagged, channels, packets};
                const std::string shape = std::string(tagged ? "tagged" : "plain") + "/" + std::to_string(channels) +
                                          "ch/" + std::to_string(packets) + "p";
                auto add = [&](const char *kind, auto fn, auto... extra) {
                    benchmark::RegisterBenchmark((std::string(kind) + "/" + shape).c_str(), fn, c, extra...);
                };
                add("memcpy", Memcpy);
                add("library", Library, kd::bestDecodePath());
                add("scalar", Library, kd::DecodePath::scalar);
                add("bytewise", ByteByByte);
                add("memcpy-cold", MemcpyCold, false);
                add("library-cold", LibraryCold);
                add("memcpy-cold-overlapped", MemcpyCold, true);
            }
}

}  // namespace

int main(int argc, char **argv)
{
    if (!selfCheck()) return 1;
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
