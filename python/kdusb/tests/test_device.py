# SPDX-License-Identifier: MIT
"""kdusb.Device's single operations on the simulated device (run under
kdusb-sim --log with the sine signal: channel 7 reads the DAC back, the
digital outputs loop back to the inputs)."""
import math
import os

import numpy as np
import pytest

import kdusb


def commands_sent():
    with open(os.environ["KDUSB_SIM_LOG"]) as f:
        return len(f.readlines())


@pytest.fixture
def device():
    with kdusb.Device(rate=1000, signon=True) as d:  # each test from a signed-on, reset device
        yield d


def test_opens_the_first_device_and_signs_on(device):
    assert device.number == 1 and device.serial == "KD1"
    assert device.rate == pytest.approx(307200 / 307)
    assert [(d.number, d.serial) for d in kdusb.list_devices()] == [(1, "KD1")]


def test_the_repr_says_which_device_and_its_state():
    d = kdusb.Device(serial="KD1", rate=20000, signon=True)
    assert repr(d) == "<kdusb.Device serial='KD1': not open; sign-on at 20000 Hz when opened>"
    assert repr(kdusb.Device(signon=False)) == "<kdusb.Device the first of the family: not open; no sign-on when opened>"
    assert repr(kdusb.Device(signon=True)).endswith("not open; sign-on at 1000 Hz when opened>")
    assert repr(kdusb.Device()).endswith("not open; sign-on at 1000 Hz if fresh when opened>")
    with d:
        assert repr(d) == "<kdusb.Device 1 at bus 1 address 2, serial 'KD1': open, rate 20480 Hz>"
    assert repr(d) == "<kdusb.Device 1 at bus 1 address 2, serial 'KD1': closed>"
    with kdusb.Device(number=1, signon=False) as d:
        assert repr(d).endswith(": open, rate unknown (opened without a sign-on)>")
    with kdusb.Device(rate=20000) as d:  # signed on above: used as it is
        assert repr(d).endswith(": open, rate unknown (opened without a sign-on)>")


def test_help_shows_the_devices_attributes():
    import pydoc

    lines = pydoc.render_doc(kdusb.Device, renderer=pydoc.plaintext).splitlines()
    for name, says in [("number", "bcdDevice"), ("rate", "all channels together"), ("info", "list_devices()"),
                       ("serial", "serial number")]:
        assert f" |  {name}" in lines, (name, lines)
        at = lines.index(f" |  {name}") + 1
        doc = []
        while at < len(lines) and lines[at].startswith(" |      "):
            doc.append(lines[at].strip(" |"))
            at += 1
        assert says in " ".join(doc), (name, doc)
    with pytest.raises(AttributeError):
        kdusb.Device().rate = 5.0  # read-only: the device's own rate


def test_the_dac_reads_back_on_channel_seven(device):
    for volts in (0.5, 2.5, 4.0):
        set_to = device.set_dac(volts)
        assert set_to == pytest.approx(int(volts * 3276) / 3276)
        assert device.read_volts(channel=7) == pytest.approx(set_to, abs=1e-3)


def test_the_documented_top_reaches_the_top_code(device):
    assert device.set_dac(5.00092) == 16383 / 3276
    assert device.set_dac(5.0009) == 16382 / 3276  # truncated to a step, as the docstring says


def test_digital_outputs_loop_back_to_the_inputs(device):
    for value in (0x0, 0x5, 0xA, 0xF):
        device.set_digital_outputs(value)
        assert device.digital_inputs() == value
        assert device.select_channel(3) == value


@pytest.mark.parametrize("kind", ["system", "offset", "fullscale"])
def test_calibrations(device, kind):
    device.calibrate(kind)
    assert -5 <= device.read_volts() <= 5


def test_set_rate_returns_the_achievable_rate(device):
    assert device.set_rate(5000) == pytest.approx(307200 / 61)
    assert device.rate == pytest.approx(307200 / 61)


