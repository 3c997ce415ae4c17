#!/bin/sh
# The demonstration: a plain libusb host on the simulated bus.
# Usage: scripts/demo.sh BUILD_DIR
set -eu
build=${1:-build}
exec "$build/tools/kdusb-sim" --foreign --device number=1 -- "$build/tools/kdusb-demo-host"
