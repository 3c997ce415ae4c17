# SPDX-License-Identifier: MIT
"""kdusb.Device.scan on the simulated device's counter signal (run under
kdusb-sim --signal counter): every sample once, in order, with its channel."""
import numpy as np
import pytest

import kdusb


@pytest.fixture
def device():
    with kdusb.Device(rate=307200) as d:
        yield d


@pytest.mark.parametrize("channels, tagged", [(3, False), (8, True), (1, True)])
def test_every_sample_arrives_once_in_order(device, channels, tagged):
    result = device.scan(channels=channels, seconds=1, tagged=tagged)
    n = len(result.raw)
    assert n == 307200
    counting = np.arange(n)
    assert np.array_equal(result.raw, counting & 0xFFFFFF)
    assert np.array_equal(result.tags, counting % channels)
    assert np.allclose(result.volts, (counting - 0x800000) * 5.9604645e-7)
    assert result.end == "requested" and result.device_confirmed_end and not result.interrupted


def test_samples_unpack_and_scans_repeat(device):
    for _ in range(2):
        raw, volts, tags = device.scan(channels=2, samples=1001)
        assert np.array_equal(raw, np.arange(1001)) and len(volts) == len(tags) == 1001


def test_progress_is_reported_and_stop_ends_early(device):
    seen = []

    def stop():
        return bool(seen) and seen[-1].samples > 100000

    result = device.scan(channels=1, seconds=20, progress=seen.append, stop=stop)
    assert result.interrupted and result.end == "requested"
    assert 100000 < len(result.raw) < 20 * 307200
    assert np.array_equal(result.raw, np.arange(len(result.raw)))
    assert [p.samples for p in seen] == sorted(p.samples for p in seen)
    assert all(p.ring == kdusb.device.default_ring_samples(307200) for p in seen)


def test_an_exception_in_the_host_ends_the_scan_cleanly(device):
    def fail(progress):
        if progress.samples > 10000:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        device.scan(channels=1, seconds=20, progress=fail)
    assert kdusb.device.A.flag(kdusb.device.B.fEndScanTokenSent) == 1  # the end-scan exchange took place
    raw, _, _ = device.scan(channels=1, samples=5000)
    assert np.array_equal(raw, np.arange(5000))
