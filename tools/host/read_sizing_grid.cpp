// SPDX-License-Identifier: MIT
// Prints the host layer's read sizing over a grid of rates and channel counts,
// one case a line: RATE CHANNELS TAGGED PACKETS. Other hosts (the Python
// package) compare their own sizing with it.
#include <cstdio>

#include "read_sizing.h"

int main()
{
    const double rates[] = {kdhost::kMinRateHz, 50, 100, 333.3, 1000, 2500, 4096, 10000, 30000, 76800, 102400, 153600,
                            kdhost::kMaxRateHz};
    for (double rate : rates)
        for (int channels = 1; channels <= kdhost::kMaxScanChannels; ++channels)
            for (bool tagged : {false, true}) {
                if (tagged && channels > kdhost::kMaxTaggedScanChannels) continue;
                std::printf("%.17g %d %d %d\n", rate, channels, tagged ? 1 : 0,
                            kdhost::derivePacketsPerRead(rate, tagged));
            }
    return 0;
}
