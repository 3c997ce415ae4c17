// SPDX-License-Identifier: MIT
// libFuzzer target: the scan decoder under random settings within the accepted
// ranges (sample kind, channels, ring size and first index) and a random
// sequence of reads (packet counts, data, overflow bits, stop requests, host
// takes), on each of the decoder's paths that this processor can take (the
// scalar one included). The library's ring, indices and decisions must equal the
// byte-by-byte rule's after every read; ASan and UBSan watch every access.
#include "scan_decode.h"
#include "scan_decode_paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "reference_decoder.h"

namespace {

// Hands out the fuzzer's bytes; zeros once they run out.
struct Input {
    const uint8_t *data;
    size_t size;
    uint8_t byte()
    {
        if (!size) return 0;
        --size;
        return *data++;
    }
    uint32_t below(uint32_t n) { return (byte() | byte() << 8) % n; }
};

[[noreturn]] void mismatch(const char *what, int read)
{
    std::fprintf(stderr, "decoder differs from the byte-by-byte rule: %s after read %d\n", what, read);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    const uint8_t setup = in.byte();
    const bool tagged = setup & 1;
    const kd::DecodePath path = kd::kDecodePaths[(setup >> 1) % std::size(kd::kDecodePaths)];
    if (!kd::useDecodePath(path)) kd::useDecodePath(kd::DecodePath::scalar);
    const int channels = static_cast<int>(in.below(tagged ? 9 : 11));
    const uint32_t maxScans = 1 + in.below(3000);
    const uint32_t first = in.below(maxScans);

    std::vector<int32_t> samples(maxScans, 0);
    std::vector<unsigned char> tags(maxScans, 0);
    scanStruct = ScanControlBlock{};
    scanStruct.paSamples = samples.data();
    scanStruct.paChanTags = tags.data();
    scanStruct.uiMaxScans = maxScans;
    scanStruct.uiWriteIndex = first;
    scanStruct.iScanChannels = channels;
    fContinuousScan = 1;
    fTimedScan = fUSB_ERROR = fContScanDone = 0;
    kd::ScanDecoder decoder{};
    kd::prepareDecoder(decoder, channels, tagged, 0);
    kdref::ReferenceDecoder ref(channels, tagged, maxScans, first);

    for (int read = 0; in.size; ++read) {
        const uint8_t control = in.byte();
        const int packets = 1 + in.byte() % 255;
        // An exact-size heap copy, so that a read past the end is caught.
        std::vector<unsigned char> buffer(static_cast<size_t>(packets) * 32);
        for (auto &b : buffer) b = in.byte();
        if (!(control & 1)) buffer[31] &= 0xFE;  // the overflow bit only now and then
        fContScanDone = (control & 0x06) == 0x06;

        const unsigned got = kd::decodeRead(decoder, buffer.data(), packets);
        const unsigned want = ref.decodeRead(buffer.data(), packets, fContScanDone);
        if (got != want) mismatch("decision", read);
        if (scanStruct.uiWriteIndex != ref.writeIndex) mismatch("uiWriteIndex", read);
        if (scanStruct.uiScansInBuff != ref.inBuffer) mismatch("uiScansInBuff", read);
        if (samples != ref.samples) mismatch("samples", read);
        if (tagged && tags != ref.tags) mismatch("tags", read);
        if (got) break;                                     // the scan would end here
        const uint32_t taken = in.below(ref.inBuffer + 1);  // the host takes some
        scanStruct.uiScansInBuff -= taken;
        ref.inBuffer -= taken;
    }
    return 0;
}
