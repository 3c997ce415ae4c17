#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A minimal Python host: list the devices of the family, open one (the first,
or the serial number given as the argument), read one conversion, scan two
channels for one second, print what came. Ctrl-C keeps what the scan took."""
import sys

import kdusb

for info in kdusb.list_devices():
    print(f"{info}: {info.product}, port {info.port_path}")

with kdusb.Device(serial=sys.argv[1] if len(sys.argv) > 1 else None, rate=1000) as device:
    print(f"device {device.number} ({device.serial}), channel 0: {device.read_volts():.6f} V")
    try:
        result = device.scan(channels=2, seconds=1)
    except kdusb.ScanInterrupted as stopped:
        result = stopped.result
    raw, volts, tags = result
    means = ", ".join(f"{volts[tags == ch].mean():.4f} V on channel {ch}" for ch in range(2))
    print(f"scan: {len(raw)} samples ({result.end}), mean {means}")
