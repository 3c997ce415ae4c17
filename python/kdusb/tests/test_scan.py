# SPDX-License-Identifier: MIT
"""kdusb.Device.scan on the simulated device's counter signal (run under
kdusb-sim --signal counter): every sample once, in order, with its channel;
Ctrl-C keeps what arrived; nothing else reaches the device while a scan runs."""
import os
import signal
import threading

import numpy as np
import pytest

import kdusb


@pytest.fixture
def device():
    with kdusb.Device(rate=307200, signon=True) as d:
        yield d


def assert_counting(raw):
    assert np.array_equal(raw, np.arange(len(raw)) & 0xFFFFFF)


@pytest.mark.parametrize("channels, tagged", [(3, False), (8, True), (1, True)])
def test_every_sample_arrives_once_in_order(device, channels, tagged):
    result = device.scan(channels=channels, seconds=1, tagged=tagged)
    n = len(result.raw)
    assert n == 307200
    assert_counting(result.raw)
    assert np.array_equal(result.tags, np.arange(n) % channels)
    assert np.allclose(result.volts, (np.arange(n) - 0x800000) * 5.9604645e-7)
    assert result.end is kdusb.ScanEnd.SAMPLE_COUNT and result.end == "sample_count"
    assert result.device_confirmed_end and not result.interrupted
    assert result.plan == device.plan_scan(channels=channels, seconds=1, tagged=tagged)


def test_samples_unpack_and_scans_repeat(device):
    for _ in range(2):
        raw, volts, tags = device.scan(channels=2, samples=1001)
        assert np.array_equal(raw, np.arange(1001)) and len(volts) == len(tags) == 1001


def test_progress_is_reported_and_stop_ends_early(device):
    seen = []

    def stop():
        return bool(seen) and seen[-1].samples > 100000

    result = device.scan(channels=1, seconds=20, progress=seen.append, stop=stop)
    assert result.interrupted and result.end is kdusb.ScanEnd.REQUESTED
    assert 100000 < len(result.raw) < 20 * 307200
    assert_counting(result.raw)
    assert [p.samples for p in seen] == sorted(p.samples for p in seen)
    assert all(p.ring == kdusb.device.check_stream_config(307200, 1).uiRingSamples for p in seen)


@pytest.mark.parametrize("presses", [1, 2])
def test_ctrl_c_ends_the_scan_cleanly_and_keeps_every_sample(device, presses):
    def press(progress):
        if progress.samples > 20000:
            for _ in range(presses):
                os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(kdusb.ScanInterrupted) as e:
        device.scan(channels=2, seconds=20, progress=press)
    result = e.value.result
    assert isinstance(e.value, KeyboardInterrupt)
    assert e.value.end is result.end is kdusb.ScanEnd.INTERRUPTED and result.interrupted
    assert 20000 < len(result.raw) < 20 * 307200
    assert_counting(result.raw)
    assert np.array_equal(result.tags, np.arange(len(result.raw)) % 2)
    assert result.device_confirmed_end  # the end-scan exchange took place
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert_counting(device.scan(channels=1, samples=5000).raw)


def test_an_exception_in_a_callback_ends_the_scan_cleanly(device):
    def fail(progress):
        if progress.samples > 10000:
            raise RuntimeError("the host's own failure")

    with pytest.raises(RuntimeError, match="the host's own failure"):
        device.scan(channels=1, seconds=20, progress=fail)
    status = kdusb.device.B.StreamStatusRecord()
    kdusb.device.B.KD_DeviceStreamStatus(device._handle, status)
    assert not status.fRunning  # the scan thread has ended
    assert_counting(device.scan(channels=1, samples=5000).raw)


OPERATIONS = {
    "read_volts": (lambda d: d.read_volts(), "reading a conversion refused: a scan is running on device 1"),
    "digital_inputs": (lambda d: d.digital_inputs(), "reading the digital inputs refused: a scan is running"),
    "set_dac": (lambda d: d.set_dac(1.0), "setting the DAC refused: a scan is running"),
    "set_rate": (lambda d: d.set_rate(1000), "setting the rate refused: a scan is running"),
    "calibrate": (lambda d: d.calibrate(), "the system calibration refused: a scan is running"),
    "scan": (lambda d: d.scan(channels=1, samples=10), "a second scan refused: a scan is running on device 1"),
    "close": (lambda d: d.close(), "closing device 1 refused: a scan is running"),
    # The bus is listed beside a scan: each device's scan is its own.
    "list_devices": (lambda d: kdusb.list_devices(), "ran"),
}


@pytest.mark.parametrize("where", ["callback", "thread"])
def test_nothing_else_runs_while_a_scan_runs(device, where):
    refusals = {}

    def try_all():
        for name, (call, _) in OPERATIONS.items():
            try:
                call(device)
                refusals[name] = "ran"
            except kdusb.ScanRunningError as e:
                refusals[name] = str(e)

    def during(progress):
        if progress.samples > 10000 and not refusals:
            if where == "callback":
                try_all()
            else:
                t = threading.Thread(target=try_all)
                t.start()
                t.join(10)

    result = device.scan(channels=1, samples=200000, progress=during)
    assert set(refusals) == set(OPERATIONS)
    for name, (_, message) in OPERATIONS.items():
        assert refusals[name].startswith(message), name
    assert len(result.raw) == 200000
    assert_counting(result.raw)
    assert device.digital_inputs() == 0  # open, and usable again
