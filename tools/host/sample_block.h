// SPDX-License-Identifier: MIT
// A run of consecutive scan samples as the host takes them from the ring.
#pragma once

#include <cstdint>
#include <span>

#include "constants.h"

namespace kdhost {

struct SampleBlock {
    uint64_t first = 0;                 // number of the first sample in the scan, from 0
    std::span<const int32_t> raw;       // raw 24-bit codes
    std::span<const uint8_t> channels;  // channel of each sample (the tag, when tagged)
};

}  // namespace kdhost
