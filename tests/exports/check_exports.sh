#!/usr/bin/env bash
# Compares the functions and objects that a shared library defines in its
# dynamic symbol table with an expected list, one name a line, and, given a
# header, the functions it declares with KESTRUNE_API with the same list.
set -euo pipefail
library=$1
expected=$2
header=${3:-}
listed=$(sort -u "$expected")
if [ -z "$listed" ]; then
  echo "no names in $expected" >&2
  exit 1
fi
actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtDdBbRrVvWwi]$/ {print $3}' | sed 's/@.*//' | sort -u)
if ! diff <(printf '%s\n' "$listed") <(printf '%s\n' "$actual"); then
  echo "exported symbols of $library differ from $expected ('<' missing, '>' unexpected)" >&2
  exit 1
fi
if [ -n "$header" ]; then
  declared=$(sed -nE 's/^KESTRUNE_API .*KESTRUNE_CALL +([A-Za-z_][A-Za-z0-9_]*) *\(.*/\1/p' "$header" | sort -u)
  if ! diff <(printf '%s\n' "$listed") <(printf '%s\n' "$declared"); then
    echo "exports declared in $header differ from $expected ('<' not declared, '>' not listed)" >&2
    exit 1
  fi
fi
echo "$(printf '%s\n' "$actual" | wc -l) exports match"
