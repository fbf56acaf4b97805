#!/usr/bin/env bash
# Compares the functions and objects that a shared library defines in its
# dynamic symbol table with an expected list, one name a line.
set -euo pipefail
library=$1
expected=$2
actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtDdBbRrVvWwi]$/ {print $3}' | sed 's/@.*//' | sort -u)
if ! diff <(sort -u "$expected") <(printf '%s\n' "$actual"); then
  echo "exported symbols of $library differ from $expected ('<' missing, '>' unexpected)" >&2
  exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) exports match"
