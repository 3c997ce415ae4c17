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
