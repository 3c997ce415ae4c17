# SPDX-License-Identifier: MIT
"""The Python stream host of the benchmarks (under kdusb-sim with the counter
signal): signs on at the top rate and streams SECONDS of device time of
CHANNELS channels through kdusb's Device.stream(), into a running reduction
(the mean of each channel, in volts at the end) while it checks that the samples run on
without a gap. Its resident memory is sampled every second: after the first
minute it must stay flat. Prints one line of key=value figures, as the C
stream host does.

    stream_host.py CHANNELS SECONDS CLOCK_SCALE
"""
import os
import resource
import sys
import time

import numpy as np

import kdusb


def cpu_seconds():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def main():
    channels, seconds, scale = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
    if scale != 1:
        # Under --clock-scale the device delivers scale x its rate, which the library cannot
        # know: signed on, then opened again without a sign-on, it takes the rate given.
        with kdusb.Device(rate=307200):
            pass
    with kdusb.Device(rate=307200, signon=scale == 1) as device:
        if scale != 1:
            device._rate = 307200 * scale  # what the device really delivers under --clock-scale
        total = np.zeros(channels, dtype=np.int64)
        wrong = 0
        rss = []
        next_rss = 0.0
        cpu0, wall0 = cpu_seconds(), time.monotonic()
        try:
            with device.stream(channels=channels, seconds=seconds) as s:
                for block in s:
                    flat = block.raw.reshape(-1)
                    # The counter runs on by one from sample to sample, modulo 2**24, across blocks too.
                    wrong += int(flat[0] != block.first_sample & 0xFFFFFF)
                    wrong += int(np.count_nonzero((np.diff(flat) & 0xFFFFFF) != 1))
                    total += block.raw.sum(axis=0, dtype=np.int64)
                    if block.time >= next_rss:
                        rss.append(resident_mb())
                        next_rss += 1.0
            end = s.end
        except kdusb.KdusbError as e:
            end = s.end or str(e)
        cpu, wall = cpu_seconds() - cpu0, time.monotonic() - wall0
        samples = s.samples
    rss.append(resident_mb())
    after_minute = rss[60:] if len(rss) > 61 else rss[len(rss) // 2:]
    growth = max(after_minute) - after_minute[0]
    complete = end == kdusb.ScanEnd.SAMPLE_COUNT and samples == s.plan.samples
    print("ok=%d samples=%d wrong=%d complete=%d end=%s packets=%d cpu_s=%.4f wall_s=%.3f cpu_s_per_msample=%.5f "
          "rss_start_mb=%.1f rss_after_minute_mb=%.1f rss_max_mb=%.1f rss_growth_mb=%.2f mean0=%.6f" % (
              complete and wrong == 0, samples, wrong, complete, end, s.plan.packets_per_read, cpu, wall,
              cpu / (samples / 1e6) if samples else 0.0, rss[0], after_minute[0], max(rss), growth,
              float(kdusb.volts(total[0] / max(samples // channels, 1)))))
    return 0 if complete and wrong == 0 else 1


sys.exit(main())
