# SPDX-License-Identifier: MIT
"""Writes the Debian changelog of the packages from CHANGELOG.md.

Usage: debian_changelog.py CHANGELOG.md SOURCE VERSION MAINTAINER OUTPUT

Every release section "## [X.Y.Z] - YYYY-MM-DD" becomes one entry, its list
items the entry's items; "### Added" and the like name the kind of change.
The newest release must be VERSION: a version without its changelog entry is
refused, so that the changelog is kept.
"""
import datetime
import email.utils
import re
import sys
import textwrap

RELEASE = re.compile(r"^## \[(?P<version>[^]]+)\] - (?P<date>\d{4}-\d{2}-\d{2})\s*$")


def releases(lines):
    """(version, date, [(kind, item text)]) for each release, newest first."""
    out, kind, item = [], "", None
    for line in lines:
        m = RELEASE.match(line)
        if line.startswith("## "):
            item = None
            if m:
                out.append((m["version"], m["date"], []))
            else:
                out.append(None)  # "Unreleased": not in the packages
            continue
        if not out or out[-1] is None:
            continue
        if line.startswith("### "):
            kind, item = line[4:].strip(), None
        elif line.startswith("- "):
            item = [kind, line[2:].strip()]
            out[-1][2].append(item)
        elif line.startswith("  ") and item is not None and line.strip():
            item[1] += " " + line.strip()
        else:
            item = None
    return [r for r in out if r is not None]


def entry(source, version, date, items, maintainer):
    when = datetime.datetime.strptime(date, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
    text = [f"{source} ({version}) unstable; urgency=medium", ""]
    for kind, item in items:
        item = re.sub(r"`([^`]*)`", r"\1", item)
        body = f"{kind}: {item}" if kind else item
        text += textwrap.wrap(body, width=78, initial_indent="  * ", subsequent_indent="    ")
    if not items:
        text.append("  * Release " + version + ".")
    text += ["", f" -- {maintainer}  {email.utils.format_datetime(when)}", ""]
    return "\n".join(text)


def main(argv):
    path, source, version, maintainer, output = argv[1:6]
    with open(path, encoding="utf-8") as f:
        found = releases(f.read().splitlines())
    if not found:
        sys.exit(f"{path} has no release section '## [X.Y.Z] - YYYY-MM-DD'")
    if found[0][0] != version:
        sys.exit(f"{path}: the newest release is {found[0][0]}, the project is {version}: "
                 f"add the changelog entry of {version}")
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(entry(source, v, d, items, maintainer) for v, d, items in found))


if __name__ == "__main__":
    main(sys.argv)
