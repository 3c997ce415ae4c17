# SPDX-License-Identifier: MIT
"""The examples under kdusb-sim, most with the counter signal: the C host's
file holds every scan group once, in order, also after Ctrl-C; the Python
host's running means are the counter's; the guide's three (kdusb_session.sh,
trigger_capture.py, read_and_stream.c) give what the README shows."""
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
    lines = run_example("trigger_capture.py", sim=["--clock-scale", "4"])
    assert lines[-1] == "sample_count"
    group = 2 / 20480  # a scan group of two channels at the achievable 20480 Hz
    for i in range(3):
        head, columns, index, before, at = lines[5 * i:5 * i + 5]
        m = re.fullmatch(r"capture (\d) at ([\d.]+) s: 513 rows", head)  # 10 ms before the trigger's group, 40 ms on
        assert m and int(m.group(1)) == i, lines
        trigger_time = float(m.group(2))
        assert abs(trigger_time - (0.0402 + i)) < 0.002
        assert columns.split() == ["ch0", "ch1"] and index.split() == ["time"]
        (t0, ch0_before, _), (t1, ch0_at, _) = (map(float, row.split()) for row in (before, at))
        assert t1 == pytest.approx(trigger_time, abs=5e-5) and t1 - t0 == pytest.approx(group, abs=2e-6)
        assert ch0_before <= 1.0 < ch0_at, (before, at)
    assert len(lines) == 16, lines


def test_kdusb_session_reads_back_its_outputs_and_scans_into_a_file(tmp_path):
    tools = os.path.dirname(os.environ["KDUSB_TOOL"])
    p = subprocess.run([SIM, "--", "sh", os.path.join(os.environ["KDUSB_EXAMPLES"], "kdusb_session.sh")],
                       cwd=tmp_path, capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}"))
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert lines[0].split()[:5] == ["number", "bus", "address", "port", "serial"]
    device = lines[1].split()
    assert (device[0], device[4]) == ("1", "KD1"), lines
    assert lines[2:6] == ["DAC set to 2.5000 V (code 8190)", "2.5000900", "digital outputs set to 5 (0b00000101)",
                          "5 (0b0101)"]
    assert "end       sample_count: the samples asked for arrived; the device confirmed the end" in lines[6:-3]
    assert lines[-3] == "sample,channel,raw,volts"
    assert [line.split(",")[:2] for line in lines[-2:]] == [["0", "0"], ["1", "1"]], lines
    data = [line for line in (tmp_path / "scan.csv").read_text().splitlines() if not line.startswith("#")]
    assert len(data) == 1 + 1996  # the header, then one second at 1994.81 Hz


# The C host's means over the counter: channel 0 takes the even codes 0 to 998, channel 1 the odd ones.
@pytest.mark.parametrize("sim, status, out, err", [
    ([], 0, "1000 samples, end sample_count: means {:.6f} V and {:.6f} V\n".format(
        *((mean - 0x800000) * VOLTS_PER_COUNT for mean in (499, 500))), ""),
    (["--device", "number=2"], 1, "", "read_and_stream: LIBUSB_ERROR_NOT_FOUND\n"),
])
def test_c_host_reads_and_streams_device_1(sim, status, out, err):
    p = subprocess.run([SIM, "--signal", "counter", *sim, "--", os.environ["KDUSB_READ_AND_STREAM"]],
                       capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stderr) == (status, err)
    if out:
        first, rest = p.stdout.split("\n", 1)
        assert re.fullmatch(r"channel 0: -?\d\.\d{6} V", first) and rest == out, p.stdout
    else:
        assert p.stdout == ""
