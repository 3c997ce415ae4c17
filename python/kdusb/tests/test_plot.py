# SPDX-License-Identifier: MIT
"""python3 -m kdusb.plot: reads the rate, channels and units from the scan
file itself (CSV or HDF5, through kdusb.load), one panel per channel, thinned
only for drawing. The files here are of the first releases' layout (flat
HDF5 datasets, earlier keys); test_files.py reads today's."""
import os
import signal
import subprocess
import sys
import time

import h5py
import numpy as np
import pytest

from kdusb import plot as P

RATE = 4096.0
HEADER = {"tool": "kdusb 1.0.0", "library": "1.0.0", "device_number": "2", "serial": "LAB-B",
          "requested_rate_hz": "4100", "actual_rate_hz": f"{RATE:g}", "channels": "3", "tagged": "0",
          "packets_per_read": "4", "start_utc": "2026-12-24T14:00:00Z", "units": "raw: counts, volts: V"}


def write_csv(path, samples, channels=3, header=HEADER, end="requested"):
    lines = [f"# {k}: {v}" for k, v in header.items()] + ["sample,channel,raw,volts"]
    lines += [f"{i},{i % channels},{8388608 + i},{i * 1e-3:.6f}" for i in range(samples)]
    if end:
        lines.append(f"# end: {end}, samples: {samples}")
    path.write_text("\n".join(lines) + "\n")
    return path


def write_hdf5(path, samples, channels=3, complete=1):
    text = h5py.string_dtype("utf-8")
    with h5py.File(path, "w") as f:
        f.create_dataset("raw", data=8388608 + np.arange(samples, dtype=np.int32)).attrs["units"] = "counts"
        f.create_dataset("volts", data=np.arange(samples) * 1e-3).attrs.create("units", "V", dtype=text)
        f.create_dataset("channel", data=(np.arange(samples) % channels).astype(np.uint8))
        for key, value in (("rate_hz", RATE), ("channels", channels), ("device_number", 2), ("tagged", 0), ("complete", complete)):
            f.attrs[key] = value
        for key in ("requested_rate_hz", "start_utc", "serial", "library_version", "tool_version"):
            f.attrs.create(key, {"serial": "LAB-B", "start_utc": "2026-12-24T14:00:00Z"}.get(key, "1.0.0"),
                           dtype=text)
        if complete:
            f.attrs.create("end", "requested", dtype=text)
            f.attrs["samples"] = samples
    return path


def run(*args):
    return subprocess.run([sys.executable, "-m", "kdusb.plot", *map(str, args)], capture_output=True, text=True)


@pytest.mark.parametrize("writer", [write_csv, write_hdf5])
def test_the_file_says_its_rate_channels_and_units(tmp_path, writer):
    scan = P.load(str(writer(tmp_path / "scan.data", 300)))
    assert scan.rate == RATE and scan.channels == 3 and scan.units == "V" and scan.complete
    assert scan.metadata["device_serial"] == "LAB-B", "read under today's key"
    fig = P.figure(scan)
    assert [ax.get_ylabel() for ax in fig.axes] == ["channel 0 (V)", "channel 1 (V)", "channel 2 (V)"]
    assert fig.axes[-1].get_xlabel() == "time (s)"
    x, y = fig.axes[1].lines[0].get_data()  # at its scan group's time
    assert np.allclose(x, np.arange(0, 300, 3) / RATE) and np.allclose(y, np.arange(1, 300, 3) * 1e-3)
    assert "4096 Hz (1365.33 Hz per channel)" in fig._suptitle.get_text()
    assert "device 2 (LAB-B)" in fig._suptitle.get_text()
    given = P.figure(scan, rate=1000.0)  # --rate wins over the file's
    assert np.allclose(given.axes[1].lines[0].get_data()[0], np.arange(0, 300, 3) / 1000.0)
    assert "1000 Hz (333.333 Hz per channel)" in given._suptitle.get_text()


def test_a_channel_without_samples_still_has_its_panel(tmp_path):
    scan = P.load(str(write_csv(tmp_path / "short.csv", 2)))
    assert len(P.figure(scan).axes) == 3


@pytest.mark.parametrize("make, cut", [
    (lambda p: write_csv(p, 30, end=None), "csv"),
    (lambda p: write_hdf5(p, 30, complete=0), "hdf5"),
])
def test_a_file_cut_short_is_drawn_and_called_incomplete(tmp_path, make, cut):
    path = make(tmp_path / f"cut.{cut}")
    p = run(path, tmp_path / "cut.png")
    assert p.returncode == 0, p.stderr
    assert p.stderr == f"kdusb.plot: {path} is incomplete (the scan did not write its end)\n"
    assert "INCOMPLETE" in P.figure(P.load(str(path)))._suptitle.get_text()


