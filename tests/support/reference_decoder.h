// SPDX-License-Identifier: MIT
// The decoding rule in its plainest form, one byte at a time, for checking the
// library's decoder (benchmark self-check, fuzzing, integrity runs) and as the
// byte-by-byte speed reference. It keeps its own ring, so a caller can run it
// beside the library on the same reads and compare the two rings.
#pragma once

#include <cstdint>
#include <vector>

namespace kdref {

enum Decision : unsigned { kNone = 0, kStop = 1, kLocalOverflow = 2, kDeviceOverflow = 4 };

struct ReferenceDecoder {
    int sampleSize = 3;
    int groupSize = 3;
    unsigned char staging[32] = {};
    int index = 0;
    std::vector<int32_t> samples;
    std::vector<unsigned char> tags;
    uint32_t writeIndex = 0;
    uint32_t inBuffer = 0;  // written and not yet taken

    ReferenceDecoder(int channels, bool tagged, uint32_t maxScans, uint32_t firstIndex = 0)
        : sampleSize(tagged ? 4 : 3), groupSize(channels * (tagged ? 4 : 3)), samples(maxScans, 0), tags(maxScans, 0),
          writeIndex(firstIndex)
    {
    }

    // One read of `packets` packets; stops at the first decision, like the scan.
    // `stopRequest`: the host's stop flag is up, so the first group stops it.
    unsigned decodeRead(const unsigned char *read, int packets, bool stopRequest = false)
    {
        const bool deviceOverflowBit = read[31] & 1;
        for (int p = 0; p < packets; ++p)
            for (int b = 30; b >= 1; --b) {
                staging[index++] = read[p * 32 + b];
                if (index < groupSize) continue;
                index = 0;
                unsigned decision = kNone;
                for (int s = 0; s < groupSize; s += sampleSize) {
                    samples[writeIndex] = staging[s] << 16 | staging[s + 1] << 8 | staging[s + 2];
                    if (sampleSize == 4) tags[writeIndex] = staging[s + 3] & 0x0F;
                    if (++writeIndex == samples.size()) writeIndex = 0;
                    if (++inBuffer > samples.size()) decision |= kLocalOverflow | kStop;
                }
                if (deviceOverflowBit) decision |= kDeviceOverflow;
                if (stopRequest) decision |= kStop;
                if (decision) return decision;
            }
        return kNone;
    }
};

}  // namespace kdref
