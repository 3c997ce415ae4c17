# SPDX-License-Identifier: MIT
"""The manual pages against the tools' own help: every subcommand, every option
and positional of each, and kdusb-sim's device keys and faults are in the
built page, in the right place; the pages are valid for man; and the generator
reads the forms of CLI11's help that the tools do not use yet."""
import os
import re
import subprocess
import sys

import pytest

MAN_DIR = os.environ["KD_MAN_DIR"]
GENERATOR = os.environ["KD_TOOL_REFERENCE"]
TOOLS = {"kdusb": os.environ["KDUSB"], "kdusb-sim": os.environ["KDUSB_SIM"]}
HAND_WRITTEN = ["DESCRIPTION", "EXAMPLES", "EXIT STATUS", "ENVIRONMENT", "FILES", "SEE ALSO"]


def help_text(program, *words):
    p = subprocess.run([program, *words, "--help"], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return p.stdout


def section_lines(text, title):
    """The lines of a help section ("Options:"), option groups' sections included."""
    lines, inside = [], False
    for line in text.split("\n"):
        if line.strip() == f"{title}:":
            inside = True
        elif inside and not line.strip():
            inside = False
        elif inside:
            lines.append(line)
    return lines


def options(text):
    """Every option name (-c, --channels) and positional name of a help."""
    names = set()
    for line in section_lines(text, "Options"):
        first = line.split()[0]
        if first.startswith("-"):
            names.update(first.split(","))
    for line in section_lines(text, "Positionals"):
        first = line.split()[0]
        if not line.startswith(" " * 10):  # not a description's next line
            names.add(first)
    return names


def subcommands(text):
    return [line.split()[0] for line in section_lines(text, "Subcommands") if not line.startswith(" " * 10)]


def plain(roff):
    """The page's text with the escapes and fonts undone."""
    text = re.sub(r"\\f[BIRP]", "", roff)
    return text.replace("\\-", "-").replace("\\ ", " ").replace("\\&", "").replace("\\e", "\\")


def page(name):
    with open(os.path.join(MAN_DIR, f"{name}.1"), encoding="utf-8") as f:
        return f.read()


def sections(roff, macro):
    """{title: text} of the page's .SH (macro "SH") or .SS ("SS") parts."""
    parts, title = {}, None
    for line in roff.split("\n"):
        if line.startswith(f".{macro} "):
            title = plain(line[4:]).strip('"')
            parts[title] = ""
        elif line.startswith(".SH "):  # ends a .SS part (a .SS stays inside its .SH part)
            title = None
        elif title is not None and not line.startswith(".SS "):
            parts[title] += plain(line) + "\n"
    return parts


@pytest.mark.parametrize("name", TOOLS)
def test_every_option_of_the_tool_is_in_its_section(name):
    top = help_text(TOOLS[name])
    roff = page(name)
    described = sections(roff, "SH")
    for title in ["NAME", "SYNOPSIS", "OPTIONS"] + HAND_WRITTEN:
        assert title in described, (title, list(described))
    missing = [o for o in options(top) if not re.search(rf"(?<![\w-]){re.escape(o)}(?![\w-])", described["OPTIONS"])]
    assert not missing, missing


def test_every_subcommand_and_its_options_are_in_kdusbs_page():
    top = help_text(TOOLS["kdusb"])
    names = subcommands(top)
    assert "scan" in names and "run" in names, names
    roff = page("kdusb")
    subsections = sections(roff, "SS")
    synopsis = sections(roff, "SH")["SYNOPSIS"]
    assert "--help" in plain(roff)
    for sub in names:
        assert sub in subsections, (sub, list(subsections))
        assert re.search(rf"^kdusb {sub}\b", synopsis, re.M), sub
        text = subsections[sub]
        own = options(help_text(TOOLS["kdusb"], sub)) - {"-h", "--help"}
        missing = [o for o in own if not re.search(rf"(?<![\w-]){re.escape(o)}(?![\w-])", text)]
        assert not missing, (sub, missing)
    assert "--seconds" in subsections["scan"] and "--samples" in subsections["scan"]  # an option group's


def test_the_simulators_keys_and_faults_are_in_its_page():
    text = help_text(TOOLS["kdusb-sim"])
    footer = text.split("\n\n", 4)[-1]  # after the usage, positionals and options: the keys and faults
    assert "Faults" in footer and "short-reads=N" in footer, footer
    flat = " ".join(plain(page("kdusb-sim")).split())
    missing = [line for line in footer.split("\n") if line.strip() and " ".join(line.split()) not in flat]
    assert not missing, missing


@pytest.mark.parametrize("name", TOOLS)
def test_man_renders_the_page_without_a_warning(name):
    p = subprocess.run(["groff", "-man", "-ww", "-z", os.path.join(MAN_DIR, f"{name}.1")], capture_output=True,
                       text=True)
    assert p.returncode == 0 and p.stderr == "", p.stderr
    whatis = subprocess.run(["lexgrog", os.path.join(MAN_DIR, f"{name}.1")], capture_output=True, text=True)
    assert whatis.returncode == 0 and f"{name} - " in whatis.stdout, whatis.stdout + whatis.stderr


FAKE_HELP = r"""A tool with the forms of CLI11's help the real tools may take on
Usage: fake [OPTIONS] SUBCOMMAND

Options:
  -h,--help                   Print this help message and exit
  -d,--device TEXT            Which device
  -r,--rate FLOAT:FLOAT in [37.5 - 307200]
                              The rate
  --two-lines TEXT            First line
                              second line

Subcommands:
  go                          Go somewhere

Footer of the tool.
"""
FAKE_SUB = r"""Go somewhere
Usage: fake go [OPTIONS] WHERE

Positionals:
  WHERE TEXT REQUIRED         Where to

Options:
  -h,--help                   Print this help message and exit
  -c,--channels INT REQUIRED  Channels
  --very-long-option-name-here INT
                              Described below its name

[Option Group: length]
  How long
  [At most 1 of the following options are allowed]
  Options:
    -t,--seconds FLOAT          Seconds
    -n,--samples UINT           Samples

Common footer.
"""


def test_the_generator_reads_short_options_groups_and_long_names(tmp_path):
    (tmp_path / "top.txt").write_text(FAKE_HELP)
    (tmp_path / "go.txt").write_text(FAKE_SUB)
    fake = tmp_path / "fake"
    fake.write_text(f'#!/bin/sh\nif [ "$1" = go ]; then cat {tmp_path}/go.txt; else cat {tmp_path}/top.txt; fi\n')
    fake.chmod(0o755)
    (tmp_path / "fake.md").write_text("# DESCRIPTION\n\nHand-written.\n\n# EXAMPLES\n\n```\nfake go x\n```\n")
    (tmp_path / "CHANGELOG.md").write_text("## [9.9.9] - 2030-01-02\n")
    out = tmp_path / "fake.1"
    subprocess.run([sys.executable, GENERATOR, str(fake), "fake", "9.9.9", "a fake tool", str(tmp_path / "fake.md"),
                    str(tmp_path / "CHANGELOG.md"), str(out), str(tmp_path / "fake.md.out")], check=True)
    roff = out.read_text()
    top, go = sections(roff, "SH")["OPTIONS"], sections(roff, "SS")["go"]
    for o in ["-d", "--device", "-r", "--rate", "FLOAT:FLOAT in [37.5 - 307200]", "The rate", "First line",
              "second line"]:
        assert o in top, (o, top)
    for o in ["WHERE", "Where to", "-c", "--channels", "--very-long-option-name-here", "Described below its name",
              "-t", "--seconds", "-n", "--samples", "length: How long", "Common footer."]:
        assert o in go, (o, go)
    # A description's next line stays in its paragraph, below its option.
    assert "--two-lines TEXT\nFirst line\nsecond line\n" in top, top
    assert "--very-long-option-name-here INT\nDescribed below its name\n" in go, go
    assert '.TH FAKE 1 "2030-01-02" "fake 9.9.9"' in roff
    assert "Hand-written." in sections(roff, "SH")["DESCRIPTION"] and "fake go x" in sections(roff, "SH")["EXAMPLES"]
