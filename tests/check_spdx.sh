#!/bin/sh
# SPDX-License-Identifier: MIT
# Every source file of the tree carries the licence's SPDX identifier in its
# first five lines. Left out: prose (*.md), the licence itself, .gitignore, the
# Debian copyright templates, which state the licences in their own format,
# and the doc-base registration, whose format has no comments.
# A tree that is not a git checkout (a release tarball) is read as git would
# list it: every file but those the .gitignore files name (build directories,
# byte-code, what a pip install leaves), read with the gitignore rules this
# tree's files use (a name anywhere, or a path from the file's directory;
# a trailing / is read as for any path).
# Usage: check_spdx.sh SOURCE_DIR
set -eu
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files)
else
  set -- -path ./.git
  # shellcheck disable=SC2044  # the loop sets the arguments of this shell; the tree's names have no blanks
  for ignore in $(find . -name .gitignore -type f); do
    dir=$(dirname "$ignore")
    while IFS= read -r pattern || [ -n "$pattern" ]; do
      case $pattern in '' | '#'* | '!'*) continue ;; esac
      pattern=${pattern%/}
      case $pattern in
        */*) set -- "$@" -o -path "$dir/${pattern#/}" ;;
        *) set -- "$@" -o \( -path "$dir/*" -name "$pattern" \) ;;
      esac
    done <"$ignore"
  done
  files=$(find . \( "$@" \) -prune -o -type f -print | sed 's|^\./||')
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
