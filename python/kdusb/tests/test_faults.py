# SPDX-License-Identifier: MIT
"""How kdusb.Device reports failures: each case on a simulated bus of its own."""
import textwrap

import pytest

from sim_run import sim_python

# Each form on a bus of its own, a counter on the device; the end that was not asked for as the error gives it
# and as the result or the stream gives it, what arrived before it, and the error's text.
FORMS = {
    "scan": """
        def run(d, interrupt):
            def press(progress):
                if interrupt and progress.samples > 20000:
                    os.kill(os.getpid(), signal.SIGINT)
            try:
                d.scan(channels=2, seconds=5, progress=press)
            except kdusb.KdusbError as e:
                return e, e.result.raw, e.result.end, e.result.device_confirmed_end
    """,
    "stream": """
        def run(d, interrupt):
            blocks = []
            try:
                with d.stream(channels=2, seconds=5) as s:
                    for b in s:
                        blocks.append(b.raw.reshape(-1))
                        if interrupt and len(blocks) * b.raw.size > 20000:
                            os.kill(os.getpid(), signal.SIGINT)
            except kdusb.KdusbError as e:
                return e, np.concatenate(blocks), s.end, s.device_confirmed_end
    """,
}
REPORT = """
    import os, signal, sys, numpy as np, kdusb
    {form}
    with kdusb.Device(rate=20000) as d:
        e, raw, end, confirmed = run(d, {interrupt})
        print(type(e).__name__, e.end, end, len(raw) > 0, bool((raw == np.arange(len(raw))).all()), confirmed)
        print(e)
"""
UNCONFIRMED = ("the device did not confirm the end (it echoed neither end-scan command) and may still be streaming; "
               "the next open of the device quiets it first, and if that fails too, unplug it or power it off")


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("faults, interrupt, end, confirmed, message", [
    (["overflow-after-samples=5000"], False, "device_overflow", True,
     "ended early: the device's buffer overflowed (the reads did not keep pace with the device)"),
    (["disconnect-after-samples=5000"], False, "device_gone", False, "ended early: the device was disconnected"),
    # Unplugged during the end-scan exchange, which the device does not hear: gone, not unconfirmed.
    (["write-error=8a:stall", "disconnect-after-samples=200000"], False, "device_gone", False,
     "ended early: the device was disconnected"),
    # Both end-scan writes stall and the device streams on: no success, whether asked for or after Ctrl-C.
    (["write-error=8a:stall"], False, "unconfirmed_end", False, f"did not end cleanly: {UNCONFIRMED}"),
    (["write-error=8a:stall"], True, "unconfirmed_end", False, f"did not end cleanly: {UNCONFIRMED}"),
])
def test_an_end_not_asked_for_raises_the_same_error_with_the_same_end_from_scan_and_stream(
        form, faults, interrupt, end, confirmed, message):
    code = REPORT.format(form=textwrap.indent(textwrap.dedent(FORMS[form]), "    "), interrupt=interrupt)
    p = sim_python(code, "--signal", "counter", *(a for f in faults for a in ("--fault", f)), timeout=120)
    assert p.returncode == 0, p.stderr
    assert p.stdout == f"KdusbError {end} {end} True True {confirmed}\nthe {form} of device 1 {message}\n"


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


def test_verbose_lines_go_to_the_kdusb_logger_not_to_standard_output():
    code = """
        import logging, kdusb
        heard = []
        class Keep(logging.Handler):
            def emit(self, record):
                heard.append(record.getMessage())
        logging.getLogger("kdusb").addHandler(Keep())
        logging.getLogger("kdusb").setLevel(logging.INFO)
        with kdusb.Device(verbose=True) as d:
            d.read_volts()
        print(len(heard) > 3, "success reading conversion:" in heard, any("\\x1b" in h for h in heard))
    """
    p = sim_python(code)
    assert p.stdout == "True True False\n", (p.stdout, p.stderr)
    assert "success reading conversion" not in p.stderr, "a program's own handler takes them"


def test_verbose_lines_are_shown_on_standard_error_without_logging_set_up():
    p = sim_python("""
        import kdusb
        with kdusb.Device(verbose=True) as d:
            d.read_volts()
        print("done")
    """)
    assert p.stdout == "done\n", p.stdout
    assert "success reading conversion:\n" in p.stderr and "\x1b" not in p.stderr, p.stderr
