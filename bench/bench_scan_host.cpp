// SPDX-License-Identifier: MIT
// End-to-end scan host for the benchmarks (run under kdusb-sim with the
// counter signal): signs on at the top rate, scans for a set time while
// draining every 10 ms, checks that the samples run on without a gap, and
// prints one line of key=value figures. Exit status 0 when nothing was lost.
//   bench_scan_host CHANNELS SECONDS CLOCK_SCALE
#include <KD_USB2.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr double kTopRate = 307200.0;

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// About 10 ms of data per read (10 samples per packet), 1 to 255 packets.
int packetsPerRead(double rate)
{
    return std::clamp(static_cast<int>(std::lround(rate * 0.010 / 10.0)), 1, 255);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_scan_host CHANNELS SECONDS CLOCK_SCALE\n");
        return 2;
    }
    const int channels = std::atoi(argv[1]);
    const unsigned seconds = static_cast<unsigned>(std::atoi(argv[2]));
    const double rate = kTopRate * std::atof(argv[3]);  // what the device really delivers

    uint16_t number = 1;
    if (!initUsbLib(&number, 0) || !EX_SignOn(number, 0, kTopRate)) {
        std::fprintf(stderr, "bench_scan_host: sign-on failed (iErr %d)\n", iErr);
        return 2;
    }
    std::vector<int32_t> ring(1u << 23);
    scanStruct.paSamples = ring.data();
    scanStruct.uiMaxScans = static_cast<uint32_t>(ring.size());
    scanStruct.uiWriteIndex = 0;
    scanStruct.iPacketsPerRead = packetsPerRead(rate);
    scanStruct.iScanCommand = 0xF0;
    scanStruct.iScanChannels = channels;
    dblDataRate = rate;
    fContinuousScan = 0;
    fTimedScan = 1;
    fScanSeconds = 1;
    uiScanSeconds = seconds;

    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    pthread_t thread;
    void *result = nullptr;
    pthread_create(&thread, nullptr, doScan, nullptr);
    uint32_t readPos = 0;
    uint64_t taken = 0, wrong = 0;
    auto take = [&] {
        const uint32_t n = KD_ScanSamplesWaiting();
        for (uint32_t i = 0; i < n; ++i, ++taken) {
            wrong += ring[readPos] != static_cast<int32_t>(taken & 0xFFFFFF);
            if (++readPos == scanStruct.uiMaxScans) readPos = 0;
        }
        KD_ScanTakeSamples(n);
    };
    while (!KD_ScanFlag(&scanStruct.fScanEnded)) {
        take();
        usleep(10000);
    }
    pthread_join(thread, &result);
    take();
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

    // A device overflow ends the scan early, so a full count also rules it out.
    const bool complete = taken >= static_cast<uint64_t>(rate * (seconds - 1));
    const bool ok = result == nullptr && wrong == 0 && complete && !scanStruct.fLocalBufferWrap && !fUSB_ERROR;
    std::printf("ok=%d samples=%llu wrong=%llu complete=%d local_overflow=%d usb_error=%d read_time_broken=%d "
                "echo=%d packets=%d cpu_s=%.4f wall_s=%.3f cpu_s_per_msample=%.5f\n",
                ok, static_cast<unsigned long long>(taken), static_cast<unsigned long long>(wrong), complete,
                scanStruct.fLocalBufferWrap, fUSB_ERROR, fPossibleScanPower_Err, fGotCorrectEndScanCodes,
                scanStruct.iPacketsPerRead, cpu, wall, taken ? cpu / (taken / 1e6) : 0.0);
    closeDev();
    return ok ? 0 : 1;
}
