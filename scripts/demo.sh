#!/bin/sh
# SPDX-License-Identifier: MIT
# The demonstration: under the simulated device, sign on, scan four channels
# for five seconds into demo/scan.csv, draw demo/scan.png, print the summary.
# Usage: scripts/demo.sh BUILD_DIR
set -eu
build=${1:-build}
rate=4096  # exactly 307200/75: the plot's time axis is then exact
mkdir -p demo
"$build/tools/kdusb-sim" -- "$build/tools/kdusb" scan --rate "$rate" --channels 4 --seconds 5 --out demo/scan.csv \
  --force  # the file of an earlier demonstration
PYTHONPATH="$build/python" /usr/bin/python3 -m kdusb.plot demo/scan.csv demo/scan.png  # rate and channels from the file
echo "wrote demo/scan.csv and demo/scan.png"
