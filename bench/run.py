# SPDX-License-Identifier: MIT
"""Runs every benchmark of `make bench` side by side and writes the table of
figures and ratios to bench/results.md (and prints it).

    run.py BUILD_DIR      (BENCH_SECONDS=30 sets the end-to-end scan length)
"""
import datetime
import json
import os
import platform
import re
import subprocess
import sys

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
HERE = os.path.dirname(os.path.abspath(__file__))
SECONDS = int(os.environ.get("BENCH_SECONDS", "30"))
SIM = os.path.join(BUILD, "tools", "kdusb-sim")
PY = "/usr/bin/python3"


def vendor_id():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return re.search(r"^KD_DEVICE_VENDOR_ID:STRING=(\S+)", f.read(), re.M).group(1)


def under_sim(program, scale=1.0):
    cmd = [SIM, "--device", "number=1,signal=counter", "--clock-scale", str(scale), "--"] + program
    run = subprocess.run(cmd, capture_output=True, text=True)
    figures = {}
    for line in run.stdout.splitlines():
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        figures[fields.get("op", "scan")] = fields
    sys.stderr.write("  %s (scale %g): %s\n" % (os.path.basename(program[-4] if len(program) > 3 else program[0]),
                                               scale, run.stdout.strip().replace("\n", " | ")))
    return figures


def decoding():
    out = os.path.join(BUILD, "decode.json")
    subprocess.run([os.path.join(BUILD, "bench", "decode_bench"), "--benchmark_min_time=0.2",
                    "--benchmark_out=" + out, "--benchmark_out_format=json"], check=True,
                   stdout=sys.stderr)
    speed = {}
    for b in json.load(open(out))["benchmarks"]:
        kind, shape = b["name"].split("/", 1)
        speed[(kind, shape.rsplit("/", 3)[0] if shape.count("/") > 2 else shape)] = b["bytes_per_second"]
    rows = []
    for (kind, shape), bps in speed.items():
        if kind != "library":
            continue
        mem, byte = speed[("memcpy", shape)], speed[("bytewise", shape)]
        rows.append("| %s | %.2f | %.2f | 1/%.1f | %.2f | 1/%.0f |" % (
            shape, bps / 1e9, mem / 1e9, mem / bps, byte / 1e9, mem / byte))
    return rows


def scale_search(channels):
    """Highest clock scale at which a scan keeps every sample: doubling, then halving
    the gap. Returns it and what ended the scan at the lowest failing scale."""
    host = [os.path.join(BUILD, "bench", "bench_scan_host"), str(channels), str(SECONDS)]
    failures = {}

    def ok(scale):
        f = under_sim(host + [str(scale)], scale)["scan"]
        if f.get("ok") == "1":
            return True
        failures[scale] = ("read-time guard" if f.get("read_time_broken") == "1" else
                           "samples lost" if f.get("wrong") != "0" else
                           "local overflow" if f.get("local_overflow") == "1" else
                           "USB error" if f.get("usb_error") == "1" else "device overflow")
        return False
    good, bad = 0.0, None
    scale = 1.0
    while bad is None and scale <= 64:
        if ok(scale):
            good, scale = scale, scale * 2
        else:
            bad = scale
    for _ in range(3 if bad else 0):
        mid = round((good + bad) / 2, 2)
        if ok(mid):
            good = mid
        else:
            bad = mid
    return good, (bad, failures[bad]) if bad else None


def main():
    sys.stderr.write("decoding (Google Benchmark)\n")
    decode_rows = decoding()
    sys.stderr.write("single operations\n")
    ops = under_sim([os.path.join(BUILD, "bench", "op_bench"), "300"])
    sys.stderr.write("host cost at the top rate, %d s\n" % SECONDS)
    lib = under_sim([os.path.join(BUILD, "bench", "bench_scan_host"), "1", str(SECONDS), "1"])["scan"]
    py = under_sim([PY, os.path.join(HERE, "pyusb_host.py"), vendor_id(), "1", str(SECONDS)])["scan"]
    floor = under_sim([os.path.join(BUILD, "bench", "bus_floor_host"), "1", str(SECONDS)])["scan"]
    sys.stderr.write("clock-scale search, %d s scans\n" % SECONDS)
    scales = {ch: scale_search(ch) for ch in (1, 8)}

    lines = ["# Benchmark results", "",
             "%s on %s (%s, %d processors), `make bench`." % (
                 datetime.date.today().isoformat(), platform.node() or "this machine",
                 cpu_name(), os.cpu_count()), "",
             "## Decoding completed reads (hot in cache), target: at least 1/10 of memcpy", "",
             "| read | library GB/s | memcpy GB/s | library vs memcpy | byte-by-byte GB/s | byte-by-byte vs memcpy |",
             "|---|---|---|---|---|---|"] + decode_rows + [
             "", "Self-check: the decoder's rings equal the byte-by-byte rule's on random reads (decode_bench).", "",
             "## End to end under kdusb-sim, target: at least 2x the top rate", "",
             "| channels | highest clock scale losing nothing in a %d s scan | samples per second | next scale tried |"
             % SECONDS, "|---|---|---|---|"] + [
             "| %d | %.2f | %.0f | %s |" % (ch, s, s * 307200, "%.2f: %s" % f if f else "-")
             for ch, (s, f) in scales.items()] + [
             "", "## Host cost at the top rate (processor time of the host process), target: 20x less than pyusb", "",
             "| host | CPU s per million samples | samples |", "|---|---|---|",
             "| library (ring of 10 reads) | %s | %s |" % (lib.get("cpu_s_per_msample"), lib.get("samples")),
             "| plain pyusb, synchronous reads | %s | %s |" % (py.get("cpu_s_per_msample"), py.get("samples")),
             "| floor: plain libusb, synchronous reads, data untouched | %s | %s |" % (
                 floor.get("cpu_s_per_msample"), floor.get("samples")),
             "| ratio pyusb / library | %.1f | |" % (cost(py) / max(cost(lib), 1e-9)),
             "| ratio above the floor (pyusb - floor) / (library - floor) | %.1f | |" % (
                 (cost(py) - cost(floor)) / max(cost(lib) - cost(floor), 1e-9)),
             "", "The floor is what the emulated USB stack (umockdev's preload forwarding every usbfs",
             "ioctl over a socket) costs any host; on real hardware these ioctls cost a few microseconds.",
             "", "## Single operations (median wall time), target: within 5 % of plain libusb", "",
             "| operation | library us | plain libusb us | ratio |", "|---|---|---|---|"] + [
             "| %s | %s | %s | %s |" % (name, f["library_us"], f["plain_us"], f["ratio"]) for name, f in ops.items()]
    text = "\n".join(lines) + "\n"
    with open(os.path.join(HERE, "results.md"), "w") as f:
        f.write(text)
    print(text)


def cost(figures):
    return float(figures.get("cpu_s_per_msample", "nan"))


def cpu_name():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


main()