def test_a_file_without_metadata_uses_the_rate_given(tmp_path):
    path = write_csv(tmp_path / "old.csv", 40, channels=2, header={}, end=None)
    scan = P.load(str(path))
    assert scan.rate is None and scan.channels == 2 and scan.complete is None
    assert P.figure(scan).axes[-1].get_xlabel() == "sample of the channel"
    fig = P.figure(scan, rate=1000)
    assert np.allclose(fig.axes[0].lines[0].get_data()[0], np.arange(0, 40, 2) / 1000)
    p = run(path, tmp_path / "old.png", "--rate", "1000")
    assert p.returncode == 0 and p.stderr == ""
    assert (tmp_path / "old.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_long_scans_are_thinned_for_drawing_only_and_keep_their_extremes():
    y = np.sin(np.arange(1_000_000) / 5000.0)
    y[123_457], y[876_543] = 7.0, -9.0
    x = np.arange(len(y)) / 1e3
    tx, ty = P.thin(x, y, points=2000)
    assert len(ty) <= 2000 and ty.max() == 7.0 and ty.min() == -9.0
    assert np.all(np.diff(tx) >= 0)  # in time order
    assert np.array_equal(ty, y[np.searchsorted(x, tx)])  # real samples, not averages
    assert np.array_equal(P.thin(x[:2000], y[:2000], points=2000)[1], y[:2000])  # short enough: as it is


def test_a_large_file_draws_every_channel_from_all_its_samples(tmp_path):
    path = write_hdf5(tmp_path / "big.h5", 600_000, channels=2)
    scan = P.load(str(path))
    assert scan.samples == 600_000 and scan.volts.shape == (300_000, 2)
    fig = P.figure(scan)
    x, y = fig.axes[0].lines[0].get_data()
    assert len(y) <= P.DRAWN_POINTS and y.max() == pytest.approx(599_998 * 1e-3)


def test_refuses_what_is_not_a_scan(tmp_path):
    bad = tmp_path / "bad.csv"
    bad.write_text("a,b\n1,2\n")
    p = run(bad, tmp_path / "x.png")
    assert p.returncode == 1
    assert p.stderr == f"kdusb.plot: {bad}: expected the columns sample,channel,raw,volts (or time,ch0,ch1,...)\n"
    p = run(tmp_path / "missing.csv", tmp_path / "x.png")
    assert p.returncode == 1 and p.stderr.startswith("kdusb.plot: ")
    p = run(bad, tmp_path / "x.png", "--rate", "0")
    assert p.returncode == 2 and "--rate must be more than 0" in p.stderr


@pytest.mark.parametrize("name", ["scan.csv", "scan.h5"])
def test_reads_what_kdusb_scan_writes(tmp_path, name):
    out = tmp_path / name
    p = subprocess.run([os.environ["KDUSB_SIM"], "--", os.environ["KDUSB_TOOL"], "scan", "--rate", "4096",
                        "--channels", "3", "--seconds", "1", "--out", str(out)], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    scan = P.load(str(out))
    assert scan.rate == 4096.0 and scan.channels == 3 and scan.units == "V" and scan.complete
    assert scan.samples == 4098 and scan.volts.shape == (1366, 3)
    assert scan.end == scan.metadata["end"] == "sample_count"
    title = P.figure(scan)._suptitle.get_text()
    assert "4096 Hz (1365.33 Hz per channel), device 1 (KD1)" in title
    assert "end:" not in title, "a scan that reached its count needs no word"
    assert run(out, tmp_path / "scan.png").returncode == 0


def write_kdusb_file(path, end, detail, confirmed, requested_samples):
    """A file as kdusb wrote it, CSV or HDF5 by its name: 30 samples of 3 channels and its end."""
    if path.suffix == ".csv":
        lines = [f"# rate_hz: {RATE:g}", "# channels: 3", f"# requested_samples: {requested_samples}",
                 "sample,channel,raw,volts"]
        lines += [f"{i},{i % 3},{8388608 + i},{i * 1e-3:.6f}" for i in range(30)]
        path.write_text("\n".join(lines + [f"# end: {end}; samples: 30; detail: {detail}"]) + "\n")
        return path
    text = h5py.string_dtype("utf-8")
    with h5py.File(path, "w") as f:
        f.create_dataset("raw", data=8388608 + np.arange(30, dtype=np.int32))
        f.create_dataset("volts", data=np.arange(30) * 1e-3)
        f.create_dataset("channel", data=(np.arange(30) % 3).astype(np.uint8))
        f.attrs["rate_hz"], f.attrs["channels"], f.attrs["samples"] = RATE, 3, 30
        f.attrs["requested_samples"], f.attrs["device_confirmed_end"] = requested_samples, int(confirmed)
        f.attrs.create("end", end, dtype=text)
        f.attrs.create("end_detail", detail, dtype=text)
    return path


CONFIRMED, UNCONFIRMED = "; the device confirmed the end", "; the device did not confirm the end"


# The ends that files of earlier releases name otherwise are read under today's names (the library's), and
# only those: a scan that reached its count was "requested", as was one the device did not confirm.
@pytest.mark.parametrize("suffix", [".csv", ".h5"])
@pytest.mark.parametrize("end, detail, confirmed, requested_samples, today, said", [
    ("requested", "stopped on request" + CONFIRMED, True, 30, "sample_count", False),
    ("requested", "stopped on request" + UNCONFIRMED, False, 30, "unconfirmed_end", True),
    ("requested", "stopped on request" + CONFIRMED, True, 0, "requested", False),
    ("host_overflow", "the host's buffer overflowed (the host did not take the samples in time)" + CONFIRMED, True,
     300, "local_overflow", True),
    ("start_failed", "the scan start command failed: LIBUSB_ERROR_PIPE (-9)", False, 300, "start_refused", True),
    # Today's names are read as they are.
    ("sample_count", "the samples asked for arrived" + CONFIRMED, True, 30, "sample_count", False),
    ("interrupted", "stopped by Ctrl-C" + CONFIRMED, True, 300, "interrupted", True),
    ("unconfirmed_end", "the device did not confirm the end (it echoed neither end-scan command) and may still be "
     "streaming", False, 30, "unconfirmed_end", True),
    ("device_gone", "the device was disconnected", False, 300, "device_gone", True),
])
def test_ends_are_read_under_todays_names(tmp_path, suffix, end, detail, confirmed, requested_samples, today,
                                           said):
    scan = P.load(str(write_kdusb_file(tmp_path / f"scan{suffix}", end, detail, confirmed, requested_samples)))
    assert scan.end == scan.metadata["end"] == today
    assert scan.metadata["end_detail"] == detail, "the whole detail"
    assert scan.complete and scan.samples == 30
    assert (f"end: {today}" in P.figure(scan)._suptitle.get_text()) == said


def flushed_samples(path):
    """The samples a scan's writer has flushed to its HDF5 file so far (0 before the file is there)."""
    try:
        with h5py.File(path, "r", swmr=True) as f:
            return len(f["raw"])
    except (OSError, KeyError):
        return 0


def scan_program(sim):
    """The pid of the program that kdusb-sim (a Popen) runs, once it runs."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(f"/proc/{sim.pid}/task/{sim.pid}/children") as f:
            children = f.read().split()
        if children:
            return int(children[0])
        time.sleep(0.02)
    raise AssertionError("kdusb-sim started no program")


# A writer killed with SIGKILL leaves HDF5's mark of an open writer in its file, and h5py refuses the file
# ("file is already open for write"); the loader reads it all the same (swmr=True): what the writer flushed,
# every sample right, and the file called incomplete.
def test_reads_a_file_whose_writer_was_killed(tmp_path):
    out = tmp_path / "killed.h5"
    sim = subprocess.Popen([os.environ["KDUSB_SIM"], "--signal", "counter", "--", os.environ["KDUSB_TOOL"], "scan",
                            "--rate", "20480", "--channels", "2", "--out", str(out)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        writer = scan_program(sim)
        deadline = time.monotonic() + 60
        while flushed_samples(out) == 0:  # the writer flushes once a second
            assert time.monotonic() < deadline and sim.poll() is None, "the scan wrote no samples"
            time.sleep(0.05)
        os.kill(writer, signal.SIGKILL)
        sim.wait(timeout=60)
    finally:
        try:
            os.killpg(sim.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    with pytest.raises(OSError, match="already open for write"):
        h5py.File(out, "r")
    scan = P.load(str(out))
    n = scan.samples
    assert n > 0 and n % 2 == 0 and scan.complete is False and scan.metadata["end"] == "incomplete"
    assert np.array_equal(scan.raw.ravel(), np.arange(n)), "whole groups, every sample right"
    assert np.allclose(scan.volts.ravel(), (np.arange(n) - 0x800000) * 5.9604645e-7, rtol=0, atol=1e-7)
    p = run(out, tmp_path / "killed.png")
    assert p.returncode == 0, p.stderr
    assert p.stderr == f"kdusb.plot: {out} is incomplete (the scan did not write its end)\n"
