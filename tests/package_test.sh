#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian packages as a user gets them: lintian-clean, each file in its
# package, installed with dpkg on this machine, working (kdusb and its man
# page, the Python package and its metadata, the reference, a pkg-config and a
# CMake consumer under kdusb-sim), then purged, leaving nothing behind.
# Usage: package_test.sh DEB_DIR SOURCE_DIR (as root: it runs dpkg)
# With DEB_HOST_ARCH set to another architecture (make package-test ARCH=arm64)
# the packages are that architecture's: checked as far as installing them,
# which this machine cannot (kdusb-sim needs that architecture's umockdev).
set -eu
debs=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "the package test installs packages with dpkg: run it as root"

packages="libkd-usb2-1 libkd-usb2-dev kdusb python3-kdusb kdusb-sim libkd-usb2-doc"
debug_packages="libkd-usb2-1-dbgsym kdusb-dbgsym kdusb-sim-dbgsym"
version=$(dpkg-deb -f "$debs"/libkd-usb2-1_*.deb Version) || fail "no libkd-usb2-1 package in $debs"
native=$(dpkg --print-architecture)
arch=${DEB_HOST_ARCH:-$native}
# The Python package and the documentation are the same on every architecture.
arch_of() { case $1 in python3-kdusb | libkd-usb2-doc) echo all ;; *) echo "$arch" ;; esac; }
deb() { echo "$debs/${1}_${version}_$(arch_of "$1").deb"; }
ddeb() { echo "$debs/${1}_${version}_$arch.ddeb"; }
for p in $packages; do
  [ -f "$(deb "$p")" ] || fail "$(deb "$p") was not built"
  [ "$(dpkg-deb -f "$(deb "$p")" Architecture)" = "$(arch_of "$p")" ] || fail "$p is not Architecture: $(arch_of "$p")"
done
for p in $debug_packages; do [ -f "$(ddeb "$p")" ] || fail "$(ddeb "$p") was not built"; done

# One package test at a time on this machine, and never over packages that
# someone installed: removing them at the end would take them away.
lock=/run/lock/kd-usb2-package-test.lock
[ -d /run/lock ] || lock=/tmp/kd-usb2-package-test.lock
exec 9>"$lock"
flock -w 900 9 || fail "another package test holds $lock"
installed() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | grep -q '^.[^n]'; }
# They depend on each other: one dpkg command for all of them orders the removal itself.
present=""
for p in $packages $debug_packages; do installed "$p" && present="$present $p"; done
[ -z "$present" ] || fail "packages of this project are installed on this machine:$present. \
Remove them first, all in one command: dpkg --purge$present"

work=$(mktemp -d)
purge() {
  present=""
  for p in $packages $debug_packages; do installed "$p" && present="$present $p"; done
  [ -z "$present" ] || dpkg --purge $present >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; return 1; }
}
trap 'purge; rm -rf "$work"' EXIT

# ---- lintian: no error and no warning (info tags are printed, not fatal). No
# tag is overridden today; one that must be gets a lintian override in the
# package with the reason beside it.
status=0
# shellcheck disable=SC2046
lintian --info --fail-on error,warning $(for p in $packages; do deb "$p"; done) \
  $(for p in $debug_packages; do ddeb "$p"; done) >"$work/lintian.log" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ "$status" -eq 0 ] || fail "lintian (status $status)"

# ---- each file in its package, and the dependencies a plain install pulls in
contents() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./|/|'; }
has() { contents "$1" | grep -qx -- "$2" || fail "$1 lacks $2"; }
lacks() { if contents "$1" | grep -q -- "$2"; then fail "$1 holds $2"; fi; }
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
lib=/usr/lib/$multiarch
pydir=/usr/lib/python3/dist-packages/kdusb
for p in $packages; do has "$p" "/usr/share/doc/$p/copyright"; has "$p" "/usr/share/doc/$p/changelog.gz"; done
has libkd-usb2-1 "$lib/libKD_USB2.so.1"
has libkd-usb2-1 "$lib/libKD_USB2.so.$version"
has libkd-usb2-1 /usr/lib/udev/rules.d/70-kd-usb2.rules
has libkd-usb2-1 /usr/lib/udev/rules.d/70-kd-usb2-plugdev.rules
lacks libkd-usb2-1 '\.h$'
lacks libkd-usb2-1 'libKD_USB2\.so$'
has libkd-usb2-dev /usr/include/KD_USB2.h
has libkd-usb2-dev /usr/include/KD_USB2_vendor.h
has libkd-usb2-dev "$lib/libKD_USB2.so"
has libkd-usb2-dev "$lib/pkgconfig/kd-usb2.pc"
has libkd-usb2-dev "$lib/cmake/KD_USB2/KD_USB2Config.cmake"
lacks libkd-usb2-dev 'libKD_USB2\.so\.'
has kdusb /usr/bin/kdusb
has kdusb /usr/share/man/man1/kdusb.1.gz
has kdusb /usr/share/bash-completion/completions/kdusb
has python3-kdusb "$pydir/__init__.py"
has python3-kdusb "$pydir/_layout.py"
has python3-kdusb "/usr/lib/python3/dist-packages/kdusb-$version.dist-info/METADATA"
lacks python3-kdusb '/tests/'
lacks python3-kdusb "$multiarch"  # nothing of one architecture in an Architecture: all package
doc=/usr/share/doc/libkd-usb2-doc
for f in README.md examples/minimal_host.c examples/minimal_host.py examples/stream_to_file.c examples/running_mean.py \
         examples/two_devices.c examples/read_and_stream.c examples/kdusb_session.sh examples/trigger_capture.py \
         examples/CMakeLists.txt docs/behaviour-notes.md docs/arm64.md docs/layout.md bench/results.md html/index.html \
         html/kdusb_command.html html/search/search.js html/python/index.html html/python/search.html \
         html/python/api/kdusb.html; do
  has libkd-usb2-doc "$doc/$f"
