# SPDX-License-Identifier: MIT
"""Makes the wheel that needs nothing else: the package with the modules the
build generated, libKD_USB2 and the libraries it needs beyond the C and C++
runtimes (libusb-1.0 and what libusb needs), all in kdusb/_libs with the run
path $ORIGIN (patchelf), and their licences in the wheel's metadata. The
wheel is for the architecture the library was built for (a cross build makes
the target's), on any Python 3 (the package loads the library with ctypes).

Usage: make_wheel.py RECIPE.json OUT_DIR   (prints the wheel's path)
The recipe is written by the CMake build (python/CMakeLists.txt): the
package's directory, the library, where its dependencies are, the tools.
"""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import tomllib
import zipfile

import dist_info

LIBS = "_libs"  # inside the package
# What every Linux system with a C++ runtime has: never carried. The loader
# (ld-linux*) is matched by its prefix.
PLATFORM = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "libstdc++.so.6",
            "libgcc_s.so.1"}
# ELF e_machine to the platform tag's machine.
MACHINES = {62: "x86_64", 183: "aarch64", 40: "armv7l", 3: "i686"}


def fail(message: str) -> None:
    raise SystemExit(f"make_wheel: {message}")


def elf_machine(path: str) -> int:
    with open(path, "rb") as f:
        header = f.read(20)
    if header[:4] != b"\x7fELF":
        fail(f"{path} is not an ELF file")
    return int.from_bytes(header[18:20], "little" if header[5] == 1 else "big")


def dynamic(path: str, tag: str) -> list:
    """The values of one dynamic tag (NEEDED, SONAME, RUNPATH) as readelf gives them."""
    out = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True, check=True).stdout
    return [line.rsplit("[", 1)[1].rstrip("]") for line in out.splitlines() if f"({tag})" in line]


def find(soname: str, dirs: list) -> str:
    for d in dirs:
        candidate = os.path.join(d, soname)
        if os.path.exists(candidate):
            return os.path.realpath(candidate)
    fail(f"{soname} is not in any of {', '.join(dirs)}")
    return ""


def carried(library: str, dirs: list) -> dict:
    """soname: real file of every library that `library` needs, directly or
    not, outside the platform's, in the order to load them (dependencies first)."""
    found: dict = {}

    def visit(path: str) -> None:
        for soname in dynamic(path, "NEEDED"):
            if soname in PLATFORM or soname.startswith("ld-linux") or soname in found:
                continue
            real = find(soname, dirs)
            visit(real)
            found[soname] = real

    visit(library)
    return found


def copyright_of(path: str) -> tuple:
    """(package, its copyright file) of the Debian package that holds `path`."""
    # With the merged /usr, dpkg may know the file under /lib as well as /usr/lib.
    variants = [path, path[len("/usr"):] if path.startswith("/usr/") else "/usr" + path]
    for variant in variants:
        p = subprocess.run(["dpkg-query", "-S", variant], capture_output=True, text=True)
        if p.returncode == 0:
            package = p.stdout.split(":", 1)[0].split(",")[0].strip()
            notice = f"/usr/share/doc/{package}/copyright"
            if os.path.exists(notice):
                return package, notice
            fail(f"{notice} (the licence of {path}) is missing")
    fail(f"no Debian package holds {path}, so its licence is unknown: a wheel carries no library without one")
    return "", ""


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def write_wheel(path: str, files: dict, executable: set, record: str) -> None:
    """A reproducible zip: sorted entries, fixed times, plain modes."""
    stamp = (1980, 1, 1, 0, 0, 0)
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch:
        import time

        stamp = time.gmtime(max(int(epoch), 315532800))[:6]
    lines = [record_line(name, files[name]) for name in sorted(files)] + [f"{record},,"]
    entries = dict(files, **{record: ("\n".join(lines) + "\n").encode()})
    tmp = path + ".part"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        for name in sorted(entries, key=lambda n: (n == record, n)):  # RECORD last
            info = zipfile.ZipInfo(name, stamp)
            info.external_attr = (0o100755 if name in executable else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, entries[name])
    os.replace(tmp, path)


