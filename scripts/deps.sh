#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages the project needs (building, testing, packaging, docs); does nothing when they are all present.
#   sh scripts/deps.sh          this machine's own build
#   sh scripts/deps.sh arm64    cross builds for 64-bit ARM and their tests under qemu-user (also: armhf)
set -eu
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

# Installs the packages named in $1 that are not installed yet.
install_missing() {
  missing=""
  for p in $1; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  echo "installing:$missing"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
}

native() {
  install_missing "build-essential cmake pkg-config git
    libusb-1.0-0-dev libusb-1.0-doc libumockdev-dev umockdev gir1.2-umockdev-1.0 libglib2.0-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libcli11-dev libhdf5-dev libatomic1
    clang libclang-rt-dev valgrind usbutils linux-perf
    python3 python3-usb python3-numpy python3-matplotlib python3-pytest python3-pandas python3-xarray python3-h5py
    dpkg-dev file binutils patchelf lintian doxygen python3-sphinx
    python3-mypy python3-venv python3-pip python3-setuptools"
}

# A foreign architecture: Debian's cross toolchain, that architecture's
# libraries through multiarch, and qemu-user registered with the kernel
# (binfmt_misc), so that its programs run here as they are, children included.
# A few packages cannot be installed beside this machine's own (the HDF5 and
# umockdev development files, the Python interpreter and numpy): those are
# unpacked, unconfigured, into an overlay that the toolchain file and the
# emulated Python read, /opt/kd-cross/<triplet>.
cross() {
  arch=$1 triplet=$2 qemu=$3
  dpkg --print-foreign-architectures | grep -qx "$arch" || {
    $SUDO dpkg --add-architecture "$arch"
    $SUDO apt-get update
  }
  native
  install_missing "crossbuild-essential-$arch qemu-user-static binfmt-support
    libc6:$arch libstdc++6:$arch libatomic1:$arch libusb-1.0-0-dev:$arch libglib2.0-dev:$arch
    libgtest-dev:$arch libgmock-dev:$arch libbenchmark-dev:$arch libumockdev0:$arch
    libhdf5-103-1:$arch libhdf5-hl-100:$arch libhdf5-cpp-103-1:$arch libpython3.11-stdlib:$arch
    libexpat1:$arch zlib1g:$arch libblas3:$arch liblapack3:$arch libclang-rt-14-dev:$arch"
  overlay "$arch" "/opt/kd-cross/$triplet" "libhdf5-dev libumockdev-dev umockdev python3.11-minimal python3-numpy"
  # Not kept across a restart of the machine: registered again when missing.
  [ -e /proc/sys/fs/binfmt_misc/register ] || $SUDO mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  grep -qx enabled "/proc/sys/fs/binfmt_misc/qemu-$qemu" 2>/dev/null || $SUDO update-binfmts --enable "qemu-$qemu"
}

# Unpacks the packages $3 of architecture $1 into $2, again when their
# versions change; symbolic links that point at files of the packages
# installed through multiarch (the libraries) are made to point there.
overlay() {
  arch=$1 root=$2
  wanted=""
  for p in $3; do
    wanted="$wanted $p=$(apt-cache policy "$p:$arch" | sed -n 's/ *Candidate: //p')"
  done
  [ "$(cat "$root/.packages" 2>/dev/null)" = "$wanted" ] && return 0
  echo "unpacking into $root:$wanted"
  tmp=$(mktemp -d)
  (cd "$tmp" && for p in $3; do apt-get download "$p:$arch"; done)
  $SUDO rm -rf "$root"
  $SUDO mkdir -p "$root"
  for deb in "$tmp"/*.deb; do $SUDO dpkg-deb -x "$deb" "$root"; done
  rm -rf "$tmp"
  find "$root" -type l | while read -r link; do
    [ -e "$link" ] && continue
    target=$(cd "$(dirname "$link")" && readlink -m "$(readlink "$link")")
    system=${target#"$root"}
    [ -e "$system" ] && $SUDO ln -sfn "$system" "$link"
  done
  # The package's own paths, with the overlay's prefix for its files.
  for pc in "$root"/usr/lib/*/pkgconfig/*.pc; do
    $SUDO sed -i -E "s#(^prefix=|-I|-L)/usr([/ ]|\$)#\1$root/usr\2#g" "$pc"
  done
  # The interpreter's prefix is the overlay: the system's standard library
  # (the target's extension modules are in its lib-dynload beside ours), the
  # overlay's numpy, then the system's pure-Python packages (pytest). So do
  # the virtual environments made from it.
  if [ -x "$root/usr/bin/python3.11" ]; then
    for entry in /usr/lib/python3.11/*; do
      [ "$(basename "$entry")" = dist-packages ] || $SUDO ln -sfn "$entry" "$root/usr/lib/python3.11/"
    done
    echo /usr/lib/python3/dist-packages | $SUDO tee "$root/usr/lib/python3/dist-packages/zz-system-packages.pth" >/dev/null
  fi
  echo "$wanted" | $SUDO tee "$root/.packages" >/dev/null
}

case "${1:-}" in
  "") native ;;
  arm64) cross arm64 aarch64-linux-gnu aarch64 ;;
  armhf) cross armhf arm-linux-gnueabihf arm ;;
  *) echo "usage: $0 [arm64|armhf]" >&2; exit 2 ;;
esac
