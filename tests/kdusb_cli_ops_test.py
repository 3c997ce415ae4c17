# SPDX-License-Identifier: MIT
"""kdusb's subcommands but scan, against the simulated device: every device of
a bus reached, what they print, what the device receives, settings that last
between commands, run files, and the exit status of every kind of end."""
import os
import pty
import re
import select
import signal
import subprocess

import pytest

from kdusb_cli import KDUSB, SIM, VENDOR_ID, devices, end_group, kdusb, logged, read_csv

SUBCOMMANDS = ["list", "signon", "read", "digin", "digout", "dac", "channel", "calibrate", "rate", "scan", "run"]
SIGNON = "00 00 00"
# Every open begins with the end-scan command of its handshake, answered by its echo.
HANDSHAKE = "8a 00 8a"
# Three devices with a foreign one between two of them; each reads its own constant.
BUS = ["--device", "number=3,serial=LAB-3,signal=constant:0x900000", "--device", "number=1,signal=constant:0xa00000",
       "--foreign", "--device", "number=2,serial=SN2,signal=constant:0xb00000"]
VOLTS = {3: "0.6250000", 1: "1.2500000", 2: "1.8750000"}


def test_every_subcommand_has_help():
    for sub in SUBCOMMANDS:
        p = subprocess.run([KDUSB, sub, "--help"], capture_output=True, text=True)
        assert p.returncode == 0 and "Usage:" in p.stdout, sub
    p = subprocess.run([KDUSB, "--version"], capture_output=True, text=True)
    assert p.returncode == 0 and f"vendor id 0x{int(VENDOR_ID, 16):04x}" in p.stdout
    assert re.match(r"kdusb \d+\.\d+\.\d+ \(libKD_USB2 \d+\.\d+\.\d+\)", p.stdout), p.stdout


def test_list_shows_every_device_of_the_family_with_its_strings():
    listed = devices(BUS)
    assert [d["number"] for d in listed] == [3, 1, 2]
    assert [d["serial"] for d in listed] == ["LAB-3", "KD1", "SN2"]
    assert all(d["product"] == "KD-USB2 data acquisition (simulated)" for d in listed)
    assert [d["firmware"] for d in listed] == ["0.03", "0.01", "0.02"]
    assert all(re.fullmatch(r"1-\d+(\.\d+)*", d["port_path"]) and d["bus"] == 1 for d in listed)
    assert len({d["address"] for d in listed}) == 3
    assert all((d["in_use"], d["pid"], d["program"]) == (False, None, None) for d in listed)

    p = kdusb("list", sim=BUS)
    assert p.returncode == 0, p.stderr
    rows = [line.split() for line in p.stdout.splitlines()]
    assert rows[0] == ["number", "bus", "address", "port", "serial", "firmware", "holder", "product"]
    for row, d in zip(rows[1:], listed):
        assert row[:7] == [str(d["number"]), f"{d['bus']:03}", f"{d['address']:03}", d["port_path"], d["serial"],
                           d["firmware"], "-"]
    assert len(rows) == 4


# With or without --json, a bus without the family is a failure; the JSON is still a list to read.
@pytest.mark.parametrize("json_list, stdout", [(False, ""), (True, "[]\n")])
def test_list_of_a_bus_without_the_family(json_list, stdout):
    p = kdusb("list", *(["--json"] if json_list else []), sim=["--foreign"])
    assert p.returncode == 1
    assert p.stdout == stdout
    assert p.stderr == f"kdusb: no device of the family (vendor id 0x{int(VENDOR_ID, 16):04x}) is on the USB bus\n"


def test_each_device_is_reached_by_number_serial_and_bus_address():
    for d in devices(BUS):
        for choice in [str(d["number"]), f"serial={d['serial']}", f"{d['bus']}:{d['address']}"]:
            p = kdusb("--device", choice, "read", sim=BUS)
            assert p.returncode == 0, (choice, p.stderr)
            assert p.stdout == VOLTS[d["number"]] + "\n", choice


@pytest.mark.parametrize("choice, names", [
    ("9", "device number 9"), ("serial=nope", "the device with serial nope"), ("1:99", "the device at 1:99"),
])
def test_a_device_that_is_not_there_is_named_with_those_that_are(choice, names):
    listed = devices(BUS)
    p = kdusb("--device", choice, "read", sim=BUS)
    assert p.returncode == 1
    there = ", ".join(f"{d['number']} at {d['bus']}:{d['address']} serial {d['serial']}" for d in listed)
    assert p.stderr == f"kdusb: {names} is not on the bus (devices of the family: {there})\n"


