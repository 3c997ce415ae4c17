# SPDX-License-Identifier: MIT
"""One owner per device, on a simulated bus whose claims are usbfs's: while a
program acquires (kdusb's scan, a Python stream, a C stream), every second
program that opens the device (kdusb digin, read and scan, Python's Device(),
a C host) is refused with the line that names the device and its holder,
nothing reaches the device, and the acquisition ends as asked with every
sample right. Once the holder is gone, even by SIGKILL, the next program
opens the device at once."""
import json
import os
import re
import sys

import pytest

from kdusb_cli import KDUSB, SHELL_WAIT_UNTIL, SIM, read_csv
import subprocess

SANITIZED = bool(os.environ.get("KD_SANITIZED"))
STREAM_HOST = os.environ["STREAM_HOST"]
PYTHON = os.environ.get("KD_HOST_PYTHON", sys.executable)

# Streams the counter signal until SIGINT, checking every sample; prints
# "streaming" once samples come, and its count and end at the close.
PYTHON_STREAM = """
import signal, numpy as np, kdusb
asked = []
signal.signal(signal.SIGINT, lambda *_: asked.append(1))
taken = wrong = 0
with kdusb.Device(rate=20000) as d, d.stream(channels=4) as s:
    for b in s:
        if not taken:
            print("streaming", flush=True)
        raw = b.raw.reshape(-1)
        wrong += int(np.count_nonzero(raw != (np.arange(taken, taken + raw.size) & 0xFFFFFF)))
        taken += raw.size
        if asked and s.running:
            s.stop()
print(f"python stream: {taken} samples, {wrong} wrong, end {s.end.name.lower()}")
"""

# A second program from Python: the refusal's text, and its own exit status.
PYTHON_OPEN = """
import sys, kdusb
try:
    kdusb.Device(signon=False).open()
except kdusb.DeviceBusyError as e:
    print(e)
    sys.exit(3)
"""

# holder: (shell command that acquires until SIGINT, what its output says once
# samples come, the program name its PID has).
HOLDERS = {
    "kdusb scan": ('$KDUSB --rate 20000 scan --channels 4 --seconds 60 --out held.csv --check-counter',
                   "held.csv", "^[0-9][0-9]*,", "kdusb"),
    "Python stream": ('"$PYTHON" -c "$PYTHON_STREAM"', "holder.out", "streaming", "python3"),
    "C stream": ('"$STREAM_HOST" 4 0 0 20000', "holder.out", "streaming", "stream_host"),
}

# second program: (shell command, its exit status when refused).
SECOND = {
    "kdusb digin": ("$KDUSB digin", 3),
    "kdusb read": ("$KDUSB read --channel 2", 3),
    "kdusb scan": ("$KDUSB scan --channels 1 --samples 100 --out second.csv", 3),
    "Python Device()": ('"$PYTHON" -c "$PYTHON_OPEN"', 3),
    "C host": ('"$STREAM_HOST" 1 1', 3),
}

SCRIPT = """
{holder} > holder.out 2> holder.err & pid=$!
echo $pid > holder.pid
wait_until {ready_file} "{ready}" $pid
cat /proc/$pid/comm > holder.comm
wc -l < sim.log > before.count
{seconds}
$KDUSB list --json > list.json
wc -l < sim.log > after.count
kill -INT $pid
wait $pid
echo $? > holder.rc
$KDUSB list --json > list_after.json
$KDUSB digin > after.out 2>&1 || exit 91
"""


def env():
    return dict(os.environ, KDUSB=KDUSB, PYTHON=PYTHON, PYTHON_STREAM=PYTHON_STREAM, PYTHON_OPEN=PYTHON_OPEN,
                STREAM_HOST=STREAM_HOST)


def busy_line(pid, program):
    return f"device 1 (serial KD1, bus 001 address 002) is in use by another program (PID {pid}, {program})"


