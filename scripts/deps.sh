#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages the project needs (building, testing, packaging, docs); does nothing when they are all present.
set -eu
PACKAGES="build-essential cmake pkg-config git
  libusb-1.0-0-dev libusb-1.0-doc libumockdev-dev umockdev gir1.2-umockdev-1.0 libglib2.0-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libhdf5-dev libatomic1
  clang libclang-rt-dev valgrind usbutils linux-perf
  python3 python3-usb python3-numpy python3-matplotlib python3-pytest python3-pandas python3-h5py
  dpkg-dev file binutils lintian doxygen python3-sphinx
  python3-mypy python3-venv python3-pip python3-setuptools"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
echo "installing:$missing"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
