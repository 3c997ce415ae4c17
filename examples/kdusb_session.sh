#!/bin/sh
# SPDX-License-Identifier: MIT
# A first session with kdusb: the devices on the bus, the DAC read back on channel 7 and the digital
# outputs on the inputs (the simulated device is wired so), then one second of two channels into a file.
set -e
kdusb list
kdusb dac 2.5                  # a fresh device is signed on first, at 1000 Hz
kdusb read --channel 7         # the DAC read back: 2.5000900
kdusb digout 0x5
kdusb digin                    # 5 (0b0101)
kdusb --rate 2000 scan --channels 2 --seconds 1 --out scan.csv --force   # and its summary
grep -v '^#' scan.csv | head -3    # sample,channel,raw,volts
