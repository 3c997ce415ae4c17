// SPDX-License-Identifier: MIT
/* The several-devices host of the benchmarks (under kdusb-sim with devices 1
 * to DEVICES, each with the counter signal): opens each device on a handle of
 * its own, signs it on at the top rate and streams SECONDS of device time of
 * CHANNELS channels from a reading thread of its own, all at once. Each reader
 * does the stream host's work (bench_stream_host.c): it checks that sample i
 * of its device is i mod 2^24, keeps a running sum per channel, and lets
 * samples gather for 5 ms once its ring is empty.
 *
 * Processor time: the process's (getrusage, every thread, the library's
 * stream threads included) and the reading threads' own (each one's
 * CLOCK_THREAD_CPUTIME_ID); the rest of the process is their difference: the
 * library's stream threads, libusb's own thread and the main thread, which
 * only waits. Prints one line of key=value figures, as the other hosts do;
 * exit status 0 when every device delivered every sample right.
 *   bench_devices_host DEVICES CHANNELS SECONDS */
#define _POSIX_C_SOURCE 200809L
#include <KD_USB2.h>

#include "host_clock.h"

#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kRoom = 1 << 16, kMost = 8 }; /* samples a read takes at most; devices at most */

struct Reader {
    KD_Device *device;
    KD_StreamConfig config;
    pthread_barrier_t *start;
    uint64_t good, wrong; /* samples in their place, and those not */
    int64_t sum[10];
    double ownCpu, startedAt; /* the thread's own processor time; the stream's start on the monotonic clock */
    struct KD_StreamStatus status;
    int failed; /* the stream did not start */
};

static double threadCpuSeconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void *readDevice(void *arg)
{
    struct Reader *r = arg;
    int32_t *samples = malloc(sizeof *samples * kRoom);
    const int channels = r->config.iChannels;
    uint64_t next = 0; /* the index the next sample should carry */
    pthread_barrier_wait(r->start);
    if (!samples) {
        r->failed = 1;
        return NULL;
    }
    const double cpu0 = threadCpuSeconds();
    if (!KD_DeviceStreamStart(r->device, &r->config)) {
        fprintf(stderr, "bench_devices_host: %s\n", KD_DeviceFailure(r->device));
        r->failed = 1;
        free(samples);
        return NULL;
    }
    r->startedAt = wallSeconds();
    int32_t n;
    while ((n = KD_DeviceStreamRead(r->device, samples, NULL, kRoom, 1000)) >= 0) { /* whole groups */
        for (int32_t g = 0; g < n; g += channels)
            for (int c = 0; c < channels; ++c) {
                const int32_t s = samples[g + c];
                if (s == (int32_t)(next & 0xFFFFFF)) {
                    ++r->good;
                    ++next;
                } else { /* a gap or a wrong value: count it, and follow the counter from there */
                    ++r->wrong;
                    next = (next & ~(uint64_t)0xFFFFFF) + (uint32_t)s + 1;
                }
                r->sum[c] += s;
            }
        if (n < kRoom) { /* the ring is empty: let samples gather, one wake-up for many reads */
            struct timespec gather = {0, 5000000};
            nanosleep(&gather, NULL);
        }
    }
    r->ownCpu = threadCpuSeconds() - cpu0;
    KD_DeviceStreamStatus(r->device, &r->status);
    free(samples);
    return NULL;
}

/* The threads of this process, counted while the streams run. */
static int threadsNow(void)
{
    DIR *d = opendir("/proc/self/task");
    int n = 0;
    if (!d) return -1;
    for (struct dirent *e; (e = readdir(d));) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

int main(int argc, char **argv)
{
    if (argc != 4 || atoi(argv[1]) < 1 || atoi(argv[1]) > kMost) {
        fprintf(stderr, "usage: bench_devices_host DEVICES(1-%d) CHANNELS SECONDS\n", kMost);
        return 2;
    }
    const int devices = atoi(argv[1]), channels = atoi(argv[2]);
    const double rate = 307200, seconds = atof(argv[3]);
    static struct Reader readers[kMost];
    pthread_barrier_t start;
    pthread_barrier_init(&start, NULL, (unsigned)devices + 1);
    for (int i = 0; i < devices; ++i) {
        struct Reader *r = &readers[i];
        int32_t status = 0;
        r->device = KD_DeviceOpen((uint16_t)(i + 1), 0, 0, NULL, 0, &status);
        if (!r->device) {
            fprintf(stderr, "bench_devices_host: device %d: %s\n", i + 1, KD_OpenFailure());
            return 2;
        }
        if (!KD_DeviceSignOn(r->device, rate)) {
            fprintf(stderr, "bench_devices_host: device %d: %s\n", i + 1, KD_DeviceFailure(r->device));
            return 2;
        }
        r->config.iChannels = channels; /* dblRate 0: the rate signed on */
        r->config.ulSamples = (uint64_t)(seconds * KD_DeviceRate(r->device) / channels + 0.999999) * (uint64_t)channels;
        r->start = &start;
    }
    pthread_t workers[kMost];
    for (int i = 0; i < devices; ++i)
        if (pthread_create(&workers[i], NULL, readDevice, &readers[i]) != 0) return 2;
    const double cpu0 = cpuSeconds(), wall0 = wallSeconds();
    pthread_barrier_wait(&start);
    struct timespec settle = {1, 0}; /* the streams run by then */
    nanosleep(&settle, NULL);
    const int threads = threadsNow();
    for (int i = 0; i < devices; ++i) pthread_join(workers[i], NULL);
    const double cpu = cpuSeconds() - cpu0, wall = wallSeconds() - wall0;

    uint64_t taken = 0, wanted = 0, wrong = 0;
    double readerCpu = 0, first = 0, last = 0;
    int complete = 1;
    char ends[kMost * 24] = "";
    for (int i = 0; i < devices; ++i) {
        const struct Reader *r = &readers[i];
        taken += r->good;
        wanted += r->config.ulSamples;
        wrong += r->wrong;
        readerCpu += r->ownCpu;
        complete = complete && !r->failed && r->status.iEnd == KD_SCAN_END_SAMPLE_COUNT &&
                   r->good == r->config.ulSamples && r->wrong == 0;
        if (i == 0 || r->startedAt < first) first = r->startedAt;
        if (i == 0 || r->startedAt > last) last = r->startedAt;
        strcat(ends, i ? "," : "");
        strcat(ends, r->failed ? "not_started" : KD_ScanEndName(r->status.iEnd));
        KD_DeviceClose(r->device);
    }
    const double per = taken ? 1e6 / (double)taken : 0.0;
    printf("ok=%d devices=%d channels=%d samples=%llu lost=%llu wrong=%llu ends=%s threads=%d cpu_s=%.4f "
           "reader_cpu_s=%.4f rest_cpu_s=%.4f wall_s=%.3f start_skew_ms=%.3f cpu_s_per_msample=%.5f "
           "reader_cpu_s_per_msample=%.5f rest_cpu_s_per_msample=%.5f\n",
           complete, devices, channels, (unsigned long long)taken, (unsigned long long)(wanted - taken),
           (unsigned long long)wrong, ends, threads, cpu, readerCpu, cpu - readerCpu, wall, 1e3 * (last - first),
           cpu * per, readerCpu * per, (cpu - readerCpu) * per);
    return complete ? 0 : 1;
}
