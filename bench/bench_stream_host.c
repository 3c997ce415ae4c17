// SPDX-License-Identifier: MIT
/* The C stream host of the benchmarks (under kdusb-sim with the counter
 * signal): signs on at the top rate, streams SECONDS of device time of
 * CHANNELS channels through the library's stream, and keeps a running sum per
 * channel while it checks that the samples run on without a gap (the same
 * work as bench_doscan_host and stream_host.py). Once the ring is empty it lets
 * samples gather for 5 ms before it reads again, as kdusb's host layer does. Prints one
 * line of key=value figures, as bench_scan_host does; exit status 0 when
 * nothing was lost.
 *   bench_stream_host CHANNELS SECONDS CLOCK_SCALE */
#define _POSIX_C_SOURCE 200809L
#include <KD_USB2.h>

#include "host_clock.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { ROOM = 1 << 16 };

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: bench_stream_host CHANNELS SECONDS CLOCK_SCALE\n");
        return 2;
    }
    const int channels = atoi(argv[1]);
    double rate = 307200;
    if (!KD_OpenDevice(1, 0, 0, 0) || !EX_SignOn(1, 0, rate)) return 2;
    const double scale = atof(argv[3]);
    /* Under --clock-scale the device delivers scale x its rate, which the library
     * cannot know: opened again without a sign-on, it takes the rate given. */
    if (scale != 1 && (!closeDev() || !KD_OpenDevice(1, 0, 0, 0))) return 2;
    KD_StreamConfig config = {0};
    config.dblRate = rate * scale; /* what the device really delivers */
    config.iChannels = channels;
    config.ulSamples = (uint64_t)(atof(argv[2]) * config.dblRate / channels + 0.999999) * (uint64_t)channels;
    static int32_t samples[ROOM];
    int64_t sum[10] = {0};
    uint64_t next = 0, wrong = 0;
    const double cpu0 = cpuSeconds(), wall0 = wallSeconds();
    if (!KD_StreamStart(&config)) return 2;
    int32_t n;
    while ((n = KD_StreamRead(samples, NULL, ROOM, 1000)) >= 0) { /* whole groups */
        for (int32_t g = 0; g < n; g += channels)
            for (int c = 0; c < channels; ++c, ++next) {
                wrong += samples[g + c] != (int32_t)(next & 0xFFFFFF);
                sum[c] += samples[g + c];
            }
        if (n < ROOM) { /* the ring is empty: let samples gather, one wake-up for many reads */
            struct timespec gather = {0, 5000000};
            nanosleep(&gather, NULL);
        }
    }
    const double cpu = cpuSeconds() - cpu0, wall = wallSeconds() - wall0;
    struct KD_StreamStatus st;
    KD_StreamStatus(&st);
    closeDev();
    const int complete = st.iEnd == KD_SCAN_END_SAMPLE_COUNT && next == config.ulSamples;
    printf("ok=%d samples=%llu wrong=%llu complete=%d end=%s echo=%d packets=%d cpu_s=%.4f wall_s=%.3f "
           "cpu_s_per_msample=%.5f mean0=%.1f\n",
           complete && wrong == 0, (unsigned long long)next, (unsigned long long)wrong, complete,
           KD_ScanEndName(st.iEnd), st.fEndConfirmed, st.iPacketsPerRead, cpu, wall,
           next ? cpu / ((double)next / 1e6) : 0.0, next ? (double)sum[0] / (double)(next / (uint64_t)channels) : 0.0);
    return complete && wrong == 0 ? 0 : 1;
}
