# SPDX-License-Identifier: MIT
"""kdusb scan against the simulated device: every sample in the file with the
file's own metadata, the counter check at the top rate, each kind of end,
refused values, Ctrl-C once and twice, standard output, the progress bar, one
writer per file and old files replaced only when asked."""
import hashlib
import os
import pty
import signal
import subprocess
import time

import datetime
import re

import numpy as np
import pytest

from kdusb_cli import (KDUSB, SIM, end_group, hdf5_raw, hdf5_samples, kdusb, logged, program_of, read_csv,
                       read_wide_csv, summary, wait_for)

COUNTER = ["--signal", "counter"]
# The read-time limit counts the host's processor time, which a sanitizer or
# an emulated processor (qemu-user, KD_EMULATED) multiplies: those builds
# check integrity at a quarter of the top rate.
TOP_RATE = 76800 if os.environ.get("KD_SANITIZED") or os.environ.get("KD_EMULATED") else 307200
# The host's overflow: reads of one packet into a ring of one read, which
# fills while the host lets samples gather (5 ms). The device's clock runs ten
# times faster than the 2 kHz the host signed on with: reads come every 0.5 ms,
# so the ring overflows however fast the host, and the read-time limit, 20 ms
# of processor time per read at 2 kHz, holds however slow (emulated, busy):
# at 20 kHz it left 2 ms, which a busy machine, or emulation, breaks.
HOST_OVERFLOW = (["--clock-scale", "10"], ["--rate", "2000", "--packets-per-read", "1", "--buffer-samples", "10"])
ZERO, VOLTS_PER_COUNT = 0x800000, 5.9604645e-7


def test_csv_holds_every_sample_with_its_channel_and_volts(tmp_path):
    out = tmp_path / "scan.csv"
    p = kdusb("scan", "--rate", "10240", "--channels", "3", "--samples", "3000", "--out", str(out),
              sim=COUNTER + ["--device", "number=4,serial=LAB-4"])
    assert p.returncode == 0, p.stderr
    header, rows, trailer = read_csv(out)
    assert len(rows) == 3000
    assert trailer == {"end": "sample_count", "samples": "3000",
                       "detail": "the samples asked for arrived; the device confirmed the end"}
    assert {k: header[k] for k in ["device_number", "device_serial", "requested_rate_hz", "rate_hz", "channels",
                                   "tagged", "packets_per_read", "requested_samples", "units"]} == {
        "device_number": "4", "device_serial": "LAB-4", "requested_rate_hz": "10240", "rate_hz": "10240",
        "channels": "3", "tagged": "false", "packets_per_read": "10", "requested_samples": "3000",
        "units": "sample=index, channel=number, raw=counts, volts=V"}
    assert re.fullmatch(r"kdusb \d+\.\d+\.\d+", header["tool"])
    assert re.fullmatch(r"\d+\.\d+\.\d+", header["library_version"]) and int(header["vendor_id"], 16) > 0
    started = datetime.datetime.strptime(header["started"], "%Y-%m-%dT%H:%M:%S.%fZ")
    assert abs(datetime.datetime.utcnow() - started) < datetime.timedelta(minutes=5)
    for i, (sample, channel, raw, volts) in enumerate(rows):
        assert (int(sample), int(channel), int(raw)) == (i, i % 3, i)
        assert float(volts) == pytest.approx((i - ZERO) * VOLTS_PER_COUNT, abs=1e-7)
    s = summary(p.stdout)
    assert s["samples"] == "3000 (1000 per channel)"
    # The device's rate, and the host's average named as such (not a second "rate").
    assert s["rate"] == "10240 Hz at the device, all channels together; 3413.33 Hz per channel"
    assert "asked" not in s, "the rate asked for is the device's"
    assert re.fullmatch(r"\d+\.\d samples/s on average over the duration", s["received"]), s
    assert s["end"] == "sample_count: the samples asked for arrived; the device confirmed the end"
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
        assert f.attrs["device_serial"] == "S-6" and f.attrs["end"] == "sample_count"
        assert f.attrs["samples"] == 200 and f.attrs["rate_hz"] == 4096.0 and f.attrs["channels"] == 2
        assert f["volts"].shape == f["raw"].shape == (100, 2), "a row per scan group, a column per channel"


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


