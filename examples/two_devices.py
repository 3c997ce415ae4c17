# SPDX-License-Identifier: MIT
"""Logs two devices into one file: both stream at once, each block on one
clock, and the file holds a group per device (kdusb.load() reads it back).
Usage: python3 two_devices.py FILE.h5 [SECONDS [RATE]]"""
import sys

import kdusb

path = sys.argv[1]
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
rate = float(sys.argv[3]) if len(sys.argv) > 3 else 10000.0

with kdusb.Device(number=1, rate=rate) as first, kdusb.Device(number=2, rate=rate) as second:
    with kdusb.stream_all([first, second], channels=2, seconds=seconds) as streams:
        streams.record(path)
        for block in streams:
            pass  # each block is written as the loop takes it; block.device and block.clock say whose and when
        print(f"started {streams.start_skew * 1e3:.1f} ms apart")

lab = kdusb.load(path)
for name in lab.names:
    rec = lab[name]
    print(f"{name}: {rec.raw.shape[0]} groups of {rec.raw.shape[1]} channels, end {rec.end}, "
          f"offset {rec.metadata['time_offset_s'] * 1e3:.1f} ms")
