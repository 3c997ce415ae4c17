# SPDX-License-Identifier: MIT
"""Runs every benchmark of `make bench` side by side and writes the table of
figures and ratios to bench/results.md and to the README's benchmark section
(and prints it).

    run.py BUILD_DIR      (BENCH_SECONDS=30 sets the end-to-end scan length,
                           BENCH_REPEAT=3 the runs of each host, whose median counts,
                           BENCH_STREAM_SECONDS=600 the long Python stream,
                           BENCH_PROFILER=callgrind forces the fallback profiler,
                           BENCH_DECODE_ROUNDS=5 the decoder's paired rounds,
                           BENCH_PARTS=decoding runs the decoding benchmarks only and
                           replaces the decoding sections of the results in place,
                           BENCH_PARTS=devices the several-devices section only, in place)
"""
import datetime
import json
import math
import os
import platform
import re
import subprocess
import statistics
import sys
import tempfile

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
HERE = os.path.dirname(os.path.abspath(__file__))
SECONDS = int(os.environ.get("BENCH_SECONDS", "30"))
STREAM_SECONDS = int(os.environ.get("BENCH_STREAM_SECONDS", "600"))
STREAM_CPU_GOAL, STREAM_PEER_GOAL, RSS_GOAL_MB = 3.0, 1.10, 5.0
SEVERAL_GOAL = 1.15  # 3 devices' processor time per sample against one device's
REPEAT = int(os.environ.get("BENCH_REPEAT", "3"))
HOT_GOAL, COLD_GOAL, SHARE_GOAL = 10, 2, 20
DECODE_ROUNDS = int(os.environ.get("BENCH_DECODE_ROUNDS", "5"))
NEON_MARGIN = 0.03  # NEON counts as no slower than scalar within this; the rounds' spread shows the noise
SIM = os.path.join(BUILD, "tools", "kdusb-sim")
# The Python stream host takes kdusb from the build.
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.join(os.path.abspath(BUILD), "python"),
                                                         os.environ.get("PYTHONPATH")]))
PY = "/usr/bin/python3"
EMULATED = os.environ.get("BENCH_EMULATED")  # the arm64 bench build, run under qemu-user


def vendor_id():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return re.search(r"^KD_DEVICE_VENDOR_ID:STRING=(\S+)", f.read(), re.M).group(1)


def under_sim(program, scale=1.0, wrap=(), devices=1):
    """Runs `program` under kdusb-sim with `devices` counter devices, numbered from 1
    (inside `wrap`, e.g. a profiler); returns its key=value figures."""
    bus = [a for n in range(1, devices + 1) for a in ("--device", "number=%d,signal=counter" % n)]
    cmd = list(wrap) + [SIM] + bus + ["--clock-scale", str(scale), "--"] + program
    run = subprocess.run(cmd, capture_output=True, text=True)
    figures = {}
    for line in run.stdout.splitlines():
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        figures[fields.get("op", "scan")] = fields
    paths = [a for a in program if "/" in a and not a.startswith("-")]
    name = os.path.basename(next((a for a in paths if a.endswith(".py")), paths[0] if paths else program[0]))
    sys.stderr.write("  %s (scale %g): %s\n" % (name, scale, run.stdout.strip().replace("\n", " | ")))
    return figures


