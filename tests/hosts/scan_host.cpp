// SPDX-License-Identifier: MIT
// A separate host process for kdusb-sim: signs on at the top rate, scans the
// counter signal with the read-time guard armed (the plan's rate is the
// device's) and checks that every sample arrived in order. With BUSY_THREADS,
// that many threads of the host spin on their own work all along (at the
// lowest priority, so that on few processors they do not starve the scan):
// their processor time must not count against the scan's reads. Exit status
// 0 on success.
//   scan_host [CHANNELS [SECONDS [BUSY_THREADS]]]
#include <KD_USB2.h>

#include <cstdio>
#include <cstdlib>

#include "support/busy_threads.h"
#include "devices.h"
#include "failure.h"
#include "scan_checks.h"
#include "scan_runner.h"
#include "signon.h"

int main(int argc, char **argv)
{
    const int channels = argc > 1 ? std::atoi(argv[1]) : 4;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3;
    const int busyThreads = argc > 3 ? std::atoi(argv[3]) : 0;
    try {
        const kdhost::DeviceInfo device = kdhost::openDevice({}, 0);
        const double rate = kdhost::signOn(device.number, kdhost::kMaxRateHz);
        kdhost::ScanRequest request;
        request.channels = channels;
        request.rate = rate;
        request.seconds = seconds;
        request.packetsPerRead = kdhost::kMaxPacketsPerRead;
        request.ringSamples = 1u << 20;
        const kdhost::ScanPlan plan = kdhost::planScan(request);
        kdhost::CounterCheck check(channels, false);
        const kdtest::BusyThreads busy(busyThreads, kdtest::Priority::background);
        const kdhost::ScanOutcome out = kdhost::runScan(plan, [&](const kdhost::SampleBlock &b) { check.add(b); });
        std::printf("scan_host: %llu samples, counter %s, end %s, read-time guard %s, echo %s\n",
                    static_cast<unsigned long long>(out.samples), check.report().c_str(), kdhost::endName(out.end),
                    out.flags.readTimeBroken ? "BROKEN" : "kept", out.flags.gotEndEcho ? "received" : "missing");
        const bool ok = out.end == KD_SCAN_END_SAMPLE_COUNT && check.passed() && out.flags.gotEndEcho &&
                        out.samples == plan.samples;
        return ok ? 0 : 1;
    } catch (const kdhost::Failure &e) {
        std::fprintf(stderr, "scan_host: %s\n", e.what());
        return 2;
    }
}
