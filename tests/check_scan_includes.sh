#!/bin/sh
# SPDX-License-Identifier: MIT
# The scan's step files (src/scan.cpp, src/scan_*.cpp and .h, src/stream*.cpp
# and .h, and the drain to the echo that the end shares with the open's
# quieting, src/echo_drain.*) include one another only as GRAPH below says, the graph that
# CONTRIBUTING.md shows: an include between them that GRAPH lacks fails, and
# so does a line of GRAPH that no file holds any longer, so that the graph
# stays the tree's. To change an include between these files, change its line
# here (and in CONTRIBUTING.md): `check_scan_includes.sh SOURCE_DIR --print`
# prints the graph as the files have it, in this form.
# Usage: check_scan_includes.sh SOURCE_DIR [--print]
set -eu
export LC_ALL=C

# Each file, then the step files it includes (its own header among them);
# files that include none of them are left out.
GRAPH='
echo_drain.cpp: echo_drain.h
echo_drain.h: scan_clock.h
scan.cpp: scan_claim.h scan_decode.h scan_end.h scan_host.h scan_ring.h
scan_claim.cpp: scan_claim.h scan_hooks.h scan_ring.h
scan_decode.cpp: scan_decode.h scan_decode_paths.h scan_decode_units.h
scan_decode_neon.cpp: scan_decode_paths.h scan_decode_units.h
scan_decode_simd.cpp: scan_decode_paths.h
scan_decode_units.h: scan_decode_paths.h
scan_end.cpp: echo_drain.h scan_claim.h scan_clock.h scan_end.h scan_hooks.h scan_host.h scan_ring.h
scan_ring.cpp: scan_ring.h
scan_ring.h: scan_clock.h
stream.cpp: scan_hooks.h stream.h
stream.h: scan_decode.h scan_host.h
stream_config.cpp: stream.h
stream_end.cpp: stream.h
stream_ring.cpp: stream.h
stream_trigger.cpp: stream.h
'

cd "$1/src"
steps=$(ls scan.cpp scan_*.cpp scan_*.h stream*.cpp stream*.h echo_drain.cpp echo_drain.h 2>/dev/null | sort || true)

# "FILE INCLUDED" pairs, one a line, sorted.
pairs_found() {
  for f in $steps; do
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f" | while read -r inc; do
      name=${inc##*/}
      for s in $steps; do
        if [ "$s" = "$name" ]; then echo "$f $name"; fi
      done
    done
  done | sort -u
}
pairs_listed() {
  echo "$GRAPH" | awk -F': ' 'NF == 2 { n = split($2, inc, " "); for (i = 1; i <= n; i++) print $1, inc[i] }' |
    sort -u
}
# Pairs back as GRAPH's lines.
as_graph() {
  awk '$1 != file { if (line) print line; file = $1; line = $1 ":" } { line = line " " $2 } END { if (line) print line }'
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pairs_found >"$work/found"
if [ "${2:-}" = "--print" ]; then
  as_graph <"$work/found"
  exit 0
fi
pairs_listed >"$work/listed"
status=0
if [ -n "$(comm -13 "$work/listed" "$work/found")" ]; then
  echo "includes between the scan's step files that the graph (tests/check_scan_includes.sh) lacks:"
  comm -13 "$work/listed" "$work/found" | sed 's/ / includes /; s/^/  /'
  status=1
fi
if [ -n "$(comm -23 "$work/listed" "$work/found")" ]; then
  echo "includes that the graph (tests/check_scan_includes.sh) lists and no file holds any longer:"
  comm -23 "$work/listed" "$work/found" | sed 's/ / includes /; s/^/  /'
  status=1
fi
if [ $status -ne 0 ]; then
  echo "the graph as the files have it (update GRAPH and CONTRIBUTING.md, \"Where code goes\"):"
  as_graph <"$work/found" | sed 's/^/  /'
fi
exit $status
