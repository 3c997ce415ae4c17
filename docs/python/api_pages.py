# SPDX-License-Identifier: MIT
"""Writes the reST pages of the Python reference, one per public module of
kdusb (not the tests, not the modules whose names start with _), so that a new
module appears by itself: the package's page documents the names of
kdusb.__all__ where users reach them (kdusb.Device), each module's page the rest
of its own. Refuses a public class, function, method or property without a
docstring, as the C reference refuses an undocumented item.

Usage: api_pages.py OUTPUT_DIR   (kdusb importable, its library loadable)
"""
import importlib
import inspect
import os
import pkgutil
import sys
from typing import List

import kdusb


def public_modules() -> List[str]:
    names = [m.name for m in pkgutil.iter_modules(kdusb.__path__)]
    return ["kdusb"] + [f"kdusb.{n}" for n in sorted(names) if not n.startswith("_") and n != "tests"]


def undocumented(module_name: str) -> List[str]:
    module = importlib.import_module(module_name)
    missing = [] if module.__doc__ else [module_name]
    for name, obj in vars(module).items():
        if name.startswith("_") or not (inspect.isclass(obj) or inspect.isfunction(obj)):
            continue
        if obj.__module__ != module_name:
            continue  # documented where it is defined
        if not inspect.getdoc(obj):
            missing.append(f"{module_name}.{name}")
        if inspect.isclass(obj):
            for member, value in vars(obj).items():
                function = value.fget if isinstance(value, property) else value
                if member.startswith("_") or not inspect.isfunction(function):
                    continue
                if not function.__doc__:
                    missing.append(f"{module_name}.{name}.{member}")
    return missing


def page(module_name: str, exported: List[str]) -> str:
    title = f"``{module_name}``"
    lines = [title, "=" * len(title), "", f".. automodule:: {module_name}"]
    if module_name == "kdusb":
        lines.append("   :members: " + ", ".join(exported))
    else:
        lines.append("   :members:")
        own = [n for n in exported if getattr(importlib.import_module(module_name), n, None) is not None]
        if own:
            lines.append("   :exclude-members: " + ", ".join(own))
    lines.append("   :show-inheritance:")
    return "\n".join(lines) + "\n"


def main(argv: List[str]) -> None:
    if len(argv) != 2:
        raise SystemExit(__doc__)
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    modules = public_modules()
    missing = [m for name in modules for m in undocumented(name)]
    if missing:
        raise SystemExit("api_pages: without a docstring: " + ", ".join(missing))
    exported = [n for n in kdusb.__all__ if not n.startswith("__")]
    wanted = {f"{name}.rst" for name in modules}
    for old in os.listdir(out):
        if old.endswith(".rst") and old not in wanted:
            os.remove(os.path.join(out, old))  # a module that is gone
    for name in modules:
        text = page(name, exported)
        path = os.path.join(out, f"{name}.rst")
        if not os.path.exists(path) or open(path, encoding="utf-8").read() != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)


if __name__ == "__main__":
    main(sys.argv)
