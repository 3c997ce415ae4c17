# SPDX-License-Identifier: MIT
"""kdusb.Device.stream on the simulated device's counter signal (run under
kdusb-sim --signal counter): blocks of whole scan groups, every sample once and
in order, the ways a stream ends, the GIL released while a read waits."""
import ctypes as C
import gc
import os
import signal
import threading
import time

import numpy as np
import pytest

import kdusb
from kdusb import _binding as B


@pytest.fixture
def device():
    with kdusb.Device(rate=307200, signon=True) as d:
        yield d


def joined(blocks):
    return np.concatenate([b.raw for b in blocks]).reshape(-1) if blocks else np.zeros(0, dtype=np.int32)


def assert_counting(raw, first=0):
    assert np.array_equal(raw, (np.arange(len(raw)) + first) & 0xFFFFFF)


@pytest.mark.parametrize("channels, tagged, samples, block", [(4, False, 100003, 1000), (8, True, 80000, 333),
                                                               (1, True, 5000, 7)])
def test_blocks_of_whole_groups_every_sample_once_in_order(device, channels, tagged, samples, block):
    blocks = []
    with device.stream(channels=channels, tagged=tagged, samples=samples, block=block) as s:
        for b in s:
            blocks.append(b)
        assert s.end is kdusb.ScanEnd.SAMPLE_COUNT and s.device_confirmed_end
    groups = -(-samples // channels)
    assert sum(b.groups for b in blocks) == groups
    assert all(b.raw.shape == (block, channels) for b in blocks[:-1])
    assert all(b.raw.dtype == np.int32 and b.volts.dtype == np.float64 for b in blocks)
    assert_counting(joined(blocks))
    first = 0
    for b in blocks:
        assert b.first_sample == first and b.time == pytest.approx(first / 307200)
        assert np.allclose(b.volts, (b.raw - 0x800000) * 5.9604645e-7)
        if tagged:
            assert np.array_equal(b.tags, np.tile(np.arange(channels, dtype=np.uint8), (b.groups, 1)))
        else:
            assert b.tags is None
        first += b.raw.size
    assert s.samples == groups * channels


def test_runs_until_stopped_and_gives_what_came_before_the_end(device):
    blocks = []
    with device.stream(channels=2) as s:
        for b in s:
            blocks.append(b)
            if len(blocks) == 20:
                s.stop()
        assert s.end is kdusb.ScanEnd.REQUESTED and not s.running
    assert len(blocks) >= 20
    assert_counting(joined(blocks))
    assert device.digital_inputs() == 0  # the device is free again


def test_leaving_the_loop_ends_the_stream_and_the_device_answers_again(device):
    with device.stream(channels=3, block=100) as s:
        for b in s:
            if b.first_sample > 30000:
                break
    assert s.end is kdusb.ScanEnd.REQUESTED
    device.set_digital_outputs(5)
    assert device.digital_inputs() == 5
    assert_counting(device.scan(channels=1, samples=5000).raw)


# Ctrl-C from outside (it lands in a read or in the loop's body) and a KeyboardInterrupt of the body itself: the
# stream ends cleanly, as scan() does, with ScanInterrupted and the end INTERRUPTED.
@pytest.mark.parametrize("where", ["signal", "body"])
def test_ctrl_c_ends_the_stream_cleanly(device, where):
    def press():
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)

    if where == "signal":
        threading.Thread(target=press).start()
    blocks = []
    with pytest.raises(kdusb.ScanInterrupted) as e:
        with device.stream(channels=1, block=1000) as s:
            for b in s:
                blocks.append(b)
                if where == "body" and len(blocks) == 30:
                    raise KeyboardInterrupt
    assert isinstance(e.value, KeyboardInterrupt) and e.value.result is None
    assert e.value.end is s.end is kdusb.ScanEnd.INTERRUPTED and s.device_confirmed_end
    assert len(blocks) >= (30 if where == "body" else 1)
    assert_counting(joined(blocks))
    assert_counting(device.scan(channels=1, samples=5000).raw)


