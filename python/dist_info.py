# SPDX-License-Identifier: MIT
"""Writes the package's metadata as an install holds it, from pyproject.toml:
DIR/kdusb-VERSION.dist-info/METADATA and top_level.txt, so that
importlib.metadata (and pip) know the package that CMake and the Debian package
install. Other versions' metadata in DIR are removed.

Usage: dist_info.py PYPROJECT.toml VERSION DIR
"""
import glob
import os
import shutil
import sys
import tomllib


def metadata(project: dict, version: str, readme: str) -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {version}",
             f"Summary: {project['description']}"]
    if "license" in project:
        lines.append(f"License: {project['license']['text']}")
    lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Requires-Dist: {d}" for d in project.get("dependencies", [])]
    for extra, wanted in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {d}; extra == "{extra}"' for d in wanted]
    lines.append("Description-Content-Type: text/markdown")
    return "\n".join(lines) + "\n\n" + readme


def main(argv: list) -> None:
    if len(argv) != 4:
        raise SystemExit(__doc__)
    pyproject, version, out = argv[1:]
    with open(pyproject, "rb") as f:
        project = tomllib.load(f)["project"]
    with open(os.path.join(os.path.dirname(pyproject), project["readme"]), encoding="utf-8") as f:
        readme = f.read()
    name = project["name"]
    target = os.path.join(out, f"{name}-{version}.dist-info")
    for old in glob.glob(os.path.join(out, f"{name}-*.dist-info")):
        if old != target:
            shutil.rmtree(old)
    os.makedirs(target, exist_ok=True)
    with open(os.path.join(target, "METADATA"), "w", encoding="utf-8") as f:
        f.write(metadata(project, version, readme))
    with open(os.path.join(target, "top_level.txt"), "w", encoding="utf-8") as f:
        f.write(name + "\n")


if __name__ == "__main__":
    main(sys.argv)
