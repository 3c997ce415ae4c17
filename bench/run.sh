#!/bin/sh
# SPDX-License-Identifier: MIT
# make bench: every benchmark, side by side; writes bench/results.md.
#   sh bench/run.sh BUILD_DIR     (BENCH_SECONDS=N shortens the end-to-end scans)
set -eu
exec /usr/bin/python3 "$(dirname "$0")/run.py" "${1:-build-bench}"