def main(argv: list) -> None:
    if len(argv) != 3:
        raise SystemExit(__doc__)
    with open(argv[1], encoding="utf-8") as f:
        recipe = json.load(f)
    out = argv[2]
    package, library, version = recipe["package"], recipe["library"], recipe["version"]
    if shutil.which(recipe["patchelf"]) is None:
        fail(f"{recipe['patchelf']} is missing (Debian's patchelf: make deps installs it)")
    with open(recipe["pyproject"], "rb") as f:
        project = tomllib.load(f)["project"]
    with open(os.path.join(os.path.dirname(recipe["pyproject"]), project["readme"]), encoding="utf-8") as f:
        readme = f.read()
    name = project["name"]

    files: dict = {}
    for entry in sorted(os.listdir(package)):
        source = os.path.join(package, entry)
        if os.path.isfile(source) and (entry.endswith(".py") or entry == "py.typed") and entry != "_location.py":
            with open(source, "rb") as f:
                files[f"{name}/{entry}"] = f.read()
    if f"{name}/_layout.py" not in files:
        fail(f"{package} lacks _layout.py: build the project first")

    machine = elf_machine(library)
    if machine not in MACHINES:
        fail(f"{library}: no wheel platform for ELF machine {machine}")
    soname = dynamic(library, "SONAME")[0]
    needed = carried(library, recipe["search"])
    libs = {soname: library, **needed}
    executable = set()
    with tempfile.TemporaryDirectory() as work:
        for so, real in libs.items():
            if elf_machine(real) != machine:
                fail(f"{real} is not for the library's architecture")
            staged = os.path.join(work, so)
            shutil.copyfile(real, staged)
            if so == soname:  # ours is built with its debugging information; the others come stripped
                subprocess.run([recipe["strip"], "--strip-debug", staged], check=True)
            subprocess.run([recipe["patchelf"], "--set-rpath", "$ORIGIN", staged], check=True)
            if dynamic(staged, "RUNPATH") != ["$ORIGIN"]:
                fail(f"patchelf did not set the run path of {so}")
            with open(staged, "rb") as f:
                files[f"{name}/{LIBS}/{so}"] = f.read()
            executable.add(f"{name}/{LIBS}/{so}")

    files[f"{name}/_location.py"] = (
        "# Generated by make wheel; do not edit.\n"
        "# The library and the libraries it needs, carried in the wheel (paths from this package's\n"
        "# directory, loaded in this order).\n"
        f"INSTALLED_LIBRARY = \"{LIBS}/{soname}\"\n"
        "BUILD_LIBRARY = None\n"
        f"CARRIED_LIBRARIES = {tuple(f'{LIBS}/{so}' for so in needed)!r}\n").encode()

    info = f"{name}-{version}.dist-info"
    files[f"{info}/METADATA"] = dist_info.metadata(project, version, readme).encode()
    files[f"{info}/top_level.txt"] = f"{name}\n".encode()
    tag = f"py3-none-linux_{MACHINES[machine]}"
    files[f"{info}/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: kdusb make_wheel.py\nRoot-Is-Purelib: false\n"
                              f"Tag: {tag}\n").encode()
    with open(recipe["license"], "rb") as f:
        files[f"{info}/licenses/LICENSE"] = f.read()
    for so, real in needed.items():
        owner, notice = copyright_of(real)
        with open(notice, "rb") as f:
            files[f"{info}/licenses/{so}.copyright"] = (
                f"{LIBS}/{so} is {real} of Debian's package {owner}, unchanged but for its run path.\n"
                f"Its licence, from {notice}:\n\n").encode() + f.read()

    os.makedirs(out, exist_ok=True)
    wheel = os.path.join(out, f"{name}-{version}-{tag}.whl")
    write_wheel(wheel, files, executable, f"{info}/RECORD")
    print(wheel)


if __name__ == "__main__":
    main(sys.argv)
