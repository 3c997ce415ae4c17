#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Streams CHANNELS channels and keeps a running mean of each, shown once a
second of device time; runs until Ctrl-C, or for SECONDS (its end is then
"interrupted" or "sample_count"). Memory stays
bounded however long it runs: one block of a tenth of a second at a time.
Usage: running_mean.py [CHANNELS [SECONDS [RATE]]]"""
import sys

import numpy as np

import kdusb

channels = int(sys.argv[1]) if len(sys.argv) > 1 else 4
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else None
rate = float(sys.argv[3]) if len(sys.argv) > 3 else 20000

with kdusb.Device(rate=rate) as device:
    total = np.zeros(channels)
    groups = 0
    shown = 0.0
    try:
        with device.stream(channels=channels, seconds=seconds) as stream:
            for block in stream:
                total += block.volts.sum(axis=0)
                groups += block.groups
                if block.time >= shown + 1:
                    shown = block.time
                    print(f"{shown:6.1f} s: " + "  ".join(f"{m:+.6f}" for m in total / groups), flush=True)
    except kdusb.ScanInterrupted:  # Ctrl-C: the stream ended cleanly, its end is "interrupted"
        pass
    print(f"mean over {groups} groups at {device.rate:g} Hz ({stream.end}):")
    for channel, mean in enumerate(total / max(groups, 1)):
        print(f"channel {channel}: {mean:+.7f} V")
