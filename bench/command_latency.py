# SPDX-License-Identifier: MIT
"""Wall time of single kdusb commands on an idle, signed-on device, against
kdusb --version (the program's own start): run under kdusb-sim by run.py.
Prints op=NAME ms=MEDIAN lines. Usage: command_latency.py KDUSB RUNS"""
import statistics
import subprocess
import sys
import time

kdusb, runs = sys.argv[1], int(sys.argv[2])
subprocess.run([kdusb, "digin"], capture_output=True, check=True)  # signed on once: later opens find it so
for name, args in (("version", ["--version"]), ("digin", ["digin"]), ("read", ["read"])):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([kdusb, *args], capture_output=True, check=True)
        times.append((time.perf_counter() - start) * 1000)
    print(f"op={name} ms={statistics.median(times):.1f}")
