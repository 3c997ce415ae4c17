#!/bin/sh
# SPDX-License-Identifier: MIT
# The wheel as a new user gets it: made from this build as `make wheel` makes
# it, installed with pip into a fresh virtual environment (numpy from the
# system's packages), and used where nothing else of the project can be
# reached: in a mount namespace that hides the build and source trees, with no
# libKD_USB2 on the loader's path and no other kdusb package on Python's. There
# it imports, uses its own library and libusb (the process's mappings say so)
# and streams every sample of the counter signal under an installed kdusb-sim.
# Usage: wheel_test.sh BUILD_DIR SOURCE_DIR
# KD_TEST_PYTHON is the target's interpreter (a cross build's runs under
# qemu-user), KD_HOST_PYTHON this machine's (it makes the wheel and runs pip),
# KD_CROSS_LIBRARY_PATH a cross build's path to the target's umockdev preload.
# Exit status 77 (skipped): this machine cannot give the test a clean place.
set -eu
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
python=${KD_TEST_PYTHON:-/usr/bin/python3} host=${KD_HOST_PYTHON:-/usr/bin/python3}
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
work=$(mktemp -d /tmp/kd-wheel-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

# ---- the wheel: its name, its files, its libraries
wheel=$("$host" "$src/python/make_wheel.py" "$build/python/wheel_recipe.json" "$work/dist") || fail "make_wheel.py"
platform=$("$python" -c "import sysconfig; print(sysconfig.get_platform().replace('-', '_'))")
version=$(sed -n 's/^Version: //p' "$build/kd-usb2.pc")
[ "$(basename "$wheel")" = "kdusb-$version-py3-none-$platform.whl" ] || fail "the wheel is $wheel, for $platform"
mkdir "$work/unpacked"
"$host" - "$wheel" "$work/unpacked" "$build" <<'EOF' || fail "the wheel's files"
import base64, hashlib, sys, zipfile
wheel, out, build = sys.argv[1:]
with zipfile.ZipFile(wheel) as z:
    names = set(z.namelist())
    info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/RECORD"))
    wanted = {"kdusb/__init__.py", "kdusb/_layout.py", "kdusb/_location.py", "kdusb/py.typed",
              "kdusb/_libs/libKD_USB2.so.1", "kdusb/_libs/libusb-1.0.so.0", f"{info}/METADATA", f"{info}/WHEEL",
              f"{info}/licenses/LICENSE", f"{info}/licenses/libusb-1.0.so.0.copyright"}
    assert wanted <= names, sorted(wanted - names)
    assert not any("/tests/" in n for n in names), "the package's tests are in the wheel"
    record = {}
    for line in z.read(f"{info}/RECORD").decode().splitlines():
        name, digest, size = line.rsplit(",", 2)
        record[name] = (digest, size)
    assert set(record) == names, sorted(set(record) ^ names)
    for name in names - {f"{info}/RECORD"}:
        data = z.read(name)
        digest = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert record[name] == (digest, str(len(data))), f"RECORD is wrong for {name}"
        assert build.encode() not in data, f"{name} names the build tree"
    z.extractall(out)
EOF
libs=$work/unpacked/kdusb/_libs
machine=$(readelf -h "$build/src/libKD_USB2.so.1" | sed -n 's/^ *Machine: *//p')
for f in "$libs"/*; do
  so=$(basename "$f")
  [ "$(readelf -h "$f" | sed -n 's/^ *Machine: *//p')" = "$machine" ] || fail "$so is not for $machine"
  readelf -d "$f" | grep -q "(RUNPATH) *Library runpath: \[\$ORIGIN\]$" || fail "$so: the run path is not \$ORIGIN"
  # What a carried library needs is carried too, or is the C and C++ runtime.
  for needed in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    case $needed in libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | libstdc++.so.* | \
      libgcc_s.so.* | ld-linux*) continue ;;
    esac
    [ -e "$libs/$needed" ] || fail "$so needs $needed, which the wheel does not carry"
  done
done

