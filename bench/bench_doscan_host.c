// SPDX-License-Identifier: MIT
/* The peer of the stream hosts: a host of doScan itself, as the header's
 * contract describes it and as kdusb's scan host ran before the stream (a
 * thread of its own, a ring of 4 s of data, the samples taken every 5 ms,
 * the stop requested at the count). Same work per sample and same key=value
 * line as bench_stream_host.
 *   bench_doscan_host CHANNELS SECONDS CLOCK_SCALE */
#define _POSIX_C_SOURCE 200809L
#include <KD_USB2.h>

#include "host_clock.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void *scan(void *unused)
{
    return doScan(unused);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: bench_doscan_host CHANNELS SECONDS CLOCK_SCALE\n");
        return 2;
    }
    const int channels = atoi(argv[1]);
    double rate = 307200;
    if (!KD_OpenDevice(1, 0, 0, 0) || !EX_SignOn(1, 0, rate)) return 2;
    rate *= atof(argv[3]); /* what the device really delivers */
    const uint64_t target = (uint64_t)(atof(argv[2]) * rate / channels + 0.999999) * (uint64_t)channels;
    const uint32_t size = (uint32_t)(rate * 4);
    int32_t *ring = malloc(sizeof *ring * size);
    if (!ring) return 2;
    scanStruct.paSamples = ring;
    scanStruct.paChanTags = NULL;
    scanStruct.uiMaxScans = size;
    scanStruct.uiWriteIndex = scanStruct.uiScansInBuff = 0;
    scanStruct.iPacketsPerRead = 255;
    scanStruct.iScanCommand = 0xF0;
    scanStruct.iScanChannels = channels;
    scanStruct.fLocalBufferWrap = scanStruct.fScanEnded = 0;
    fContScanDone = fUSB_ERROR = fBadScanEnd = fEndScanTokenSent = fScanThreadWait = 0;
    fContinuousScan = 1;
    dblDataRate = rate;

    int64_t sum[10] = {0};
    uint64_t next = 0, wrong = 0;
    uint32_t at = 0;
    const double cpu0 = cpuSeconds(), wall0 = wallSeconds();
    pthread_t thread;
    if (pthread_create(&thread, NULL, scan, NULL) != 0) return 2;
    void *result = NULL;
    for (int running = 1; running;) {
        running = !KD_ScanFlag(&scanStruct.fScanEnded);
        if (!running) pthread_join(thread, &result);
        const uint32_t n = KD_ScanSamplesWaiting(); /* whole groups */
        for (uint32_t g = 0; g < n; g += (uint32_t)channels)
            for (int c = 0; c < channels; ++c, ++next) {
                if (next < target) {
                    wrong += ring[at] != (int32_t)(next & 0xFFFFFF);
                    sum[c] += ring[at];
                }
                if (++at == size) at = 0;
            }
        KD_ScanTakeSamples(n);
        if (next >= target) KD_ScanRequestStop();
        struct timespec pause = {0, 5000000};
        nanosleep(&pause, NULL);
    }
    const double cpu = cpuSeconds() - cpu0, wall = wallSeconds() - wall0;
    closeDev();
    const uint64_t taken = next < target ? next : target;
    const int complete = result == NULL && !scanStruct.fLocalBufferWrap && next >= target;
    printf("ok=%d samples=%llu wrong=%llu complete=%d end=%s echo=%d packets=255 cpu_s=%.4f wall_s=%.3f "
           "cpu_s_per_msample=%.5f mean0=%.1f\n",
           complete && wrong == 0, (unsigned long long)taken, (unsigned long long)wrong, complete,
           complete ? "sample_count" : "early", fGotCorrectEndScanCodes, cpu, wall, /* the stream hosts' name */
           taken ? cpu / ((double)taken / 1e6) : 0.0,
           taken ? (double)sum[0] / (double)(taken / (uint64_t)channels) : 0.0);
    free(ring);
    return complete && wrong == 0 ? 0 : 1;
}
