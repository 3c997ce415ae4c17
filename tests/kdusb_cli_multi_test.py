# SPDX-License-Identifier: MIT
"""kdusb scan of several devices at once (-d 1 -d 2 ...): every sample of every
device at the top rate, one HDF5 file with a group per device or a CSV file
per device, each device's start on the run's clock, one device's early end
or unconfirmed end ending the run for all with each device's end named,
Ctrl-C stopping all, a device in use refused, and what cannot be done
refused before anything is sent."""
import os
import re
import signal
import subprocess

import numpy as np
import pytest

from kdusb_cli import KDUSB, SIM, SHELL_WAIT_UNTIL, devices, end_group, kdusb, logged, read_wide_csv, summary, \
    wait_for

h5py = pytest.importorskip("h5py")

# As in the scan suite: sanitized or emulated builds check integrity at a quarter of the top rate.
TOP_RATE = 76800 if os.environ.get("KD_SANITIZED") or os.environ.get("KD_EMULATED") else 307200
CONFIRMED = "the samples asked for arrived; the device confirmed the end"


def bus(*numbers, extra=None):
    """kdusb-sim options for counter devices with these numbers (serial KDn); `extra` adds faults by number."""
    extra = extra or {}
    return [a for n in numbers for a in ("--device", f"number={n},signal=counter" + extra.get(n, ""))]


def rows(stdout):
    """Each device's summary row split into its fields: samples, start, end, and counter when checked."""
    found = {}
    for name, rest in summary(stdout).items():
        if re.fullmatch(r"device\d+", name):
            fields = rest.split(" | ")
            found[name] = dict(zip(["samples", "start", "end", "counter"], fields))
    return found


def start_offset(field):
    return float(re.fullmatch(r"start \+(\d+\.\d+) s", field).group(1))


