"""kdusb's subcommands but scan, against the simulated device: what they print,
what the device receives, and the one-line failures with their USB status."""
import re

import pytest

from kdusb_cli import KDUSB, VENDOR_ID, kdusb, logged

SUBCOMMANDS = ["list", "read", "digin", "digout", "dac", "channel", "calibrate", "rate", "scan"]


def test_every_subcommand_has_help():
    import subprocess

    for sub in SUBCOMMANDS:
        p = subprocess.run([KDUSB, sub, "--help"], capture_output=True, text=True)
        assert p.returncode == 0 and "Usage:" in p.stdout, sub
    p = subprocess.run([KDUSB, "--version"], capture_output=True, text=True)
    assert p.returncode == 0 and f"vendor id 0x{int(VENDOR_ID, 16):04x}" in p.stdout


def test_list_shows_the_family_in_bus_order():
    p = kdusb("list", sim=["--device", "number=3", "--foreign", "--device", "number=5"])
    assert p.returncode == 0, p.stderr
    rows = [line.split() for line in p.stdout.splitlines()[1:]]
    assert [r[0] for r in rows] == ["3", "5"]
    assert all(re.fullmatch(r"\d{3}", r[1]) and re.fullmatch(r"\d{3}", r[2]) for r in rows)
    assert rows[0][1:] != rows[1][1:]


@pytest.mark.parametrize("sim, args, message", [
    (["--device", "number=1", "--device", "number=2"], ["--device", "2", "read"], None),
    (["--device", "number=1", "--foreign", "--device", "number=2"], ["--device", "2", "read"],
     "device number 2 is on the bus, but the library opens only the first device of the family or the one "
     "listed right after it (bus order: 1, 2)"),
    (["--device", "number=1", "--device", "number=2"], ["--device", "9", "read"],
     "device number 9 is not on the bus (devices of the family: 1, 2)"),
])
def test_device_selection(sim, args, message):
    p = kdusb(*args, sim=sim)
    if message is None:
        assert p.returncode == 0, p.stderr
        assert -5.0 <= float(p.stdout) <= 5.0
    else:
        assert p.returncode == 1
        assert p.stderr == f"kdusb: {message}\n"


@pytest.mark.parametrize("args, stdout, sent", [
    (["digout", "0x5"], "digital outputs set to 5 (0b00000101)\n", ["02 05 07"]),
    (["dac", "2.5"], "DAC set to 2.5000 V (code 8190)\n", ["0a 7f 89 f8 f8"]),
    (["channel", "3"], "channel 3 selected (digital inputs 0)\n", ["04 03 07", "81 00 81"]),
    (["calibrate", "offset"], "offset calibration done\n", ["82 00 82", "04 00 04"]),
    (["read", "--channel", "2"], None, ["04 02 06", "81 00 81", "81 00 81"]),
    (["rate", "5000"], "5036.0656\n", ["84 3c 80 00 22"]),
])
def test_operations_send_their_commands(tmp_path, args, stdout, sent):
    log = tmp_path / "log"
    p = kdusb(*args, sim=["--log", str(log)])
    assert p.returncode == 0, p.stderr
    if stdout is not None:
        assert p.stdout == stdout
    received = logged(log)
    # Sign-on ends by selecting channel 0; the operation's commands follow.
    signon_end = next(i for i, c in enumerate(received) if c.startswith("04 00 04"))
    assert [c[:len(s)] for c, s in zip(received[signon_end + 1:], sent)] == sent, received
    assert len(received) == signon_end + 1 + len(sent), received


def test_rate_can_be_computed_without_a_device():
    import subprocess

    p = subprocess.run([KDUSB, "rate", "100000", "--calculate"], capture_output=True, text=True)
    assert p.returncode == 0 and p.stdout == "102400.0000\n"


@pytest.mark.parametrize("args, fault, message", [
    (["read"], "write-error=0:stall", "sign-on to device 1 at 1000.65 Hz failed: LIBUSB_ERROR_PIPE (-9)"),
    (["read"], "write-error=81:io", "reading a conversion on device 1 failed: LIBUSB_ERROR_IO (-1)"),
    (["digout", "1"], "write-error=2:stall", "setting the digital outputs on device 1 failed: LIBUSB_ERROR_PIPE (-9)"),
    (["dac", "1"], "write-error=0a:io", "setting the DAC on device 1 failed: LIBUSB_ERROR_IO (-1)"),
    (["calibrate", "system"], "write-error=85:stall",
     "the system calibration on device 1 failed: LIBUSB_ERROR_PIPE (-9)"),
])
def test_failures_are_one_line_with_the_usb_status(args, fault, message):
    p = kdusb(*args, sim=["--fault", fault])
    assert p.returncode == 1
    assert p.stderr == f"kdusb: {message}\n"
    assert p.stdout == ""


@pytest.mark.parametrize("args, message", [
    (["--rate", "10", "read"], "rate 10 Hz is outside the device's range, 37.5 to 307200 Hz"),
    (["dac", "6"], "DAC voltage 6 V is outside the DAC's range, 0 to 5.0009 V"),
    (["digout", "256"], "VALUE '256' is not a byte (0 to 255, or 0x00 to 0xff, or 0b...)"),
])
def test_bad_values_are_refused_before_anything_is_sent(tmp_path, args, message):
    log = tmp_path / "log"
    p = kdusb(*args, sim=["--log", str(log)])
    assert p.returncode == 1
    assert p.stderr == f"kdusb: {message}\n"
    assert logged(log) == []
