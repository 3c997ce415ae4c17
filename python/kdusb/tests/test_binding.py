# SPDX-License-Identifier: MIT
"""The binding against the header and the library: layouts, lookup, too-old
libraries; and the packets-per-read rule. No device needed."""
import math
import os
import subprocess
import sys

import pytest

import kdusb
from kdusb import _binding, _layout


def test_declarations_match_the_header():
    assert _binding.layout_mismatches() == []
    assert _binding.VENDOR_ID == _layout.VENDOR_ID


def test_a_layout_mismatch_names_the_field(monkeypatch):
    size, fields = _layout.RECORDS["ScanControlBlock"]
    offset = fields["uiMaxScans"][0]  # 48 with 8-byte pointers, 40 with 4-byte ones
    moved = dict(fields, uiMaxScans=(offset - 4, 4))
    monkeypatch.setitem(_layout.RECORDS, "ScanControlBlock", (size, moved))
    monkeypatch.setitem(_layout.VARIABLES, "iRetCode", 8)
    problems = _binding.layout_mismatches()
    assert problems == [f"ScanControlBlock.uiMaxScans: offset {offset}, size 4 here, offset {offset - 4}, size 4 "
                        "in the header", "iRetCode: 4 bytes here, 8 in the header"]


def _as_measured_with_other_pointers(monkeypatch):
    """_layout as a build with the other pointer size (4 bytes here on 64-bit
    hosts, 8 on 32-bit ones) writes it (offsets left as they are: not compared).
    Returns that size."""
    other = 12 - _layout.POINTER_SIZE
    change = other - _layout.POINTER_SIZE
    monkeypatch.setattr(_layout, "POINTER_SIZE", other)
    for name, (size, fields) in list(_layout.RECORDS.items()):
        scaled = {f: (offset, fsize + change * _layout.POINTERS.get(f"{name}.{f}", 0))
                  for f, (offset, fsize) in fields.items()}
        monkeypatch.setitem(_layout.RECORDS, name, (size, scaled))
    for name, size in list(_layout.VARIABLES.items()):
        monkeypatch.setitem(_layout.VARIABLES, name, size + change * _layout.POINTERS.get(name, 0))
    return other


def test_a_layout_measured_with_other_pointers_is_checked_by_the_scaled_sizes(monkeypatch):
    # The package is Architecture: all: its _layout comes from one architecture's build.
    here = _layout.POINTER_SIZE
    other = _as_measured_with_other_pointers(monkeypatch)
    assert _binding.layout_mismatches() == []
    size, fields = _layout.RECORDS["ScanControlBlock"]
    monkeypatch.setitem(_layout.RECORDS, "ScanControlBlock", (size, dict(fields, iScanChannels=(0, 2))))
    monkeypatch.setitem(_layout.VARIABLES, "hDevice_global", 2 * other)  # two pointers of the other size
    reordered = dict(reversed(list(_layout.RECORDS["KD_DeviceInfo"][1].items())))
    monkeypatch.setitem(_layout.RECORDS, "KD_DeviceInfo", (0, reordered))
    assert _binding.layout_mismatches() == [
        "ScanControlBlock.iScanChannels: size 4 here, 2 in the header",
        "KD_DeviceInfo has the fields usNumber, bBus, bAddress, szPortPath, szSerial, szProduct here, "
        "szProduct, szSerial, szPortPath, bAddress, bBus, usNumber in the header",
        f"hDevice_global: {here} bytes here, {here + other} in the header"]


def _import_in_fresh_process(library):
    env = dict(os.environ, KDUSB_LIBRARY=library)
    return subprocess.run([sys.executable, "-c", "import kdusb; kdusb.Device"], capture_output=True, text=True,
                          env=env)


def test_a_missing_library_is_reported_with_where_it_was_looked_for(tmp_path):
    p = _import_in_fresh_process(str(tmp_path / "libKD_USB2.so.1"))
    assert p.returncode == 1
    assert "kdusb.LibraryError: cannot load libKD_USB2; set KDUSB_LIBRARY" in p.stderr
    assert f"{tmp_path}/libKD_USB2.so.1 (KDUSB_LIBRARY): no such file" in p.stderr


def test_a_library_without_the_interface_is_too_old():
    p = _import_in_fresh_process("libatomic.so.1")
    assert p.returncode == 1
    assert "libatomic.so.1 is too old or not libKD_USB2: it lacks AllowPrintf, testVal" in p.stderr


def test_the_package_loads_the_library_it_was_built_with():
    assert os.path.realpath(_binding.LIBRARY_PATH) == os.path.realpath(os.environ["KDUSB_LIBRARY"])
    assert kdusb.achievable_rate(5000) == pytest.approx(307200 / 61)


@pytest.mark.parametrize("rate, tagged, packets", [
    (37.5, False, 1), (37.5, True, 1), (1000, False, 1), (4000, False, 4), (10000, False, 10),
    (10000, True, 13), (100000, False, 100), (307200, False, 255), (307200, True, 255),
])
def test_the_plan_takes_the_librarys_read_sizing(rate, tagged, packets):
    settings = kdusb.device.check_stream_config(rate, 1, tagged)
    assert settings.iPacketsPerRead == packets
    assert settings.uiRingSamples == max(math.ceil(4 * rate), 65536)


@pytest.mark.parametrize("kwargs, message", [
    (dict(packets_per_read=40), "packets_per_read 40 is too many at 1000 Hz: ten reads would hold 4.00 s of data, "
                                "not under 4 s (at most 39 here)"),
    (dict(ring_samples=39, packets_per_read=4), "ring_samples 39 is less than one read (4 packets of 10 samples: "
                                                "at least 40)"),
    (dict(channels=11), "channels 11 is outside 1 to 10"),
])
def test_the_librarys_refusals_name_the_packages_arguments(kwargs, message):
    args = dict(channels=1, tagged=False, packets_per_read=0, ring_samples=0)
    args.update(kwargs)
    with pytest.raises(ValueError) as e:
        kdusb.device.check_stream_config(1000, **args)
    assert str(e.value) == message