# ---- a clean place: nobody installs the Debian packages meanwhile (the
# package test holds this lock), a mount namespace for hiding the trees
lock=/run/lock/kd-usb2-package-test.lock
[ -d /run/lock ] || lock=/tmp/kd-usb2-package-test.lock
if [ -e "$lock" ]; then exec 9<"$lock"; else exec 9>"$lock"; fi  # a lock needs no write permission
flock -w 600 9 || fail "a package test holds $lock"
unshare="unshare -m"  # as root; otherwise in a user namespace of its own, where there is one
unshare -m true 2>/dev/null || unshare="unshare -r -m"
# shellcheck disable=SC2016,SC2086  # the inner script's own arguments; $unshare is a command and its options
isolated() {
  env -i PATH=/usr/bin:/bin HOME="$work" ${KD_CROSS_LIBRARY_PATH:+LD_LIBRARY_PATH="$KD_CROSS_LIBRARY_PATH"} \
    $unshare sh -c 'mount -t tmpfs kd-hidden "$0" && mount -t tmpfs kd-hidden "$1" && cd "$2" && shift 2 && exec "$@"' \
    "$build" "$src" "$work" "$@"
}
isolated true 2>/dev/null || skip "no mount namespace here (unshare -m needs root or user namespaces), so the trees cannot be hidden"
isolated sh -c "[ ! -e '$build/src' ] && [ ! -e '$src/python' ]" || fail "the trees are not hidden"
# shellcheck disable=SC2016
isolated "$python" -c 'import ctypes
try:
    ctypes.CDLL("libKD_USB2.so.1")
except OSError:
    pass
else:
    raise SystemExit("libKD_USB2.so.1 is on the loader path")
try:
    import kdusb
except ModuleNotFoundError:
    pass
else:
    raise SystemExit(f"another kdusb package is on the path: {kdusb.__file__}")' \
  || skip "this machine has a libKD_USB2 or a kdusb package installed (the Debian packages?): purge them to test the wheel"

# ---- kdusb-sim as installed (nothing of it in the build tree), a fresh venv with the wheel
cmake --install "$build" --component sim --prefix "$work/sim" >/dev/null || fail "cmake --install --component sim"
venv=$work/venv
if [ "$python" = "$host" ]; then
  "$python" -m venv --system-site-packages "$venv" || fail "venv"
  isolated "$venv/bin/pip" install -q --no-index --no-cache-dir "$wheel" || fail "pip install $wheel"
else  # the target's interpreter has no pip of its own: this machine's installs for it
  "$python" -m venv --system-site-packages --without-pip "$venv" || fail "venv"
  isolated "$host" -m pip --python "$venv/bin/python" install -q --no-index --no-cache-dir "$wheel" \
    || fail "pip install $wheel"
fi

cat >"$work/use.py" <<'EOF'
import importlib.metadata as metadata, os, sys
import numpy as np
import kdusb, kdusb._binding as b, kdusb._location as location, kdusb._usb as usb

venv, version = sys.argv[1:]
package = os.path.dirname(kdusb.__file__)
assert package.startswith(venv + "/"), package
assert b.LIBRARY_PATH == os.path.join(package, location.INSTALLED_LIBRARY), b.LIBRARY_PATH
assert kdusb.__version__ == version and metadata.version("kdusb") == version
assert usb.error_name(-9) == "LIBUSB_ERROR_PIPE"
with kdusb.Device(rate=307200) as d:
    with d.stream(channels=4, samples=40000, block=500) as s:
        raw = np.concatenate([block.raw for block in s]).reshape(-1)
    assert s.end is kdusb.ScanEnd.SAMPLE_COUNT, s.end
assert len(raw) == 40000 and np.array_equal(raw, np.arange(len(raw)) & 0xFFFFFF), "samples lost or out of order"
mapped = {line.split()[-1] for line in open("/proc/self/maps") if "/" in line}
ours = {p for p in mapped if os.path.basename(p).split(".so")[0] in ("libKD_USB2", "libusb-1.0", "libudev")}
carried = {os.path.join(package, p) for p in (location.INSTALLED_LIBRARY, *location.CARRIED_LIBRARIES)}
assert os.path.join(package, "_libs", "libusb-1.0.so.0") in carried, carried
assert ours == carried, f"mapped {sorted(ours)}, carried {sorted(carried)}"
print(f"the wheel's own library streamed {len(raw)} samples")
EOF
out=$(isolated "$work/sim/bin/kdusb-sim" --signal counter -- "$venv/bin/python" "$work/use.py" "$venv" "$version") \
  || fail "the wheel under kdusb-sim: $out"
echo "$out"
echo "wheel test passed: $(basename "$wheel")"
