# SPDX-License-Identifier: MIT
"""The README's guide as a new user meets it: every example it quotes is its
file in examples/ byte for byte (the suite runs those files: examples_test.py),
and its commands, run as written from a tree laid out as the source tree with
the build in build/, do what the guide says."""
import os
import re
import subprocess

import pytest

SOURCE = os.environ["KDUSB_SOURCE_DIR"]
BUILD = os.environ["KDUSB_BUILD_DIR"]
GUIDE = [b"examples/kdusb_session.sh", b"examples/trigger_capture.py", b"examples/read_and_stream.c"]
# A quoted example: the marker, then a fenced block holding the file.
QUOTE = re.compile(rb"<!-- example: (\S+) -->\n```\w*\n(.*?)^```$", re.S | re.M)
FENCE = re.compile(rb"^```(\w*)\n(.*?)^```$", re.S | re.M)


def readme():
    with open(os.path.join(SOURCE, "README.md"), "rb") as f:
        return f.read()


def guide():
    """From the simulator's part to the list of where to go next."""
    text = readme()
    start, end = text.index(b"\n### Try it under the simulator\n"), text.index(b"\n## Where to go next\n")
    return text[start:end]


def test_each_quoted_example_is_its_file_byte_for_byte():
    text = readme()
    quotes = QUOTE.findall(text)
    assert len(quotes) == text.count(b"<!-- example:"), "a marker without its block right after it"
    assert [path for path, _ in quotes] == GUIDE, "the guide quotes kdusb, Python and C, each once, in that order"
    assert all(path in guide() for path in GUIDE), "the quotes are in the guide"
    for path, block in quotes:
        with open(os.path.join(SOURCE, path.decode()), "rb") as f:
            assert block == f.read(), f"README.md quotes {path.decode()} otherwise than the file holds"


# What the output of each command block shows, by the example it runs ("Try it" runs none).
SHOWS = {
    None: b"2.5000900\n",
    b"examples/kdusb_session.sh": b"\nfile      scan.csv (csv)\nsample,channel,raw,volts\n0,0,",
    b"examples/trigger_capture.py": b"capture 2 at 2.0402 s: 513 rows\n",
    b"examples/read_and_stream.c": b"1000 samples, end sample_count: means ",
}


@pytest.mark.skipif(bool(os.environ.get("KD_EMULATED")),
                    reason="the commands build and run with this machine's compiler and Python")
def test_the_guides_commands_run_as_written(tmp_path):
    (tmp_path / "build").mkdir()  # the build's entries, so that what the commands write stays here
    for entry in os.listdir(BUILD):
        os.symlink(os.path.join(BUILD, entry), tmp_path / "build" / entry)
    os.symlink(os.path.join(SOURCE, "examples"), tmp_path / "examples")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "KDUSB_LIBRARY")}
    quoted = [block for _, block in QUOTE.findall(guide())]
    blocks = [block for kind, block in FENCE.findall(guide()) if kind == b"sh" and block not in quoted]
    ran = []
    for commands in blocks:
        runs = [path for path in GUIDE if path in commands] or [None]
        assert len(runs) == 1, commands
        ran += runs
        p = subprocess.run(["sh", "-e", "-c", commands], cwd=tmp_path, env=env, capture_output=True, timeout=120)
        assert p.returncode == 0, (commands + p.stdout + p.stderr).decode()
        assert SHOWS[runs[0]] in p.stdout, (commands + p.stdout).decode()
    assert sorted(ran, key=str) == sorted([None, *GUIDE], key=str), "each example has the commands that run it"
