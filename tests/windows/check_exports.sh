#!/usr/bin/env bash
# Reads the export table of a DLL with winedump and compares every ordinal
# and name with the expected list ("ordinal name" a line, # for comments).
# Any missing, extra, renamed or renumbered export fails.
set -euo pipefail
dll=$1
expected=$2
winedump=${WINEDUMP:-$(command -v winedump || command -v winedump-stable || true)}
if [ -z "$winedump" ]; then
  echo "winedump not found (Debian package wine64-tools)" >&2
  exit 1
fi
# Lines of the table read "  <entry point>  <ordinal> <name>".
actual=$("$winedump" -j export "$dll" | awk '$1 ~ /^[0-9A-Fa-f]+$/ && $2 ~ /^[0-9]+$/ && NF == 3 {print $2, $3}')
if [ -z "$actual" ]; then
  echo "no export table read from $dll" >&2
  exit 1
fi
if ! diff <(grep -v '^#' "$expected") <(printf '%s\n' "$actual"); then
  echo "export table of $dll differs from $expected ('<' expected, '>' found)" >&2
  exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) exports match by name and ordinal"
