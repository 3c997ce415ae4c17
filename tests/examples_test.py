# SPDX-License-Identifier: MIT
"""The stream examples under kdusb-sim with the counter signal (and the two-device host): the C host's
file holds every scan group once, in order, also after Ctrl-C; the Python
host's running means are the counter's."""
import os
import re
import signal
import subprocess
import sys
import time

import pytest

SIM = os.environ["KDUSB_SIM"]
STREAM_TO_FILE = os.environ["KDUSB_STREAM_TO_FILE"]
RUNNING_MEAN = os.environ["KDUSB_RUNNING_MEAN"]
VOLTS_PER_COUNT = 5.9604645e-7


def rows(path):
    with open(path) as f:
        return [[int(v) for v in line.split(",")] for line in f.read().splitlines()]


def assert_counting(table, channels):
    assert all(len(r) == channels for r in table)
    assert [v for r in table for v in r] == list(range(len(table) * channels))


def test_c_host_streams_every_group_into_its_file(tmp_path):
    out = tmp_path / "s.csv"
    p = subprocess.run([SIM, "--signal", "counter", "--", STREAM_TO_FILE, str(out), "3", "30001", "20000"],
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout == f"stream: 30003 samples of 3 channels at 20480 Hz into {out}, end sample_count\n"
    table = rows(out)
    assert len(table) == 10001
    assert_counting(table, 3)


def test_c_host_stops_on_ctrl_c_with_whole_groups(tmp_path):
    out = tmp_path / "s.csv"
    host = subprocess.Popen([SIM, "--signal", "counter", "--", STREAM_TO_FILE, str(out), "4"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and (not out.exists() or out.stat().st_size < 100000):
        time.sleep(0.05)
    os.killpg(host.pid, signal.SIGINT)  # as Ctrl-C at a terminal: the whole group
    stdout, stderr = host.communicate(timeout=60)
    assert host.returncode == 0, stderr
    assert stdout.endswith(", end requested\n"), stdout
    table = rows(out)
    assert int(re.search(r"stream: (\d+) samples", stdout).group(1)) == 4 * len(table)
    assert_counting(table, 4)


def test_python_host_keeps_the_running_mean_of_each_channel():
    env = dict(os.environ)
    p = subprocess.run([SIM, "--signal", "counter", "--", sys.executable, RUNNING_MEAN, "4", "2", "20000"],
                       capture_output=True, text=True, timeout=60, env=env)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert "mean over 10240 groups at 20480 Hz (sample_count):" in lines
    # Channel c of the counter: c, c + 4, ... over 10240 groups.
    for c in range(4):
        mean = c + 4 * (10240 - 1) / 2
        expected = (mean - 0x800000) * VOLTS_PER_COUNT
        shown = float(re.search(rf"^channel {c}: ([-+0-9.]+) V$", p.stdout, re.M).group(1))
        assert abs(shown - expected) < 1e-7, (c, shown, expected)
    assert any(line.startswith("   1.0 s: ") for line in lines), lines


# Ctrl-C ends the Python host's stream cleanly, with the end that Device.scan() gives for it too.
def test_python_host_stops_on_ctrl_c_with_the_end_interrupted():
    host = subprocess.Popen([SIM, "--signal", "counter", "--", sys.executable, "-u", RUNNING_MEAN, "2"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    first = host.stdout.readline()  # a second of device time has come
    os.killpg(host.pid, signal.SIGINT)
    stdout, stderr = host.communicate(timeout=60)
    assert host.returncode == 0, stderr
    assert first.startswith("   1.0 s: "), first
    assert re.search(r"^mean over \d+ groups at 20480 Hz \(interrupted\):$", stdout, re.M), stdout


def test_c_host_drives_two_devices_at_once():
    p = subprocess.run([SIM, "--device", "number=1", "--device", "number=2,signal=counter", "--",
                        os.environ["KDUSB_TWO_DEVICES"], "20000", "10000"], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout == "device 2: 20000 samples (first 0, last 19999), end sample_count\n"


def test_python_host_logs_two_devices_into_one_file(tmp_path):
    pytest.importorskip("h5py")  # absent from the cross build's target interpreter
    out = tmp_path / "two.h5"
    p = subprocess.run([SIM, "--device", "number=1,signal=counter", "--device", "number=2,signal=counter", "--",
                        sys.executable, os.environ["KDUSB_TWO_DEVICES_PY"], str(out), "1", "10000"],
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert re.fullmatch(r"started \d+\.\d ms apart", lines[0]), lines
    offsets = []
    for line, name in zip(lines[1:], ("device1", "device2")):
        m = re.fullmatch(name + r": 4955 groups of 2 channels, end sample_count, offset (\d+\.\d) ms", line)
        assert m, lines
        offsets.append(float(m.group(1)))
    assert min(offsets) == 0.0, "the first device's start is the file's zero"
    h5py = __import__("h5py")
    with h5py.File(out) as f:
        assert list(f.attrs["devices"]) == ["device1", "device2"]
        for name in ("device1", "device2"):
            assert (f[name]["raw"][:].ravel() == range(9910)).all()


def run_example(name, *args, sim=()):
    p = subprocess.run([SIM, *sim, "--", sys.executable, os.path.join(os.environ["KDUSB_EXAMPLES"], name), *args],
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    return p.stdout.splitlines()


def test_outputs_are_read_back():
    lines = run_example("outputs_readback.py")
    assert lines[:4] == [f"digital outputs {v:#03x} -> inputs {v:#03x}" for v in (0x0, 0x5, 0xA, 0xF)]
    for line, volts in zip(lines[4:], (0.5, 2.5, 4.0)):
        m = re.fullmatch(r"DAC (\d\.\d{4}) V -> channel 7 reads (-?\d\.\d{4}) V", line)
        assert m and float(m.group(1)) == pytest.approx(volts, abs=3e-4), line
        assert float(m.group(2)) == pytest.approx(float(m.group(1)), abs=2e-3), "channel 7 reads the DAC"


def test_hdf5_file_loads_into_pandas(tmp_path):
    pytest.importorskip("pandas")
    pytest.importorskip("h5py")
    lines = run_example("hdf5_to_pandas.py", str(tmp_path / "run.h5"), "1", sim=["--signal", "counter"])
    assert lines[0] == "(5120, 4) ['ch0', 'ch1', 'ch2', 'ch3']"
    assert lines[1] == "rate 20480 Hz, end sample_count"


def test_two_channels_are_plotted_live(tmp_path):
    pytest.importorskip("matplotlib")  # absent from the cross build's target interpreter
    png = tmp_path / "live.png"
    lines = run_example("live_plot.py", "1", str(png))
    m = re.fullmatch(r"(\d+) frames, 997 groups on screen at the end", lines[-1])
    assert m and int(m.group(1)) >= 1, lines
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_python_trigger_capture_takes_each_rise_into_a_dataframe():
    pytest.importorskip("pandas")  # absent (or not loadable) on the cross build's target interpreter
    # The sine of channel 0 rises through 1 V once a second of device time, the first time at 0.0402 s.
    p = subprocess.run([SIM, "--clock-scale", "4", "--", sys.executable, os.environ["KDUSB_TRIGGER_CAPTURE"], "1.0",
                        "3"], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert lines[-1] == "end sample_count"
    found = [re.match(r"capture (\d): sample (\d+) at ([\d.]+) s, 513 rows from ([\d.]+) s, ch0 ([-+\d.]+) V "
                      r"then ([-+\d.]+) V$", line) for line in lines[:-1]]
    assert len(found) == 3 and all(found), lines
    for i, m in enumerate(found):
        assert int(m.group(1)) == i
        assert abs(float(m.group(3)) - (0.0402 + i)) < 0.002
        assert float(m.group(3)) - float(m.group(4)) == pytest.approx(103 / 10240, abs=1e-4)  # 10 ms before
        assert float(m.group(5)) <= 1.0 < float(m.group(6))