def test_a_loop_that_falls_behind_ends_with_a_local_overflow_and_no_overwritten_sample(device):
    blocks = []
    with pytest.raises(kdusb.KdusbError, match="ended early: the host's buffer overflowed") as e:
        with device.stream(channels=2, block=500, ring_samples=20000) as s:
            for b in s:
                blocks.append(b)
                time.sleep(0.01)  # 1000 samples each 10 ms: a third of the device's pace
    assert e.value.end is s.end is kdusb.ScanEnd.LOCAL_OVERFLOW
    assert len(blocks) > 20
    assert_counting(joined(blocks))


def test_other_threads_run_while_a_read_waits(device):
    """At 37.5 Hz a group of 10 channels comes every 0.27 s, so each call of
    the library's read waits for the device. Another thread must run during
    such a call (it needs the GIL to note the time; it sleeps between notes,
    so that it does not weigh on the scan's read-time limit)."""
    noted = []
    running = threading.Event()

    def note():
        running.set()
        while running.is_set():
            noted.append(time.monotonic())
            time.sleep(0.001)

    device.set_rate(37.5)
    worker = threading.Thread(target=note)
    worker.start()
    running.wait()
    calls = []
    try:
        with device.stream(channels=10, packets_per_read=1, block=1, samples=40):
            group = np.zeros(10, dtype=np.int32)
            for _ in range(4):
                t0 = time.monotonic()
                assert B.KD_DeviceStreamRead(device._handle, group.ctypes.data, None, 10, 5000) == 10
                calls.append((t0, time.monotonic()))
    finally:
        running.clear()
        worker.join()
    long_calls = [(t0, t1) for t0, t1 in calls if t1 - t0 > 0.05]
    assert long_calls, f"no read waited for the device: {calls}"
    assert all(any(t0 < t < t1 - 0.02 for t in noted) for t0, t1 in long_calls), "a read held the GIL"


def test_nothing_else_runs_while_a_stream_is_open(device):
    with device.stream(channels=1) as s:
        for call in (device.digital_inputs, lambda: device.scan(channels=1, samples=10),
                     lambda: device.stream(channels=1).start(), device.close):
            with pytest.raises(kdusb.ScanRunningError):
                call()
        next(iter(s))
    assert device.digital_inputs() == 0


@pytest.mark.parametrize("kwargs, error, message", [
    ({"channels": 11}, ValueError, "channels 11 is outside 1 to 10"),
    ({"channels": 1, "block": 0}, ValueError, "block 0 is outside 1 to"),
    ({"channels": 1, "samples": 10, "seconds": 1}, ValueError, "give either seconds or samples, not both"),
    ({"channels": 1, "samples": 2**64}, ValueError, "samples 18446744073709551616 is more than a scan counts"),
    ({"channels": 1, "ring_samples": 9}, ValueError, "ring_samples 9 is less than one read"),
])
def test_bad_settings_are_refused_before_anything_is_sent(device, kwargs, error, message):
    with pytest.raises(error, match=message):
        device.stream(**kwargs)


def test_scan_results_have_a_shape_by_scan_group(device):
    result = device.scan(channels=3, samples=3001)
    assert len(result.raw) == 3001 and result.shape == (1000, 3)
    raw, volts, tags = result.grouped()
    assert raw.shape == volts.shape == tags.shape == (1000, 3)
    assert np.array_equal(raw[:, 1], np.arange(1, 3000, 3))
    assert np.array_equal(tags[0], [0, 1, 2])


def _child_finds(handle):
    """In a child made by fork(): the library's stop, status and close of the
    device's handle, as bits of the exit status."""
    found = 0
    if B.KD_DeviceStreamStop(handle) != 1:
        found |= 1
    st = B.StreamStatusRecord()
    if B.KD_DeviceStreamStatus(handle, st) != 1 or st.fRunning or st.iEnd or st.ulSamplesReceived or st.szReason:
        found |= 2
    B.KD_DeviceClose(handle)
    if B.KD_DeviceFailure(handle) != b"the device handle is closed":
        found |= 4
    return found


