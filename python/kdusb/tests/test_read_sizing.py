# SPDX-License-Identifier: MIT
"""Python's packets-per-read sizing against the C++ host layer's, over the grid
of rates and channel counts that read_sizing_grid prints (RATE CHANNELS TAGGED PACKETS)."""
import os
import subprocess

from kdusb import read_sizing


def test_python_sizes_reads_as_the_cpp_host_layer_does():
    p = subprocess.run([os.environ["KDUSB_READ_SIZING_GRID"]], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    rows = [line.split() for line in p.stdout.splitlines() if line.strip()]
    assert len(rows) > 50 and {r[2] for r in rows} == {"0", "1"}
    assert len({float(r[0]) for r in rows}) > 10 and len({r[1] for r in rows}) > 1
    differ = []
    for rate, channels, tagged, packets in rows:
        mine = read_sizing.derive_packets_per_read(float(rate), tagged == "1")
        if mine != int(packets):
            differ.append(f"{rate} Hz, {channels} channels, tagged {tagged}: C++ {packets}, Python {mine}")
    assert differ == []


def test_half_way_counts_round_up_as_in_cpp():
    # 10 ms at 2500 Hz is 2.5 packets: C's lround gives 3 (Python's round() would give 2)
    assert read_sizing.derive_packets_per_read(2500.0, False) == 3
    assert read_sizing.derive_packets_per_read(1875.0, True) == 3