# The exit status table of the README, row by row (the signals' statuses and the failed writes are in the
# scan suite).
@pytest.mark.parametrize("status, args, sim", [
    (0, ["read"], []),
    (0, ["rate", "100000", "--calculate"], []),
    (1, ["read"], ["--fault", "write-error=81:io"]),
    (1, ["read"], ["--foreign"]),
    (1, ["--device", "7", "digin"], []),
    (2, ["dac", "-1"], []),
    (2, ["dac", "6"], []),
    (2, ["--rate", "0", "read"], []),
    (2, ["rate", "10"], []),
    (2, ["digout", "256"], []),
    (2, ["digout", " 5"], []),
    (2, ["scan", "--channels", "1", "--samples", "-5", "--out", "x.csv"], []),
    (2, ["scan", "--channels", "1", "--samples", "5", "--scan-code", "0x8a", "--out", "x.csv"], []),
    (2, ["channel", "16"], []),
    (2, ["scan", "--channels", "11", "--seconds", "1", "--out", "x.csv"], []),
    (2, ["--device", "1:x", "read"], []),
    (2, ["frobnicate"], []),
    (2, ["read", "--bogus"], []),
    (2, [], []),
])
def test_exit_status(tmp_path, status, args, sim):
    log = tmp_path / "log"
    p = kdusb(*args, sim=["--log", str(log), *sim], cwd=tmp_path)
    assert p.returncode == status, p.stderr
    if status == 2:
        assert logged(log) == [], "a usage error sends nothing"
        assert p.stdout == ""


def test_unknown_subcommand_says_so():
    p = kdusb("frobnicate")
    assert p.stderr.startswith("kdusb: unknown subcommand 'frobnicate' (subcommands: list, signon, read,")


@pytest.mark.parametrize("args, stdout, sent", [
    (["digout", "0x5"], "digital outputs set to 5 (0b00000101)\n", ["02 05 07"]),
    (["dac", "2.5"], "DAC set to 2.5000 V (code 8190)\n", ["0a 7f 89 f8 f8"]),
    (["dac", "5.00092"], "DAC set to 5.0009 V (code 16383)\n", ["0a ff 09 fc fc"]),  # the documented top
    (["dac", "5.0009"], "DAC set to 5.0006 V (code 16382)\n", ["0a ff 09 f8 f8"]),   # as the help says
    (["channel", "3"], "channel 3 selected (digital inputs 0)\n", ["04 03 07", "81 00 81"]),
    (["calibrate", "offset"], "offset calibration done\n", ["82 00 82", "04 00 04"]),
    (["read", "--channel", "2"], None, ["04 02 06", "81 00 81", "81 00 81"]),
    (["rate", "5000"], "5036.0656\n", ["84 3c 80 00 22"]),
])
def test_operations_send_their_commands(tmp_path, args, stdout, sent):
    log = tmp_path / "log"
    p = kdusb(*args, sim=["--log", str(log)])
    assert p.returncode == 0, p.stderr
    if stdout is not None:
        assert p.stdout == stdout
    received = logged(log)
    # The open's end-scan handshake; a fresh device: the connect check, refused; the sign-on ending with
    # channel 0; then the operation.
    assert [c[:8] for c in received[:4]] == [HANDSHAKE, "06 00 06", "81 00 81", SIGNON], received
    signon_end = next(i for i, c in enumerate(received) if c.startswith("04 00 04"))
    assert [c[:len(s)] for c, s in zip(received[signon_end + 1:], sent)] == sent, received
    assert len(received) == signon_end + 1 + len(sent), received


def sequence(commands, sim=(), log=None):
    """Several kdusb commands in a row on one simulated bus, as a shell runs them."""
    script = "; ".join(f"{KDUSB} {c} || exit $?" for c in commands)
    extra = ["--log", str(log)] if log else []
    return subprocess.run([SIM, *sim, *extra, "--", "sh", "-c", script], capture_output=True, text=True, timeout=60)