def test_opening_without_a_sign_on_keeps_the_device_settings():
    with kdusb.Device(signon=True) as d:
        d.set_digital_outputs(0x9)
        d.set_dac(2.0)
    with kdusb.Device(signon=False) as d:
        assert d.rate is None and not d.signed_on
        assert d.digital_inputs() == 0x9
        assert d.read_volts(channel=7) == pytest.approx(int(2.0 * 3276) / 3276, abs=1e-3)
        d.set_rate(2000)
        assert len(d.scan(channels=1, samples=100).raw) == 100
    with kdusb.Device(signon=True) as d:  # the sign-on resets the port
        assert d.digital_inputs() == 0


RING_LIMIT = "ring_samples 4294967296 is too many: the library counts the ring in 32 bits (at most 4294967295)"


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.set_dac(-0.1), ValueError, "DAC voltage -0.1 V is outside the DAC's range, 0 to 5.00092 V"),
    (lambda d: d.set_dac(5.00093), ValueError, "DAC voltage 5.00093 V is outside the DAC's range, 0 to 5.00092 V"),
    (lambda d: d.set_dac(float("nan")), ValueError, "DAC voltage is not a number (nan)"),
    (lambda d: d.set_dac("1"), TypeError, "DAC voltage must be a number, not str"),
    (lambda d: d.select_channel(16), ValueError, "channel 16 is outside 0 to 15"),
    (lambda d: d.select_channel(2.0), TypeError, "channel must be an integer, not float"),
    (lambda d: d.read_volts(channel=-1), ValueError, "channel -1 is outside 0 to 15"),
    (lambda d: d.set_digital_outputs(256), ValueError, "digital outputs 256 is not a byte (0 to 255)"),
    (lambda d: d.set_digital_outputs(True), TypeError, "digital outputs must be an integer, not bool"),
    (lambda d: d.calibrate("gain"), ValueError, "calibration 'gain' is not one of system, offset, fullscale"),
    (lambda d: d.set_rate(10), ValueError, "rate 10 Hz is outside the device's range, 37.5 to 307200 Hz"),
    (lambda d: d.scan(channels=11, samples=10), ValueError, "channels 11 is outside 1 to 10"),
    (lambda d: d.scan(channels=9, samples=10, tagged=True), ValueError,
     "channels 9 is outside 1 to 8 for a tagged scan"),
    (lambda d: d.scan(channels="2", samples=10), TypeError, "channels must be an integer, not str"),
    (lambda d: d.scan(channels=1), ValueError, "give either seconds or samples"),
    (lambda d: d.scan(channels=1, samples=0), ValueError, "samples must be at least 1, not 0"),
    (lambda d: d.scan(channels=1, seconds=float("inf")), ValueError, "seconds must be more than 0 and finite, not inf"),
    (lambda d: d.plan_scan(channels=1, samples=2**70), ValueError,
     "samples 1180591620717411303424 is more than a scan counts (at most 18446744073709551615)"),
    (lambda d: d.plan_scan(channels=1, samples=2**64), ValueError,
     "samples 18446744073709551616 is more than a scan counts (at most 18446744073709551615)"),
    (lambda d: d.plan_scan(channels=1, seconds=1e17), ValueError,
     "seconds 1e+17 is more than the longest scan, 1e+09 s"),
    (lambda d: d.scan(channels=1, samples=10, packets_per_read=41), ValueError,
     "packets_per_read 41 is too many at 1000.65 Hz: ten reads would hold 4.10 s of data, not under 4 s "
     "(at most 40 here)"),
    (lambda d: d.scan(channels=1, samples=10, packets_per_read=0), ValueError, "packets_per_read 0 is outside 1 to 255"),
    (lambda d: d.scan(channels=1, samples=10, packets_per_read=-1), ValueError, "packets_per_read -1 is outside 1 to 255"),
    (lambda d: d.scan(channels=1, samples=10, packets_per_read=2**40), ValueError,
     "packets_per_read 1099511627776 is outside 1 to 255"),
    (lambda d: d.scan(channels=1, samples=10, ring_samples=2**32), ValueError, RING_LIMIT),
    (lambda d: d.scan(channels=1, samples=10, ring_samples=9), ValueError,
     "ring_samples 9 is less than one read (1 packets of 10 samples: at least 10)"),
    (lambda d: d.scan(channels=1, samples=10, ring_samples=-1), ValueError,
     "ring_samples -1 is less than one read (at least 10)"),
    (lambda d: d.scan(channels=1, samples=10, ring_samples=2**64 + 7), ValueError,
     "ring_samples 18446744073709551623 is too many: the library counts the ring in 32 bits (at most 4294967295)"),
    (lambda d: d.scan(channels=1, samples=10, ring_samples=1e6), TypeError, "ring_samples must be an integer, not float"),
])
def test_bad_requests_raise_before_anything_is_sent(device, call, error, message):
    before = commands_sent()
    with pytest.raises(error) as e:
        call(device)
    assert str(e.value) == message
    assert commands_sent() == before