# The scans end before their 5 s, or (the unplug) during their end-scan exchange, which the device does not hear
# and streams on through until it is unplugged long after the count.
@pytest.mark.parametrize("sim, extra, end, detail, overflow", [
    (["--fault", "overflow-after-samples=5000"], ["--rate", "20000"], "device_overflow",
     "the device's buffer overflowed (the reads did not keep pace with the device); the device confirmed the end",
     "device buffer"),
    (*HOST_OVERFLOW, "local_overflow",
     "the host's buffer overflowed (the host did not take the samples in time); the device confirmed the end",
     "host buffer"),
    (["--fault", "stall-after-samples=5000"], ["--rate", "20000"], "usb_error",
     "a USB read failed or timed out; no end-scan exchange", "none"),
    (["--fault", "disconnect-after-samples=5000"], ["--rate", "20000"], "device_gone", "the device was disconnected",
     "none"),
    (["--fault", "write-error=8a:stall", "--fault", "disconnect-after-samples=200000"], ["--rate", "20000"],
     "device_gone", "the device was disconnected", "none"),
])
def test_each_early_end_is_reported_and_fails(tmp_path, sim, extra, end, detail, overflow):
    out = tmp_path / "scan.csv"
    p = kdusb("scan", "--channels", "2", "--seconds", "5", "--out", str(out), *extra,
              sim=COUNTER + sim)
    assert p.returncode == 1
    s = summary(p.stdout)
    assert s["end"] == f"{end}: {detail}"
    assert s["overflow"] == overflow
    assert p.stderr == f"kdusb: the scan ended early: {detail}\n"
    header, rows, trailer = read_csv(out)
    assert len(rows) == int(s["samples"].split()[0]) == int(trailer["samples"])
    assert (trailer["end"], trailer["detail"]) == (end, detail)
    assert [int(r[2]) for r in rows] == list(range(len(rows))), "what came before the end is whole"


