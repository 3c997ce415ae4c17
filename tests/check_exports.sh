#!/bin/sh
# SPDX-License-Identifier: MIT
# Usage: check_exports.sh LIBRARY EXPECTED_LIST [HEADER]
# The library's dynamic symbols (functions by name, variables by name and
# size, the version node) must be exactly the list, and its SONAME
# libKD_USB2.so.1. The list's extensions section (after its "# extensions"
# line) holds only KD_ names, and the header declares each of them in its
# own extension section, apart from the specified interface.
set -eu
lib=$1
list=$2
header=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

grep -v -e '^#' -e '^$' "$list" | sort > "$tmp/expected"
# A 32-bit library: the sizes of its pointers and of the records holding them
# are those of the list's _ilp32 companion.
if readelf -h "$lib" | grep -q 'Class: *ELF32'; then
  ilp32=${list%.txt}_ilp32.txt
  grep -v -e '^#' -e '^$' "$ilp32" | awk 'NR == FNR { size[$1] = $2; next }
    ($1 in size) { $2 = size[$1] } { print }' - "$tmp/expected" | sort > "$tmp/expected.ilp32"
  mv "$tmp/expected.ilp32" "$tmp/expected"
fi
# nm lines: "VALUE [SIZE] TYPE NAME"; variables (B D G R S V) with their size.
nm -D --defined-only -S --without-symbol-versions "$lib" | while read -r value size type name; do
  if [ -z "$name" ]; then
    echo "$type"                            # no size column: the name is third
  else
    case $type in
      [BDGRSV]) echo "$name $((0x$size))" ;;
      *) echo "$name" ;;
    esac
  fi
done | sort > "$tmp/actual"
status=0
if ! diff -u "$tmp/expected" "$tmp/actual"; then
  echo "exported symbols differ from $list (- missing, + unexpected)"
  status=1
fi

extensions=$(sed -n '/^# extensions/,$p' "$list" | grep -v -e '^#' -e '^$' || true)
for name in $extensions; do
  case $name in
    KD_*) ;;
    *) echo "extension '$name' lacks the KD_ prefix"; status=1 ;;
  esac
  if [ -n "$header" ] &&
     ! sed -n '/---- extensions: beyond the specified interface/,$p' "$header" | grep -q "KD_API.*[ *]$name("; then
    echo "extension '$name' is not declared in the extension section of $header"
    status=1
  fi
done
if [ -n "$header" ]; then
  sed -n '/---- extensions: beyond the specified interface/,$p' "$header" | grep -o 'KD_API[^(]* \**[A-Za-z_0-9]*(' |
    sed 's/.*[ *]\([A-Za-z_0-9]*\)($/\1/' | while read -r name; do
      echo "$extensions" | grep -qx "$name" || echo "header extension '$name' is missing from the list's extensions"
    done | tee "$tmp/unlisted"
  [ -s "$tmp/unlisted" ] && status=1
fi

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libKD_USB2.so.1" ]; then
  echo "SONAME is '$soname', expected libKD_USB2.so.1"
  status=1
fi
exit $status
