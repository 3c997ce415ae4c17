# SPDX-License-Identifier: MIT
"""Every road that leaves a device streaming, on one simulated bus per run: a
host killed mid-scan (kdusb, a C host, a Python host), kdusb dying of SIGPIPE,
a second Ctrl-C, an end-scan write that fails. The next program must get
replies, not scan packets: the outputs and the DAC set before still read
back exactly, and a new scan passes the counter check."""
import os
import subprocess
import sys

import pytest

from kdusb_cli import KDUSB, SHELL_WAIT_UNTIL, SIM, hdf5_samples, read_csv, summary

C_HOST = os.environ["SCANNING_C_HOST"]
SANITIZED = bool(os.environ.get("KD_SANITIZED"))

# A Python host that takes the device as it is and scans until it is killed.
PYTHON_HOST = """
import sys, kdusb
said = []
def progress(p):
    if not said:
        print("scanning", flush=True)
        said.append(p)
with kdusb.Device(signon=False) as d:
    d.set_rate(20000)
    d.scan(channels=2, seconds=60, progress=progress)
sys.exit("the scan ended before the host was killed")
"""

PRELUDE = SHELL_WAIT_UNTIL + """
SCAN="$KDUSB --rate 20000 scan --channels 2"
ROWS='^[0-9][0-9][0-9][0-9],'
"""

# road: (kdusb-sim options, shell lines). Each leaves the device streaming
# unless the next program quiets it.
ROADS = {
    "kdusb killed": ([], '$SCAN --out x.csv & pid=$!; wait_until x.csv "$ROWS" $pid; kill -9 $pid; wait $pid'),
    "C host killed": ([], '"$C_HOST" 20000 2 > host.out & pid=$!; wait_until host.out scanning $pid; kill -9 $pid; wait $pid'),
    "Python host killed": ([], '"$PYTHON" -c "$PYTHON_HOST" > host.out & pid=$!; wait_until host.out scanning $pid; '
                               'kill -9 $pid; wait $pid'),
    "kdusb dies of SIGPIPE": ([], '$SCAN --out - | head -5 > /dev/null'),
    # The end-scan write hangs, so the second Ctrl-C comes before the device hears the end.
    "second Ctrl-C": (["--fault", "write-error=8a:timeout:1:scanning"],
                      '$SCAN --out x.csv & pid=$!; wait_until x.csv "$ROWS" $pid; kill -INT $pid; sleep 0.5; '
                      'kill -INT $pid; wait $pid'),
    "end-scan write fails once": (["--fault", "write-error=8a:stall:1:scanning"], '$SCAN --seconds 1 --out x.csv'),
}

# What runs before and after the road, on a sine device (the DAC loops back on
# channel 7) and on a counter device (a new scan is checked sample by sample).
CHECKS = {
    "sine": ([], "$KDUSB digout 5; $KDUSB dac 2.5",
             "$KDUSB digin; $KDUSB read --channel 7; $KDUSB digin"),
    "counter": (["--signal", "counter"], "$KDUSB digout 5",
                "$KDUSB digin; $SCAN --seconds 1 --out y.csv --check-counter"),
}


