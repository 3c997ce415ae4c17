# SPDX-License-Identifier: MIT
"""How kdusb.Device reports failures: each case on a simulated bus of its own."""
import pytest

from sim_run import sim_python

SCAN_AND_REPORT = """
    import kdusb
    with kdusb.Device(rate=20000) as d:
        try:
            d.scan(channels=2, seconds=5)
        except kdusb.KdusbError as e:
            r = e.result
            ok = bool((r.raw == range(len(r.raw))).all())
            print(r.end, len(r.raw) > 0, ok, r.device_confirmed_end, e)
"""


@pytest.mark.parametrize("fault, end, confirmed, message", [
    ("overflow-after-samples=5000", "device_overflow", "True", "the device's buffer overflowed"),
    ("disconnect-after-samples=5000", "usb_error", "False",
     "a USB read failed or timed out, or the device was disconnected"),
])
def test_a_scan_that_ends_early_raises_with_its_partial_result(fault, end, confirmed, message):
    p = sim_python(SCAN_AND_REPORT, "--signal", "counter", "--fault", fault)
    assert p.returncode == 0, p.stderr
    assert p.stdout == f"{end} True True {confirmed} the scan of device 1 ended early: {message}\n"


@pytest.mark.parametrize("sim, message, status, name", [
    (["--fault", "write-error=0:stall"], "sign-on to device 1 at 1000.65 Hz failed: LIBUSB_ERROR_PIPE (-9)", -9,
     "LIBUSB_ERROR_PIPE"),
    (["--foreign"], "no device of the family (vendor id 0x4b44) is on the USB bus", 0, "LIBUSB_SUCCESS"),
    (["--device", "number=2"], "no device of the family with device number 1 is on the bus (devices of the family: "
                               "device 2 at 1:2, serial KD2)", 0, "LIBUSB_SUCCESS"),
])
def test_opening_failures_carry_the_usb_status(sim, message, status, name):
    code = """
        import kdusb
        try:
            kdusb.Device(number=1).open()
        except kdusb.KdusbError as e:
            print(e, e.status, e.name, sep="|")
    """
    p = sim_python(code, *sim)
    assert p.returncode == 0, p.stderr
    assert p.stdout == f"{message}|{status}|{name}\n"


def test_a_failing_operation_carries_the_usb_status():
    code = """
        import kdusb
        with kdusb.Device() as d:
            try:
                d.read_volts()
            except kdusb.KdusbError as e:
                print(e, e.status, sep="|")
    """
    p = sim_python(code, "--fault", "write-error=81:io")
    assert p.stdout == "reading a conversion on device 1 failed: LIBUSB_ERROR_IO (-1)|-1\n", p.stderr


def test_a_fresh_device_opened_without_a_sign_on_says_why_it_refuses():
    code = """
        import kdusb
        with kdusb.Device(signon=False) as d:
            try:
                d.digital_inputs()
            except kdusb.KdusbError as e:
                print(e)
    """
    p = sim_python(code)
    assert p.stdout == ("reading the digital inputs on device 1 failed (it was opened without a sign-on, and a "
                        "device not signed on since power-on or reset refuses; open it with signon=True)\n"), p.stderr
