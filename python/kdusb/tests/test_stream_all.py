# SPDX-License-Identifier: MIT
"""Several devices in one process (kdusb.stream_all and Device objects side
by side), each bus of its own under kdusb-sim, every device with the counter
signal: each device's samples are its counter, once and in order."""
import os
import textwrap

import pytest

from sim_run import sim_python

COUNTERS = [a for n in (1, 2, 3) for a in ("--device", f"number={n},signal=counter")]
# A minute at the top rate in the plain build; the emulated build runs the same road for a moment.
SECONDS = float(os.environ.get("KD_STREAM_ALL_SECONDS", "60"))

# Checks each block against its device's counter as it comes; prints what it found.
CHECKER = """
import numpy as np, kdusb
class Counters:
    def __init__(self):
        self.next, self.wrong, self.clocks = {}, {}, {}
    def take(self, block):
        name, first = block.device, block.first_sample
        expected = (first + np.arange(block.raw.size)) & 0xFFFFFF
        if self.next.get(name, 0) != first or not np.array_equal(block.raw.ravel(), expected):
            self.wrong[name] = self.wrong.get(name, 0) + 1
        self.next[name] = first + block.raw.size
        self.clocks.setdefault(name, []).append(block.clock)
"""


def run(code, *sim_args, timeout=120):
    p = sim_python(CHECKER + textwrap.dedent(code), *sim_args, timeout=timeout)
    assert p.returncode == 0, (p.stdout, p.stderr)
    return p.stdout.splitlines()


def test_three_devices_stream_together_at_the_top_rate_with_nothing_lost_and_memory_flat():
    samples = int(SECONDS * 307200) // 8 * 8
    lines = run(f"""
        import resource
        def rss_mb():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * resource.getpagesize() / 2**20
        devices = [kdusb.Device(number=n, rate=307200, signon=True) for n in (1, 2, 3)]
        for d in devices:
            d.open()
        c = Counters()
        rss = []
        with kdusb.stream_all(devices, channels=8, samples={samples}) as streams:
            for block in streams:
                c.take(block)
                total = sum(c.next.values())
                if total >= len(rss) * {samples} * 3 // 10 and len(rss) < 10:
                    rss.append(rss_mb())
            ends = streams.ends
            skew = streams.start_skew
        print(sorted(c.next.items()))
        print(c.wrong)
        print(sorted((name, str(end)) for name, end in ends.items()))
        print(all(np.all(np.diff(t) > 0) for t in c.clocks.values()), 0 <= skew < 1.0)
        print("grew", round(rss[-1] - rss[1]), "MB")
        for d in devices:
            d.close()
    """, *COUNTERS, timeout=SECONDS * 3 + 120)
    assert lines[0] == str([(f"KD{n}", samples) for n in (1, 2, 3)])
    assert lines[1] == "{}", "every block is its device's counter, in order"
    assert lines[2] == str([(f"KD{n}", "sample_count") for n in (1, 2, 3)])
    assert lines[3] == "True True", "each device's clock runs on; the starts are close"
    grew = int(lines[4].split()[1])
    assert grew < 30, f"memory grew by {grew} MB while the streams ran"


def test_one_device_failing_ends_the_run_for_all_and_each_end_is_told():
    lines = run("""
        devices = [kdusb.Device(number=n, rate=20000, signon=True) for n in (1, 2, 3)]
        for d in devices:
            d.open()
        c = Counters()
        try:
            with kdusb.stream_all(devices, channels=2) as streams:
                for block in streams:
                    c.take(block)
        except kdusb.KdusbError as e:
            print(type(e).__name__, e.end, e)
        print(sorted((name, str(end)) for name, end in streams.ends.items()))
        print(c.wrong, c.next["KD2"] >= 20000)
        print(devices[0].digital_inputs(), devices[2].digital_inputs())  # the others are usable again
    """, "--device", "number=1,signal=counter", "--device", "number=2,signal=counter,disconnect-after-samples=20000",
        "--device", "number=3,signal=counter")
    assert lines[0].startswith("KdusbError device_gone the stream of device 2 ended early: "), lines
    assert lines[1] == str([("KD1", "requested"), ("KD2", "device_gone"), ("KD3", "requested")])
    assert lines[2] == "{} True"
    assert lines[3] == "0 0"


def test_two_devices_recorded_into_one_file_load_back_by_device(tmp_path):
    pytest.importorskip("h5py")  # absent from the cross build's target interpreter
    path = tmp_path / "two.h5"
    lines = run(f"""
        a, b = kdusb.Device(number=1, rate=20000, signon=True), kdusb.Device(number=2, rate=10000, signon=True)
        with a, b:
            with kdusb.stream_all([a, b], channels=2, samples=20000) as streams:
                streams.record({str(path)!r})
                for block in streams:
                    pass
                skew = streams.start_skew
        lab = kdusb.load({str(path)!r})
        print(lab.names)
        for name in lab.names:
            rec = lab[name]
            print(name, rec.raw.shape, np.array_equal(rec.raw.ravel(), np.arange(20000)), rec.end,
                  rec.metadata["device_serial"], rec.metadata["rate_hz"])
        offsets = sorted(lab[name].metadata["time_offset_s"] for name in lab.names)
        print(offsets[0] == 0.0, abs(offsets[1] - skew) < 1e-9)
    """, "--device", "number=1,signal=counter", "--device", "number=2,signal=counter")
    assert lines[0] == "['device1', 'device2']"
    assert lines[1] == "device1 (10000, 2) True sample_count KD1 20480.0"
    assert lines[2] == f"device2 (10000, 2) True sample_count KD2 {307200 / 31}"
    assert lines[3] == "True True"


@pytest.mark.parametrize("code, message", [
    ("kdusb.stream_all([], channels=1)", "ValueError stream_all needs at least one device"),
    ("kdusb.stream_all([d, d], channels=1)", "ValueError a device is given twice"),
])
def test_bad_device_lists_are_refused(code, message):
    lines = run(f"""
        with kdusb.Device(number=1, signon=True) as d:
            try:
                {code}
            except ValueError as e:
                print(type(e).__name__, e)
    """, "--device", "number=1,signal=counter")
    assert lines == [message]
