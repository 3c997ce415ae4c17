// A run of consecutive scan samples as the host takes them from the ring.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kdusb {

inline constexpr int32_t kZeroVoltsCode = 0x800000;
inline constexpr double kVoltsPerCount = 5.9604645e-7;

inline double codeToVolts(int32_t raw)
{
    return (raw - kZeroVoltsCode) * kVoltsPerCount;
}

struct SampleBlock {
    uint64_t first = 0;                 // number of the first sample in the scan, from 0
    std::span<const int32_t> raw;       // raw 24-bit codes
    std::span<const uint8_t> channels;  // channel of each sample (the tag, when tagged)
};

// What a scan was asked for, for the files' metadata.
struct ScanSettings {
    uint16_t device = 0;
    double rate = 0;  // conversions per second, all channels together
    int channels = 0;
    bool tagged = false;
    int packetsPerRead = 0;
    int32_t scanCode = 0;
    uint32_t ringSamples = 0;
    uint64_t requestedSamples = 0;
    std::string started;  // ISO 8601, local time
};

// How a scan went, for the files' metadata and the summary.
struct ScanClose {
    uint64_t samples = 0;
    std::string end;  // how the scan ended, in words
    bool deviceConfirmedEnd = false;
};

}  // namespace kdusb
