// SPDX-License-Identifier: MIT
// How many 32-byte packets each scan read asks for, and the host ring's size.
//
// A read's 8000 ms time-out starts when it is submitted, and the device fills
// the ten reads of the ring one after another, so the tenth read completes only
// after ten fill times. The rule: about 10 ms of data per read, 1 to 255
// packets, and ten fill times under 4 s (10 x packets x samples-per-packet /
// rate < 4). A packet holds 10 three-byte samples or 7.5 tagged ones.
#pragma once

#include <cstdint>
#include <string>

#include "constants.h"

namespace kdhost {

double samplesPerPacket(bool tagged);

// The largest packet count the rule allows at `rate` (conversions per second).
int maxPacketsPerRead(double rate, bool tagged);

// The packet count the tools choose when the user sets none.
int derivePacketsPerRead(double rate, bool tagged);

// Empty when `packets` is allowed at `rate`, else the reason, for the user.
std::string refusePacketsPerRead(int packets, double rate, bool tagged);

// Samples in the host's ring: 4 s of data, at least 64 Ki samples.
uint32_t defaultRingSamples(double rate);

// The fewest samples the host's ring may hold: one whole read.
uint32_t minRingSamples(int packets, bool tagged);

// Empty when a ring of `samples` can hold a read and be allocated on this
// machine (at most half its memory), else the reason, for the user.
std::string refuseRingSamples(uint64_t samples, int packets, bool tagged);

}  // namespace kdhost
