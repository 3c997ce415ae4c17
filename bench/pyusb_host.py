# SPDX-License-Identifier: MIT
"""The peer for the library's host cost: the host a user would write without
the library, pyusb with numpy. It signs on at the top rate, starts a scan,
reads the stream with synchronous bulk reads of the same packets per read as
the library's host, decodes the 3-byte samples with numpy (packets as rows,
bytes 30 down to 1, groups of three, shifts) and checks them against the
counter signal, then ends the scan. Prints the same key=value line as
bench_scan_host.

    pyusb_host.py VENDOR_ID CHANNELS SECONDS PACKETS_PER_READ
"""
import resource
import sys
import time

import numpy as np
import usb.core

OUT, IN = 0x02, 0x81


def cpu_seconds():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def command(code, arg=0):
    return bytes([code, arg, (code + arg) & 0xFF, 0, 0, 0, 0, 0])


class Decoder:
    """Packet bytes 30 down to 1 as one stream, 3 bytes a sample, with the
    bytes of a sample cut by the end of a read kept for the next."""

    def __init__(self):
        self.rest = np.empty(0, np.uint8)

    def samples(self, data):
        packets = np.frombuffer(data, np.uint8)
        packets = packets[: len(packets) // 32 * 32].reshape(-1, 32)
        stream = np.concatenate((self.rest, packets[:, 30:0:-1].ravel()))
        whole = len(stream) // 3 * 3
        self.rest = stream[whole:]
        triples = stream[:whole].reshape(-1, 3).astype(np.int32)
        return triples[:, 0] << 16 | triples[:, 1] << 8 | triples[:, 2]


def main():
    vendor, channels, seconds = int(sys.argv[1], 0), int(sys.argv[2]), float(sys.argv[3])
    packets = int(sys.argv[4]) if len(sys.argv) > 4 else 255
    dev = usb.core.find(idVendor=vendor)
    if dev is None:
        sys.exit("pyusb_host: no device")
    dev.write(OUT, command(0x00), 2000)
    dev.read(IN, 32, 1000)                                   # sign-on reply
    dev.write(OUT, bytes([0x84, 0x00, 0x80, 0x00, 0x22, 0, 0, 0]), 2000)  # divider 0
    dev.read(IN, 32, 4000)                                   # rate echo

    cpu0, wall0 = cpu_seconds(), time.monotonic()
    dev.write(OUT, command(0xF0, channels), 2000)
    decoder, expected, wrong = Decoder(), 0, 0
    while time.monotonic() - wall0 < seconds:
        values = decoder.samples(dev.read(IN, packets * 32, 8000))
        counter = (np.arange(expected, expected + len(values)) & 0xFFFFFF).astype(np.int32)
        wrong += int(np.count_nonzero(values != counter))
        expected += len(values)
    dev.write(OUT, command(0x8A), 2000)
    echo = False
    try:
        while not echo:
            r = dev.read(IN, packets * 32, 3000)
            echo = any(r[p + 24:p + 29].tobytes() == b"\x01\x02\x03\x23\x00" for p in range(0, len(r), 32))
    except usb.core.USBError:
        pass
    cpu, wall = cpu_seconds() - cpu0, time.monotonic() - wall0
    ok = wrong == 0 and expected > 0
    print("ok=%d samples=%d wrong=%d echo=%d packets=%d cpu_s=%.4f wall_s=%.3f cpu_s_per_msample=%.5f"
          % (ok, expected, wrong, echo, packets, cpu, wall, cpu / (expected / 1e6) if expected else 0.0))
    sys.exit(0 if ok else 1)


main()
