#!/bin/sh
# SPDX-License-Identifier: MIT
# Every source file of the tree carries the licence's SPDX identifier in its
# first five lines. Left out: prose (*.md), the licence itself, .gitignore, the
# Debian copyright templates, which state the licences in their own format,
# and the doc-base registration, whose format has no comments.
# Usage: check_spdx.sh SOURCE_DIR
set -eu
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files)
else
  files=$(find . -type f ! -path './.git/*' ! -path './build*' | sed 's|^\./||')
fi
missing=$(for f in $files; do
  case $f in
    *.md | LICENSE | .gitignore | */.gitignore | cmake/deb/copyright.in | cmake/deb/copyright-doc.in) continue ;;
    cmake/deb/*.doc-base) continue ;;
  esac
  [ -f "$f" ] || continue
  head -n 5 "$f" | grep -q 'SPDX-License-Identifier: MIT' || echo "$f"
done)
if [ -n "$missing" ]; then
  echo "no 'SPDX-License-Identifier: MIT' in the first lines of:"
  echo "$missing"
  exit 1
fi