def test_settings_last_from_one_command_to_the_next(tmp_path):
    log = tmp_path / "log"
    p = sequence(["dac 2.5", "read --channel 7", "digout 0x0f", "digin"], log=log)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert float(lines[1]) == pytest.approx(2.5, abs=0.002), "channel 7 reads the DAC set before"
    assert lines[3] == "15 (0b1111)", "the inputs read the outputs set before"
    received = logged(log)
    assert [c[:8] for c in received].count(SIGNON) == 1, "only the fresh device is signed on"
    # every command but the first starts with an accepted connect check and goes on without a sign-on
    assert sum(c.startswith("06 00 06") for c in received) == 4


def test_signing_on_is_asked_for_with_signon_or_the_signon_command(tmp_path):
    p = sequence(["digout 0x0f", "--signon digin"])
    assert p.stdout.splitlines()[1] == "0 (0b0000)", "--signon resets the outputs"
    p = sequence(["digout 0x0f", "signon --rate 500", "digin"])
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines()[1:] == ["device 1 signed on at 500.3257 Hz", "0 (0b0000)"]


def test_a_device_that_accepts_the_connect_check_is_not_signed_on(tmp_path):
    log = tmp_path / "log"
    p = kdusb("digin", sim=["--device", "number=1,fresh=accepts", "--log", str(log)])
    assert p.returncode == 0, p.stderr
    assert [c[:8] for c in logged(log)] == [HANDSHAKE, "06 00 06", "81 00 81", "81 00 81"]


def test_a_device_that_does_not_answer_the_check_is_signed_on(tmp_path):
    log = tmp_path / "log"
    # The first reply that does not come is the open's echo; the second, the check's.
    p = kdusb("digin", sim=["--device", "number=1,fresh=accepts,no-reply=2", "--log", str(log)])
    assert p.returncode == 0, p.stderr
    assert SIGNON in [c[:8] for c in logged(log)]


def test_run_executes_each_line_on_one_signed_on_device(tmp_path):
    commands = tmp_path / "commands"
    commands.write_text("# settings\ndac 2.5\n\nread --channel 7   # the DAC loops back\ndigout 0x0f\ndigin\n")
    log = tmp_path / "log"
    p = kdusb("run", str(commands), sim=["--log", str(log)])
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert lines[0] == "DAC set to 2.5000 V (code 8190)"
    assert float(lines[1]) == pytest.approx(2.5, abs=0.002)
    assert lines[2:] == ["digital outputs set to 15 (0b00001111)", "15 (0b1111)"]
    received = [c[:8] for c in logged(log)]
    assert received.count(SIGNON) == 1 and received.count("06 00 06") == 1


@pytest.mark.parametrize("text, status, line, says, sim", [
    ("digout 1\ncalibrate system\ndigout 2\n", 1, 2, "the system calibration on device 1 failed",
     ["--fault", "write-error=85:stall"]),
    ("digout 1\n# next\ndac 7\ndigout 2\n", 2, 3, "DAC voltage 7 V is outside", []),
    ("digout 1\nfrobnicate\ndigout 2\n", 2, 2, "unknown subcommand 'frobnicate'", []),
    ("digout 1\n--device 2 digin\ndigout 2\n", 2, 2, "--device", []),
])
def test_run_stops_at_the_first_failure_with_its_line(tmp_path, text, status, line, says, sim):
    log = tmp_path / "log"
    p = subprocess.run([SIM, "--log", str(log), *sim, "--", KDUSB, "run", "-"], input=text, capture_output=True,
                       text=True, timeout=60)
    assert p.returncode == status, p.stderr
    assert p.stderr.startswith(f"kdusb: standard input line {line}: "), p.stderr
    assert says in p.stderr
    received = [c[:8] for c in logged(log)]
    assert "02 01 03" in received and "02 02 04" not in received, "nothing after the failing line"


# A byte that no command line can hold is shown, escaped, in the line's refusal.
@pytest.mark.parametrize("line, shown", [("digout 5\0x", "digout 5\\x00x"), ("\0", "\\x00"),
                                         ("scan --channels 1 --samples 5 --out a\0.csv", "--out a\\x00.csv")])
