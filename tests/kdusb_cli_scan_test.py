"""kdusb scan against the simulated device: every sample in the file, the
counter check at the top rate, each kind of end, Ctrl-C, the progress line."""
import os
import pty
import signal
import subprocess
import time

import pytest

from kdusb_cli import KDUSB, SIM, kdusb, logged, summary

COUNTER = ["--signal", "counter"]
# The read-time limit counts the host's processor time, which a sanitizer
# multiplies: sanitizer builds check integrity at a quarter of the top rate.
TOP_RATE = 76800 if os.environ.get("KD_SANITIZED") else 307200
ZERO, VOLTS_PER_COUNT = 0x800000, 5.9604645e-7


def test_csv_holds_every_sample_with_its_channel_and_volts(tmp_path):
    out = tmp_path / "scan.csv"
    p = kdusb("scan", "--rate", "10000", "--channels", "3", "--samples", "3000", "--out", str(out), sim=COUNTER)
    assert p.returncode == 0, p.stderr
    lines = out.read_text().splitlines()
    assert lines[0] == "sample,channel,raw,volts"
    rows = [line.split(",") for line in lines[1:]]
    assert len(rows) == 3000
    for i, (sample, channel, raw, volts) in enumerate(rows):
        assert (int(sample), int(channel), int(raw)) == (i, i % 3, i)
        assert float(volts) == pytest.approx((i - ZERO) * VOLTS_PER_COUNT, abs=1e-7)
    s = summary(p.stdout)
    assert s["samples"] == "3000 (1000 per channel)"
    assert s["end"] == "stopped on request; the device confirmed the end"
    assert s["overflow"] == "none"


def test_seconds_give_whole_groups_of_device_time(tmp_path):
    out = tmp_path / "scan.csv"
    p = kdusb("scan", "--rate", "4096", "--channels", "4", "--seconds", "1.5", "--out", str(out))
    assert p.returncode == 0, p.stderr
    assert summary(p.stdout)["samples"] == "6144 (1536 per channel)"
    assert len(out.read_text().splitlines()) == 6145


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


@pytest.mark.parametrize("sim, extra, end, overflow", [
    (["--fault", "overflow-after-samples=5000"], [],
     "the device's buffer overflowed (the reads did not keep pace with the device); the device confirmed the end",
     "device buffer"),
    ([], ["--buffer-samples", "10"],
     "the host's buffer overflowed (kdusb did not take the samples in time); the device confirmed the end",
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
    rows = out.read_text().splitlines()
    assert len(rows) - 1 == int(s["samples"].split()[0])


def test_packets_breaking_the_bound_are_refused_before_anything_is_sent(tmp_path):
    log = tmp_path / "log"
    p = kdusb("scan", "--rate", "1000", "--channels", "2", "--seconds", "1", "--packets-per-read", "50",
              "--out", str(tmp_path / "s.csv"), sim=["--log", str(log)])
    assert p.returncode == 1
    assert p.stderr == ("kdusb: --packets-per-read 50 is too many at 1000.65 Hz: the ten reads would hold 5.00 s "
                        "of data, and must hold less than 4 s to finish within the 8 s read time-out "
                        "(at most 40 here)\n")
    assert logged(log) == []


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
    text = out.read_text()
    assert text.endswith("\n")
    assert len(text.splitlines()) - 1 == int(s["samples"].split()[0])
    assert any(c.startswith("8a 00 8a") for c in logged(log))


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
    assert "samples/s" in text and "elapsed" in text and "left" in text and "buffer" in text
