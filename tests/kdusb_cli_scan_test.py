# SPDX-License-Identifier: MIT
"""kdusb scan against the simulated device: every sample in the file with the
file's own metadata, the counter check at the top rate, each kind of end,
refused values, Ctrl-C once and twice, standard output, the progress bar."""
import os
import pty
import signal
import subprocess
import time

import datetime
import re

import pytest

from kdusb_cli import KDUSB, SIM, kdusb, logged, read_csv, summary

COUNTER = ["--signal", "counter"]
# The read-time limit counts the host's processor time, which a sanitizer
# multiplies: sanitizer builds check integrity at a quarter of the top rate.
TOP_RATE = 76800 if os.environ.get("KD_SANITIZED") else 307200
ZERO, VOLTS_PER_COUNT = 0x800000, 5.9604645e-7


def test_csv_holds_every_sample_with_its_channel_and_volts(tmp_path):
    out = tmp_path / "scan.csv"
    p = kdusb("scan", "--rate", "10240", "--channels", "3", "--samples", "3000", "--out", str(out),
              sim=COUNTER + ["--device", "number=4,serial=LAB-4"])
    assert p.returncode == 0, p.stderr
    header, rows, trailer = read_csv(out)
    assert len(rows) == 3000
    assert trailer == {"end": "requested", "samples": "3000",
                       "detail": "stopped on request; the device confirmed the end"}
    assert {k: header[k] for k in ["device_number", "device_serial", "requested_rate_hz", "rate_hz", "channels",
                                   "tagged", "packets_per_read", "requested_samples", "units"]} == {
        "device_number": "4", "device_serial": "LAB-4", "requested_rate_hz": "10240", "rate_hz": "10240",
        "channels": "3", "tagged": "false", "packets_per_read": "10", "requested_samples": "3000",
        "units": "sample=index, channel=number, raw=counts, volts=V"}
    assert re.fullmatch(r"kdusb \d+\.\d+\.\d+", header["tool"]) and re.fullmatch(r"\d+\.\d+\.\d+", header["library"])
    started = datetime.datetime.strptime(header["started"], "%Y-%m-%dT%H:%M:%S.%fZ")
    assert abs(datetime.datetime.utcnow() - started) < datetime.timedelta(minutes=5)
    for i, (sample, channel, raw, volts) in enumerate(rows):
        assert (int(sample), int(channel), int(raw)) == (i, i % 3, i)
        assert float(volts) == pytest.approx((i - ZERO) * VOLTS_PER_COUNT, abs=1e-7)
    s = summary(p.stdout)
    assert s["samples"] == "3000 (1000 per channel)"
    # The device's rate, and the host's average named as such (not a second "rate").
    assert s["rate"] == "10240 Hz at the device, all channels together"
    assert re.fullmatch(r"\d+\.\d samples/s on average over the duration", s["received"]), s
    assert s["end"] == "stopped on request; the device confirmed the end"
    assert s["overflow"] == "none"


def test_seconds_give_whole_groups_of_device_time(tmp_path):
    out = tmp_path / "scan.csv"
    p = kdusb("scan", "--rate", "4096", "--channels", "4", "--seconds", "1.5", "--out", str(out))
    assert p.returncode == 0, p.stderr
    assert summary(p.stdout)["samples"] == "6144 (1536 per channel)"
    assert len(read_csv(out)[1]) == 6144


def test_pandas_reads_the_csv_and_h5py_the_hdf5_metadata(tmp_path):
    pandas = pytest.importorskip("pandas")
    h5py = pytest.importorskip("h5py")
    csv, h5 = tmp_path / "scan.csv", tmp_path / "scan.h5"
    for out in (csv, h5):
        p = kdusb("scan", "--rate", "4096", "--channels", "2", "--samples", "200", "--out", str(out),
                  sim=["--device", "number=6,serial=S-6"])
        assert p.returncode == 0, p.stderr
    frame = pandas.read_csv(csv, comment="#")
    assert list(frame.columns) == ["sample", "channel", "raw", "volts"] and len(frame) == 200
    with h5py.File(h5) as f:
        assert f["volts"].attrs["units"] == "V" and f["raw"].attrs["units"] == "counts"
        for key in ["device_serial", "library_version", "started", "end", "end_detail", "tool"]:
            assert isinstance(f.attrs[key], str), key
        assert f.attrs["device_serial"] == "S-6" and f.attrs["end"] == "requested"
        assert f.attrs["samples"] == 200 and f.attrs["rate_hz"] == 4096.0 and f.attrs["channels"] == 2
        assert len(f["volts"]) == 200


