// SPDX-License-Identifier: MIT
// End-to-end scan host for the benchmarks (run under kdusb-sim with the
// counter signal): signs on at the top rate and scans SECONDS of device time
// through the host layer (read sizing, its runner on the library's stream, the
// end's names) as kdusb does, checking that the samples run on without a gap. Prints one line of key=value figures; exit status 0 when nothing was lost.
//   bench_scan_host CHANNELS SECONDS CLOCK_SCALE
#include <KD_USB2.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "constants.h"
#include "devices.h"
#include "failure.h"
#include "scan_runner.h"
#include "signon.h"

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_scan_host CHANNELS SECONDS CLOCK_SCALE\n");
        return 2;
    }
    kdhost::ScanRequest request;
    request.channels = std::atoi(argv[1]);
    request.seconds = std::atof(argv[2]);
    request.rate = kdhost::kMaxRateHz * std::atof(argv[3]);  // what the device really delivers
    kdhost::ScanPlan plan;
    try {
        const kdhost::DeviceInfo device = kdhost::openDevice(kdhost::DeviceChoice{}, 0);
        kdhost::signOn(device.number, kdhost::kMaxRateHz);
        // Under --clock-scale the device delivers scale x its rate, which the
        // library cannot know: opened again without a sign-on, it takes the rate given.
        if (request.rate != kdhost::kMaxRateHz) {
            closeDev();
            kdhost::openDevice(kdhost::DeviceChoice{}, 0);
        }
        plan = kdhost::planScan(request);
    } catch (const kdhost::Failure &e) {
        std::fprintf(stderr, "bench_scan_host: %s\n", e.what());
        return 2;
    }

    uint64_t wrong = 0;
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    const kdhost::ScanOutcome outcome = kdhost::runScan(plan, [&](const kdhost::SampleBlock &block) {
        for (size_t i = 0; i < block.raw.size(); ++i)
            wrong += block.raw[i] != static_cast<int32_t>((block.first + i) & 0xFFFFFF);
    });
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

    // Any end but the sample count (a device overflow included) stops short of it.
    const bool complete = outcome.end == KD_SCAN_END_SAMPLE_COUNT && outcome.samples == plan.samples;
    const bool ok = complete && wrong == 0;
    std::printf("ok=%d samples=%llu wrong=%llu complete=%d local_overflow=%d usb_error=%d read_time_broken=%d "
                "echo=%d end=%s packets=%d cpu_s=%.4f wall_s=%.3f cpu_s_per_msample=%.5f\n",
                ok, static_cast<unsigned long long>(outcome.samples), static_cast<unsigned long long>(wrong), complete,
                outcome.end == KD_SCAN_END_LOCAL_OVERFLOW, outcome.end == KD_SCAN_END_USB_ERROR,
                outcome.flags.readTimeBroken, outcome.flags.gotEndEcho, kdhost::endName(outcome.end),
                plan.packetsPerRead, cpu, wall, outcome.samples ? cpu / (outcome.samples / 1e6) : 0.0);
    closeDev();
    return ok ? 0 : 1;
}
