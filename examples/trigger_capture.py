#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Takes CAPTURES captures of two channels around a rise of channel 0 through
LEVEL volts (with 0.05 V of hysteresis): 10 ms before the trigger and 40 ms
from it on, each one a pandas DataFrame indexed by its time in seconds from
the stream's start, with a column per channel. Gives up after 30 s of device
time if no trigger comes. Usage: trigger_capture.py [LEVEL [CAPTURES]]"""
import sys

import kdusb

level = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
captures = int(sys.argv[2]) if len(sys.argv) > 2 else 3

with kdusb.Device(rate=20000) as device:
    with device.stream(channels=2, seconds=30, trigger=f"ch0 rises {level}", hysteresis=0.05,
                       pretrigger="0.01s", posttrigger="0.04s", captures=captures) as stream:
        for capture in stream:                # a Block per capture
            frame = capture.to_dataframe()    # index: time (s); columns ch0, ch1
            row = capture.trigger_row         # the trigger's row in the frame
            print(f"capture {capture.capture}: sample {capture.trigger_sample} at {capture.trigger_time:.4f} s, "
                  f"{len(frame)} rows from {frame.index[0]:.4f} s, ch0 {frame['ch0'].iloc[row - 1]:+.4f} V "
                  f"then {frame['ch0'].iloc[row]:+.4f} V")
    print(f"end {stream.end}")
