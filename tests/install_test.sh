#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and uses it as a new user would:
# the files in their places, a consumer project built with CMake and one with
# pkg-config (the C example) run under the simulated device, the installed
# kdusb and Python package; and before that, the same C consumer built with
# the build tree's pkg-config file. (The Debian packages: package_test.sh.)
# Usage: install_test.sh BUILD_DIR SOURCE_DIR PYTHON_DIR VENDOR_HEX
# A cross build's test sets KD_TOOLCHAIN_FILE, CC, PKG_CONFIG, KD_TEST_PYTHON
# (the target's interpreter) and KD_CROSS_LIBRARY_PATH (where the target's
# umockdev preload is); the programs run under qemu-user.
set -eu
CC=${CC:-cc} PKG_CONFIG=${PKG_CONFIG:-pkg-config} python=${KD_TEST_PYTHON:-/usr/bin/python3}
toolchain=""
[ -n "${KD_TOOLCHAIN_FILE:-}" ] && toolchain="-DCMAKE_TOOLCHAIN_FILE=$KD_TOOLCHAIN_FILE"
build=$1 src=$2 pydir=$3 vendor=$4
sim=$build/tools/kdusb-sim
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The build tree's kd-usb2.pc: the tree's headers and library, which the
# program finds by its run path.
# shellcheck disable=SC2046
$CC -std=c99 -Wall -Wextra -pedantic -Werror "$src/examples/minimal_host.c" -o "$root/tree_host" \
  $(PKG_CONFIG_PATH="$build" $PKG_CONFIG --cflags --libs kd-usb2) -pthread || fail "pkg-config from the build tree"
env LD_LIBRARY_PATH="${KD_CROSS_LIBRARY_PATH:-}" "$sim" -- "$root/tree_host" | grep -q "^scan: 10[0-9][0-9] samples" \
  || fail "the build tree's pkg-config consumer"

cmake --install "$build" --prefix "$root" >/dev/null
libdir=$(sed -n 's/^libdir=\${prefix}\///p' "$build/install/kd-usb2.pc")
for f in include/KD_USB2.h include/KD_USB2_vendor.h "$libdir/pkgconfig/kd-usb2.pc" \
         "$libdir/cmake/KD_USB2/KD_USB2Config.cmake" "$libdir/cmake/KD_USB2/KD_USB2ConfigVersion.cmake" \
         bin/kdusb bin/kdusb-sim "$libdir/kdusb-sim/libkdsim-preload.so" \
         share/man/man1/kdusb.1.gz share/man/man1/kdusb-sim.1.gz \
         "$pydir/kdusb/__init__.py" "$pydir/kdusb/_layout.py"; do
  [ -e "$root/$f" ] || fail "$f is not installed"
done
[ -e "$root/$pydir/kdusb/tests" ] && fail "the package's tests are installed"
[ "$(readlink "$root/$libdir/libKD_USB2.so")" = libKD_USB2.so.1 ] || fail "libKD_USB2.so is not the link to the SONAME"
readelf -d "$root/$libdir/libKD_USB2.so.1" | grep -q 'SONAME.*\[libKD_USB2.so.1\]' || fail "no SONAME libKD_USB2.so.1"
grep -q "ATTR{idVendor}==\"$vendor\", TAG+=\"uaccess\"" "$root/lib/udev/rules.d/70-kd-usb2.rules" || fail "uaccess rule"
grep -q "ATTR{idVendor}==\"$vendor\", GROUP=\"plugdev\", MODE=\"0660\"" "$root/lib/udev/rules.d/70-kd-usb2-plugdev.rules" \
  || fail "plugdev rule"

# The installed kdusb-sim finds its preload library beside it in the prefix.
"$root/bin/kdusb-sim" -- sh -c 'echo "$LD_PRELOAD"' | grep -q "/$libdir/kdusb-sim/libkdsim-preload.so:" \
  || fail "the installed kdusb-sim does not preload its library"

# A consumer project with find_package(KD_USB2) and KD_USB2::KD_USB2.
cmake -S "$src/examples" -B "$root/cmake-consumer" -DCMAKE_PREFIX_PATH="$root" $toolchain >/dev/null
cmake --build "$root/cmake-consumer" >/dev/null
"$sim" -- "$root/cmake-consumer/minimal_host" | grep -q "^scan: 10[0-9][0-9] samples" || fail "CMake consumer"

# The same program built with pkg-config alone.
export PKG_CONFIG_PATH="$root/$libdir/pkgconfig"
[ "$($PKG_CONFIG --modversion kd-usb2)" = "$(sed -n 's/^Version: //p' "$build/kd-usb2.pc")" ] || fail "pkg-config version"
# shellcheck disable=SC2046
$CC -std=c99 -Wall -Wextra -pedantic -Werror "$src/examples/minimal_host.c" -o "$root/pc_host" \
  $($PKG_CONFIG --cflags --libs kd-usb2) -pthread
LD_LIBRARY_PATH="$root/$libdir${KD_CROSS_LIBRARY_PATH:+:$KD_CROSS_LIBRARY_PATH}" "$sim" -- "$root/pc_host" | grep -q "^scan: 10[0-9][0-9] samples" || fail "pkg-config consumer"

# The installed tool and Python package find the installed library by themselves
# (a cross build's path holds the target's umockdev preload, no library of ours).
export LD_LIBRARY_PATH="${KD_CROSS_LIBRARY_PATH:-}"
env -u KDUSB_LIBRARY "$sim" -- "$root/bin/kdusb" digin | grep -q "^0 (0b0000)$" \
  || fail "installed kdusb"
env -u KDUSB_LIBRARY PYTHONPATH="$root/$pydir" "$sim" -- "$python" -c \
  "import kdusb, kdusb._binding as b, os; assert b.LIBRARY_PATH.startswith('$root'), b.LIBRARY_PATH
with kdusb.Device() as d: print(d.digital_inputs())" | grep -q "^0$" || fail "installed Python package"
version=$(sed -n 's/^Version: //p' "$build/kd-usb2.pc")
PYTHONPATH="$root/$pydir" /usr/bin/python3 -c "import importlib.metadata as m
assert m.version('kdusb') == '$version', m.version('kdusb')" || fail "the installed package's metadata"

echo "install test passed"
