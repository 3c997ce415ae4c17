# SPDX-License-Identifier: MIT
"""kdusb scan --trigger on the simulated device's counter signal (a sample's
code is its index, so its volts are known): the capture from the exact
sample with its pre-trigger samples, recorded in CSV and HDF5; re-arming on
the sine; a trigger that never comes ending on --seconds or Ctrl-C; refusals."""
import os
import signal
import subprocess
import time

import h5py
import numpy as np
import pytest

from kdusb_cli import KDUSB, SIM, kdusb, summary

VOLTS_PER_COUNT = 5.9604645e-7


def level_below(code):
    """Half a count below `code`'s volts: a rise above it comes at that code's sample."""
    return f"{(code - 0x800000 - 0.5) * VOLTS_PER_COUNT:.9f}"


def csv_rows(path):
    """The header keys, each capture line's keys and the data rows of a long CSV."""
    header, captures, rows = {}, [], []
    with open(path) as f:
        for line in f.read().splitlines():
            if line.startswith("# capture: "):
                captures.append({k: int(v) for k, v in (item.split(": ") for item in line[2:].split("; "))})
            elif line.startswith("# "):
                key, value = line[2:].split(": ", 1)
                header[key] = value
            elif line[:1].isdigit():
                rows.append([float(v) for v in line.split(",")])
    return header, captures, np.array(rows)


def test_a_capture_from_the_trigger_sample_in_csv(tmp_path):
    out = tmp_path / "t.csv"
    p = kdusb("--rate", "51200", "scan", "--channels", "4", "--seconds", "5", "--trigger",
              f"ch2>{level_below(20001)}", "--pretrigger", "1001", "--posttrigger", "7", "--out", str(out),
              "--check-counter", sim=("--signal", "counter"))
    assert p.returncode == 0, p.stderr
    assert summary(p.stdout)["end"].startswith("sample_count")
    assert summary(p.stdout)["counter"].startswith("passed")
    header, captures, rows = csv_rows(out)
    assert header["trigger"] == f"ch2>{float(level_below(20001))!r}".replace("'", "")
    assert (header["pretrigger_samples"], header["posttrigger_samples"], header["requested_captures"]) == \
        ("1004", "8", "1")
    assert captures == [{"capture": 0, "first_sample": 18996, "trigger_sample": 20002, "pretrigger_samples": 1004}]
    # The sample column counts the device's stream: each sample is its own code.
    assert np.array_equal(rows[:, 0], np.arange(18996, 18996 + 1012))
    assert np.array_equal(rows[:, 2], rows[:, 0])


def test_captures_re_armed_on_the_sine_in_hdf5(tmp_path):
    out = tmp_path / "t.h5"
    p = kdusb("--rate", "6144", "scan", "--channels", "2", "--seconds", "10", "--trigger", "ch0 rises 0",
              "--hysteresis", "0.5", "--pretrigger", "0.01s", "--posttrigger", "0.03s", "--captures", "3",
              "--out", str(out), sim=("--clock-scale", "4"))
    assert p.returncode == 0, p.stderr
    with h5py.File(out, "r") as f:
        assert f.attrs["trigger"] == "ch0 rises 0" and f.attrs["requested_captures"] == 3
        assert (f.attrs["pretrigger_samples"], f.attrs["posttrigger_samples"]) == (62, 186)
        assert f.attrs["trigger_hysteresis_v"] == 0.5 and f.attrs["end"] == "sample_count"
        captures = f["captures"][()]
        volts = f["volts"][()]
    assert captures.shape == (3, 4) and volts.shape == (3 * 124, 2)
    assert list(captures[:, 0]) == [0, 124, 248]  # each capture's first row
    for row, first, trigger, pre in captures.astype(int):
        assert pre == 62 and trigger == first + 62
        at = row + pre // 2
        assert volts[at - 1, 0] <= 0 < volts[at, 0]
    # The rises of a 1 Hz sine, one a second of device time.
    assert np.allclose(captures[:, 2] / 6144, [1, 2, 3], atol=0.01)


@pytest.mark.parametrize("stop", ["seconds", "ctrl-c"])
def test_a_trigger_that_never_comes(tmp_path, stop):
    out = tmp_path / "t.csv"
    args = ["--rate", "51200", "scan", "--channels", "1", "--trigger", "ch0>4.5", "--pretrigger", "100",
            "--out", str(out)]
    if stop == "seconds":
        p = kdusb(*args[:3], "--seconds", "1", *args[3:], sim=("--signal", "counter"))
        assert p.returncode == 0, p.stderr
        assert summary(p.stdout)["end"].startswith("sample_count")
    else:
        proc = subprocess.Popen([SIM, "--signal", "counter", "--", KDUSB, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        deadline = time.monotonic() + 30
        while not out.exists() and time.monotonic() < deadline:  # the file is made before the scan starts
            time.sleep(0.05)
        time.sleep(1)
        os.killpg(proc.pid, signal.SIGINT)  # as Ctrl-C at a terminal: the whole group
        stdout, stderr = proc.communicate(timeout=60)
        assert proc.returncode == 130, stderr
        assert summary(stdout)["end"].startswith("interrupted")
    header, captures, rows = csv_rows(out)
    assert captures == [] and len(rows) == 0
    assert "samples: 0" in open(out).read().splitlines()[-1]


@pytest.mark.parametrize("args, message", [
    (["--trigger", "ch0 jumps 1"], "is none of chN>V"),
    (["--trigger", "ch4>1"], "channel 4 is not one of the 4 channels"),
    (["--trigger", "ch0>1", "--pretrigger", "-3"], "neither samples nor seconds"),
    (["--trigger", "ch0>1", "--pretrigger", "1000000"], "does not fit the ring"),
    (["--trigger", "digin", "--pretrigger", "10"], "a digital trigger has no pre-trigger samples"),
    (["--captures", "2"], "need a --trigger"),
])
def test_refusals(tmp_path, args, message):
    p = kdusb("scan", "--channels", "4", "--seconds", "1", *args, "--out", str(tmp_path / "t.csv"))
    assert p.returncode == 2
    assert message in p.stderr
    assert not (tmp_path / "t.csv").exists()
