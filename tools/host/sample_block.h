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
    // A triggered scan's block lies within one capture: `first` then counts the
    // device's stream, and these say which capture and where in it.
    int64_t capture = -1;        // its number, from 0; -1: no trigger
    uint64_t triggerSample = 0;  // the index in the device's stream of the sample that triggered it
    uint64_t pretrigger = 0;     // the capture's samples before the trigger's group
    uint64_t captureOffset = 0;  // the place of the block's first sample in its capture
};

}  // namespace kdhost