def start(tmp_path, road, check):
    sim, lines = ROADS[road]
    signal, before, after = CHECKS[check]
    cwd = tmp_path / check
    cwd.mkdir()
    script = f"{PRELUDE}\n{{ {before}; }} > before.out || exit 90\n{{ {lines}; }} > road.out 2>&1\n{after}\n"
    # The Python host loads the library: on the target's interpreter in a cross build (KD_HOST_PYTHON).
    python = os.environ.get("KD_HOST_PYTHON", sys.executable)
    env = dict(os.environ, KDUSB=KDUSB, C_HOST=C_HOST, PYTHON=python, PYTHON_HOST=PYTHON_HOST)
    return subprocess.Popen([SIM, *signal, *sim, "--", "sh", "-c", script], cwd=cwd, env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


@pytest.mark.parametrize("road", ROADS)
def test_the_next_program_gets_replies_and_the_settings_as_they_were(tmp_path, road):
    if road == "Python host killed" and SANITIZED:
        pytest.skip("the Python interpreter cannot load the sanitized library")
    runs = {check: start(tmp_path, road, check) for check in CHECKS}
    out = {check: p.communicate(timeout=120) for check, p in runs.items()}
    for check, p in runs.items():
        road_out = (tmp_path / check / "road.out").read_text() if (tmp_path / check / "road.out").exists() else ""
        assert p.returncode == 0, (check, out[check], road_out)

    lines = out["sine"][0].splitlines()
    assert lines[0] == "5 (0b0101)", lines
    assert abs(float(lines[1]) - 2.5) < 0.002, "channel 7 reads the DAC set before the road"
    assert lines[2] == "5 (0b0101)", "every reply is the reply to its own command"

    stdout = out["counter"][0]
    assert stdout.splitlines()[0] == "5 (0b0101)"
    s = summary(stdout.split("\n", 1)[1])
    assert s["counter"].startswith("passed: 20480 samples in order"), stdout
    assert s["end"] == "sample_count: the samples asked for arrived; the device confirmed the end"


# A device that streams on through CMD_END_SCAN: the next command gives up
# within a few seconds (it waited 60 s) and says why without -v.
def test_a_device_that_ignores_the_end_command_is_given_up_with_the_reason(tmp_path):
    script = PRELUDE + """
$SCAN --out x.csv & pid=$!; wait_until x.csv "$ROWS" $pid; kill -9 $pid; wait $pid 2>/dev/null
$KDUSB digin; echo "status $?"
"""
    p = subprocess.run([SIM, "--fault", "ignore-end-scan", "--", "sh", "-c", script], cwd=tmp_path,
                       env=dict(os.environ, KDUSB=KDUSB), capture_output=True, text=True, timeout=120)
    assert p.stdout == "status 1\n", (p.stdout, p.stderr)
    assert p.stderr.endswith(
        "kdusb: device 1 keeps streaming and ignores the end-scan command; unplug it or power it off\n"), p.stderr


# An end that the device did not confirm (the scan's two end-scan writes stall, and it streams on) is no
# success: status 1, unconfirmed_end in the summary and the file, and a line that says what to do. The line
# holds: the next command quiets the device when its own end-scan write goes through, and reads its reply; a
# device whose every end-scan write stalls is not opened, and then the line's last advice is the one left.
UNCONFIRMED_DETAIL = "the device did not confirm the end (it echoed neither end-scan command) and may still be streaming"


@pytest.mark.parametrize("stalls, fmt, after, after_err", [
    (":2", "h5", "5 (0b0101)\ndigin 0\n", ""),
    ("", "csv", "digin 1\n", "kdusb: cannot open device 1 (bus 001, address 002): LIBUSB_ERROR_PIPE (-9)\n"),
])
def test_an_end_the_device_did_not_confirm_fails_and_says_what_to_do(tmp_path, stalls, fmt, after, after_err):
    script = PRELUDE + f"""
$KDUSB digout 5 > /dev/null || exit 90
$SCAN --seconds 1 --out x.{fmt} > scan.out 2> scan.err; echo "scan $?"
$KDUSB digin; echo "digin $?"
"""
    p = subprocess.run([SIM, "--fault", f"write-error=8a:stall{stalls}:scanning", "--", "sh", "-c", script],
                       cwd=tmp_path,
                       env=dict(os.environ, KDUSB=KDUSB), capture_output=True, text=True, timeout=120)
    assert p.stdout == "scan 1\n" + after, (p.stdout, p.stderr, (tmp_path / "scan.err").read_text())
    assert p.stderr == after_err
    assert (tmp_path / "scan.err").read_text() == (
        "kdusb: device 1 may still be streaming (it did not confirm the end of the scan); the next kdusb command "
        "that opens it quiets it first, and if that fails too, unplug it or power it off\n")
    s = summary((tmp_path / "scan.out").read_text())
    assert s["end"] == f"unconfirmed_end: {UNCONFIRMED_DETAIL}"
    assert s["samples"] == "20480 (10240 per channel)", "every sample asked for arrived"
    if fmt == "csv":
        header, rows, trailer = read_csv(tmp_path / "x.csv")
        assert trailer == {"end": "unconfirmed_end", "samples": "20480", "detail": UNCONFIRMED_DETAIL}
        assert len(rows) == 20480
    else:
        h5py = pytest.importorskip("h5py")
        with h5py.File(tmp_path / "x.h5") as f:
            assert (f.attrs["end"], f.attrs["end_detail"]) == ("unconfirmed_end", UNCONFIRMED_DETAIL)
            assert f.attrs["device_confirmed_end"] == 0 and f.attrs["samples"] == hdf5_samples(f) == 20480
