// SPDX-License-Identifier: MIT
// A host for the leak check under valgrind (run under kdusb-sim): connects,
// runs N short scans in a row, each through its whole ring and end phase,
// then closes. Exit status 0 when every scan ended normally with its echo.
//   leak_host SCANS
#include <KD_USB2.h>

#include <cstdio>
#include <cstdlib>

#include "devices.h"
#include "failure.h"
#include "scan_runner.h"
#include "signon.h"

int main(int argc, char **argv)
{
    const int scans = argc > 1 ? std::atoi(argv[1]) : 100;
    int good = 0;
    try {
        const kdhost::DeviceInfo device = kdhost::openDevice({}, 0);
        kdhost::signOn(device.number, kdhost::kMaxRateHz);
        for (int i = 0; i < scans; ++i) {
            kdhost::ScanPlan plan;
            plan.channels = 1 + i % 8;
            plan.scanCode = kdhost::kScanCode;
            plan.packetsPerRead = 1 + i % 16;
            plan.ringSamples = 1u << 16;
            plan.samples = 1000;
            plan.rate = 0;  // valgrind slows the host far below the device's rate: no read-time guard
            const kdhost::ScanOutcome out = kdhost::runScan(plan, [](const kdhost::SampleBlock &) {});
            good += out.end == KD_SCAN_END_SAMPLE_COUNT && out.flags.gotEndEcho;
        }
    } catch (const kdhost::Failure &e) {
        std::fprintf(stderr, "leak_host: %s\n", e.what());
        return 2;
    }
    closeDev();
    std::printf("leak_host: %d of %d scans ended normally\n", good, scans);
    return good == scans ? 0 : 1;
}
