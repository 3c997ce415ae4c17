# SPDX-License-Identifier: MIT
"""Writes a tool's manual page (and its page of the HTML reference) from the
tool's own help, so that the page cannot drift from the program, plus the
hand-written sections of a small Markdown file.

Usage: tool_reference.py PROGRAM NAME VERSION SUMMARY SECTIONS.md CHANGELOG.md OUT.1 [OUT.md]

The help is CLI11's: PROGRAM --help, and PROGRAM SUBCOMMAND --help for every
subcommand it lists, so that a new option or subcommand appears by itself.
SECTIONS.md holds "# TITLE" sections: DESCRIPTION follows the help's own
description, the others follow the options and subcommands in their order.
Their text is paragraphs, ``` code blocks and "- " lists; an item that starts
with `TERM`: becomes a tagged paragraph.
"""
import re
import subprocess
import sys
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

HELP_COLUMN = 30  # the column of CLI11's descriptions (its default column_width)
SECTION_NAMES = re.compile(r"^(Positionals|Options|Subcommands):$")
GROUP = re.compile(r"^\[Option Group: (?P<name>.+)\]$")


@dataclass
class Entry:
    """One option, positional or subcommand line of a help: its name part
    ("-c,--channels INT REQUIRED") and its description."""

    name: str
    text: str = ""


@dataclass
class Group:
    title: str  # "" for the plain sections
    intro: List[str] = field(default_factory=list)
    entries: List[Entry] = field(default_factory=list)


@dataclass
class Help:
    description: List[str] = field(default_factory=list)
    usage: str = ""
    positionals: List[Entry] = field(default_factory=list)
    groups: List[Group] = field(default_factory=list)  # the options, then each option group
    subcommands: List[Entry] = field(default_factory=list)
    footer: List[str] = field(default_factory=list)
    text: str = ""


