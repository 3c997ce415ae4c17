# SPDX-License-Identifier: MIT
"""pip install ./python: the package, with the two modules a CMake build
generates (kdusb/_layout.py from the header, kdusb/_location.py naming the
built library). The build is ../build, or the directory in KDUSB_BUILD_DIR.
setuptools' own working files (build/, kdusb.egg-info/) go into that build
directory too, so that the source tree stays as it was.

This install uses the build tree's library; `make wheel` makes a wheel that
carries its own (make_wheel.py)."""
import os
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATED = ("_layout.py", "_location.py")


def _build_dir() -> str:
    return os.path.abspath(os.environ.get("KDUSB_BUILD_DIR") or os.path.join(HERE, "..", "build"))


def _generated_dir() -> str:
    found = os.path.join(_build_dir(), "python", "kdusb")
    missing = [name for name in GENERATED if not os.path.exists(os.path.join(found, name))]
    if missing:
        raise SystemExit(f"kdusb: {found} lacks {', '.join(missing)}: build the project first (make build), or "
                         "set KDUSB_BUILD_DIR to its CMake build directory. `make wheel` makes a wheel that "
                         "carries the library")
    return found


def _version() -> str:
    namespace: dict = {}
    with open(os.path.join(_generated_dir(), "_layout.py"), encoding="utf-8") as f:
        exec(f.read(), namespace)
    return str(namespace["VERSION"])


class BuildWithGenerated(build_py):
    """Adds the build's generated modules to the package."""

    def run(self) -> None:
        super().run()
        for name in GENERATED:
            shutil.copyfile(os.path.join(_generated_dir(), name), os.path.join(self.build_lib, "kdusb", name))


def _work_dir() -> str:
    work = os.path.join(_build_dir(), "python", "setuptools")
    os.makedirs(work, exist_ok=True)
    return work


setup(version=_version(), cmdclass={"build_py": BuildWithGenerated},
      options={"build": {"build_base": _work_dir()}, "egg_info": {"egg_base": _work_dir()}})