@pytest.mark.parametrize("holder", HOLDERS)
def test_a_second_program_is_refused_and_the_acquisition_goes_on_whole(tmp_path, holder):
    if holder == "Python stream" and SANITIZED:
        pytest.skip("the Python interpreter cannot load the sanitized library")
    command, ready_file, ready, program = HOLDERS[holder]
    seconds = "\n".join(f'{{ {cmd}; }} > second.{i}.out 2>&1; echo $? > second.{i}.rc'
                        for i, (cmd, _) in enumerate(SECOND.values())
                        if not (SANITIZED and "PYTHON" in cmd))
    script = SHELL_WAIT_UNTIL + SCRIPT.format(holder=command, ready_file=ready_file, ready=ready, seconds=seconds)
    p = subprocess.run([SIM, "--signal", "counter", "--log", "sim.log", "--", "sh", "-c", script], cwd=tmp_path,
                       env=env(), capture_output=True, text=True, timeout=240)
    read = lambda name: (tmp_path / name).read_text()  # noqa: E731
    assert p.returncode == 0, (p.stdout, p.stderr, read("holder.err") if (tmp_path / "holder.err").exists() else "")
    pid = int(read("holder.pid"))
    # The program's own name (an emulated interpreter may carry its version in it).
    program = read("holder.comm").strip() or program

    line = busy_line(pid, program)
    for i, (name, (cmd, status)) in enumerate(SECOND.items()):
        if SANITIZED and "PYTHON" in cmd:
            continue
        out = read(f"second.{i}.out")
        assert int(read(f"second.{i}.rc")) == status, (name, out)
        assert line in out, (name, out)
    assert not (tmp_path / "second.csv").exists(), "the refused scan created no file"
    assert read("before.count") == read("after.count"), "nothing reached the device while it was held"

    listed = json.loads(read("list.json"))[0]
    assert (listed["in_use"], listed["pid"], listed["program"]) == (True, pid, program)
    assert json.loads(read("list_after.json"))[0]["in_use"] is False
    assert re.fullmatch(r"\d+ \(0b[01]{4}\)\n", read("after.out")), "the next program opens it at once"

    holder_out = read("holder.out")
    if holder == "kdusb scan":
        assert int(read("holder.rc")) == 130, holder_out  # Ctrl-C: the scan ended cleanly on request
        assert re.search(r"counter +passed: \d+ samples in order", holder_out), holder_out
        _, rows, trailer = read_csv(tmp_path / "held.csv")
        assert len(rows) == int(trailer["samples"]) > 0
        for n, (sample, channel, raw, _) in enumerate(rows):
            assert (int(sample), int(channel), int(raw)) == (n, n % 4, n & 0xFFFFFF), n
    else:
        assert int(read("holder.rc")) == 0, (holder_out, read("holder.err"))
        found = re.search(r"(\d+) samples(?: in \d+ reads)?, (\d+) wrong.*end (requested)", holder_out)
        assert found and int(found.group(1)) > 0 and found.group(2) == "0", holder_out


# A holder killed mid-scan releases the device with its process: the next
# program opens it at once and quiets it, and a scan after it is whole.
def test_the_device_of_a_holder_killed_mid_scan_opens_at_once(tmp_path):
    script = SHELL_WAIT_UNTIL + """
$KDUSB --rate 20000 scan --channels 2 --seconds 60 --out held.csv & pid=$!
wait_until held.csv "^[0-9][0-9]*," $pid
$KDUSB digin > refused.out 2>&1; echo $? > refused.rc
kill -9 $pid; wait $pid
$KDUSB digin > after.out 2>&1 || exit 91
$KDUSB --rate 20000 scan --channels 2 --seconds 1 --out y.csv --check-counter > scan.out || exit 92
"""
    p = subprocess.run([SIM, "--signal", "counter", "--", "sh", "-c", script], cwd=tmp_path, env=env(),
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, (p.stdout, p.stderr)
    assert int((tmp_path / "refused.rc").read_text()) == 3
    assert "is in use by another program (PID" in (tmp_path / "refused.out").read_text()
    assert re.fullmatch(r"\d+ \(0b[01]{4}\)\n", (tmp_path / "after.out").read_text())
    assert "passed: 20480 samples in order" in (tmp_path / "scan.out").read_text()