def test_out_dash_streams_csv_and_moves_the_summary_to_standard_error(tmp_path):
    p = kdusb("--verbose", "scan", "--rate", "4096", "--channels", "1", "--samples", "100", "--out", "-",
              sim=COUNTER)
    assert p.returncode == 0, p.stderr
    (tmp_path / "out.csv").write_text(p.stdout)
    header, rows, trailer = read_csv(tmp_path / "out.csv")
    assert [int(r[2]) for r in rows] == list(range(100))
    assert trailer["samples"] == "100"
    assert "samples   100 (100 per channel)" in p.stderr


@pytest.mark.parametrize("channels, tagged, fmt", [(10, False, "csv"), (8, True, "hdf5"), (1, False, "hdf5")])
def test_counter_check_passes_at_the_top_rate(tmp_path, channels, tagged, fmt):
    out = tmp_path / f"scan.{fmt}"
    args = ["scan", "--rate", str(TOP_RATE), "--channels", str(channels), "--seconds", "2", "--out", str(out),
            "--check-counter"] + (["--tagged"] if tagged else [])
    p = kdusb(*args, sim=COUNTER)
    assert p.returncode == 0, p.stdout + p.stderr
    s = summary(p.stdout)
    assert s["counter"].startswith(f"passed: {2 * TOP_RATE} samples in order"), s
    assert s["file"] == f"{out} ({fmt})"
    if fmt == "hdf5":
        assert out.read_bytes()[:8] == b"\x89HDF\r\n\x1a\n"


def test_counter_check_fails_on_the_sine(tmp_path):
    p = kdusb("scan", "--channels", "1", "--samples", "100", "--out", str(tmp_path / "s.csv"), "--check-counter")
    assert p.returncode == 1
    assert summary(p.stdout)["counter"].startswith("FAILED")
    assert p.stderr.startswith("kdusb: counter check FAILED")
    assert "--signal counter" in p.stderr


@pytest.mark.parametrize("sim, extra, end, overflow", [
    (["--fault", "overflow-after-samples=5000"], [],
     "the device's buffer overflowed (the reads did not keep pace with the device); the device confirmed the end",
     "device buffer"),
    ([], ["--packets-per-read", "1", "--buffer-samples", "10"],
     "the host's buffer overflowed (the host did not take the samples in time); the device confirmed the end",
     "host buffer"),
    (["--fault", "disconnect-after-samples=5000"], [],
     "a USB read failed or timed out, or the device was disconnected; no end-scan exchange", "none"),
])
def test_each_early_end_is_reported_and_fails(tmp_path, sim, extra, end, overflow):
    out = tmp_path / "scan.csv"
    p = kdusb("scan", "--rate", "20000", "--channels", "2", "--seconds", "5", "--out", str(out), *extra,
              sim=COUNTER + sim)
    assert p.returncode == 1
    s = summary(p.stdout)
    assert s["end"] == end
    assert s["overflow"] == overflow
    assert p.stderr == f"kdusb: the scan ended early: {end}\n"
    header, rows, trailer = read_csv(out)
    assert len(rows) == int(s["samples"].split()[0]) == int(trailer["samples"])
    assert trailer["detail"] == end


@pytest.mark.parametrize("args, message", [
    (["--packets-per-read", "50"],
     "--packets-per-read 50 is too many at 1000.65 Hz: the ten reads would hold 5.00 s of data, and must hold less "
     "than 4 s to finish within the 8 s read time-out (at most 40 here)"),
    (["--seconds", "1e17"], "--seconds 1e+17 is outside the scan's range: more than 0, at most 1e+09"),
    (["--buffer-samples", "4294967295"], "--buffer-samples 4294967295 cannot be allocated"),
    (["--buffer-samples", "5"], "--buffer-samples 5 is less than one read"),
    (["--samples", "0"], "--samples must be at least 1"),
    (["--channels", "9", "--tagged"], "--channels 9 is outside 1 to 8 for a tagged scan"),
])
def test_values_that_cannot_be_scanned_are_refused_before_anything_is_sent(tmp_path, args, message):
    log = tmp_path / "log"
    base = ["scan", "--rate", "1000", "--out", str(tmp_path / "s.csv")]
    if "--seconds" not in args and "--samples" not in args:
        base += ["--seconds", "1"]
    if "--channels" not in args:
        base += ["--channels", "2"]
    p = kdusb(*base, *args, sim=["--log", str(log)], timeout=20)
    assert p.returncode == 2
    assert p.stderr.startswith(f"kdusb: {message}"), p.stderr
    assert logged(log) == []
    assert not (tmp_path / "s.csv").exists()


