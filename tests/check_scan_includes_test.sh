#!/bin/sh
# SPDX-License-Identifier: MIT
# check_scan_includes.sh against copies of src/ changed one way at a time:
# the tree as it is passes; an include between step files that the graph
# lacks, one that it lists and the files dropped, and a new step file's
# include each fail, naming the include.
# Usage: check_scan_includes_test.sh SOURCE_DIR
set -eu
SRC=$1
check=$SRC/tests/check_scan_includes.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case_of NAME CHANGE STATUS TEXT: CHANGE (shell, run in the copy's src/) makes the check
# exit with STATUS, its output holding TEXT.
case_of() {
  name=$1 change=$2 want=$3 text=$4
  tree=$work/$name
  mkdir -p "$tree" && cp -r "$SRC/src" "$tree/src"
  (cd "$tree/src" && eval "$change")
  status=0
  out=$(sh "$check" "$tree" 2>&1) || status=$?
  if [ "$status" -ne "$want" ] || ! printf '%s\n' "$out" | grep -qF -- "$text"; then
    echo "FAIL $name: status $status (wanted $want), output:"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

case_of as_it_is ':' 0 ''
case_of unlisted_include 'echo "#include \"scan_end.h\"" >>scan_ring.cpp' 1 'scan_ring.cpp includes scan_end.h'
case_of include_with_a_path_and_blanks 'echo "#  include \"../src/scan_claim.h\"" >>stream_end.cpp' 1 \
  'stream_end.cpp includes scan_claim.h'
case_of listed_include_gone "sed -i '/#include \"scan_ring.h\"/d' scan_claim.cpp" 1 \
  'no file holds any longer:'
case_of drain_reaching_into_the_ring 'echo "#include \"scan_ring.h\"" >>echo_drain.cpp' 1 \
  'echo_drain.cpp includes scan_ring.h'
case_of new_step_file 'echo "#include \"scan_ring.h\"" >scan_new_step.cpp' 1 'scan_new_step.cpp includes scan_ring.h'
case_of include_of_another_file 'echo "#include \"link.h\"" >>scan_ring.cpp' 0 ''
[ "$failures" -eq 0 ]
