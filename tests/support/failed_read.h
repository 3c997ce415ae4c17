// SPDX-License-Identifier: MIT
// The cases of a read that fails mid-scan (the device falls silent or goes),
// shared by the doScan and the stream suites, and what the device sent then.
#pragma once

#include <cstdint>
#include <ostream>

#include "kdsim.h"

namespace kdtest {

struct FailedRead {
    const char *name;
    bool unplug;  // else the device falls silent and the read times out
    int channels;
    bool tagged;
};

inline void PrintTo(const FailedRead &f, std::ostream *os)
{
    *os << f.name;
}

inline constexpr FailedRead kFailedReads[] = {
    {"Silent1", false, 1, false},        {"Silent8", false, 8, false},        {"Silent1Tagged", false, 1, true},
    {"Silent8Tagged", false, 8, true},   {"Unplugged1", true, 1, false},      {"Unplugged8", true, 8, false},
    {"Unplugged1Tagged", true, 1, true}, {"Unplugged8Tagged", true, 8, true},
};

// The samples of whole scan groups in what the device handed to the host's
// reads: whole packets of its scan, then whole samples, then whole groups.
inline uint64_t groupedSamplesSent(const kdsim::DeviceState &st, int channels, bool tagged)
{
    const uint64_t samples = st.scanPacketsSent * 30 / (tagged ? 4 : 3);
    return samples / static_cast<uint64_t>(channels) * static_cast<uint64_t>(channels);
}

}  // namespace kdtest
