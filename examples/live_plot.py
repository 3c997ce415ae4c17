# SPDX-License-Identifier: MIT
"""Two channels plotted live from a stream with matplotlib: the last second
of each, redrawn as the blocks come. Usage: python3 live_plot.py [SECONDS
[PNG]] (with PNG, or without a display, it draws off screen and saves the
last frame)."""
import collections
import os
import sys

import matplotlib

seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
png = sys.argv[2] if len(sys.argv) > 2 else None
if png or not os.environ.get("DISPLAY"):
    matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import kdusb  # noqa: E402

rate = 2000.0
with kdusb.Device(rate=rate) as device, device.stream(channels=2, seconds=seconds) as stream:
    scan_rate = device.rate / 2
    keep = int(scan_rate)  # one second of each channel
    times, ch0, ch1 = (collections.deque(maxlen=keep) for _ in range(3))
    figure, axes = plt.subplots()
    lines = [axes.plot([], [], label=f"channel {c}")[0] for c in (0, 1)]
    axes.set_xlabel("time (s)")
    axes.set_ylabel("volts")
    axes.legend(loc="upper right")
    frames = 0
    for block in stream:
        times.extend(block.time + i / scan_rate for i in range(block.groups))
        ch0.extend(block.volts[:, 0])
        ch1.extend(block.volts[:, 1])
        lines[0].set_data(times, ch0)
        lines[1].set_data(times, ch1)
        axes.relim()
        axes.autoscale_view()
        figure.canvas.draw_idle()
        plt.pause(0.001)
        frames += 1
if png:
    figure.savefig(png)
print(f"{frames} frames, {len(times)} groups on screen at the end")
