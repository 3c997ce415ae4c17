# SPDX-License-Identifier: MIT
"""A plain pyusb host, the comparison for the library's host cost: signs on at
the top rate, starts a scan, reads the stream with synchronous bulk reads,
decodes the 3-byte samples (packet bytes 30 down to 1) and checks the counter,
then ends the scan. Prints the same key=value line as bench_scan_host.

    pyusb_host.py VENDOR_ID CHANNELS SECONDS
"""
import resource
import sys
import time

import usb.core

OUT, IN = 0x02, 0x81
PACKETS = 255


def cpu_seconds():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def command(code, arg=0):
    return bytes([code, arg, (code + arg) & 0xFF, 0, 0, 0, 0, 0])


def main():
    vendor, channels, seconds = int(sys.argv[1], 0), int(sys.argv[2]), float(sys.argv[3])
    dev = usb.core.find(idVendor=vendor)
    if dev is None:
        sys.exit("pyusb_host: no device")
    dev.write(OUT, command(0x00), 2000)
    dev.read(IN, 32, 1000)                                   # sign-on reply
    dev.write(OUT, bytes([0x84, 0x00, 0x80, 0x00, 0x22, 0, 0, 0]), 2000)  # divider 0
    dev.read(IN, 32, 4000)                                   # rate echo

    cpu0, wall0 = cpu_seconds(), time.monotonic()
    dev.write(OUT, command(0xF0, channels), 2000)
    expected, wrong, stream = 0, 0, bytearray()
    while time.monotonic() - wall0 < seconds:
        data = dev.read(IN, PACKETS * 32, 8000)
        for p in range(0, len(data), 32):
            stream += bytes(data[p + 1:p + 31])[::-1]
        usable = len(stream) - len(stream) % 3
        for i in range(0, usable, 3):
            value = stream[i] << 16 | stream[i + 1] << 8 | stream[i + 2]
            wrong += value != expected & 0xFFFFFF
            expected += 1
        del stream[:usable]
    dev.write(OUT, command(0x8A), 2000)
    echo = False
    try:
        while not echo:
            r = dev.read(IN, PACKETS * 32, 3000)
            echo = any(r[p + 24:p + 29].tobytes() == b"\x01\x02\x03\x23\x00" for p in range(0, len(r), 32))
    except usb.core.USBError:
        pass
    cpu, wall = cpu_seconds() - cpu0, time.monotonic() - wall0
    ok = wrong == 0 and expected > 0
    print("ok=%d samples=%d wrong=%d echo=%d cpu_s=%.4f wall_s=%.3f cpu_s_per_msample=%.5f"
          % (ok, expected, wrong, echo, cpu, wall, cpu / (expected / 1e6) if expected else 0.0))
    sys.exit(0 if ok else 1)


main()