def median_run(program, key="cpu_s_per_msample"):
    """REPEAT runs of a host; the figures of the one with the median cost."""
    runs = [under_sim(program)["scan"] for _ in range(REPEAT)]
    runs.sort(key=lambda f: float(f.get(key, "inf")))
    chosen = dict(runs[len(runs) // 2])
    chosen["all"] = ", ".join(f.get(key, "?") for f in runs)
    return chosen


def interleaved(programs, rounds, key="cpu_s_per_msample"):
    """`rounds` rounds in which every host of `programs` runs once, one after
    another, so that the machine's load weighs on all of a round alike. For
    each host the figures of its median run and all its runs; and each
    round's figures, for ratios taken within a round."""
    per_round = []
    for _ in range(rounds):
        per_round.append({name: under_sim(program)["scan"] for name, program in programs.items()})
    chosen = {}
    for name in programs:
        figures = sorted((r[name] for r in per_round), key=lambda f: float(f.get(key, "inf")))
        chosen[name] = dict(figures[len(figures) // 2])
        chosen[name]["all"] = ", ".join(r[name].get(key, "?") for r in per_round)
        chosen[name]["lost"] = "0" if all(f.get("ok") == "1" for f in figures) else "**some**"
    return chosen, per_round


def streams():
    """The stream's hosts side by side at the top rate, 8 channels: the C stream
    host, a host of doScan itself (the contract as kdusb ran it before the
    stream), the Python stream host and the bus floor; then the long Python stream."""
    channels = 8
    stream_c = [os.path.join(BUILD, "bench", "bench_stream_host"), str(channels), str(SECONDS), "1"]
    python = [PY, os.path.join(HERE, "stream_host.py"), str(channels), str(SECONDS), "1"]
    rounds = max(REPEAT, 5)
    hosts, per_round = interleaved({
        "c": stream_c,
        "doscan": [os.path.join(BUILD, "bench", "bench_doscan_host"), str(channels), str(SECONDS), "1"],
        "python": python,
        "floor": [os.path.join(BUILD, "bench", "bus_floor_host"), str(channels), str(SECONDS), "255"],
    }, rounds)
    c, py, floor = (cost(hosts[k]) for k in ("c", "python", "floor"))
    c_above, py_above = c - floor, py - floor

    # The goals by the ratios within each round (the machine's load drifts from
    # round to round), their medians counting.
    def above(r, name):
        return cost(r[name]) - cost(r["floor"])
    py_ratios = sorted(above(r, "python") / above(r, "c") if above(r, "c") > 0 else math.inf for r in per_round)
    peer_ratios = sorted(cost(r["c"]) / cost(r["doscan"]) for r in per_round)
    ratio, peer = py_ratios[len(py_ratios) // 2], peer_ratios[len(peer_ratios) // 2]
    py_ok = ratio <= STREAM_CPU_GOAL
    peer_ok = peer <= STREAM_PEER_GOAL
    sys.stderr.write("the long Python stream, %d s\n" % STREAM_SECONDS)
    long_run = under_sim([PY, os.path.join(HERE, "stream_host.py"), str(channels), str(STREAM_SECONDS), "1"])["scan"]
    growth = float(long_run.get("rss_growth_mb", "nan"))
    long_ok = long_run.get("ok") == "1" and long_run.get("wrong") == "0" and growth < RSS_GOAL_MB

    def row(name, f):
        return "| %s | %s | %s | %s | %s |" % (name, f.get("cpu_s_per_msample"), f.get("samples"), f.get("lost"),
                                               f.get("all"))
    return [
        "", "## The stream: host cost at the top rate, %d channels, goals: the Python stream within %gx of the C "
        "stream above the floor, the C stream within %d %% of a doScan host" % (
            channels, STREAM_CPU_GOAL, round(100 * (STREAM_PEER_GOAL - 1))), "",
        "Processor time of the host process per million samples, median of %d rounds of %d s in which each host "
        "runs once, one after another (all runs in the last column, round by round). Each host checks the counter "
        "sample by sample and keeps a sum per channel (the Python host with numpy, block by block); the stream "
        "hosts let samples gather 5 ms (C) or a block's time (Python) once the ring is empty. The goals are the "
        "medians of the ratios taken within each round, as the machine's load drifts from round to round."
        % (rounds, SECONDS), "",
        "| host | CPU s per million samples | samples | lost | runs |", "|---|---|---|---|---|",
        row("C stream host (KD_StreamRead)", hosts["c"]),
        row("doScan host: the contract as kdusb ran it before the stream (its own thread, ring, 5 ms drain)",
            hosts["doscan"]),
        row("Python stream host (Device.stream, numpy)", hosts["python"]),
        row("floor: plain libusb, synchronous reads, data untouched", hosts["floor"]),
        "| above the floor, medians: C stream %.5f, Python stream %.5f | | | | |" % (c_above, py_above),
        "| **goal**: Python above the floor / C above the floor, within a round | %.2f | %s | | %s |" % (
            ratio, "met" if py_ok else "**not met**", ", ".join("%.2f" % r for r in py_ratios)),
        "| **goal**: C stream host / doScan host, within a round | %.3f | %s | | %s |" % (
            peer, "met" if peer_ok else "**not met**", ", ".join("%.3f" % r for r in peer_ratios)),
        "", "### A Python stream at the top rate, %d channels, %d s, into a running reduction, goals: 0 samples "
        "lost, resident memory growing less than %g MB after the first minute" % (channels, STREAM_SECONDS,
                                                                                RSS_GOAL_MB), "",
        "| samples | lost or wrong | end | CPU s per million samples | resident MB at the start | after the first "
        "minute | most | growth after the first minute | goal met |", "|---|---|---|---|---|---|---|---|---|",
        "| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            long_run.get("samples"), long_run.get("wrong"), long_run.get("end"), long_run.get("cpu_s_per_msample"),
            long_run.get("rss_start_mb"), long_run.get("rss_after_minute_mb"), long_run.get("rss_max_mb"),
            long_run.get("rss_growth_mb"), "yes" if long_ok else "**no**"),
    ]


def several_devices():
    """1, 2 and 3 devices streamed at once from one process at the top rate, 8
    channels, each on a device handle of its own read from a thread of its own,
    in interleaved rounds; the process's processor time per sample against one
    device's, and the samples lost."""
    channels, counts = 8, (1, 2, 3)
    rounds = max(REPEAT, 5)
    host = os.path.join(BUILD, "bench", "bench_devices_host")
    per_round = []
    for _ in range(rounds):
        per_round.append({n: under_sim([host, str(n), str(channels), str(SECONDS)], devices=n).get("scan", {})
                          for n in counts})

    def key(field):
        return lambda f: float(f.get(field, "inf"))

    def median(values):
        return statistics.median(values) if values else math.nan

    def ratios(n, field="cpu_s_per_msample"):  # n devices / one device, within each round
        return sorted(key(field)(r[n]) / key(field)(r[1]) for r in per_round if key(field)(r[1]) > 0)
    rows, lost_all = [], 0
    for n in counts:
        runs = [r[n] for r in per_round]
        lost = sum(int(f.get("lost", "0")) + int(f.get("wrong", "0")) for f in runs)
        broken = sum(1 for f in runs if f.get("ok") != "1")
        lost_all += lost + broken

        def med(field):
            return median([key(field)(f) for f in runs])
        rows.append("| %d | %.5f | %.5f | %.5f | %s | %s | %d | %s | %.2f | %s |" % (
            n, med("cpu_s_per_msample"), med("reader_cpu_s_per_msample"), med("rest_cpu_s_per_msample"),
            "1" if n == 1 else "%.3f" % median(ratios(n)),
            "-" if n == 1 else "%.3f" % median(ratios(n, "reader_cpu_s_per_msample")),
            sum(int(f.get("samples", "0")) for f in runs), "%d" % lost if not broken else
            "**%d, %d runs incomplete**" % (lost, broken), med("start_skew_ms"),
            ", ".join(f.get("cpu_s_per_msample", "?") for f in runs)))
    three = ratios(3)
    ratio = median(three)
    ratio_ok = ratio <= SEVERAL_GOAL
    ends = sorted({e for r in per_round for f in r.values() for e in f.get("ends", "?").split(",")})
    return [
        "", "## Several devices in one process at the top rate, %d channels, goals: 0 samples lost, the processor "
        "time per sample with 3 devices within %gx of one device's" % (channels, SEVERAL_GOAL), "",
        "1, 2 and 3 devices (kdusb-sim with the counter signal on each) streamed at once from one process: each on a "
        "device handle of its own (KD_DeviceOpen, KD_DeviceSignOn, KD_DeviceStreamStart), read by a thread of its "
        "own that checks sample i of its device against i mod 2^24, keeps a sum per channel and lets samples gather "
        "5 ms once its ring is empty (the C stream host's work). %d rounds of %d s of device time; in a round each "
        "count of devices runs once, one after another. Processor time per million samples of all devices together: "
        "the process's (getrusage, every thread), the reading threads' own (CLOCK_THREAD_CPUTIME_ID), and the rest of "
        "the process, their difference: the library's stream threads (one per device), libusb's own thread and the "
        "main thread, which only waits (kdusb-sim, which serves the emulated devices, is a process of its own and is "
        "not counted). Each figure is the median of the rounds; the ratios to one device are the "
        "medians of the ratios within each round, as the machine's load drifts from round to round. Lost counts every "
        "sample of every run that did not arrive in its place, wrong ones included; ends seen: %s." % (
            rounds, SECONDS, ", ".join(ends)), "",
        "| devices | CPU s per million samples, process | reading threads | the rest (stream threads, libusb) | "
        "process vs one device | reading threads vs one device | samples, all runs | lost | start skew ms | runs |",
        "|---|---|---|---|---|---|---|---|---|---|"] + rows + [
        "| **goal**: 0 samples lost | %s | %s | | | | | | | |" % (lost_all, "met" if lost_all == 0 else "**not met**"),
        "| **goal**: 3 devices / 1 device, process, within a round | %.3f | %s | | | | | | | %s |" % (
            ratio, "met" if ratio_ok else "**not met**", ", ".join("%.3f" % x for x in three)),
    ]


def replace_section(text, heading, section):
    """`text` (results.md) with its section whose heading starts with `heading`
    replaced by `section`, or with `section` put before the single operations."""
    lines = text.splitlines()
    begin = next((i for i, l in enumerate(lines) if l.startswith(heading)), None)
    if begin is None:
        begin = end = next((i for i, l in enumerate(lines) if l.startswith("## Single operations")), len(lines))
    else:
        end = next((i for i, l in enumerate(lines) if i > begin and l.startswith("## ")), len(lines))
    return "\n".join(lines[:begin] + section + [""] + lines[end:]) + "\n"


def paired_rounds(binary, pattern, rounds, min_time):
    """`rounds` runs of the benchmarks that match `pattern`, one repetition each.
    Within a run the kinds of one shape are timed one after another, so a ratio
    taken within a round compares neighbours in time, and the spread of the
    rounds' ratios shows the noise that the comparison has to beat. Returns
    {(kind, shape): [bytes per second, one a round]}, the same for ns a read, and
    the first run's self-check line."""
    speed, ns, selfcheck = {}, {}, None
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "decode.json")
        for _ in range(rounds):
            run = subprocess.run([binary, "--benchmark_filter=" + pattern, "--benchmark_min_time=%g" % min_time,
                                  "--benchmark_out=" + out, "--benchmark_out_format=json"], check=True,
                                 stdout=subprocess.PIPE, text=True)
            if selfcheck is None:
                sys.stderr.write(run.stdout)
                selfcheck = next((l for l in run.stdout.splitlines() if l.startswith("self-check")),
                                 "self-check: missing")
            for b in json.load(open(out))["benchmarks"]:
                kind, shape = b["run_name"].split("/", 1)
                speed.setdefault((kind, shape), []).append(b["bytes_per_second"])
                ns.setdefault((kind, shape), []).append(b["real_time"])
    return speed, ns, selfcheck


def paired(speed, over, under):
    """The per-round ratios speed[over] / speed[under]: their median, lowest and highest."""
    ratios = sorted(a / b for a, b in zip(speed[over], speed[under]))
    return statistics.median(ratios), ratios[0], ratios[-1]


def decoding():
    """DECODE_ROUNDS paired rounds; the hot and cold tables, and the shapes that miss their goal."""
    speed, ns, selfcheck = paired_rounds(os.path.join(BUILD, "bench", "decode_bench"), ".", DECODE_ROUNDS, 0.1)
    med = {key: statistics.median(v) for key, v in speed.items()}
    mns = {key: statistics.median(v) for key, v in ns.items()}
    shapes = [shape for kind, shape in speed if kind == "library"]
    hot, cold, misses = [], [], []
    for shape in shapes:
        ratio, low, high = paired(speed, ("memcpy", shape), ("library", shape))
        scalar = paired(speed, ("memcpy", shape), ("scalar", shape))[0]
        byte = paired(speed, ("memcpy", shape), ("bytewise", shape))[0]
        ok = ratio <= HOT_GOAL
        hot.append("| %s | %.2f | %.2f | 1/%.1f | 1/%.1f - 1/%.1f | 1/%.1f | 1/%.0f | %s |" % (
            shape, med[("library", shape)] / 1e9, med[("memcpy", shape)] / 1e9, ratio, low, high, scalar, byte,
            "yes" if ok else "**no**"))
        if not ok:
            misses.append("%s hot: 1/%.1f (library %.1f ns a read, memcpy %.1f ns)" % (
                shape, ratio, mns[("library", shape)], mns[("memcpy", shape)]))
        ratio = paired(speed, ("memcpy-cold", shape), ("library-cold", shape))[0]
        ok = ratio <= COLD_GOAL
        cold.append("| %s | %.2f | %.2f | 1/%.2f | %s | %.2f | %.0f / %.0f |" % (
            shape, med[("library-cold", shape)] / 1e9, med[("memcpy-cold", shape)] / 1e9, ratio,
            "yes" if ok else "**no**", med[("memcpy-cold-overlapped", shape)] / 1e9,
            mns[("library-cold", shape)], mns[("memcpy-cold", shape)]))
        if not ok:
            misses.append("%s cold: 1/%.2f" % (shape, ratio))
    return hot, cold, misses, selfcheck


def kernels_within_a_page(binary):
    """Whether each decoding kernel of the arm64 binary lies within one 4 KiB
    page: qemu-user never chains a branch into another page, so a kernel that
    straddles one runs slower by the luck of the link, not by its code."""
    kernel = re.compile(r"^([0-9a-f]+) ([0-9a-f]+) t kd::\(anonymous namespace\)::"
                        r"(\w+(?:Neon|Blocks|Scalar))\(")
    out = subprocess.run(["aarch64-linux-gnu-nm", "-S", "-C", binary], capture_output=True, text=True,
                         check=True).stdout
    found = [(m.group(3), int(m.group(1), 16), int(m.group(2), 16)) for m in map(kernel.match, out.splitlines()) if m]
    straddling = [name for name, at, size in found if at // 4096 != (at + size - 1) // 4096]
    return "%d kernels, each within one page: %s" % (len(found), "**no**, " + ", ".join(straddling) if straddling
                                                     else "yes") if found else "**no kernel symbols found**"


def emulated_decoding():
    """The arm64 decoder (NEON) against the scalar path and memcpy, hot, under
    qemu-user, in DECODE_ROUNDS paired rounds: emulated times, of which only
    the ratios within a round count."""
    if not EMULATED:
        return [], None
    speed, _, selfcheck = paired_rounds(os.path.join(EMULATED, "bench", "decode_bench"), "^(memcpy|library|scalar)/",
                                        DECODE_ROUNDS, 0.05)
    rows = []
    for shape in [shape for kind, shape in speed if kind == "library"]:
        lib = paired(speed, ("memcpy", shape), ("library", shape))[0]
        scalar = paired(speed, ("memcpy", shape), ("scalar", shape))[0]
        ratio, low, high = paired(speed, ("library", shape), ("scalar", shape))
        rows.append("| %s | 1/%.1f | 1/%.1f | %.2f | %.2f - %.2f | %s |" % (
            shape, lib, scalar, ratio, low, high, "yes" if ratio >= 1 - NEON_MARGIN else "**no**"))
    return rows, selfcheck + "; " + kernels_within_a_page(os.path.join(EMULATED, "bench", "decode_bench"))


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


def perf_probe():
    """What perf can do here: hardware counters (perf stat -e instructions), and
    sampling on the kernel's timer (perf record -e cpu-clock)."""
    try:
        stat = subprocess.run(["perf", "stat", "-e", "instructions", "true"], capture_output=True, text=True)
        hardware = stat.returncode == 0 and "not supported" not in stat.stderr and "not counted" not in stat.stderr
        with tempfile.TemporaryDirectory() as tmp:
            record = subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-o", os.path.join(tmp, "p"), "--",
                                     "true"], capture_output=True, text=True)
        return hardware, record.returncode == 0
    except OSError:
        return False, False


def library_share(host):
    """The library's own part of its host's processor time: perf record on the
    host under kdusb-sim, its samples in libKD_USB2 against all of the host
    process's samples; callgrind's instruction counts when perf cannot sample.
    Returns (share of the samples, the library's own CPU s per million samples
    or None when only the share is known, figures of the profiled run, how)."""
    hardware, timer = perf_probe()
    if os.environ.get("BENCH_PROFILER") != "callgrind" and (hardware or timer):
        event = "cycles" if hardware else "cpu-clock"
        data = os.path.join(BUILD, "host.perf.data")
        f = under_sim(host, wrap=["perf", "record", "-q", "-e", event, "-F", "20000", "-o", data, "--"])["scan"]
        script = subprocess.run(["perf", "script", "-i", data, "-F", "comm,pid,period,ip,dso"],
                                capture_output=True, text=True).stdout.splitlines()
        rows = [l.split() for l in script]
        samples = [(r[0], r[1], int(r[2]), r[-1]) for r in rows if len(r) >= 4 and r[2].isdigit()]
        pids = {pid for comm, pid, period, dso in samples if comm == "bench_scan_host"}
        mine = [(period, dso) for comm, pid, period, dso in samples if pid in pids]
        lib = [period for period, dso in mine if "libKD_USB2.so" in dso]
        share = len(lib) / max(len(mine), 1)

        def pct(test):
            return 100.0 * sum(1 for period, dso in mine if test(dso)) / max(len(mine), 1)
        parts = ("Of the host's samples, %.0f %% are in the kernel (the emulated bus's socket traffic and the waits), "
                 "%.0f %% in libc, libusb and umockdev's preload, %.1f %% in the library and %.1f %% in the host "
                 "program itself" % (pct(lambda d: "kernel" in d),
                                     pct(lambda d: any(n in d for n in ("libc.", "libusb", "umockdev"))),
                                     pct(lambda d: "libKD_USB2" in d), pct(lambda d: d.endswith("bench_scan_host)"))))
        if hardware:  # periods count cycles: the share, applied to the host's total by the caller
            return share, None, f, "perf record -e cycles: %d of the host process's %d samples in libKD_USB2.so. %s" % (
                len(lib), len(mine), parts)
        # On the timer each sample's period is processor time. perf's own cost lands
        # in the kernel, not in the library, so the library's time does not grow with it.
        own_s = sum(lib) / 1e9
        how = ("perf record -e cpu-clock at 20 kHz: %d of the host process's %d samples in libKD_USB2.so, %.1f ms "
               "of processor time by their periods (no hardware counters here: `perf stat -e instructions true` "
               "reports them not supported, so perf samples on the kernel's timer). %s" % (
                   len(lib), len(mine), 1e3 * own_s, parts))
        return share, own_s / max(float(f.get("samples", 0)) / 1e6, 1e-9), f, how
    scale = 0.05  # a host under valgrind runs tens of times slower
    out = os.path.join(BUILD, "host.callgrind")
    f = under_sim(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                   "--suppressions=" + os.path.join(HERE, "..", "tests", "support", "umockdev-ioctl.supp"),
                   host[0], host[1], host[2], str(scale)], scale)["scan"]
    annotated = subprocess.run(["callgrind_annotate", "--threshold=100", out], capture_output=True,
                               text=True).stdout.splitlines()
    total = lib = 0
    for line in annotated:
        fields = line.split()
        if not fields or not fields[0].replace(",", "").isdigit():
            continue
        count = int(fields[0].replace(",", ""))
        if "PROGRAM TOTALS" in line:
            total = count
        elif "libKD_USB2.so" in line:
            lib += count
    how = (("BENCH_PROFILER=callgrind" if timer or hardware else "perf cannot sample here") + "; fallback: callgrind instruction counts (instructions, not time) at clock "
           "scale %g: %d of the host's %d instructions in libKD_USB2.so" % (scale, lib, total))
    return lib / max(total, 1), None, f, how


def decoding_sections():
    """The decoding sections of the results: x86-64 hot and cold, and NEON emulated."""
    sys.stderr.write("decoding (Google Benchmark), %d paired rounds\n" % DECODE_ROUNDS)
    hot_rows, cold_rows, misses, selfcheck = decoding()
    sys.stderr.write("decoding on arm64 under qemu-user, %d paired rounds\n" % DECODE_ROUNDS)
    neon_rows, neon_check = emulated_decoding()
    note = ["All decoding shapes meet their goals."] if not misses else [
        "Shapes below their goal: " + "; ".join(misses) + ".",
        "A one-packet read is 32 bytes, which memcpy copies in a few nanoseconds; the decoder's fixed",
        "cost per read (the shared count raised with one atomic add, which the host lowers from its own",
        "thread, the stop tests and the call) is of the same order as that whole copy."]
    rounds = ("Each figure is the median of %d rounds; in a round every kind of a shape is timed once, one "
              "after another, and each ratio is the median of the rounds' own ratios (its range over the "
              "rounds is shown where a goal depends on it)." % DECODE_ROUNDS)
    return [
             "## Decoding completed reads, hot in cache, goal: at least 1/%d of memcpy" % HOT_GOAL, "",
             rounds, "The library on its fastest path; the scalar path (any processor) and the byte-by-byte rule",
             "for comparison.", "",
             "| read | library GB/s | memcpy GB/s | library vs memcpy | its range over the rounds | "
             "scalar path vs memcpy | byte-by-byte vs memcpy | goal met |", "|---|---|---|---|---|---|---|---|"] + hot_rows + [
             "", "## Decoding reads cold in cache, as they arrive from USB, goal: at least 1/%d of memcpy" % COLD_GOAL,
             "",
             "Reads taken in random order from a 128 MB pool (four times the last-level cache) into a ring as",
             "large, one read at a time (each starts after the loads of the one before have completed, as a",
             "read from USB arrives after its own completion). The last column is memcpy without that barrier,",
             "overlapping the cache misses of consecutive reads: shown for comparison, not the goal's peer.", "",
             "| read | library GB/s | memcpy GB/s | library vs memcpy | goal met | memcpy overlapped GB/s | "
             "ns a read, library / memcpy |", "|---|---|---|---|---|---|---|"] + cold_rows + [
             "", "Self-check before timing: %s." % selfcheck.split(": ", 1)[-1], ""] + note + ([
             "", "## Decoding on arm64 (NEON), **emulated** under qemu-user, hot in cache", "",
             "The arm64 build of the same benchmark, run under qemu-user on this machine: its times are the",
             "emulator's, not an ARM processor's, so only ratios within this run mean anything. Goal: the",
             "NEON path no slower than the scalar path (within %d %%; the range of the rounds' ratios shows" % round(100 * NEON_MARGIN),
             "the run's noise). " + rounds, "",
             "| read | NEON vs memcpy | scalar path vs memcpy | NEON speed / scalar speed | its range over the rounds | "
             "NEON not slower |", "|---|---|---|---|---|---|"] + neon_rows + [
             "", "Self-check before timing (emulated): %s." % neon_check.split(": ", 1)[-1]] if neon_rows else [])


def replace_decoding_sections(text, sections):
    """`text` (results.md) with its decoding sections replaced by `sections`."""
    lines = text.splitlines()
    begin = next(i for i, l in enumerate(lines) if l.startswith("## Decoding completed reads"))
    end = next(i for i, l in enumerate(lines) if i > begin and l.startswith("## ") and "Decoding" not in l)
    return "\n".join(lines[:begin] + sections + [""] + lines[end:]) + "\n"


def write_results(text):
    """bench/results.md and the README's copy of it."""
    with open(os.path.join(HERE, "results.md"), "w") as f:
        f.write(text)
    update_readme(text)
    print(text)


def main():
    load_before = open("/proc/loadavg").read().split()[:3]
    if os.environ.get("BENCH_PARTS") == "devices":
        sys.stderr.write("several devices in one process, %d s\n" % SECONDS)
        section = several_devices()
        load_after = open("/proc/loadavg").read().split()[:3]
        section = section[1:] + ["", "This section: %s, `BENCH_PARTS=devices make bench`; load average %s before, %s "
                                 "after." % (datetime.date.today().isoformat(), " ".join(load_before),
                                             " ".join(load_after))]
        write_results(replace_section(open(os.path.join(HERE, "results.md")).read(), "## Several devices", section))
        return
    decoding_lines = decoding_sections()
    if os.environ.get("BENCH_PARTS") == "decoding":
        load_after = open("/proc/loadavg").read().split()[:3]
        write_results(replace_decoding_sections(open(os.path.join(HERE, "results.md")).read(), decoding_lines + [
            "", "These decoding sections: %s, `BENCH_PARTS=decoding make bench`; load average %s before, %s after."
            % (datetime.date.today().isoformat(), " ".join(load_before), " ".join(load_after))]))
        return
    sys.stderr.write("single operations\n")
    ops = under_sim([os.path.join(BUILD, "bench", "op_bench"), "300"])
    sys.stderr.write("kdusb commands on an idle device\n")
    commands = under_sim([PY, os.path.join(HERE, "command_latency.py"), os.path.join(BUILD, "tools", "kdusb"), "30"])
    sys.stderr.write("host cost at the top rate, %d s, %d runs each\n" % (SECONDS, REPEAT))
    host = [os.path.join(BUILD, "bench", "bench_scan_host"), "1", str(SECONDS), "1"]
    lib = median_run(host)
    packets = lib.get("packets", "255")
    py = median_run([PY, os.path.join(HERE, "pyusb_host.py"), vendor_id(), "1", str(SECONDS), packets])
    floor = median_run([os.path.join(BUILD, "bench", "bus_floor_host"), "1", str(SECONDS), packets])
    sys.stderr.write("the library's own share of its host (profiled run)\n")
    share, own, profiled, how = library_share(host)
    if own is None:  # a share of instructions or cycles: applied to the median total of the unprofiled runs
        own = share * cost(lib)
    sys.stderr.write("the stream's hosts, %d s, %d rounds\n" % (SECONDS, REPEAT))
    stream_rows = streams()
    sys.stderr.write("several devices in one process, %d s\n" % SECONDS)
    device_rows = several_devices()
    sys.stderr.write("clock-scale search, %d s scans\n" % SECONDS)
    scales = {ch: scale_search(ch) for ch in (1, 8)}
    load_after = open("/proc/loadavg").read().split()[:3]

    above = cost(py) - cost(floor)
    lines = ["# Benchmark results", "",
             "%s on %s (%s, %d processors), `make bench`; load average %s before, %s after (the machine is "
             "shared)." % (datetime.date.today().isoformat(), platform.node() or "this machine", cpu_name(),
                           os.cpu_count(), " ".join(load_before), " ".join(load_after)), "",
             ] + decoding_lines + [
             "", "## End to end under kdusb-sim, target: at least 2x the top rate", "",
             "| channels | highest clock scale losing nothing in a %d s scan | samples per second | next scale tried |"
             % SECONDS, "|---|---|---|---|"] + [
             "| %d | %.2f | %.0f | %s |" % (ch, s, s * 307200, "%.2f: %s" % f if f else "-")
             for ch, (s, f) in scales.items()] + [
             "", "## Host cost at the top rate, 1 channel, %s packets per read, goal: the library's own share at "
             "least %dx below the numpy host's cost above the floor" % (packets, SHARE_GOAL), "",
             "Processor time of the host process per million samples, median of %d runs of %d s (all runs in the "
             "last column)." % (REPEAT, SECONDS), "",
             "| host | CPU s per million samples | samples | runs |", "|---|---|---|---|",
             "| library host (ring of 10 reads), total | %s | %s | %s |" % (
                 lib.get("cpu_s_per_msample"), lib.get("samples"), lib.get("all")),
             "| the library's own code in that host (%.2f %% of the profiled run's samples) | %.5f | %s | "
             "profiled run, total %s |" % (100 * share, own, profiled.get("samples"), profiled.get("cpu_s_per_msample")),
             "| pyusb host, numpy decoding, synchronous reads | %s | %s | %s |" % (
                 py.get("cpu_s_per_msample"), py.get("samples"), py.get("all")),
             "| floor: plain libusb, synchronous reads, data untouched | %s | %s | %s |" % (
                 floor.get("cpu_s_per_msample"), floor.get("samples"), floor.get("all")),
             "| numpy host / library host, totals | %.1f | | |" % (cost(py) / max(cost(lib), 1e-9)),
             "| above the floor: (numpy host - floor) / (library host - floor) | %.1f | | |" % (
                 above / max(cost(lib) - cost(floor), 1e-9)),
             "| **goal**: (numpy host - floor) / the library's own share | %.0f | %s | |" % (
                 above / max(own, 1e-9), "met" if above >= SHARE_GOAL * own else "**not met**"),
             "", "The library's own share: %s." % how,
             "The floor is what the emulated USB stack (umockdev's preload forwarding every usbfs",
             "ioctl over a socket) costs any host; on real hardware these ioctls cost a few microseconds.",
             ] + stream_rows + device_rows + [
             "", "## Single operations (median wall time), target: within 5 % of plain libusb", "",
             "| operation | library us | plain libusb us | ratio |", "|---|---|---|---|"] + [
             "| %s | %s | %s | %s |" % (name, f["library_us"], f["plain_us"], f["ratio"]) for name, f in ops.items()] + [
             "", "## A kdusb command on an idle device, goal: within 30 ms of `kdusb --version`", "",
             "Median wall time of 30 runs under kdusb-sim, each a new process that opens (claims, quiets with the",
             "end-scan handshake), takes the device as signed on and does its exchange.", "",
             "| command | ms | above `kdusb --version` | goal |", "|---|---|---|---|"] + [
             "| `kdusb %s` | %s | %s | %s |" % (
                 "--version" if name == "version" else name, f["ms"],
                 "-" if name == "version" else "%.1f" % (float(f["ms"]) - float(commands["version"]["ms"])),
                 "-" if name == "version" else (
                     "met" if float(f["ms"]) - float(commands["version"]["ms"]) <= 30 else "**not met**"))
             for name, f in commands.items()]
    write_results("\n".join(lines) + "\n")


def update_readme(text):
    """The README's pointer to the results, between its two markers: the tables stay in results.md."""
    path = os.path.join(HERE, "..", "README.md")
    begin, end = "<!-- bench results begin -->", "<!-- bench results end -->"
    readme = open(path).read()
    if begin not in readme or end not in readme:
        sys.stderr.write("README.md has no bench results markers; not updated\n")
        return
    first = next((l for l in text.splitlines()[1:] if l.strip()), "")
    head, rest = readme.split(begin, 1)
    readme = (head + begin + "\nThe latest `make bench` is in [bench/results.md](bench/results.md): " + first.strip()
              + "\n" + end + rest.split(end, 1)[1])
    with open(path, "w") as f:
        f.write(readme)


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
