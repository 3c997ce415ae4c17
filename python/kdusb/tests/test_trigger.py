# SPDX-License-Identifier: MIT
"""Triggered streams and scans of kdusb.Device on the simulated device's
counter signal (run under kdusb-sim --signal counter; a sample's code is its
index, so its volts are known): the trigger sample, the pre-trigger count,
each block within its capture, the limits that end a trigger that never
comes, Ctrl-C; the trigger texts; the sine's edges in a program of its own."""
import os
import signal
import threading

import numpy as np
import pytest

import kdusb
from kdusb.recording import from_scan
from kdusb.trigger import ABOVE, BELOW, CROSSING, DIGITAL, FALLING, RISING, Trigger, samples_of

from sim_run import sim_python

VOLTS_PER_COUNT = 5.9604645e-7


def level_below(code):
    """Half a count below `code`'s volts: a rise above it comes at that code's sample."""
    return (code - 0x800000 - 0.5) * VOLTS_PER_COUNT


@pytest.fixture
def device():
    with kdusb.Device(rate=51200, signon=True) as d:
        yield d


@pytest.mark.parametrize("text, kind, channel, level, mask", [
    ("ch0>1.0", ABOVE, 0, 1.0, 0x0F), ("ch3<-2.5", BELOW, 3, -2.5, 0x0F), ("ch2 falls 0.5", FALLING, 2, 0.5, 0x0F),
    ("ch1 rises 1e-3", RISING, 1, 0.001, 0x0F), (" ch0 crosses 0 ", CROSSING, 0, 0.0, 0x0F),
    ("digin", DIGITAL, 0, 0.0, 0x0F), ("digin:0x2", DIGITAL, 0, 0.0, 0x2)])
def test_trigger_texts(text, kind, channel, level, mask):
    t = Trigger.parse(text)
    assert (t.kind, t.channel, t.level, t.mask) == (kind, channel, level, mask)
    assert Trigger.parse(str(t)) == t


# A trigger's text as kdusb writes it into its files: the level in C++'s shortest form (std::to_chars), the
# fewest digits that read back as the same volts, fixed unless scientific is shorter.
@pytest.mark.parametrize("trigger, text", [
    (Trigger(ABOVE, 0, 1.0), "ch0>1"), (Trigger(BELOW, 3, -2.5), "ch3<-2.5"),
    (Trigger(RISING, 1, 1e-5), "ch1 rises 1e-05"), (Trigger(FALLING, 2, 1e-4), "ch2 falls 1e-04"),
    (Trigger(CROSSING, 0, 100000.0), "ch0 crosses 1e+05"), (Trigger(ABOVE, 0, 12345.678), "ch0>12345.678"),
    (Trigger(ABOVE, 1, -0.0029802322387695312), "ch1>-0.0029802322387695312"),
    (Trigger(BELOW, 0, 123456789012345678.0), "ch0<123456789012345680"), (Trigger(ABOVE, 0, -0.0), "ch0>-0"),
    (Trigger(ABOVE, 0, 0.000123), "ch0>0.000123"), (Trigger(DIGITAL, mask=0x0F), "digin"),
    (Trigger(DIGITAL, mask=0), "digin"), (Trigger(DIGITAL, mask=0x5), "digin:0x5"),
    (Trigger(ABOVE, 0, float("inf")), "ch0>inf")])
def test_trigger_text_as_kdusb_writes_it(trigger, text):
    assert str(trigger) == text


@pytest.mark.parametrize("text", ["ch0", "ch0 > ", "ch0=1", "chx>1", "ch0 rises", "ch0 jumps 1", "ch0>nan",
                                  "digin:0", "digin:0x10", "digital", ""])
def test_refuses_other_texts(text):
    with pytest.raises(ValueError, match="trigger"):
        Trigger.parse(text)


@pytest.mark.parametrize("value, samples", [(None, 7), (0, 0), (250, 250), ("250", 250), ("0.1s", 5120),
                                            ("0.00001s", 1)])
def test_samples_or_seconds(value, samples):
    assert samples_of("pretrigger", value, 51200, 7) == samples


@pytest.mark.parametrize("value", [-1, "-0.1s", "1.5", "s", 1.5, True])
def test_refuses_other_counts(value):
    with pytest.raises((ValueError, TypeError), match="pretrigger"):
        samples_of("pretrigger", value, 51200)


@pytest.mark.parametrize("channels, trigger, code, pretrigger, posttrigger, first, trigger_sample, length", [
    (1, "ch0>{}", 20000, 1000, 500, 19000, 20000, 1500),
    (4, "ch2 rises {}", 20001, 1001, 7, 20000 - 1004, 20002, 1012),
    (2, "ch1>{}", 10001, "0.01s", "0.01s", 10000 - 512, 10001, 1024),
])
def test_the_trigger_sample_and_the_pretrigger_count(device, channels, trigger, code, pretrigger, posttrigger,
                                                     first, trigger_sample, length):
    blocks = []
    with device.stream(channels=channels, seconds=30, trigger=trigger.format(level_below(code)),
                       pretrigger=pretrigger, posttrigger=posttrigger) as s:
        blocks = list(s)
        assert s.end is kdusb.ScanEnd.SAMPLE_COUNT
    assert len(blocks) == 1  # by default a block is its whole capture
    b = blocks[0]
    assert (b.capture, b.trigger_sample, b.first_sample, b.capture_offset) == (0, trigger_sample, first, 0)
    assert b.pretrigger == trigger_sample - trigger_sample % channels - first
    assert b.raw.size == length
    assert np.array_equal(b.raw.reshape(-1), np.arange(first, first + length))
    assert b.time == pytest.approx(first / 51200)
    assert b.trigger_time == pytest.approx((trigger_sample - trigger_sample % channels) / 51200)
    assert b.raw[b.trigger_row, trigger_sample % channels] == trigger_sample
    try:
        import pandas  # noqa: F401 - absent (or not loadable) on the cross build's target interpreter
    except ImportError:
        return
    frame = b.to_dataframe()
    assert len(frame) == length // channels and frame.index[0] == pytest.approx(b.time)