done
has libkd-usb2-doc /usr/share/doc-base/libkd-usb2-doc.reference
lacks libkd-usb2-doc '\.buildinfo$\|\.doctree$'
# Sphinx's scripts are Debian's (libjs-sphinxdoc), linked, not copies.
dpkg-deb -c "$(deb libkd-usb2-doc)" | grep "^l.* \./usr/share/doc/libkd-usb2-doc/html/python/_static/searchtools.js -> \.\./.*javascript/sphinxdoc/" >/dev/null \
  || fail "libkd-usb2-doc does not link searchtools.js to libjs-sphinxdoc's"
dpkg-deb -f "$(deb libkd-usb2-doc)" Depends | grep -q "libjs-sphinxdoc" || fail "libkd-usb2-doc does not depend on libjs-sphinxdoc"
for s in python3-matplotlib python3-h5py python3-pandas python3-xarray; do
  dpkg-deb -f "$(deb python3-kdusb)" Suggests | grep -q "$s" || fail "python3-kdusb does not suggest $s"
done
# h5clear (hdf5-tools) clears the mark that a killed scan leaves in its HDF5 file.
dpkg-deb -f "$(deb kdusb)" Suggests | grep -q "hdf5-tools" || fail "kdusb does not suggest hdf5-tools"
has kdusb-sim /usr/bin/kdusb-sim
has kdusb-sim "$lib/kdusb-sim/libkdsim-preload.so"
has kdusb-sim /usr/share/man/man1/kdusb-sim.1.gz
depends() { dpkg-deb -f "$(deb "$1")" Depends; }
depends libkd-usb2-1 | grep -q 'libusb-1.0-0 ' || fail "libkd-usb2-1 does not depend on libusb-1.0-0"
for p in libkd-usb2-1 kdusb python3-kdusb; do
  depends "$p" | grep -Eq -- '-dev|pkg-config|umockdev' && fail "$p pulls in $(depends "$p")"
done
for p in libkd-usb2-dev kdusb python3-kdusb; do
  depends "$p" | grep -q "libkd-usb2-1 (= $version)" || fail "$p does not depend on libkd-usb2-1 (= $version)"
done
depends kdusb-sim | grep -q libumockdev0 || fail "kdusb-sim's dependencies lack libumockdev0"
dpkg-deb -I "$(deb libkd-usb2-1)" shlibs | grep -qx "libKD_USB2 1 libkd-usb2-1 (>= $version)" || fail "shlibs"
# The udev rules reload on install (no udev runs here: the script is read, not run).
vendor=$(dpkg-deb --fsys-tarfile "$(deb libkd-usb2-1)" | tar -xO ./usr/lib/udev/rules.d/70-kd-usb2.rules |
  sed -n 's/.*ATTR{idVendor}=="\([0-9a-f]\{4\}\)".*/\1/p')
[ -n "$vendor" ] || fail "70-kd-usb2.rules names no vendor id"
postinst=$(dpkg-deb -I "$(deb libkd-usb2-1)" postinst) || fail "libkd-usb2-1 has no postinst"
sh -n -c "$postinst" || fail "postinst is not a valid shell script"
echo "$postinst" | grep -q 'udevadm control --reload-rules' || fail "postinst does not reload the udev rules"
echo "$postinst" | grep -q "udevadm trigger --subsystem-match=usb --attr-match=idVendor=$vendor " \
  || fail "postinst does not apply the rules to the plugged-in devices of vendor $vendor"

# ---- another architecture's: its ELF files are for it, and that is as far as this machine goes
if [ "$arch" != "$native" ]; then
  machine=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)
  case $machine in aarch64) elf=AArch64 ;; arm) elf=ARM ;; *) elf=$machine ;; esac
  for p in libkd-usb2-1 kdusb kdusb-sim; do
    dpkg-deb -x "$(deb "$p")" "$work/$p"
    for f in $(find "$work/$p" -type f \( -name '*.so.*' -o -path '*/bin/*' \)); do
      readelf -h "$f" | grep -q "Machine: *$elf" || fail "$p: $f is not for $elf"
    done
  done
  echo "package test passed for $arch up to the install (this machine is $native)"
  exit 0
