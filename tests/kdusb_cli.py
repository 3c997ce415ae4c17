# SPDX-License-Identifier: MIT
"""Running kdusb under kdusb-sim, for the CLI tests (paths from the environment)."""
import os
import subprocess

KDUSB = os.environ["KDUSB"]
SIM = os.environ["KDUSB_SIM"]
VENDOR_ID = os.environ["KD_DEVICE_VENDOR_ID"]


def kdusb(*args, sim=(), timeout=60, **kw):
    """kdusb ARGS on a simulated bus set up by the kdusb-sim options `sim`."""
    return subprocess.run([SIM, *sim, "--", KDUSB, *args], capture_output=True, text=True, timeout=timeout, **kw)


def logged(path):
    """The commands the device received: one string of hex bytes each."""
    with open(path) as f:
        return [" ".join(line.split()[2:]) for line in f if " OUT " in line]


def summary(stdout):
    """The scan summary's lines by their first word."""
    return {line.split()[0]: line.split(None, 1)[1] for line in stdout.splitlines() if line.strip()}


def devices(sim):
    """`kdusb list --json` on the bus set up by `sim`."""
    import json

    p = kdusb("list", "--json", sim=sim)
    listed = json.loads(p.stdout)
    assert p.returncode == (0 if listed else 1), p.stderr  # as `kdusb list`: no device is a failure
    return listed


def read_wide_csv(path):
    """A scan's CSV in the wide layout: its header, its column row, its rows, and its trailing line's keys."""
    header, rows, trailer, columns = {}, [], {}, None
    with open(path) as f:
        for line in f.read().splitlines():
            if line.startswith("# end: "):
                trailer = dict(item.split(": ", 1) for item in line[2:].split("; ", 2))
            elif line.startswith("# "):
                key, value = line[2:].split(": ", 1)
                header[key] = value
            elif columns is None:
                columns = line.split(",")
            else:
                rows.append(line.split(","))
    return header, columns, rows, trailer


def read_csv(path):
    """A scan's CSV: its "# key: value" header, its rows, and its trailing line's keys."""
    header, rows, trailer = {}, [], {}
    with open(path) as f:
        lines = f.read().splitlines()
    for line in lines:
        if line.startswith("# end: "):
            trailer = dict(item.split(": ", 1) for item in line[2:].split("; ", 2))  # detail last: it may hold "; "
        elif line.startswith("# "):
            key, value = line[2:].split(": ", 1)
            header[key] = value
        elif not line.startswith("sample,"):
            rows.append(line.split(","))
    assert lines[len(header)] == "sample,channel,raw,volts", lines[:20]
    return header, rows, trailer


def program_of(sim, timeout=20):
    """The pid of the program a kdusb-sim process (a Popen) runs."""
    import time

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{sim.pid}/task/{sim.pid}/children") as f:
                children = f.read().split()
        except FileNotFoundError:
            children = []
        if children:
            return int(children[0])
        time.sleep(0.02)
    raise AssertionError("kdusb-sim started no program")


# A shell function for the scripts run under kdusb-sim: `wait_until FILE PATTERN PID`
# waits until FILE holds PATTERN while PID runs (a bound only against a hang).
SHELL_WAIT_UNTIL = """
wait_until() {
    i=0
    until grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        if ! kill -0 $3 2>/dev/null || [ $i -gt 1200 ]; then echo "no '$2' in $1" >&2; exit 99; fi
        sleep 0.05
    done
}
"""


def wait_for(condition, what, timeout=30):
    """Polls `condition` until it holds; fails naming `what` after `timeout` seconds."""
    import time

    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.02)


def end_group(p):
    """Kills what is left of a process group started with start_new_session (nothing, once it has ended)."""
    import signal

    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def hdf5_samples(f):
    """The samples an HDF5 scan file holds: its raw values less the fill (-1) of a group the end cut short."""
    return int((f["raw"][()] != -1).sum())


def hdf5_raw(f):
    """An HDF5 scan file's raw samples in scan order (its (groups, channels) rows one after another)."""
    return [int(v) for v in f["raw"][()].ravel() if v != -1]
