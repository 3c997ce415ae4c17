#!/bin/sh
# Usage: check_exports.sh LIBRARY EXPECTED_LIST
# The library's dynamic symbols (functions by name, variables by name and
# size, the version node) must be exactly the list, and its SONAME
# libKD_USB2.so.1.
set -eu
lib=$1
list=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

grep -v -e '^#' -e '^$' "$list" | sort > "$tmp/expected"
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

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libKD_USB2.so.1" ]; then
  echo "SONAME is '$soname', expected libKD_USB2.so.1"
  status=1
fi
exit $status
