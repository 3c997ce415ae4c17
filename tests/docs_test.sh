#!/bin/sh
# SPDX-License-Identifier: MIT
# `make docs` as the reference's reader gets it: it builds without a warning
# (Doxygen and Sphinx fail on one), and holds the overview with the three ways
# in, the C header, the tools' pages, the Python package's pages, a search for
# each and the tree view.
# Usage: docs_test.sh BUILD_DIR
set -eu
build=$1
html=$build/docs/html
fail() { echo "FAIL: $*" >&2; exit 1; }
cmake --build "$build" --target docs >"$build/docs_test.log" 2>&1 || { cat "$build/docs_test.log" >&2; fail "make docs"; }
grep -q "Three ways in" "$html/index.html" || fail "the overview lacks the three ways in"
grep -q 'href="python/index.html"' "$html/index.html" || fail "the overview does not lead to the Python package"
grep -q 'href="kdusb_command.html"' "$html/index.html" || fail "the overview does not lead to kdusb"
for f in KD__USB2_8h.html kdusb_command.html kdusb_sim_command.html navtreedata.js search/search.js \
         python/index.html python/search.html python/searchindex.js python/api/kdusb.html; do
  [ -f "$html/$f" ] || fail "the reference lacks $f"
done
grep -q -- "--packets-per-read" "$html/kdusb_command.html" || fail "kdusb's page lacks the scan's options"
grep -q "python/index.html" "$html/navtreedata.js" || fail "the tree view lacks the Python package"
for id in kdusb.Device kdusb.Device.rate kdusb.Device.number kdusb.Device.scan kdusb.ScanResult kdusb.list_devices; do
  grep -q "id=\"$id\"" "$html/python/api/kdusb.html" || fail "the Python reference lacks $id"
done
[ ! -e "$html/python/.buildinfo" ] || fail "Sphinx's .buildinfo is in the reference"
echo "docs test passed"
