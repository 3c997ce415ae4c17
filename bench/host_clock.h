// SPDX-License-Identifier: MIT
/* The clocks of the benchmarks' C hosts: the process's processor time (user
 * and system, every thread) and the monotonic wall clock, in seconds. */
#pragma once

#include <sys/resource.h>
#include <time.h>

static inline double cpuSeconds(void)
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static inline double wallSeconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}