def test_run_shows_a_nul_byte_in_its_refusal(tmp_path, line, shown):
    log = tmp_path / "log"
    p = subprocess.run([SIM, "--log", str(log), "--", KDUSB, "run", "-"], input=f"digout 1\n{line}\ndigout 2\n",
                       capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert p.returncode == 2, p.stderr
    assert p.stderr.startswith("kdusb: standard input line 2: the line holds a NUL byte: "), p.stderr
    assert shown in p.stderr
    assert "02 02 04" not in [c[:8] for c in logged(log)] and not (tmp_path / "a").exists()


def test_run_runs_each_line_of_standard_input_as_it_arrives():
    run = subprocess.Popen([SIM, "--", KDUSB, "run", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        for line, result in [("digout 5", "digital outputs set to 5 (0b00000101)"), ("digin", "5 (0b0101)")]:
            run.stdin.write(line + "\n")
            run.stdin.flush()
            ready, _, _ = select.select([run.stdout], [], [], 60)  # the next line is not sent before the answer
            assert ready, f"no answer to '{line}' while standard input stays open"
            assert run.stdout.readline() == result + "\n"
        run.stdin.close()
        assert run.wait(timeout=60) == 0, run.stderr.read()
    finally:
        end_group(run)


# Standard output carries either the run's results or one scan's CSV: a scan to standard output must come
# first, and the lines after it print on standard error.
@pytest.mark.parametrize("text, status, message", [
    ("scan --channels 1 --samples 5 --out -\ndigin\n", 0, None),
    ("# streams\n\nscan --channels 1 --samples 5 --out -\ndigout 3\nscan --channels 1 --samples 5 --out s.csv\n",
     0, None),
    ("digin\nscan --channels 1 --samples 5 --out -\n", 2,
     "2: scan --out - must be the run's first command: standard output holds the results of line 1"),
    ("scan --channels 1 --samples 5 --out -\nscan --channels 1 --samples 5 --out -\n", 2,
     "2: scan --out - must be the run's first command: standard output holds the scan of line 1"),
])
def test_run_keeps_a_csv_stream_on_standard_output_apart(tmp_path, text, status, message):
    p = subprocess.run([SIM, "--signal", "counter", "--", KDUSB, "run", "-"], input=text, capture_output=True,
                       text=True, timeout=60, cwd=tmp_path)
    assert p.returncode == status, p.stderr
    if message:
        assert f"kdusb: standard input line {message}" in p.stderr
    if text.startswith("digin"):
        assert p.stdout == "0 (0b0000)\n"
        return
    (tmp_path / "out.csv").write_text(p.stdout)
    header, rows, trailer = read_csv(tmp_path / "out.csv")
    assert [int(r[2]) for r in rows] == list(range(5)) and trailer["samples"] == "5"
    assert p.stdout.endswith("# end: sample_count; samples: 5; detail: the samples asked for arrived; the device "
                             "confirmed the end\n"), "nothing after the CSV"
    if status == 0:
        assert ("0 (0b0000)\n" if "digin" in text else "digital outputs set to 3 (0b00000011)\n") in p.stderr


def test_verbose_diagnostics_go_to_standard_error():
    p = kdusb("--verbose", "read")
    assert p.returncode == 0, p.stderr
    assert re.fullmatch(r"-?\d+\.\d{7}\n", p.stdout), p.stdout
    assert "success reading conversion" in p.stderr
    quiet = kdusb("read")
    assert quiet.stderr == ""


def test_the_rate_wait_is_shown_on_a_terminal_only():
    plain = kdusb("rate", "5000")
    assert plain.returncode == 0 and plain.stdout == "5036.0656\n" and plain.stderr == "", plain.stderr
    master, slave = pty.openpty()
    with subprocess.Popen([SIM, "--", KDUSB, "rate", "5000"], stdout=subprocess.DEVNULL, stderr=slave) as p:
        os.close(slave)
        seen = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal closed with the program
                break
            if not chunk:
                break
            seen += chunk
    os.close(master)
    assert p.returncode == 0
    assert "\rkdusb: setting device 1 to 5036.0656 Hz: 2 s for the rate to settle...\x1b[K\r\x1b[K" in seen.decode()


def test_rate_can_be_computed_without_a_device():
    p = subprocess.run([KDUSB, "rate", "100000", "--calculate"], capture_output=True, text=True)
    assert p.returncode == 0 and p.stdout == "102400.0000\n"


@pytest.mark.parametrize("args, fault, message", [
    (["read"], "write-error=0:stall", "sign-on to device 1 at 1000.65 Hz failed: LIBUSB_ERROR_PIPE (-9)"),
    (["read"], "write-error=81:io", "reading a conversion on device 1 failed: LIBUSB_ERROR_IO (-1)"),
    (["digout", "1"], "write-error=2:stall", "setting the digital outputs on device 1 failed: LIBUSB_ERROR_PIPE (-9)"),
    (["dac", "1"], "write-error=0a:io", "setting the DAC on device 1 failed: LIBUSB_ERROR_IO (-1)"),
    (["calibrate", "system"], "write-error=85:stall",
     "the system calibration on device 1 failed: LIBUSB_ERROR_PIPE (-9)"),
])
def test_failures_are_one_line_with_the_usb_status(args, fault, message):
    p = kdusb(*args, sim=["--fault", fault])
    assert p.returncode == 1
    assert p.stderr == f"kdusb: {message}\n"
    assert p.stdout == ""


@pytest.mark.parametrize("args, message", [
    (["--rate", "10", "read"], "rate 10 Hz is outside the device's range, 37.5 to 307200 Hz"),
    (["dac", "6"], "DAC voltage 6 V is outside the DAC's range, 0 to 5.00092 V"),
    (["digout", "256"], "VALUE '256' is not a byte (0 to 255, or 0x00 to 0xff, or 0b...)"),
    (["digout", " 5"], "VALUE ' 5' is not a byte (0 to 255, or 0x00 to 0xff, or 0b...)"),
    (["digout", "0x 5"], "VALUE '0x 5' is not a byte (0 to 255, or 0x00 to 0xff, or 0b...)"),
])
def test_bad_values_are_refused_before_anything_is_sent(tmp_path, args, message):
    log = tmp_path / "log"
    p = kdusb(*args, sim=["--log", str(log)])
    assert p.returncode == 2
    assert p.stderr == f"kdusb: {message}\n"
    assert logged(log) == []


# The values CLI11 converts: a blank, which its conversions would skip, is refused as its other refusals are.
@pytest.mark.parametrize("args, message", [
    (["channel", " 5"], "N: ' 5' holds a blank"),
    (["dac", " 2.5"], "VOLTS: ' 2.5' holds a blank"),
    (["--rate", " 1000", "read"], "--rate: ' 1000' holds a blank"),
    (["read", "--channel", "\t3"], "--channel: '\t3' holds a blank"),
    (["rate", " 5000", "--calculate"], "HZ: ' 5000' holds a blank"),
    (["scan", "--channels", " 2", "--seconds", "1", "--out", "s.csv"], "--channels: ' 2' holds a blank"),
    (["scan", "--channels", "2", "--seconds", " 1", "--out", "s.csv"], "--seconds: ' 1' holds a blank"),
    (["scan", "--channels", "2", "--samples", " 1", "--out", "s.csv"], "--samples: ' 1' holds a blank"),
    (["scan", "--channels", "2", "--samples", "9", "--packets-per-read", " 1", "--out", "s.csv"],
     "--packets-per-read: ' 1' holds a blank"),
])
def test_values_with_blanks_are_refused(tmp_path, args, message):
    log = tmp_path / "log"
    p = kdusb(*args, sim=["--log", str(log)], cwd=tmp_path)
    assert p.returncode == 2
    sub = next(a for a in args if a in SUBCOMMANDS)
    assert p.stderr == f"kdusb: {message} (see kdusb {sub} --help)\n"
    assert logged(log) == [] and not (tmp_path / "s.csv").exists()


@pytest.mark.parametrize("line, offered", [
    ("kdusb sc", ["scan"]),
    ("kdusb ", SUBCOMMANDS[:9] + ["scan", "run", "--device", "-d", "--rate", "-r", "--signon", "--verbose", "-v",
                                  "--help", "--version"]),
    ("kdusb scan --ch", ["--channels", "--check-counter"]),
    ("kdusb --device 2 calibrate o", ["offset"]),
    ("kdusb -d 2 calibrate o", ["offset"]),
    ("kdusb scan --fo", ["--force", "--format"]),
    ("kdusb scan --format ", ["csv", "hdf5"]),
    ("kdusb scan --layout ", ["long", "wide"]),
    ("kdusb scan --compress g", ["gzip"]),
    ("kdusb scan --sc", ["--scan-rate"]),
    ("kdusb scan -c 2 --l", ["--layout"]),
    ("kdusb -d scan s", ["signon", "scan"]),  # "scan", the value of -d, is not the subcommand
    ("kdusb list --j", ["--json"]),
])
def test_bash_completion_offers_subcommands_and_options(line, offered):
    script = os.path.join(os.path.dirname(__file__), "..", "tools", "kdusb", "kdusb.bash-completion")
    words = line.split(" ")
    probe = (f'source {script}; COMP_WORDS=({" ".join(repr(w) for w in words)}); COMP_CWORD={len(words) - 1}; '
             '_kdusb; printf "%s\\n" "${COMPREPLY[@]}"')
    p = subprocess.run(["bash", "-c", probe], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split() == offered


# The short options do what their long forms do; none names two options of one subcommand.
@pytest.mark.parametrize("short, long", [
    (["-d", "2", "read"], ["--device", "2", "read"]),
    (["read", "-d", "serial=LAB-3"], ["read", "--device", "serial=LAB-3"]),
    (["-r", "500", "signon"], ["--rate", "500", "signon"]),
    (["-d1", "digin"], ["--device=1", "digin"]),
])
def test_short_options_are_their_long_forms(short, long):
    results = [kdusb(*args, sim=BUS) for args in (short, long)]
    assert [p.returncode for p in results] == [0, 0], [p.stderr for p in results]
    assert results[0].stdout == results[1].stdout != ""


def test_verbose_has_a_short_form_too():
    p = kdusb("-v", "read")
    assert p.returncode == 0 and "success reading conversion" in p.stderr


def short_options(help_text):
    return [w.split(",")[0] for w in re.findall(r"^\s+(-\w,--[\w-]+)", help_text, re.M)]


def test_short_options_do_not_clash():
    top = subprocess.run([KDUSB, "--help"], capture_output=True, text=True).stdout
    assert set(short_options(top)) >= {"-d", "-r", "-v", "-h"}
    for sub in SUBCOMMANDS:
        text = subprocess.run([KDUSB, sub, "--help"], capture_output=True, text=True).stdout
        names = short_options(top) + [n for n in short_options(text) if n != "-h"]  # each help has its -h
        assert len(names) == len(set(names)), (sub, names)
    scan = subprocess.run([KDUSB, "scan", "--help"], capture_output=True, text=True).stdout
    assert set(short_options(scan)) >= {"-c", "-n", "-t", "-o"}


# Every refusal carries the kdusb: prefix, CLI11's own among them, and names the help to read.
@pytest.mark.parametrize("args, message", [
    (["calibrate", "bogus"], "kdusb: KIND: bogus not in {system,offset,fullscale} (see kdusb calibrate --help)"),
    (["scan", "-o", "x.csv"], "kdusb: --channels is required (see kdusb scan --help)"),
    (["read", "--bogus"], "kdusb: The following argument was not expected: --bogus (see kdusb read --help)"),
    ([], "kdusb: A subcommand is required (see kdusb --help)"),
])
def test_cli11_refusals_carry_the_prefix(tmp_path, args, message):
    p = kdusb(*args, cwd=tmp_path)
    assert p.returncode == 2
    assert p.stderr == message + "\n"


def run_file(tmp_path, text, sim=(), *args):
    commands = tmp_path / "commands.txt"
    commands.write_text(text)
    log = tmp_path / "log"
    p = subprocess.run([SIM, "--signal", "counter", "--log", str(log), *sim, "--", KDUSB, *args, "run",
                        str(commands)], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    return p, logged(log) if log.exists() else []


# A run file is checked whole before its first line runs: a bad line is refused with its number, and the
# device is not even opened.
@pytest.mark.parametrize("bad, says", [
    ("dac 7", "DAC voltage 7 V is outside"),
    ("frobnicate", "unknown subcommand 'frobnicate'"),
    ("calibrate bogus", "KIND: bogus not in {system,offset,fullscale}"),
    ("read --device 2", "--device holds for the whole run: give it before run (kdusb --device N run FILE)"),
    ("-v digin", "-v holds for the whole run: give it before run (kdusb -v run FILE)"),
    ("scan -c 2 -n 10 -o -", "scan --out - must be the run's first command"),
    ("scan -c 2 -n 10 -o s.dat", "kdusb does not know the extension .dat"),
    ("scan -c 2 -n 10 --packets-per-read 50", "--out is required"),
    ("scan -c 2 -n 10 --packets-per-read 50 -o s.csv", "--packets-per-read 50 is too many at 500.326 Hz"),
    ("digout 0x1ff", "VALUE '0x1ff' is not a byte"),
    ("run other.txt", "run cannot run another file"),
])
def test_a_run_file_is_checked_before_any_line_runs(tmp_path, bad, says):
    p, received = run_file(tmp_path, f"# a bad fourth line\nsignon --rate 500\ndigout 1\n{bad}\ndigout 2\n")
    assert p.returncode == 2, p.stderr
    assert p.stderr.startswith(f"kdusb: {tmp_path / 'commands.txt'} line 4: "), p.stderr
    assert says in p.stderr
    assert received == [] and p.stdout == "", "nothing ran"
    assert not (tmp_path / "s.csv").exists() and not (tmp_path / "s.dat").exists()


# A run's scans replace a file only with --force: a line writing the file of an earlier line, or one already
# there, is refused before any line runs.
@pytest.mark.parametrize("text, old, status, says", [
    ("scan -c 1 -n 5 -o s.csv\ndigout 1\nscan -c 1 -n 7 -o s.csv\n", None, 2,
     "line 3: s.csv is written by line 1 of the run; give --force to replace it"),
    ("scan -c 1 -n 5 -o s.csv\nscan -c 1 -n 7 -o sub/../s.csv\n", None, 2,
     "line 2: sub/../s.csv is written by line 1 of the run; give --force to replace it"),
    ("digout 1\nscan -c 1 -n 7 -o s.csv\n", "old\n", 1, "line 2: s.csv exists; give --force to replace it"),
    ("scan -c 1 -n 5 -o s.csv\nscan -c 1 -n 7 -o ./s.csv --force\n", None, 0, None),
    ("scan -c 1 -n 7 -o s.csv -f\n", "old\n", 0, None),
])
def test_a_run_replaces_a_file_only_with_force(tmp_path, text, old, status, says):
    (tmp_path / "sub").mkdir()
    if old:
        (tmp_path / "s.csv").write_text(old)
    p, received = run_file(tmp_path, text)
    assert p.returncode == status, p.stderr
    if says:
        assert p.stderr == f"kdusb: {tmp_path / 'commands.txt'} {says}\n"
        assert received == [] and p.stdout == "", "nothing ran"
        assert (tmp_path / "s.csv").read_text() == old if old else not (tmp_path / "s.csv").exists()
    else:
        header, rows, trailer = read_csv(tmp_path / "s.csv")
        assert [int(r[2]) for r in rows] == list(range(7)) and trailer["samples"] == "7"
    assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == [], "no hidden file left"


# A sign-on or a programmed rate sets the rate of the lines after it, unless a line gives its own. The rate
# commands sent: the run's sign-on, the line's sign-on or rate, and the scan's own when it needs another rate.
@pytest.mark.parametrize("first, scan, rate, rate_commands", [
    ("signon --rate 500", "scan -c 1 -n 10 -o s.csv", 307200 / 614, 2),
    ("rate 5000", "scan -c 1 -n 10 -o s.csv", 307200 / 61, 2),
    ("signon --rate 500", "scan --rate 4096 -c 1 -n 10 -o s.csv", 4096, 3),
    ("signon --rate 500", "scan --scan-rate 1024 -c 4 -n 12 -o s.csv", 4096, 3),
])
def test_a_sign_on_in_a_run_sets_the_rate_for_the_lines_after_it(tmp_path, first, scan, rate, rate_commands):
    p, received = run_file(tmp_path, f"{first}\n{scan}\n")
    assert p.returncode == 0, p.stderr
    assert float(read_csv(tmp_path / "s.csv")[0]["rate_hz"]) == pytest.approx(rate, rel=1e-12)
    assert sum(c.startswith("84") for c in received) == rate_commands, received


def test_the_runs_own_rate_holds_until_a_sign_on(tmp_path):
    p, _ = run_file(tmp_path, "scan -c 1 -n 5 -o a.csv\nsignon --rate 500\nscan -c 1 -n 5 -o b.csv\n", (),
                    "--rate", "4096")
    assert p.returncode == 0, p.stderr
    rates = [float(read_csv(tmp_path / n)[0]["rate_hz"]) for n in ("a.csv", "b.csv")]
    assert rates == [4096, pytest.approx(307200 / 614, rel=1e-12)]