def test_a_child_forked_during_a_stream_has_none_and_the_parents_stays_whole(device):
    samples = 600000  # 2 s at the top rate, within the library's ring (4 s): nothing is lost while we wait
    blocks = []
    with device.stream(channels=2, samples=samples, block=5000) as s:
        it = iter(s)
        blocks.append(next(it))
        pid = os.fork()
        if pid == 0:
            code = 99
            try:
                code = _child_finds(device._handle)
            finally:
                os._exit(code)
        # Far below the 60 s that a stop or closeDev waits for a stream that never ends.
        deadline = time.monotonic() + 20
        done, status = 0, 0
        while done == 0 and time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            time.sleep(0.005)
        if done == 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        assert done == pid, "the child's calls waited for a stream that it does not have"
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, \
            f"child found {os.WEXITSTATUS(status)}: 1 stop, 2 status, 4 close"
        blocks.extend(it)
        assert s.end is kdusb.ScanEnd.SAMPLE_COUNT and s.device_confirmed_end
    raw = joined(blocks)
    assert len(raw) == samples
    assert_counting(raw)
    device.set_digital_outputs(3)
    assert device.digital_inputs() == 3  # the device is still ours


# A stream started without `with` and dropped: it is stopped and lets the
# device go, so that every later call (close() too) is served.
def test_a_dropped_stream_stops_and_lets_the_device_go(device):
    s = device.stream(channels=2)
    s.start()
    assert next(iter(s)).groups > 0
    del s
    gc.collect()
    status = B.StreamStatusRecord()
    B.KD_DeviceStreamStatus(device._handle, C.byref(status))
    assert not status.fRunning and kdusb.ScanEnd(B.KD_ScanEndName(status.iEnd).decode()) is kdusb.ScanEnd.REQUESTED
    assert device.digital_inputs() == 0


# The refusal follows the library's stream: one that ended by itself (here a
# ring nobody read) holds nothing, and closing it late leaves a newer stream's hold.
def test_a_stream_that_ended_by_itself_holds_nothing(device):
    old = device.stream(channels=1, ring_samples=20000)
    old.start()
    deadline = time.monotonic() + 30  # only against a hang: the ring fills in 65 ms
    while old.running and time.monotonic() < deadline:
        time.sleep(0.01)
    assert old.end is kdusb.ScanEnd.LOCAL_OVERFLOW
    assert device.digital_inputs() == 0
    with device.stream(channels=1) as new:
        old.close()
        with pytest.raises(kdusb.ScanRunningError):
            device.digital_inputs()
        new.stop()
        assert_counting(joined(list(new)))
    device.close()


# read_into: the caller's arrays, filled in place with the samples the iteration would give next.
@pytest.mark.parametrize("channels, tagged", [(3, False), (8, True)])
def test_read_into_fills_the_callers_arrays_in_order_and_takes_turns_with_the_iteration(device, channels, tagged):
    groups = 20011  # not a multiple of the arrays' rows: the last read fills part of them
    raw = np.full((1000, channels), -1, dtype=np.int32)
    tags = np.full((1000, channels), 255, dtype=np.uint8)
    taken, rows_filled = [], []
    with device.stream(channels=channels, tagged=tagged, samples=groups * channels, block=77) as s:
        first = next(iter(s))  # a block, then arrays: the samples go on from it
        taken.append(first.raw.reshape(-1))
        while True:
            raw.fill(-1)
            tags.fill(255)
            rows = s.read_into(raw, tags, timeout=None)
            if rows == 0:
                break
            rows_filled.append(rows)
            taken.append(raw[:rows].reshape(-1).copy())
            assert np.array_equal(tags[:rows], np.tile(np.arange(channels, dtype=np.uint8), (rows, 1)))
            assert np.all(raw[rows:] == -1) and np.all(tags[rows:] == 255)  # the rows past them are left alone
        assert not s.running
        assert s.end is kdusb.ScanEnd.SAMPLE_COUNT and s.samples == groups * channels
    assert all(r == 1000 for r in rows_filled[:-1]) and rows_filled[-1] == (groups - 77) % 1000
    assert_counting(np.concatenate(taken))


def test_read_into_returns_what_came_when_its_timeout_passes_and_the_stream_runs_on(device):
    raw = np.zeros((100000, 1), dtype=np.int32)  # ten seconds of the device at 10 kHz: the timeout comes first
    device.set_rate(10000)
    with device.stream(channels=1) as s:
        rows = s.read_into(raw, timeout=0.2)
        assert rows < len(raw) and s.running
        more = s.read_into(raw[rows:], timeout=0)  # no wait: what the ring holds now
        assert s.running
        assert_counting(raw[:rows + more, 0])
        assert s.samples == rows + more