def test_ctrl_c_stops_cleanly_and_keeps_the_file_whole(tmp_path):
    out, log = tmp_path / "scan.csv", tmp_path / "log"
    scan = subprocess.Popen([SIM, *COUNTER, "--log", str(log), "--", KDUSB, "scan", "--rate", "20000",
                             "--channels", "2", "--seconds", "60", "--out", str(out), "--check-counter"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and (not out.exists() or out.stat().st_size < 100000):
        time.sleep(0.05)
    os.killpg(scan.pid, signal.SIGINT)  # as Ctrl-C at a terminal: the whole group
    stdout, stderr = scan.communicate(timeout=30)
    assert scan.returncode == 130, stderr
    s = summary(stdout)
    assert s["end"] == "stopped on request; the device confirmed the end (Ctrl-C)"
    assert s["counter"].startswith("passed")
    header, rows, trailer = read_csv(out)
    assert len(rows) == int(s["samples"].split()[0]) == int(trailer["samples"])
    assert trailer["end"] == "interrupted"
    assert any(c.startswith("8a 00 8a") for c in logged(log))


@pytest.mark.parametrize("fmt", ["csv", "hdf5"])
def test_a_second_ctrl_c_still_gives_the_file_its_end(tmp_path, fmt):
    out = tmp_path / f"scan.{fmt}"
    # A device that stops answering holds the scan in its end phase: only the second Ctrl-C ends it.
    scan = subprocess.Popen([SIM, *COUNTER, "--fault", "stall-after-samples=3000", "--", KDUSB, "scan",
                             "--rate", "20000", "--channels", "2", "--out", str(out)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    time.sleep(1.5)
    os.killpg(scan.pid, signal.SIGINT)
    time.sleep(0.3)
    os.killpg(scan.pid, signal.SIGINT)
    stdout, stderr = scan.communicate(timeout=30)
    assert scan.returncode == 130, stderr
    assert "scan abandoned" in stderr
    if fmt == "csv":
        header, rows, trailer = read_csv(out)
        assert trailer["end"] == "interrupted" and int(trailer["samples"]) == len(rows) == 3000
    else:
        h5py = pytest.importorskip("h5py")
        with h5py.File(out) as f:
            assert f.attrs["end"] == "interrupted" and f.attrs["samples"] == len(f["raw"]) == 3000


def test_progress_line_shows_on_a_terminal_only(tmp_path):
    args = [SIM, "--", KDUSB, "scan", "--rate", "4096", "--channels", "1", "--seconds", "1",
            "--out", str(tmp_path / "s.csv")]
    plain = subprocess.run(args, capture_output=True, text=True)
    assert plain.returncode == 0 and plain.stderr == ""

    master, slave = pty.openpty()
    with subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=slave) as p:
        os.close(slave)
        seen = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal closed with the program
                break
            if not chunk:
                break
            seen += chunk
    os.close(master)
    assert p.returncode == 0
    text = seen.decode()
    assert re.search(r"\[#*\.*\] +\d+%  \d+ of 4096 samples  0:0\d left  buffer \d+%", text), text


def test_progress_without_an_end_counts_until_ctrl_c(tmp_path):
    master, slave = pty.openpty()
    p = subprocess.Popen([SIM, "--", KDUSB, "scan", "--rate", "4096", "--channels", "1", "--out",
                          str(tmp_path / "s.csv")], stdout=subprocess.DEVNULL, stderr=slave, start_new_session=True)
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + 10
    while b"Ctrl-C stops" not in seen and time.monotonic() < deadline:
        seen += os.read(master, 4096)
    os.killpg(p.pid, signal.SIGINT)
    try:
        while os.read(master, 4096):
            pass
    except OSError:
        pass
    os.close(master)
    assert p.wait(timeout=30) == 130
    assert re.search(rb"\d+ samples  \d+ samples/s  buffer \d+%  0:0\d elapsed  Ctrl-C stops", seen), seen