def test_a_device_has_one_opener_in_the_program_too(device):
    before = commands_sent()
    with pytest.raises(kdusb.DeviceBusyError, match=r"^device 1 \(serial KD1, bus 001 address 002\) is in use by "
                       r"this program \(PID \d+, [^)]+\)$") as e:
        kdusb.Device(number=1).open()
    assert e.value.name == "LIBUSB_ERROR_BUSY"
    assert commands_sent() == before, "nothing was sent to the device the other Device holds"
    assert device.digital_inputs() == 0  # the holder goes on


def test_the_largest_ring_is_accepted_where_the_memory_holds_it(device):
    # The largest ring the library counts: refused where it would take more than half the memory.
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    if 4 * (2**32 - 1) > memory / 2:
        with pytest.raises(ValueError, match=r"^ring_samples 4294967295 cannot be allocated: it needs 16\.0 GiB"):
            device.plan_scan(channels=2, samples=10, ring_samples=2**32 - 1)
    else:
        assert device.plan_scan(channels=2, samples=10, ring_samples=2**32 - 1).ring_samples == 2**32 - 1
    plan = device.plan_scan(channels=2, samples=10, ring_samples=2**24)
    assert plan == kdusb.ScanPlan(rate=device.rate, channels=2, tagged=False, samples=10, packets_per_read=1,
                                  ring_samples=2**24, scan_code=0xF0)
    assert device.plan_scan(channels=3, seconds=1, tagged=True).samples == 1002  # whole groups of 3


def test_the_longest_scans_are_accepted(device):
    assert device.plan_scan(channels=1, samples=2**64 - 1).samples == 2**64 - 1
    assert device.plan_scan(channels=1, seconds=1e9).samples == math.ceil(1e9 * device.rate)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(number=1, serial="KD1"), ValueError, "choose the device by one of number, serial, or bus and address, "
                                              "not by number and serial"),
    (dict(bus=1), ValueError, "give bus and address together"),
    (dict(bus=1, address=128), ValueError, "address 128 is outside 1 to 127"),
    (dict(number=70000), ValueError, "number 70000 is outside 0 to 65535"),
    (dict(number="1"), TypeError, "number must be an integer, not str"),
    (dict(serial=5), TypeError, "serial must be a str, not int"),
    (dict(serial=""), ValueError, "serial must not be empty"),
    (dict(rate=float("nan")), ValueError, "rate is not a number (nan)"),
])
def test_bad_device_choices_raise_at_once(kwargs, error, message):
    with pytest.raises(error) as e:
        kdusb.Device(**kwargs)
    assert str(e.value) == message


def test_a_closed_device_refuses():
    d = kdusb.Device()
    with d:
        pass
    with pytest.raises(kdusb.KdusbError, match="the device is not open"):
        d.read_volts()
    with pytest.raises(kdusb.KdusbError, match="the device is not open"):
        d.scan(channels=1, samples=10)


def test_volts_of_raw_codes():
    assert np.array_equal(kdusb.volts([0x800000, 0x800001, 0]), [0.0, 5.9604645e-7, -0x800000 * 5.9604645e-7])