def test_read_into_raises_an_end_not_asked_for_once_the_samples_before_it_are_read(device):
    raw = np.zeros((500, 2), dtype=np.int32)
    taken = []
    with pytest.raises(kdusb.KdusbError, match="ended early: the host's buffer overflowed") as e:
        with device.stream(channels=2, ring_samples=20000) as s:
            while (rows := s.read_into(raw)) > 0:  # an end without the error leaves the loop
                taken.append(raw[:rows].reshape(-1).copy())
                time.sleep(0.01)  # 1000 samples each 10 ms: a third of the device's pace
    assert e.value.end is s.end is kdusb.ScanEnd.LOCAL_OVERFLOW
    assert sum(len(t) for t in taken) >= 20000
    assert_counting(np.concatenate(taken))


_WIDE = np.zeros((10, 8), dtype=np.int32)
_READ_ONLY = np.zeros((4, 2), dtype=np.int32)
_READ_ONLY.flags.writeable = False


@pytest.mark.parametrize("raw, tags, timeout, error, message", [
    ([[0, 0]] * 4, None, 1, TypeError, r"raw must be a numpy array of int32, not list"),
    (np.zeros((4, 2), dtype=np.int64), None, 1, TypeError, r"raw must have the dtype int32, not int64"),
    (np.zeros((4, 2), dtype=np.uint32), None, 1, TypeError, r"raw must have the dtype int32, not uint32"),
    (np.zeros(8, dtype=np.int32), None, 1, ValueError, r"raw must have the shape \(groups, 2\).*not \(8,\)"),
    (np.zeros((4, 3), dtype=np.int32), None, 1, ValueError, r"raw must have the shape \(groups, 2\).*not \(4, 3\)"),
    (np.zeros((0, 2), dtype=np.int32), None, 1, ValueError, r"groups 1 or more; not \(0, 2\)"),
    (_WIDE[:, ::4], None, 1, ValueError, r"raw must be C-contiguous"),
    (_READ_ONLY, None, 1, ValueError, r"raw is read-only"),
    (np.zeros((4, 2), dtype=np.int32), np.zeros((4, 2), dtype=np.int8), 1, TypeError,
     r"tags must have the dtype uint8, not int8"),
    (np.zeros((4, 2), dtype=np.int32), np.zeros((5, 2), dtype=np.uint8), 1, ValueError,
     r"tags must have the shape of raw, \(4, 2\), not \(5, 2\)"),
    (np.zeros((4, 2), dtype=np.int32), None, -1, ValueError, r"timeout must be a number of seconds.*not -1"),
    (np.zeros((4, 2), dtype=np.int32), None, float("nan"), ValueError, r"timeout must be .*not nan"),
    (np.zeros((4, 2), dtype=np.int32), None, "1", ValueError, r"timeout must be .*not '1'"),
])
def test_read_into_refuses_arrays_it_cannot_fill_before_reading_anything(device, raw, tags, timeout, error,
                                                                          message):
    with device.stream(channels=2) as s:
        with pytest.raises(error, match=message):
            s.read_into(raw, tags, timeout=timeout)
        good = np.zeros((100, 2), dtype=np.int32)
        assert s.read_into(good) == 100 and s.samples == 200
        assert_counting(good.reshape(-1))  # the refused call took no sample



# In a `with` block and without one (start() and close()): read_into ends the stream itself.
@pytest.mark.parametrize("opened", ["with", "start"])
def test_ctrl_c_while_read_into_waits_ends_the_stream_cleanly_and_keeps_what_it_filled(device, opened):
    raw = np.zeros((2_000_000, 1), dtype=np.int32)  # 6.5 s of the device: Ctrl-C comes while it fills

    def press():
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=press).start()
    with pytest.raises(kdusb.ScanInterrupted) as e:
        if opened == "with":
            with device.stream(channels=1) as s:
                s.read_into(raw, timeout=None)
        else:
            s = device.stream(channels=1)
            s.start()
            try:
                s.read_into(raw, timeout=None)
            finally:
                assert not s.running  # ended before the interrupt reached the caller
                s.close()
    assert e.value.end is s.end is kdusb.ScanEnd.INTERRUPTED and s.device_confirmed_end
    assert 0 < s.samples < len(raw)
    assert_counting(raw[:s.samples, 0])
    assert_counting(device.scan(channels=1, samples=5000).raw)
