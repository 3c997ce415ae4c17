// SPDX-License-Identifier: MIT
// Decoding completed reads into the host's ring, against memcpy of the same
// bytes and against the plain byte-by-byte rule, all on buffers hot in cache.
// Before timing anything it checks, on random reads of random sizes, that the
// library's decoder and the byte-by-byte rule give identical rings.
#include "scan.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "reference_decoder.h"

namespace {

constexpr uint32_t kRing = 5000;  // samples: ring and read stay in the first-level caches

struct Config {
    bool tagged;
    int channels;
    int packets;
};

Config configOf(const benchmark::State &state)
{
    return {state.range(0) != 0, static_cast<int>(state.range(1)), static_cast<int>(state.range(2))};
}

// Random scan data whose packet 0 reports no device overflow.
std::vector<unsigned char> randomRead(std::mt19937 &rng, int packets)
{
    std::vector<unsigned char> read(static_cast<size_t>(packets) * 32);
    for (auto &b : read) b = static_cast<unsigned char>(rng());
    read[31] &= 0xFE;
    return read;
}

struct LibraryScan {
    std::vector<int32_t> samples;
    std::vector<unsigned char> tags;
    kd::ScanDecoder decoder{};

    LibraryScan(const Config &c, uint32_t maxScans) : samples(maxScans), tags(maxScans)
    {
        scanStruct.paSamples = samples.data();
        scanStruct.paChanTags = tags.data();
        scanStruct.uiMaxScans = maxScans;
        scanStruct.uiWriteIndex = 0;
        scanStruct.uiScansInBuff = 0;
        scanStruct.iScanChannels = c.channels;
        fContinuousScan = 1;
        fContScanDone = fUSB_ERROR = 0;
        kd::prepareDecoder(decoder, c.channels, c.tagged, 0);
    }
};

// Reads of 1 to 255 packets with the host taking everything after each read:
// the two rings, indices and decisions must agree at every step.
bool selfCheck()
{
    std::mt19937 rng(20240611);
    long reads = 0;
    for (bool tagged : {false, true})
        for (int channels = 1; channels <= (tagged ? 8 : 10); ++channels) {
            const Config c{tagged, channels, 0};
            const uint32_t maxScans = 1 + rng() % 5000;
            LibraryScan lib(c, maxScans);
            kdref::ReferenceDecoder ref(channels, tagged, maxScans);
            for (int i = 0; i < 200; ++i, ++reads) {
                const int packets = 1 + static_cast<int>(rng() % 255);
                const auto read = randomRead(rng, packets);
                const unsigned got = kd::decodeRead(lib.decoder, read.data(), packets);
                const unsigned want = ref.decodeRead(read.data(), packets);
                const bool same = got == want && scanStruct.uiWriteIndex == ref.writeIndex &&
                                  scanStruct.uiScansInBuff == ref.inBuffer && lib.samples == ref.samples &&
                                  (!tagged || lib.tags == ref.tags);
                if (!same) {
                    std::fprintf(stderr, "self-check FAILED: tagged %d, %d channels, read %d of %d packets\n", tagged,
                                 channels, i, packets);
                    return false;
                }
                scanStruct.uiScansInBuff = ref.inBuffer = 0;  // the host took everything
            }
        }
    std::printf("self-check: %ld random reads decoded identically to the byte-by-byte rule\n", reads);
    return true;
}

void Library(benchmark::State &state)
{
    const Config c = configOf(state);
    std::mt19937 rng(1);
    const auto read = randomRead(rng, c.packets);
    LibraryScan lib(c, kRing);
    for (auto _ : state) {
        scanStruct.uiScansInBuff = 0;
        benchmark::DoNotOptimize(kd::decodeRead(lib.decoder, read.data(), c.packets));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(read.size()));
}

void ByteByByte(benchmark::State &state)
{
    const Config c = configOf(state);
    std::mt19937 rng(1);
    const auto read = randomRead(rng, c.packets);
    kdref::ReferenceDecoder ref(c.channels, c.tagged, kRing);
    for (auto _ : state) {
        ref.inBuffer = 0;
        benchmark::DoNotOptimize(ref.decodeRead(read.data(), c.packets));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(read.size()));
}

void Memcpy(benchmark::State &state)
{
    const Config c = configOf(state);
    std::mt19937 rng(1);
    const auto read = randomRead(rng, c.packets);
    std::vector<unsigned char> copy(read.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), read.data(), read.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(read.size()));
}

// Interleaved by configuration so that each ratio compares neighbours in time.
void registerAll()
{
    for (int tagged : {0, 1})
        for (int channels : {1, 4, 8})
            for (int packets : {1, 64}) {
                const std::string shape = std::string(tagged ? "tagged" : "plain") + "/" + std::to_string(channels) +
                                          "ch/" + std::to_string(packets) + "p";
                using Run = void (*)(benchmark::State &);
                const std::pair<const char *, Run> kinds[] = {
                    {"memcpy", Memcpy}, {"library", Library}, {"bytewise", ByteByByte}};
                for (auto [kind, fn] : kinds)
                    benchmark::RegisterBenchmark((std::string(kind) + "/" + shape).c_str(), fn)
                        ->Args({tagged, channels, packets});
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