def run_help(program: str, *words: str) -> str:
    p = subprocess.run([program, *words, "--help"], capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        raise SystemExit(f"tool_reference: {program} {' '.join(words)} --help failed ({p.returncode}): {p.stderr}")
    return p.stdout


def parse_help(text: str) -> Help:
    """CLI11's help: description, "Usage:", sections of entries, option groups, footer."""
    h = Help(text=text)
    lines = text.rstrip("\n").split("\n")
    i = 0
    while i < len(lines) and not lines[i].startswith("Usage:"):
        h.description.append(lines[i])
        i += 1
    if i == len(lines):
        raise SystemExit("tool_reference: the help has no Usage line")
    h.usage = lines[i][len("Usage:"):].strip()
    i += 1
    current: Optional[List[Entry]] = None
    group: Optional[Group] = None
    indent = 2
    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        section = SECTION_NAMES.match(stripped)
        started = GROUP.match(stripped)
        if not stripped:
            current, group = None, None
            i += 1
            continue
        if started and not line.startswith(" "):
            group = Group(started["name"])
            h.groups.append(group)
            current, indent = None, 4
        elif section and (group is not None or not line.startswith(" ")):
            kind = section.group(1)
            if group is not None:
                current = group.entries
            elif kind == "Positionals":
                current, indent = h.positionals, 2
            elif kind == "Options":
                g = Group("")
                h.groups.insert(0, g)
                current, indent = g.entries, 2
            else:
                current, indent = h.subcommands, 2
        elif group is not None and current is None:
            group.intro.append(stripped)
        elif current is not None:
            column = HELP_COLUMN + indent - 2
            if len(line) - len(line.lstrip()) >= column and current:  # a description's next line
                current[-1].text += "\n" + line.strip()
            elif len(line) > column and line[:column].endswith(" ") and line[:column].strip():
                current.append(Entry(line[:column].strip(), line[column:].strip()))
            else:  # a long name part: the description starts on the next line
                current.append(Entry(stripped))
        else:
            h.footer = lines[i:]
            break
        i += 1
    return h


def option_names(entry: Entry) -> List[str]:
    """"-c,--channels INT REQUIRED" -> ["-c", "--channels"]."""
    return entry.name.split()[0].split(",")


# ---- hand-written sections ---------------------------------------------------------------------
def read_sections(path: str) -> List[Tuple[str, List[str]]]:
    sections: List[Tuple[str, List[str]]] = []
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if line.startswith("# "):
                sections.append((line[2:].strip(), []))
            elif sections:
                sections[-1][1].append(line)
            elif line.strip() and not line.startswith("<!--"):
                raise SystemExit(f"tool_reference: {path}: text before the first section: {line!r}")
    return sections


def blocks(lines: List[str]) -> List[Tuple[str, List[str]]]:
    """("code" | "list" | "text", lines) in order."""
    out: List[Tuple[str, List[str]]] = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
        elif line.startswith("```"):
            end = i + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            out.append(("code", lines[i + 1:end]))
            i = end + 1
        else:
            end = i
            while end < len(lines) and lines[end].strip() and not lines[end].startswith("```"):
                end += 1
            out.append(("list" if line.startswith("- ") else "text", lines[i:end]))
            i = end
    return out


def list_items(lines: List[str]) -> List[str]:
    items: List[str] = []
    for line in lines:
        if line.startswith("- "):
            items.append(line[2:].strip())
        else:
            items[-1] += " " + line.strip()
    return items


TERM = re.compile(r"^`(?P<term>[^`]+)`:\s*(?P<text>.*)$")


# ---- roff --------------------------------------------------------------------------------------
def roff_escape(text: str) -> str:
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def roff_inline(text: str) -> str:
    """`code` bold, *words* italic, the rest escaped."""
    out = []
    for i, part in enumerate(re.split(r"`([^`]*)`", text)):
        if i % 2:
            out.append("\\fB" + roff_escape(part) + "\\fR")
        else:
            part = roff_escape(part)
            out.append(re.sub(r"\*([^*\s][^*]*)\*", r"\\fI\1\\fR", part))
    return "".join(out)


def roff_blocks(lines: List[str]) -> List[str]:
    out: List[str] = []
    for kind, body in blocks(lines):
        if kind == "code":
            out += [".PP", ".RS 4", ".nf"] + [roff_escape(b) if b else "" for b in body] + [".fi", ".RE"]
        elif kind == "list":
            for item in list_items(body):
                m = TERM.match(item)
                if m:
                    out += [".TP", "\\fB" + roff_escape(m["term"]) + "\\fR", roff_inline(m["text"])]
                else:
                    out += [".IP \\(bu 2", roff_inline(item)]
        else:
            out += [".PP", roff_inline(" ".join(b.strip() for b in body))]
    return out


def roff_entry(entry: Entry) -> List[str]:
    words = entry.name.split()
    names = ", ".join("\\fB" + roff_escape(n) + "\\fR" for n in words[0].split(","))
    rest = "\\ ".join(roff_escape(w) for w in words[1:])  # a tag is not broken across lines
    head = names + (" \\fI" + rest + "\\fR" if rest else "")
    return [".TP", head] + [roff_escape(t) for t in entry.text.split("\n") if t] if entry.text else [".TP", head]


def roff_footer(lines: List[str]) -> List[str]:
    """Plain lines as paragraphs, indented ones kept as they are."""
    out: List[str] = []
    verbatim = False
    for line in lines:
        if not line.strip():
            continue
        if line.startswith(" "):
            if not verbatim:
                out += [".PP", ".RS 2", ".nf"]
                verbatim = True
            out.append(roff_escape(line))
        else:
            if verbatim:
                out += [".fi", ".RE"]
                verbatim = False
            out += [".PP", roff_escape(line)]
    if verbatim:
        out += [".fi", ".RE"]
    return out


def help_options(h: Help, skip_help: bool) -> List[str]:
    out: List[str] = []
    for p in h.positionals:
        out += roff_entry(p)
    for g in h.groups:
        if g.title:
            out += [".PP", "\\fI" + roff_escape(g.title) + "\\fR: " + roff_escape(" ".join(g.intro))]
        for e in g.entries:
            if skip_help and "--help" in option_names(e):
                continue
            out += roff_entry(e)
    return out


def write_man(name: str, version: str, date: str, summary: str, top: Help, subs: List[Tuple[Entry, Help]],
              sections: List[Tuple[str, List[str]]], path: str) -> None:
    out = [f'.\\" Generated by docs/man/tool_reference.py from {name} --help; do not edit.',
           f'.TH {name.upper()} 1 "{date}" "{name} {version}" "User Commands"', ".nh", ".ad l",
           ".SH NAME", f"{roff_escape(name)} \\- {roff_escape(summary)}", ".SH SYNOPSIS", ".nf"]
    out += [roff_escape(top.usage)] + [roff_escape(h.usage) for _, h in subs] + [".fi"]
    out += [".SH DESCRIPTION", ".PP", roff_escape(" ".join(line.strip() for line in top.description))]
    handwritten = dict(sections)
    out += roff_blocks(handwritten.get("DESCRIPTION", []))
    out += [".SH OPTIONS"] + help_options(top, skip_help=False) + roff_footer(top.footer)
    if subs:
        # Lines in every subcommand's footer (the common options) are said once.
        common = set.intersection(*(set(line for line in h.footer if line.strip()) for _, h in subs)) \
            if len(subs) > 1 else set()
        out += [".SH SUBCOMMANDS", ".PP", "Every subcommand takes \\fB\\-h\\fR, \\fB\\-\\-help\\fR."]
        out += roff_footer([line for line in subs[0][1].footer if line in common])
        for entry, h in subs:
            out += [f".SS {roff_escape(entry.name)}", ".PP", roff_escape(" ".join(h.description)),
                    ".PP", "\\fB" + roff_escape(h.usage) + "\\fR"]
            out += help_options(h, skip_help=True)
            out += roff_footer([line for line in h.footer if line not in common])
    for title, body in sections:
        if title != "DESCRIPTION":
            out += [f".SH {roff_escape(title)}"] + roff_blocks(body)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


# ---- the page of the HTML reference (Doxygen Markdown) -----------------------------------------
def md_title(title: str) -> str:
    return title[0] + title[1:].lower()


def write_markdown(name: str, summary: str, top: Help, subs: List[Tuple[Entry, Help]],
                   sections: List[Tuple[str, List[str]]], path: str) -> None:
    anchor = re.sub(r"\W", "_", name)
    handwritten = dict(sections)
    out = [f"# {name}(1): {summary} {{#{anchor}_command}}", "",
           f"The manual page of `{name}` as `man {name}` shows it, made from the same help.", "",
           "## Synopsis", "", "```", top.usage] + [h.usage for _, h in subs] + ["```", ""]
    out += ["## Description", ""] + handwritten.get("DESCRIPTION", []) + [""]
    out += ["## Options", "", "```", top.text.rstrip("\n"), "```", ""]
    if subs:
        out += ["## Subcommands", ""]
        for entry, h in subs:
            label = anchor + "_" + re.sub(r"\W", "_", entry.name)
            out += [f"### {entry.name} {{#{label}}}", "", "```",
                    h.text.rstrip("\n"), "```", ""]
    for title, body in sections:
        if title != "DESCRIPTION":
            out += [f"## {md_title(title)}", ""] + body + [""]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out).rstrip("\n") + "\n")


def release_date(changelog: str, version: str) -> str:
    with open(changelog, encoding="utf-8") as f:
        m = re.search(r"^## \[" + re.escape(version) + r"\] - (\d{4}-\d{2}-\d{2})", f.read(), re.M)
    if not m:
        raise SystemExit(f"tool_reference: {changelog} has no entry for {version}")
    return m.group(1)


def main(argv: List[str]) -> None:
    if len(argv) not in (8, 9):
        raise SystemExit(__doc__)
    program, name, version, summary, sections_path, changelog, man_path = argv[1:8]
    top = parse_help(run_help(program))
    subs = [(s, parse_help(run_help(program, s.name))) for s in top.subcommands]
    sections = read_sections(sections_path)
    write_man(name, version, release_date(changelog, version), summary, top, subs, sections, man_path)
    if len(argv) == 9:
        write_markdown(name, summary, top, subs, sections, argv[8])


if __name__ == "__main__":
    main(sys.argv)
