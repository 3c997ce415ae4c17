# SPDX-License-Identifier: MIT
"""python3 -m kdusb.plot draws a scan's CSV."""
import subprocess
import sys


def plot(*args):
    return subprocess.run([sys.executable, "-m", "kdusb.plot", *args], capture_output=True, text=True)


def test_draws_each_channel_of_a_csv(tmp_path):
    csv = tmp_path / "scan.csv"
    lines = ["sample,channel,raw,volts"] + [f"{i},{i % 2},{8388608 + i},{i * 5.96e-7:.7f}" for i in range(200)]
    csv.write_text("\n".join(lines) + "\n")
    png = tmp_path / "scan.png"
    p = plot(str(csv), str(png), "--rate", "1000")
    assert p.returncode == 0, p.stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_refuses_what_is_not_a_scan(tmp_path):
    bad = tmp_path / "bad.csv"
    bad.write_text("a,b\n1,2\n")
    p = plot(str(bad), str(tmp_path / "x.png"))
    assert p.returncode == 1
    assert p.stderr == f"kdusb.plot: {bad}: expected the columns sample,channel,raw,volts\n"
    p = plot(str(tmp_path / "missing.csv"), str(tmp_path / "x.png"))
    assert p.returncode == 1 and p.stderr.startswith("kdusb.plot: ")
