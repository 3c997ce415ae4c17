# SPDX-License-Identifier: MIT
"""kdusb.Device's single operations on the simulated device (run under
kdusb-sim with the sine signal: channel 7 reads the DAC back, the digital
outputs loop back to the inputs)."""
import pytest

import kdusb


@pytest.fixture
def device():
    with kdusb.Device(rate=1000) as d:
        yield d


def test_opens_the_first_device_and_signs_on(device):
    assert device.number == 1
    assert device.rate == pytest.approx(307200 / 307)
    assert [d.number for d in kdusb.list_devices()] == [1]


def test_the_dac_reads_back_on_channel_seven(device):
    for volts in (0.5, 2.5, 4.0):
        set_to = device.set_dac(volts)
        assert set_to == pytest.approx(int(volts * 3276) / 3276)
        assert device.read_volts(channel=7) == pytest.approx(set_to, abs=1e-3)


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


@pytest.mark.parametrize("call, message", [
    (lambda d: d.set_dac(-0.1), "DAC voltage -0.1 V is outside the DAC's range, 0 to 5.0009 V"),
    (lambda d: d.set_dac(float("nan")), "DAC voltage nan V is outside the DAC's range, 0 to 5.0009 V"),
    (lambda d: d.select_channel(16), "channel 16 is outside 0 to 15"),
    (lambda d: d.set_digital_outputs(256), "digital outputs 256 is not a byte (0 to 255)"),
    (lambda d: d.calibrate("gain"), "calibration 'gain' is not one of system, offset, fullscale"),
    (lambda d: d.set_rate(10), "rate 10 Hz is outside the device's range, 37.5 to 307200 Hz"),
    (lambda d: d.scan(channels=11, samples=10), "channels 11 is outside 1 to 10"),
    (lambda d: d.scan(channels=9, samples=10, tagged=True), "channels 9 is outside 1 to 8 for a tagged scan"),
    (lambda d: d.scan(channels=1), "give either seconds or samples"),
    (lambda d: d.scan(channels=1, samples=10, packets_per_read=41),
     "packets_per_read 41 is too many at 1000.65 Hz: the ten reads would hold 4.10 s of data, and must hold "
     "less than 4 s to finish within the 8 s read time-out (at most 40 here)"),
    (lambda d: kdusb.Device().open(), "a device is open already: the library drives one device at a time"),
])
def test_bad_requests_raise_before_anything_is_sent(device, call, message):
    with pytest.raises(kdusb.KdusbError) as e:
        call(device)
    assert str(e.value) == message
    assert e.value.status == 0


def test_a_closed_device_refuses():
    d = kdusb.Device()
    with d:
        pass
    with pytest.raises(kdusb.KdusbError, match="the device is not open"):
        d.read_volts()
