// SPDX-License-Identifier: MIT
// The scan file's layout rules that every writer shares (kdusb's HDF5 sink,
// and the Python package through its generated constants): the layout's
// version and how many scan groups go in one chunk.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kdhost {

// 1: flat datasets, one value per sample; 2: datasets shaped (groups, channels).
inline constexpr int kFileLayoutVersion = 2;

// A chunk holds about this much of the run, within the bounds below (the
// volts dataset's bytes): small files stay small, long runs get chunks that
// HDF5 reads and compresses well, and a reader following the file sees it
// grow by at most a second or so.
inline constexpr double kFileChunkSeconds = 1.0;
inline constexpr double kFileMinChunkBytes = 4096;
inline constexpr double kFileMaxChunkBytes = 1 << 19;  // within HDF5's chunk cache (1 MiB per dataset)

// Scan groups per chunk for `channels` channels at `scanRate` groups per
// second; a run of `requestedSamples` (0: until stopped) needs no chunk
// larger than itself.
inline uint64_t fileChunkRows(double scanRate, int channels, uint64_t requestedSamples)
{
    const double rowBytes = 8.0 * std::max(channels, 1);
    const double fewest = std::ceil(kFileMinChunkBytes / rowBytes);
    const double most = std::max(1.0, std::floor(kFileMaxChunkBytes / rowBytes));
    double rows = std::clamp(std::ceil(scanRate * kFileChunkSeconds), fewest, most);
    if (requestedSamples > 0)
        rows = std::min(rows, std::ceil(static_cast<double>(requestedSamples) / std::max(channels, 1)));
    return static_cast<uint64_t>(std::max(rows, 1.0));
}

}  // namespace kdhost