def test_blocks_lie_within_their_capture(device):
    # Level triggers on the counter fire once; small blocks cut a capture into several.
    with device.stream(channels=1, seconds=30, trigger=f"ch0>{level_below(5000)}", pretrigger=300,
                       posttrigger=700, block=64) as s:
        blocks = list(s)
    assert sum(b.groups for b in blocks) == 1000
    assert all(b.capture == 0 and b.trigger_sample == 5000 for b in blocks)
    assert [b.capture_offset for b in blocks] == list(range(0, 1000, 64))
    assert np.array_equal(np.concatenate([b.raw.reshape(-1) for b in blocks]), np.arange(4700, 5700))


def test_scan_collects_the_captures(device):
    result = device.scan(channels=2, seconds=5, trigger=f"ch0>{level_below(8000)}", pretrigger=100,
                         posttrigger=300)
    assert result.end is kdusb.ScanEnd.SAMPLE_COUNT
    assert len(result.captures) == 1
    c = result.captures[0]
    assert (c.number, c.start, c.first_sample, c.trigger_sample, c.pretrigger, c.samples) == (0, 0, 7900, 8000, 100,
                                                                                              400)
    assert result.raw[c.trigger_index] == 8000
    assert np.array_equal(result.raw, np.arange(7900, 8300))
    # As a Recording (to_dataframe(), to_xarray()): its groups at their time in the device's stream.
    rec = from_scan(result)
    assert np.allclose(rec.time, (3950 + np.arange(200)) / 25600)
    assert rec.metadata["captures"] == [{"row": 0, "first_sample": 7900, "trigger_sample": 8000,
                                         "pretrigger_samples": 100}]


# The package gives seconds to the library as their samples, as without a trigger: the end is the count's.
@pytest.mark.parametrize("limit, end", [({"seconds": 1}, kdusb.ScanEnd.SAMPLE_COUNT),
                                        ({"samples": 30000}, kdusb.ScanEnd.SAMPLE_COUNT)])
def test_a_trigger_that_never_comes_ends_on_the_limit(device, limit, end):
    with device.stream(channels=2, trigger="ch0>4.5", pretrigger=100, **limit) as s:
        assert list(s) == []
    assert s.end is end and s.device_confirmed_end
    result = device.scan(channels=2, trigger="ch0>4.5", **limit)
    assert result.end is end and len(result.raw) == 0 and result.captures == ()


def test_ctrl_c_ends_a_trigger_that_never_comes():
    timer = threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT))
    with kdusb.Device(rate=51200, signon=True) as d:
        timer.start()
        with pytest.raises(kdusb.ScanInterrupted) as caught:
            d.scan(channels=1, seconds=60, trigger="ch0 falls 0")
        assert caught.value.end is kdusb.ScanEnd.INTERRUPTED
        assert len(caught.value.result.raw) == 0


def test_refuses_triggers_before_anything_is_sent(device):
    with pytest.raises(ValueError, match="channel 2 is not one of the 2 channels"):
        device.stream(channels=2, trigger="ch2>1")
    with pytest.raises(ValueError, match="hysteresis"):
        device.stream(channels=2, trigger="ch0>1", hysteresis=-1)
    with pytest.raises(ValueError, match="digital trigger has no pre-trigger"):
        device.scan(channels=1, seconds=1, trigger="digin", pretrigger=10)
    with pytest.raises(ValueError, match="captures"):
        device.scan(channels=1, seconds=1, trigger="ch0>1", captures=-1)
    # The library's own check: a pre-trigger that does not fit its ring.
    with pytest.raises(kdusb.KdusbError, match="do not fit the ring"):
        with device.stream(channels=1, seconds=1, trigger="ch0>1", pretrigger=70000, ring_samples=65536):
            pass


def test_sine_edges_re_arm():
    # The sine: channel 0 at 1 Hz from 0 V rising, in device time; four times as fast here.
    code = """
        import kdusb
        with kdusb.Device(rate=6144, signon=True) as d:
            with d.stream(channels=2, seconds=10, trigger="ch0 crosses 0", hysteresis=0.5, pretrigger=100,
                          posttrigger=300, captures=3) as s:
                for b in s:
                    v = b.volts[:, 0]
                    print(b.capture, round(b.trigger_time, 2), v[49] <= 0 < v[50] or v[49] >= 0 > v[50], b.raw.shape)
            print(s.end)
    """
    run = sim_python(code, "--clock-scale", "4")
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:4] == ["0 0.5 True (200, 2)", "1 1.0 True (200, 2)", "2 1.5 True (200, 2)",
                                          "sample_count"]