@pytest.mark.parametrize("args, message", [
    (["--packets-per-read", "50"],
     "--packets-per-read 50 is too many at 1000.65 Hz: ten reads would hold 5.00 s of data, not under 4 s "
     "(at most 40 here)"),
    (["--packets-per-read", "0"], "--packets-per-read 0 is outside 1 to 255"),
    (["--packets-per-read", "256"], "--packets-per-read 256 is outside 1 to 255"),
    (["--seconds", "1e17"], "--seconds 1e+17 is outside the scan's range: more than 0, at most 1e+09"),
    (["--buffer-samples", "4294967295"], "--buffer-samples 4294967295 cannot be allocated"),
    (["--buffer-samples", "5"], "--buffer-samples 5 is less than one read"),
    (["--samples", "0"], "--samples must be at least 1"),
    (["--channels", "9", "--tagged"], "--channels 9 is outside 1 to 8 for a tagged scan"),
    (["--samples", "-5"], "--samples -5 is not a count (a whole number, at most 18446744073709551615)"),
    (["--samples", "18446744073709551616"],
     "--samples 18446744073709551616 is not a count (a whole number, at most 18446744073709551615)"),
    (["--samples", "99999999999999999999999"], "--samples 99999999999999999999999 is not a count"),
    (["--samples", "1e6"], "--samples 1e6 is not a count"),
    (["--buffer-samples", "-1"], "--buffer-samples -1 is not a count (a whole number, at most 18446744073709551615)"),
    (["--scan-code", "256"], "--scan-code 0x100 is not a scan code (a byte other than the command codes "
                                  "0x00-0x02, 0x04, 0x06, 0x0a, 0x81-0x85, 0x8a)"),
    (["--scan-code", "0x82"], "--scan-code 0x82 is not a scan code (a byte other than the command codes "
                                   "0x00-0x02, 0x04, 0x06, 0x0a, 0x81-0x85, 0x8a)"),
    (["--scan-code", "0x8a"], "--scan-code 0x8a is not a scan code"),
    (["--scan-code", "0"], "--scan-code 0x00 is not a scan code"),
    (["--scan-code", "0x84"], "--scan-code 0x84 is not a scan code"),
    (["--scan-code", "-16"], "--scan-code -16 is not a scan code"),
    (["--scan-code", "0x8d"], "--scan-code 0x8d gives tagged samples, and the scan is untagged"),
    (["--scan-code", "0xf0", "--tagged"], "--scan-code 0xf0 gives untagged samples, and the scan is tagged (0x8d to 0x8f)"),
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


@pytest.mark.parametrize("code, tagged, sent", [("0xfa", False, "fa 02 fc"), ("250", False, "fa 02 fc"),
                                               ("0x8e", True, "8e 02 90")])
def test_a_scan_code_of_the_device_is_sent(tmp_path, code, tagged, sent):
    log = tmp_path / "log"
    p = kdusb("scan", "--channels", "2", "--samples", "100", "--out", str(tmp_path / "s.csv"), "--scan-code", code,
              *(["--tagged"] if tagged else []), sim=["--log", str(log)])
    assert p.returncode == 0, p.stderr
    assert any(c.startswith(sent) for c in logged(log)), logged(log)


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
    assert s["end"] == "interrupted: stopped by Ctrl-C; the device confirmed the end"
    assert s["counter"].startswith("passed")
    header, rows, trailer = read_csv(out)
    assert len(rows) == int(s["samples"].split()[0]) == int(trailer["samples"])
    assert (trailer["end"], trailer["detail"]) == ("interrupted", "stopped by Ctrl-C; the device confirmed the end")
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
    assert "kdusb: device 1 may still be streaming (the scan was abandoned before its end)" in stderr
    if fmt == "csv":
        header, rows, trailer = read_csv(out)
        assert trailer["end"] == "interrupted" and int(trailer["samples"]) == len(rows) == 3000
    else:
        h5py = pytest.importorskip("h5py")
        with h5py.File(out) as f:
            assert f.attrs["end"] == "interrupted" and f.attrs["samples"] == hdf5_samples(f) == 3000


def test_progress_line_shows_on_a_terminal_only(tmp_path):
    args = [SIM, "--", KDUSB, "scan", "--rate", "4096", "--channels", "1", "--seconds", "1",
            "--out", str(tmp_path / "s.csv"), "--force"]  # the second run replaces the first one's file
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


def start_scan(args, log, sim=(), **kw):
    """kdusb scan ARGS under kdusb-sim (a counter, the command log), once the scan's start command is sent."""
    scan = subprocess.Popen([SIM, *COUNTER, *sim, "--log", str(log), "--", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True, **kw)
    try:
        wait_for(lambda: log.exists() and any(c.startswith("f0 02 f2") for c in logged(log)), "the scan's start")
    except AssertionError:
        end_group(scan)
        raise
    return scan


def ended_with_end_scan(log):
    """The device's stream was stopped by the end-scan command after the scan's start."""
    received = logged(log)
    start = next(i for i, c in enumerate(received) if c.startswith("f0 02 f2"))
    return any(c.startswith("8a 00 8a") for c in received[start:])


# A signal to kdusb itself (SIGPIPE too, as `kill` sends it) stops the scan through the end-scan exchange and
# gives the file its end; the status is 128 + the signal's number.
@pytest.mark.parametrize("sig, status, fmt", [
    (signal.SIGTERM, 143, "csv"), (signal.SIGHUP, 129, "csv"), (signal.SIGPIPE, 141, "csv"),
    (signal.SIGHUP, 129, "hdf5"), (signal.SIGTERM, 143, "hdf5"),
])
def test_a_signal_stops_the_scan_cleanly_with_its_status(tmp_path, sig, status, fmt):
    out, log = tmp_path / f"scan.{fmt}", tmp_path / "log"
    scan = start_scan([KDUSB, "scan", "--rate", "20000", "--channels", "2", "--out", str(out)], log)
    time.sleep(0.5)  # some samples in the file
    os.kill(program_of(scan), sig)
    try:
        stdout, stderr = scan.communicate(timeout=60)
    finally:
        end_group(scan)
    assert scan.returncode == status, stderr
    name = signal.Signals(sig).name
    s = summary(stdout)
    assert s["end"] == f"interrupted: stopped by {name}; the device confirmed the end", stdout
    assert f"kdusb: {name}: stopping the scan" in stderr
    assert ended_with_end_scan(log)
    if fmt == "csv":
        header, rows, trailer = read_csv(out)
        assert trailer == {"end": "interrupted", "samples": str(len(rows)),
                           "detail": f"stopped by {name}; the device confirmed the end"}
        assert len(rows) == int(s["samples"].split()[0]) > 0
    else:
        h5py = pytest.importorskip("h5py")
        with h5py.File(out) as f:
            assert f.attrs["end"] == "interrupted" and f.attrs["device_confirmed_end"] == 1
            assert f.attrs["end_detail"] == f"stopped by {name}; the device confirmed the end"
            assert f.attrs["samples"] == hdf5_samples(f) == int(s["samples"].split()[0]) > 0


def test_a_closed_pipe_stops_the_scan_at_once(tmp_path):
    log = tmp_path / "log"
    scan = start_scan([KDUSB, "scan", "--rate", "20000", "--channels", "2", "--out", "-"], log)
    try:
        assert len(scan.stdout.read(100000)) == 100000
        scan.stdout.close()  # as `| head` does: the scan has no end of its own, only the failed write stops it
        assert scan.wait(timeout=60) == 1
        stderr = scan.stderr.read()
    finally:
        end_group(scan)
    assert "kdusb: writing standard output failed: Broken pipe\n" in stderr, stderr
    assert ("end       write_failed: writing standard output failed: Broken pipe; the scan stopped, the device "
            "confirmed the end\n") in stderr
    assert ended_with_end_scan(log)


@pytest.fixture
def small_disk(tmp_path):
    """small_disk(size): a tmpfs of that size; the test is skipped where no tmpfs can be mounted."""
    mounted = []

    def mount(size):
        disk = tmp_path / f"disk{len(mounted)}"
        disk.mkdir()
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(disk)], capture_output=True,
                           text=True)
        if p.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here ({p.stderr.strip()}); the file size limit cases still run")
        mounted.append(disk)
        return disk

    yield mount
    for disk in mounted:
        subprocess.run(["umount", "-l", str(disk)], check=True)


def limited_output(small_disk, tmp_path, limit, size, name):
    """The output path and the command's prefix for a file that cannot grow past `size` bytes."""
    if limit == "fsize":
        return tmp_path / name, ["prlimit", f"--fsize={size}"]
    return small_disk(size) / name, []


# The scans have no end of their own: only the failed write stops them, at once, through the end-scan exchange.
# The CSV is cut; HDF5 keeps room for its close ahead, and ends its file whole (it crashed at exit after its
# failed close).
@pytest.mark.parametrize("limit, reason", [("fsize", "File too large"), ("disk", "No space left on device")])
@pytest.mark.parametrize("fmt, size, rate", [("csv", 300000, 20000), ("hdf5", 9500000, 76800)])
def test_an_output_that_cannot_grow_stops_the_scan_at_once(tmp_path, small_disk, limit, reason, fmt, size, rate):
    log = tmp_path / "log"
    out, wrap = limited_output(small_disk, tmp_path, limit, size, f"scan.{fmt}")
    scan = start_scan([*wrap, KDUSB, "scan", "--rate", str(rate), "--channels", "2", "--out", str(out)], log)
    try:
        stdout, stderr = scan.communicate(timeout=120)
    finally:
        end_group(scan)
    assert scan.returncode == 1, stderr
    assert stderr == f"kdusb: writing {out} failed: {reason}\n"
    s = summary(stdout)
    assert s["end"] == f"write_failed: writing {out} failed: {reason}; the scan stopped, the device confirmed the end"
    assert ended_with_end_scan(log)
    if fmt == "csv":
        with open(out) as f:
            assert "# end:" not in f.read(), "a cut file must not pass for a whole one"
    else:
        h5py = pytest.importorskip("h5py")
        with h5py.File(out) as f:
            assert f.attrs["end"] == "write_failed" and "write_failed: " + f.attrs["end_detail"] == s["end"]
            assert 0 < f.attrs["samples"] == hdf5_samples(f) == int((~np.isnan(f["volts"][()])).sum()) <= int(s["samples"].split()[0])
            assert hdf5_raw(f)[:3] == [0, 1, 2]


# An output without room for a file's start fails before the scan: nothing is sent to the device for it.
@pytest.mark.parametrize("fmt, limit, size, message", [
    ("csv", "fsize", 100, "writing {out} failed: File too large"),
    ("csv", "full", None, "writing {out} failed: No space left on device"),
    ("hdf5", "fsize", 300000, "writing {out} failed: File too large"),
    ("hdf5", "disk", "300k", "writing {out} failed: No space left on device"),
    ("hdf5", "full", None, "cannot create {out} as an HDF5 file: No space left on device"),
])
def test_an_output_without_room_fails_before_the_scan(tmp_path, small_disk, fmt, limit, size, message):
    log = tmp_path / "log"
    if limit == "full":  # every write fails
        out, prefix, extra = "/dev/full", [KDUSB], ["--format", fmt]
    else:
        out, wrap = limited_output(small_disk, tmp_path, limit, size, f"scan.{fmt}")
        prefix, extra = [*wrap, KDUSB], []
    p = subprocess.run([SIM, *COUNTER, "--log", str(log), "--", *prefix, "--rate", "20000", "scan", "--channels", "2",
                        "--seconds", "8", "--out", str(out), *extra], capture_output=True, text=True, timeout=60)
    assert p.returncode == 1, p.stderr
    assert p.stderr == "kdusb: " + message.format(out=out) + "\n"
    assert not any(c.startswith("f0 02 f2") for c in logged(log))


# The rate in the files reads back as exactly the rate the device runs at: for 1000 Hz, 307200/307 as the
# library computes it (1/(307/307200), a bit below the plain quotient); six digits would give 1000.65.
RATE_1000 = 1 / (307 / 307200)


@pytest.mark.parametrize("fmt", ["csv", "hdf5"])
def test_the_files_hold_the_exact_rate(tmp_path, fmt):
    out = tmp_path / f"scan.{fmt}"
    p = kdusb("scan", "--rate", "1000", "--channels", "1", "--samples", "20", "--out", str(out))
    assert p.returncode == 0, p.stderr
    if fmt == "csv":
        header = read_csv(out)[0]
        assert float(header["rate_hz"]) == RATE_1000 and float(header["requested_rate_hz"]) == 1000
    else:
        h5py = pytest.importorskip("h5py")
        with h5py.File(out) as f:
            assert f.attrs["rate_hz"] == RATE_1000 and f.attrs["requested_rate_hz"] == 1000


# --scan-rate is per channel: the device runs at that times the channels; the files record both, and the
# summary says when the achievable rate is not the one asked for.
@pytest.mark.parametrize("args, rate, per_channel, asked", [
    (["--scan-rate", "2000", "-c", "10"], 20480, 2048,
     "2000 Hz per channel (20000 Hz at the device); the achievable rate is 20480 Hz"),
    (["--scan-rate", "1024", "-c", "4"], 4096, 1024, None),
    (["--rate", "20000", "-c", "10"], 20480, 2048, "20000 Hz at the device; the achievable rate is 20480 Hz"),
])
@pytest.mark.parametrize("fmt", ["csv", "h5"])
def test_the_scan_rate_is_per_channel(tmp_path, args, rate, per_channel, asked, fmt):
    out = tmp_path / f"scan.{fmt}"
    p = kdusb("scan", *args, "-n", "100", "-o", str(out), sim=COUNTER)
    assert p.returncode == 0, p.stderr
    s = summary(p.stdout)
    assert s["rate"] == f"{rate} Hz at the device, all channels together; {per_channel} Hz per channel"
    assert s.get("asked") == asked
    requested = float(args[1]) * (1 if args[0] == "--rate" else int(args[3]))
    if fmt == "csv":
        header = {k: float(v) for k, v in read_csv(out)[0].items() if k.endswith("rate_hz")}
    else:
        h5py = pytest.importorskip("h5py")
        with h5py.File(out) as f:
            header = {k: float(v) for k, v in f.attrs.items() if k.endswith("rate_hz")}
    assert header == {"requested_rate_hz": requested, "rate_hz": rate,
                      "requested_scan_rate_hz": requested / int(args[3]), "scan_rate_hz": per_channel}


# Refused before anything is sent, and before any file is made.
@pytest.mark.parametrize("args, message", [
    (["--rate", "4096", "scan", "--scan-rate", "1000", "-c", "2", "-n", "10", "-o", "s.csv"],
     "--scan-rate and --rate both give the scan's rate: give one"),
    (["scan", "--scan-rate", "40000", "-c", "10", "-n", "10", "-o", "s.csv"],
     "--scan-rate 40000 Hz with 10 channels is 400000 Hz at the device, outside its range, 37.5 to 307200 Hz"),
    (["scan", "-c", "2", "-n", "10", "-o", "s.dat"], "--out s.dat: kdusb does not know the extension .dat"),
    (["scan", "-c", "2", "-n", "10", "-o", "s"], "--out s has no extension"),
    (["scan", "-c", "2", "-n", "10", "-o", "s.h5", "--layout", "wide"], "--layout wide is a CSV layout"),
    (["scan", "-c", "2", "-n", "10", "-o", "s.csv", "--compress", "gzip"], "--compress gzip is for HDF5 files"),
])
def test_rates_names_and_file_options_that_do_not_fit_are_refused(tmp_path, args, message):
    log = tmp_path / "log"
    p = kdusb(*args, sim=["--log", str(log)], cwd=tmp_path)
    assert p.returncode == 2, p.stderr
    assert p.stderr.startswith(f"kdusb: {message}"), p.stderr
    assert logged(log) == [] and os.listdir(tmp_path) == ["log"]


# A path that cannot be written fails before the device is opened: no 2 s rate step, no sign-on first.
@pytest.mark.parametrize("out, reason", [("/nonexistent/dir/x.csv", "No such file or directory"),
                                         ("{tmp}", "Is a directory")])
def test_an_output_path_that_cannot_be_written_fails_first(tmp_path, out, reason):
    log = tmp_path / "log"
    out = out.format(tmp=tmp_path)
    p = kdusb("--rate", "5000", "scan", "-c", "2", "-t", "1", "-o", out, "--format", "csv", sim=["--log", str(log)])
    assert p.returncode == 1
    assert p.stderr == f"kdusb: cannot create {out}: {reason}\n"
    assert logged(log) == []


# The extension in any case chooses the format; another one takes --format.
@pytest.mark.parametrize("name, extra, hdf5", [("s.H5", [], True), ("s.HDF5", [], True), ("s.Csv", [], False),
                                               ("s.dat", ["--format", "hdf5"], True), ("s", ["--format", "csv"], False)])
def test_the_extension_chooses_the_format_in_any_case(tmp_path, name, extra, hdf5):
    out = tmp_path / name
    p = kdusb("scan", "-c", "1", "-n", "10", "-o", str(out), *extra)
    assert p.returncode == 0, p.stderr
    assert (out.read_bytes()[:8] == b"\x89HDF\r\n\x1a\n") == hdf5
    assert summary(p.stdout)["file"] == f"{out} ({'hdf5' if hdf5 else 'csv'})"


# The short options of a scan are its long ones.
def test_a_scan_takes_short_options(tmp_path):
    p = kdusb("-r", "4096", "scan", "-c", "2", "-n", "100", "-o", str(tmp_path / "s.csv"), sim=COUNTER)
    assert p.returncode == 0, p.stderr
    header, rows, trailer = read_csv(tmp_path / "s.csv")
    assert header["channels"] == "2" and float(header["rate_hz"]) == 4096 and len(rows) == 100
    p = kdusb("scan", "-c", "1", "-t", "0.5", "-o", str(tmp_path / "t.csv"), "-r", "4096")
    assert p.returncode == 0 and summary(p.stdout)["samples"] == "2048 (2048 per channel)"


# The wide layout: a line per scan group, its time from the scan rate, each channel's volts in its column.
@pytest.mark.parametrize("extra", [[], ["--tagged"]])
def test_the_wide_layout_has_a_column_per_channel(tmp_path, extra):
    out = tmp_path / "wide.csv"
    p = kdusb("scan", "--rate", "3072", "-c", "3", "-n", "3000", "-o", str(out), "--layout", "wide", *extra,
              sim=COUNTER)
    assert p.returncode == 0, p.stderr
    header, columns, rows, trailer = read_wide_csv(out)
    assert columns == ["time", "ch0", "ch1", "ch2"] and header["layout"] == "wide"
    assert header["units"] == "time=s, chN=V"
    assert len(rows) == 1000 and trailer["samples"] == "3000"
    for group, row in enumerate(rows):
        assert float(row[0]) == pytest.approx(group / 1024, abs=1e-9)
        for ch in range(3):
            assert float(row[1 + ch]) == pytest.approx((3 * group + ch - ZERO) * VOLTS_PER_COUNT, abs=1e-7)


# gzip is built into HDF5; lzf only where its filter is there (h5py reads it either way).
@pytest.mark.parametrize("method", ["gzip", "lzf"])
def test_hdf5_compression(tmp_path, method):
    h5py = pytest.importorskip("h5py")
    out, log = tmp_path / "s.h5", tmp_path / "log"
    p = kdusb("scan", "--rate", "20480", "-c", "2", "-n", "100000", "-o", str(out), "--compress", method,
              sim=COUNTER + ["--log", str(log)])
    if p.returncode == 2:
        assert method == "lzf", p.stderr
        assert p.stderr == ("kdusb: --compress lzf: the HDF5 library here has no lzf filter (gzip is built in; lzf "
                            "needs its filter plugin)\n")
        assert logged(log) == []
        return
    assert p.returncode == 0, p.stderr
    with h5py.File(out) as f:
        assert f.attrs["compression"] == method
        for name in ("raw", "volts"):
            assert f[name].compression == method and f[name].shuffle and f[name].chunks is not None
        assert hdf5_raw(f) == list(range(100000))
    assert out.stat().st_size < 100000 * 12 / 2, "compressed"


# A reader follows the HDF5 file while the scan writes it (single writer, multiple readers); also one that
# opens the path after the start of a scan replacing an earlier file (a sine: not the counter it reads).
@pytest.mark.parametrize("earlier", [False, True])
def test_a_reader_follows_the_hdf5_file_during_the_scan(tmp_path, earlier):
    h5py = pytest.importorskip("h5py")
    out, log = tmp_path / "s.h5", tmp_path / "log"
    if earlier:
        p = kdusb("scan", "-c", "2", "-n", "20000", "-o", str(out))
        assert p.returncode == 0 and out.stat().st_size > 100000, p.stderr
    scan = start_scan([KDUSB, "scan", "--rate", "20000", "-c", "2", "-o", str(out), *(["--force"] if earlier else [])],
                      log)
    try:
        wait_for(lambda: out.exists() and out.stat().st_size > 100000, "the file's first samples")
        with h5py.File(out, "r", swmr=True) as f:
            seen = []
            for _ in range(2):
                def grown():
                    f["raw"].refresh()
                    return len(f["raw"]) > (seen[-1] if seen else 0)
                wait_for(grown, "the file to grow")
                seen.append(len(f["raw"]))
                raw = f["raw"][:seen[-1]].ravel()
                assert list(raw) == list(range(2 * seen[-1])), "whole scan groups, in order"
            assert f.attrs["end"] == "incomplete"
        os.killpg(scan.pid, signal.SIGINT)
        stdout, stderr = scan.communicate(timeout=60)
    finally:
        end_group(scan)
    assert scan.returncode == 130, stderr
    with h5py.File(out) as f:
        assert f.attrs["end"] == "interrupted" and f.attrs["samples"] == hdf5_samples(f) > 2 * seen[-1]


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def samples_on_disk(path, fmt):
    """A scan file read back from the disk: its raw samples, its end and the sample count it gives."""
    if fmt == "csv":
        header, rows, trailer = read_csv(path)
        return [int(r[2]) for r in rows], trailer["end"], int(trailer["samples"])
    h5py = pytest.importorskip("h5py")
    with h5py.File(path) as f:
        return hdf5_raw(f), f.attrs["end"], int(f.attrs["samples"])


# One writer per file: a second scan (another device) given the path while the first writes it is refused
# before it changes a byte or sends a command, with the first one's PID, with or without --force; the first
# scan's file, read back, holds each of its samples once. Both used to exit 0 with the file rewritten under
# the first (CSV: NUL bytes and two end lines).
@pytest.mark.parametrize("fmt, force", [("csv", []), ("hdf5", []), ("hdf5", ["--force"])])
def test_a_second_writer_is_refused_while_the_first_writes(tmp_path, fmt, force):
    out, log, second_log = tmp_path / f"run.{fmt}", tmp_path / "log", tmp_path / "second.log"
    first = start_scan([KDUSB, "-d", "1", "scan", "--rate", "20000", "-c", "2", "-o", str(out), "--check-counter"],
                       log, sim=["--device", "number=1"])
    try:
        writer = program_of(first)
        wait_for(lambda: out.exists() and out.stat().st_size > 100000, "the first scan's samples")
        second = kdusb("-d", "2", "scan", "-c", "2", "-n", "1000", "-o", str(out), *force,
                       sim=COUNTER + ["--device", "number=2", "--log", str(second_log)])
        os.killpg(first.pid, signal.SIGINT)
        stdout, stderr = first.communicate(timeout=60)
    finally:
        end_group(first)
    assert second.returncode == 1, second.stderr
    assert second.stderr == f"kdusb: {out} is being written by another program (PID {writer})\n"
    assert logged(second_log) == []
    assert first.returncode == 130, stderr
    s = summary(stdout)
    assert s["counter"].startswith("passed"), s
    raw, end, count = samples_on_disk(out, fmt)
    assert end == "interrupted" and len(raw) == count == int(s["samples"].split()[0]) > 10000
    assert raw == list(range(count)), "each sample once, in order"
    assert sorted(os.listdir(tmp_path)) == sorted([out.name, "log", "second.log"]), "no hidden file left"


# A file already there is replaced only with --force, by a new file that takes its place once created;
# without it, kdusb refuses before the device is touched and the file stays as it was.
@pytest.mark.parametrize("fmt, force", [("csv", "--force"), ("hdf5", "-f")])
def test_an_existing_file_is_replaced_only_with_force(tmp_path, fmt, force):
    out, log = tmp_path / f"run.{fmt}", tmp_path / "log"
    out.write_bytes(b"an earlier scan\n" * 1000)
    old = digest(out)
    p = kdusb("scan", "-c", "2", "-n", "1000", "-o", str(out), sim=COUNTER + ["--log", str(log)])
    assert p.returncode == 1, p.stderr
    assert p.stderr == f"kdusb: {out} exists; give --force to replace it\n"
    assert logged(log) == [] and digest(out) == old
    p = kdusb("scan", "-c", "2", "-n", "1000", "-o", str(out), force, sim=COUNTER)
    assert p.returncode == 0, p.stderr
    assert samples_on_disk(out, fmt) == (list(range(1000)), "sample_count", 1000)
    assert sorted(os.listdir(tmp_path)) == sorted([out.name, "log"]), "no hidden file left"


# A reader holding the old HDF5 file (h5py, swmr=True) while a scan replaces it: HDF5 refused the create
# ("Resource temporarily unavailable") after the file had been cut to 0 bytes. The reader keeps the old data
# when the create succeeds; a create that fails leaves the old file as it was.
def test_a_reader_holding_the_old_file_keeps_it_while_a_scan_replaces_it(tmp_path):
    h5py = pytest.importorskip("h5py")
    out = tmp_path / "run.h5"
    p = kdusb("scan", "-c", "1", "-n", "500", "-o", str(out), sim=COUNTER)
    assert p.returncode == 0, p.stderr
    old = digest(out)
    with h5py.File(out, "r", swmr=True) as reader:
        p = kdusb("scan", "-c", "1", "-n", "2000", "-o", str(out), "--force", sim=COUNTER)
        if p.returncode == 0:
            assert hdf5_raw(reader) == list(range(500)) and reader.attrs["samples"] == 500
        else:
            assert p.returncode == 1 and p.stderr.startswith(f"kdusb: cannot create {out}"), p.stderr
            assert digest(out) == old
    if p.returncode == 0:
        assert samples_on_disk(out, "hdf5") == (list(range(2000)), "sample_count", 2000)
    assert os.listdir(tmp_path) == ["run.h5"], "no hidden file left"