fi

# ---- what is on the machine before; then install
snapshot() {
  find /usr /etc /opt /var/lib/dpkg/info -xdev 2>/dev/null | sort >"$1"
}
snapshot "$work/before"
# shellcheck disable=SC2046
dpkg -i $(for p in $packages; do deb "$p"; done) $(for p in $debug_packages; do ddeb "$p"; done) \
  >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i"; }
for p in $packages $debug_packages; do dpkg -L "$p"; done | sort -u >"$work/owned"

# ---- use it as installed: nothing from the build tree on any path
unset LD_LIBRARY_PATH PKG_CONFIG_PATH PYTHONPATH KDUSB_LIBRARY CMAKE_PREFIX_PATH
cd "$work"
ldconfig -p | grep -q "libKD_USB2.so.1 .*=> .*/libKD_USB2.so.1$" || fail "ldconfig does not know the library"
# One version: the tool's and the installed library's are the packages'.
kdusb --version | grep -q "^kdusb $version (libKD_USB2 $version)" || fail "kdusb --version: $(kdusb --version)"
/usr/bin/python3 -c "import kdusb, kdusb._binding as b
assert kdusb.__file__ == '$pydir/__init__.py', kdusb.__file__
assert b.LIBRARY_PATH.startswith('$lib/'), b.LIBRARY_PATH
assert getattr(kdusb, '__version__', '$version') == '$version', kdusb.__version__
import importlib.metadata as m
assert m.version('kdusb') == '$version', m.version('kdusb')" || fail "import kdusb"
MANPAGER=cat man kdusb 2>/dev/null | grep -q "^SUBCOMMANDS" || fail "man kdusb has no subcommands"
[ -e "$(readlink -f $doc/html/python/_static/searchtools.js)" ] || fail "the Python reference's scripts are missing"
kdusb-sim -- kdusb digin | grep -q "^0 (0b0000)$" || fail "kdusb under kdusb-sim"
# Its preload named through the loader's $LIB, which finds the installed file.
# shellcheck disable=SC2016
[ "$(kdusb-sim -- sh -c 'echo "$LD_PRELOAD"; grep -q /libkdsim-preload.so /proc/$$/maps && echo loaded')" = \
  "$(printf '%s\n' '/usr/$LIB/kdusb-sim/libkdsim-preload.so:libumockdev-preload.so.0' loaded)" ] \
  || fail "kdusb-sim does not preload its library through \$LIB"
kdusb-sim -- /usr/bin/python3 -c "import kdusb
with kdusb.Device() as d: print(d.digital_inputs())" | grep -q "^0$" || fail "the Python package under kdusb-sim"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "$src/examples/minimal_host.c" -o pc_host \
  $(pkg-config --cflags --libs kd-usb2) -pthread || fail "pkg-config consumer does not build"
kdusb-sim -- ./pc_host | grep -q "^scan: 10[0-9][0-9] samples" || fail "pkg-config consumer under kdusb-sim"
# The installed examples build as they stand, against the installed library.
cmake -S "$doc/examples" -B cmake-consumer >cmake.log 2>&1 && cmake --build cmake-consumer >>cmake.log 2>&1 \
  || { cat cmake.log >&2; fail "CMake consumer does not build"; }
kdusb-sim -- cmake-consumer/minimal_host | grep -q "^scan: 10[0-9][0-9] samples" || fail "CMake consumer"
cd /

# ---- purge; then every file of the packages is gone and nothing new is left
purge || fail "dpkg --purge"
ldconfig -p | grep -q libKD_USB2 && fail "ldconfig still lists the library"
while read -r f; do
  [ "$f" != /. ] && { [ -e "$f" ] || [ -L "$f" ]; } || continue
  grep -qx -- "$f" "$work/before" || echo "$f"
done <"$work/owned" >"$work/left"
snapshot "$work/after"
# New paths that no package owns: ours to answer for. (Byte-code that other
# programs write into other packages' directories meanwhile is not ours.)
comm -13 "$work/before" "$work/after" | grep -v '/__pycache__' | while read -r f; do
  dpkg -S "$f" >/dev/null 2>&1 || echo "$f"
done >>"$work/left"
comm -13 "$work/before" "$work/after" | grep "kdusb\|KD_USB2\|kd-usb2" >>"$work/left" || true
if [ -s "$work/left" ]; then
  sort -u "$work/left" >&2
  # Leave the machine as it was where the paths are plainly ours.
  sort -ru "$work/left" | grep "kdusb\|KD_USB2\|kd-usb2" | while read -r f; do rm -rf -- "$f"; done
  fail "the purge left the files above"
fi
echo "package test passed: $(echo $packages $debug_packages | wc -w) packages, version $version"
