#!/bin/sh
# SPDX-License-Identifier: MIT
# A release tarball of the tree (no .git) after `pip install ./python`: the
# tree is as it was, and the licence check passes on it, reading the
# .gitignore files as git would (byte-code and build directories are not
# sources), while a new source file without the identifier still fails it.
# Usage: release_tree_test.sh SOURCE_DIR BUILD_DIR [PYTHON]
set -eu
src=$(cd "$1" && pwd) build=$(cd "$2" && pwd) python=${3:-/usr/bin/python3}
work=$(mktemp -d /tmp/kd-release-tree.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

tree=$work/kd-usb2
mkdir "$tree"
(cd "$src" && git ls-files -z | xargs -0 tar -cf - --) | tar -C "$tree" -xf -
{ [ ! -e "$tree/.git" ] && [ -f "$tree/python/setup.py" ]; } || fail "the copy of the tree"
listing() { (cd "$tree" && find . | sort); }
listing >"$work/before"

"$python" -m venv --system-site-packages "$work/venv"
(cd "$tree" && KDUSB_BUILD_DIR=$build "$work/venv/bin/pip" install -q --no-build-isolation --no-deps --no-index \
  --no-cache-dir ./python) || fail "pip install ./python"
listing >"$work/after"
diff "$work/before" "$work/after" >&2 || fail "pip install ./python left the files above in the tree"

# What running the tree and building in it leave: ignored, so not checked.
mkdir -p "$tree/python/kdusb/__pycache__" "$tree/build-local/src" "$tree/python/build/lib" \
  "$tree/python/kdusb.egg-info"
: >"$tree/python/kdusb/__pycache__/device.cpython-311.pyc"
: >"$tree/build-local/src/CMakeCache.txt"
: >"$tree/python/build/lib/setup.py"
: >"$tree/python/kdusb.egg-info/PKG-INFO"
sh "$src/tests/check_spdx.sh" "$tree" || fail "the licence check on the release tree"
# A source file without the identifier is still found, also one with an ignored name elsewhere.
echo 'print("no licence")' >"$tree/python/kdusb/new_module.py"
mkdir -p "$tree/tools/build"
echo 'int main(void) { return 0; }' >"$tree/tools/build/stray.c"
out=$(sh "$src/tests/check_spdx.sh" "$tree") && fail "the licence check passed a file without the identifier"
[ "$(echo "$out" | tail -n +2 | sort)" = "$(printf '%s\n' python/kdusb/new_module.py tools/build/stray.c)" ] \
  || fail "the licence check named: $out"
echo "release tree test passed"
