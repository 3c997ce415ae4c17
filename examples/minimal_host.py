#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A minimal Python host: open the first device of the family, read one
conversion, scan two channels for one second, print what came."""
import kdusb

with kdusb.Device(rate=1000) as device:
    print(f"device {device.number}, channel 0: {device.read_volts():.6f} V")
    raw, volts, tags = device.scan(channels=2, seconds=1)
    means = ", ".join(f"{volts[tags == ch].mean():.4f} V on channel {ch}" for ch in range(2))
    print(f"scan: {len(raw)} samples, mean {means}")