# Three devices of 8 channels at the top rate, each chosen another way: every sample in its group, in order,
# the counter check passed for each, and each group's start on the run's clock as the summary gives it.
def test_three_devices_at_the_top_rate_keep_every_sample(tmp_path):
    sim = bus(1, 2, 3)
    third = devices(sim)[2]
    out = tmp_path / "run.h5"
    p = kdusb("-d", "1", "-d", "serial=KD2", "-d", f"{third['bus']}:{third['address']}", "scan", "-c", "8",
              "--rate", str(TOP_RATE), "-t", "2", "-o", str(out), "--check-counter", sim=sim, timeout=120)
    assert p.returncode == 0, p.stdout + p.stderr
    samples = 2 * TOP_RATE
    got = rows(p.stdout)
    assert list(got) == ["device1", "device2", "device3"]
    for name, row in got.items():
        assert row["samples"] == f"{samples} samples ({samples // 8} per channel)", row
        assert row["end"] == f"end sample_count: {CONFIRMED}"
        assert row["counter"] == f"counter passed: {samples} samples in order, none lost, repeated or changed"
    offsets = {name: start_offset(row["start"]) for name, row in got.items()}
    assert min(offsets.values()) == 0.0
    skew = float(re.fullmatch(r"(\d+\.\d+) s from the first device's start to the last's",
                              summary(p.stdout)["skew"]).group(1))
    assert max(offsets.values()) == pytest.approx(skew, abs=1e-6)
    with h5py.File(out) as f:
        assert list(f.attrs["devices"]) == ["device1", "device2", "device3"] and f.attrs["layout_version"] == 2
        assert sorted(f) == ["device1", "device2", "device3"]
        for number, name in enumerate(f.attrs["devices"], start=1):
            g = f[name]
            assert (g.attrs["device_number"], g.attrs["device_serial"]) == (number, f"KD{number}")
            assert (g.attrs["end"], g.attrs["samples"], g.attrs["device_confirmed_end"]) == ("sample_count", samples, 1)
            assert g["raw"].shape == (samples // 8, 8)
            assert np.array_equal(g["raw"][()].ravel(), np.arange(samples)), name
            assert g.attrs["time_offset_s"] == pytest.approx(offsets[name], abs=1e-6)
            assert g.attrs["rate_hz"] == TOP_RATE and g.attrs["channels"] == 8


# CSV gives each device a file of its own, named by the device, with its start on the run's clock: the wide
# layout's times count from it, and kdusb.load() gives either layout's time from it.
@pytest.mark.parametrize("layout", ["long", "wide"])
def test_csv_gives_each_device_a_file_on_the_shared_clock(tmp_path, layout):
    import kdusb as package

    p = kdusb("-d", "4", "-d", "2", "scan", "-c", "2", "--rate", "4096", "-n", "1000", "-o",
              str(tmp_path / "run.csv"), "--layout", layout, sim=bus(2, 4))
    assert p.returncode == 0, p.stderr
    assert sorted(os.listdir(tmp_path)) == ["run-device2.csv", "run-device4.csv"]
    assert summary(p.stdout)["files"] == (f"{tmp_path}/run-device4.csv, {tmp_path}/run-device2.csv "
                                          "(csv, a file per device)")
    offsets = {name: start_offset(row["start"]) for name, row in rows(p.stdout).items()}
    for number in (4, 2):
        path = tmp_path / f"run-device{number}.csv"
        header, columns, lines, trailer = read_wide_csv(path)
        assert (header["device_number"], header["device_serial"]) == (str(number), f"KD{number}")
        assert float(header["time_offset_s"]) == pytest.approx(offsets[f"device{number}"], abs=1e-6)
        assert trailer == {"end": "sample_count", "samples": "1000", "detail": CONFIRMED}
        rec = package.load(path)
        assert np.array_equal(rec.raw.ravel(), np.arange(1000))
        assert rec.time[0] == pytest.approx(float(header["time_offset_s"]), abs=1e-9)
        assert rec.time[1] - rec.time[0] == pytest.approx(1 / 2048, abs=1e-9)
        if layout == "wide":
            assert float(lines[0][0]) == pytest.approx(float(header["time_offset_s"]), abs=1e-9)
    assert min(offsets.values()) == 0.0


# One device unplugged mid-scan ends the run for all: each device's end named in the summary and its group,
# every sample taken before the end whole, status 1 with the line naming the device.
@pytest.mark.parametrize("fmt", ["h5", "csv"])
def test_one_device_failing_ends_the_run_for_all(tmp_path, fmt):
    out = tmp_path / f"run.{fmt}"
    p = kdusb("-d", "1", "-d", "2", "-d", "3", "scan", "-c", "2", "--rate", "20000", "-t", "30", "-o", str(out),
              "--check-counter", sim=bus(1, 2, 3, extra={2: ",disconnect-after-samples=20000"}), timeout=120)
    assert p.returncode == 1, p.stdout + p.stderr
    assert p.stderr == "kdusb: the scan of device2 ended early: the device was disconnected\n"
    got = rows(p.stdout)
    assert got["device2"]["end"] == "end device_gone: the device was disconnected"
    assert got["device2"]["samples"] == "20000 samples (10000 per channel)"
    for name in ("device1", "device3"):
        assert got[name]["end"] == ("end requested: stopped because device2 ended early (device_gone); the device "
                                    "confirmed the end")
        assert got[name]["counter"].startswith("counter passed")
    for name, row in got.items():
        taken = int(row["samples"].split()[0])
        if fmt == "h5":
            with h5py.File(out) as f:
                g = f[name]
                assert g.attrs["samples"] == taken and "end " + g.attrs["end"] + ": " + g.attrs["end_detail"] == \
                    row["end"]
                assert np.array_equal(g["raw"][()].ravel(), np.arange(taken))
        else:
            header, columns, lines, trailer = read_wide_csv(tmp_path / f"run-{name}.csv")
            assert "end " + trailer["end"] + ": " + trailer["detail"] == row["end"]
            assert [int(line[2]) for line in lines] == list(range(taken)) and int(trailer["samples"]) == taken


# A device whose stream does not start stops those that did: its end start_refused, theirs named by it.
def test_a_device_that_does_not_start_stops_the_others(tmp_path):
    out = tmp_path / "run.h5"
    p = kdusb("-d", "1", "-d", "2", "scan", "-c", "2", "--rate", "20000", "-t", "30", "-o", str(out),
              sim=bus(1, 2, extra={2: ",write-error=f0:stall"}), timeout=120)
    assert p.returncode == 1, p.stdout + p.stderr
    got = rows(p.stdout)
    assert got["device2"]["end"].startswith("end start_refused: "), got
    assert got["device2"]["samples"] == "0 samples (0 per channel)"
    assert got["device1"]["end"] == ("end requested: stopped because device2 did not start; the device confirmed "
                                     "the end")
    assert p.stderr.startswith("kdusb: the scan of device2 ended early: "), p.stderr
    with h5py.File(out) as f:
        assert (f["device2"].attrs["end"], f["device2"].attrs["samples"]) == ("start_refused", 0)
        assert f["device1"].attrs["end"] == "requested" and f["device1"].attrs["time_offset_s"] == 0.0


# An end that one device did not confirm is no success: status 1, and the line that says what to do names it.
def test_an_unconfirmed_end_of_one_device_fails_and_names_it(tmp_path):
    out = tmp_path / "run.h5"
    p = kdusb("-d", "1", "-d", "2", "scan", "-c", "2", "--rate", "20480", "-n", "20480", "-o", str(out),
              sim=bus(1, 2, extra={2: ",write-error=8a:stall:2:scanning"}), timeout=120)
    assert p.returncode == 1, p.stdout + p.stderr
    assert p.stderr == (
        "kdusb: device 2 may still be streaming (it did not confirm the end of the scan); the next kdusb command "
        "that opens it quiets it first, and if that fails too, unplug it or power it off\n")
    got = rows(p.stdout)
    assert got["device1"]["end"] == f"end sample_count: {CONFIRMED}"
    assert got["device2"]["end"].startswith("end unconfirmed_end: ")
    with h5py.File(out) as f:
        assert (f["device2"].attrs["end"], f["device2"].attrs["device_confirmed_end"]) == ("unconfirmed_end", 0)
        assert f["device1"].attrs["end"] == "sample_count"


# Ctrl-C stops every device cleanly: each one's end is interrupted, confirmed, its file whole; status 130.
def test_ctrl_c_stops_every_device_cleanly(tmp_path):
    out, log = tmp_path / "run.h5", tmp_path / "log"
    scan = subprocess.Popen([SIM, *bus(1, 2), "--log", str(log), "--", KDUSB, "-d", "1", "-d", "2", "scan",
                             "--rate", "20000", "-c", "2", "-o", str(out), "--check-counter"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        wait_for(lambda: out.exists() and out.stat().st_size > 200000, "the file's first samples", timeout=60)
        os.killpg(scan.pid, signal.SIGINT)
        stdout, stderr = scan.communicate(timeout=60)
    finally:
        end_group(scan)
    assert scan.returncode == 130, stderr
    assert "kdusb: stopping the scan (Ctrl-C again ends at once)" in stderr
    got = rows(stdout)
    assert list(got) == ["device1", "device2"]
    with h5py.File(out) as f:
        for name, row in got.items():
            assert row["end"] == "end interrupted: stopped by Ctrl-C; the device confirmed the end"
            assert row["counter"].startswith("counter passed")
            g = f[name]
            taken = int(row["samples"].split()[0])
            assert (g.attrs["end"], g.attrs["samples"]) == ("interrupted", taken) and taken > 0
            assert np.array_equal(g["raw"][()].ravel()[:taken], np.arange(taken))
    assert sum(c.startswith("8a 00 8a") for c in logged(log)) >= 2, "each device got its end-scan command"


# A second Ctrl-C abandons the device that still ends (its device stalled), after every file's end is written:
# the device that had ended keeps its own end, and the line names the device that may still stream.
def test_a_second_ctrl_c_abandons_what_still_runs(tmp_path):
    out = tmp_path / "run.h5"
    scan = subprocess.Popen([SIM, *bus(1, 2, extra={2: ",stall-after-samples=3000"}), "--", KDUSB, "-d", "1", "-d",
                             "2", "scan", "--rate", "20000", "-c", "2", "-o", str(out)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        wait_for(lambda: out.exists() and out.stat().st_size > 100000, "the file's first samples", timeout=60)
        os.killpg(scan.pid, signal.SIGINT)
        said = ""
        while "stopping the scan" not in said:  # the first stop is under way
            line = scan.stderr.readline()
            assert line, said
            said += line
        os.killpg(scan.pid, signal.SIGINT)
        stdout, stderr = scan.communicate(timeout=60)
        stderr = said + stderr
    finally:
        end_group(scan)
    assert scan.returncode == 130, stderr
    assert "kdusb: scan abandoned; the files hold what was taken" in stderr
    assert "kdusb: device 2 may still be streaming (the scan was abandoned before its end)" in stderr
    abandoned = "abandoned by a second Ctrl-C before the scan ended"
    with h5py.File(out) as f:
        one, two = f["device1"].attrs, f["device2"].attrs
        assert (two["end"], two["end_detail"]) == ("interrupted", abandoned)
        assert two["samples"] == 3000 and np.array_equal(f["device2"]["raw"][()].ravel(), np.arange(3000))
        # Device 1 ended cleanly on the first Ctrl-C, unless the second came before its end-scan exchange.
        assert one["end"] == "interrupted" and one["end_detail"] in (
            "stopped by Ctrl-C; the device confirmed the end", abandoned)
        assert ("device 1 may still be streaming" in stderr) == (one["end_detail"] == abandoned)
        assert one["samples"] > 3000 and np.array_equal(f["device1"]["raw"][()].ravel()[:one["samples"]],
                                                        np.arange(one["samples"]))


# A device that another program holds is refused as in use (status 3), before any file is made.
def test_a_device_in_use_is_refused(tmp_path):
    script = SHELL_WAIT_UNTIL + """
$KDUSB -d 2 scan -c 1 --rate 4096 -o held.csv > held.out 2>&1 & pid=$!
wait_until held.csv "^100," $pid
$KDUSB -d 1 -d 2 scan -c 1 -n 100 -o run.h5 > run.out 2> run.err; echo "status $?"
echo "holder $pid"
kill -INT $pid; wait $pid
"""
    p = subprocess.run([SIM, *bus(1, 2), "--", "sh", "-c", script], cwd=tmp_path, env=dict(os.environ, KDUSB=KDUSB),
                       capture_output=True, text=True, timeout=120)
    assert p.stdout.startswith("status 3\n"), (p.stdout, p.stderr, (tmp_path / "run.err").read_text())
    pid = int(p.stdout.split("holder ")[1])
    assert re.fullmatch(rf"kdusb: device 2 \(serial KD2, bus \d+ address \d+\) is in use by another program "
                        rf"\(PID {pid}, kdusb\)\n", (tmp_path / "run.err").read_text())
    assert not (tmp_path / "run.h5").exists()


# Each device is signed on by kdusb's rule: a fresh one only, unless --signon asks for every one.
@pytest.mark.parametrize("extra, signons", [([], 1), (["--signon"], 2)])
def test_each_device_is_signed_on_by_the_rule(tmp_path, extra, signons):
    log = tmp_path / "log"
    sim = ["--device", "number=1,signal=counter", "--device", "number=2,signal=counter,fresh=accepts"]
    p = kdusb("-d", "1", "-d", "2", *extra, "scan", "-c", "2", "--rate", "4096", "-n", "100", "-o",
              str(tmp_path / "run.h5"), sim=sim + ["--log", str(log)])
    assert p.returncode == 0, p.stderr
    assert [c[:8] for c in logged(log)].count("00 00 00") == signons
    with h5py.File(tmp_path / "run.h5") as f:
        for name in ("device1", "device2"):
            assert f[name].attrs["rate_hz"] == 4096 and np.array_equal(f[name]["raw"][()].ravel(), np.arange(100))


# Refused before anything is sent to any device, and before any file is made.
@pytest.mark.parametrize("args, message", [
    (["-d", "1", "-d", "2", "digin"], "--device is given 2 times: only scan takes several devices"),
    (["-d", "1", "-d", "2", "scan", "-c", "1", "-n", "10", "-o", "-"],
     "--out - streams one device's CSV: a scan of several devices writes files"),
    (["-d", "1", "-d", "1", "scan", "-c", "1", "-n", "10", "-o", "run.h5"], "--device: device number 1 is given twice"),
    (["-d", "1", "-d", "x", "scan", "-c", "1", "-n", "10", "-o", "run.h5"], "--device 'x' is not a device number"),
])
def test_what_a_run_cannot_do_is_refused_first(tmp_path, args, message):
    log = tmp_path / "log"
    p = kdusb(*args, sim=bus(1, 2) + ["--log", str(log)], cwd=tmp_path)
    assert p.returncode == 2, p.stderr
    assert p.stderr.startswith(f"kdusb: {message}"), p.stderr
    assert logged(log) == [] and os.listdir(tmp_path) == ["log"]


# A file of a device already there is refused without --force and left as it was, with no other device's file
# made: by a number given, before any device is touched; by a serial, once the devices are open.
@pytest.mark.parametrize("second, before_any_command", [("2", True), ("serial=KD2", False)])
def test_an_existing_device_file_is_refused_without_force(tmp_path, second, before_any_command):
    (tmp_path / "run-device2.csv").write_text("an earlier scan\n")
    log = tmp_path / "log"
    p = kdusb("-d", "1", "-d", second, "scan", "-c", "1", "-n", "10", "-o", str(tmp_path / "run.csv"),
              sim=bus(1, 2) + ["--log", str(log)])
    assert p.returncode == 1, p.stderr
    assert p.stderr == f"kdusb: {tmp_path}/run-device2.csv exists; give --force to replace it\n"
    assert (logged(log) == []) == before_any_command
    assert not any(c.startswith("f0 ") for c in logged(log)), "no scan started"
    assert sorted(os.listdir(tmp_path)) == ["log", "run-device2.csv"]
    assert (tmp_path / "run-device2.csv").read_text() == "an earlier scan\n"
