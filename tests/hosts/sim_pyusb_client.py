# SPDX-License-Identifier: MIT
"""An unrelated program on the simulated bus: pyusb exchanges commands with
the first device of the family and streams a counter scan.
Run as: kdusb-sim --signal counter -- /usr/bin/python3 sim_pyusb_client.py VENDOR"""
import sys

import usb.core

vendor = int(sys.argv[1], 0)
dev = usb.core.find(idVendor=vendor)
assert dev is not None, "no device of the family"
dev.set_configuration()


def cmd(code, arg=0, *rest):
    data = bytes([code, arg, (code + arg) & 0xFF, *rest]).ljust(8, b"\0")
    assert dev.write(0x02, data, 1000) == 8


def reply():
    return bytes(dev.read(0x81, 32, 1000))


cmd(0x00)
r = reply()
assert (r[26] & 0xFE, r[27], r[29]) == (0x02, 0x23, 0x8C), r.hex()
dev.write(0x02, bytes([0x84, 0x05, 0x80, 0x00, 0x22]).ljust(8, b"\0"), 1000)
assert reply()[24:31] == bytes([1, 2, 3, 0x22, 0x00, 0x80, 0x05])
cmd(0x02, 0x0C)
cmd(0x81)
r = reply()
assert r[0] & 0x0F == 0x0C and r[26] != 0xFF, r.hex()

cmd(0xF0, 2)  # a scan of two channels, 3-byte samples
expected, data = 0, b""
while expected < 20000:
    chunk = bytes(dev.read(0x81, 32 * 50, 2000))
    assert len(chunk) == 32 * 50, len(chunk)
    for off in range(0, len(chunk), 32):
        data += chunk[off + 1:off + 31][::-1]  # bytes 30 down to 1
    while len(data) >= 3:
        value = data[0] << 16 | data[1] << 8 | data[2]
        assert value == expected, (value, expected)
        data, expected = data[3:], expected + 1
cmd(0x8A)
for _ in range(10000):
    r = reply()
    if r[24:29] == bytes([1, 2, 3, 0x23, 0]):
        break
else:
    raise AssertionError("no end-scan echo")
print("pyusb client: %d samples in order, end-scan echo seen" % expected)
