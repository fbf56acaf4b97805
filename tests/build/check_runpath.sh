#!/usr/bin/env bash
# Reads the library search path (RUNPATH and RPATH) of every ELF program and
# shared library under the given folders and refuses any entry that the loader
# would take relative to the current folder: an empty entry (a leading, a
# trailing or a doubled colon) or one that starts with neither / nor $ORIGIN.
# The files named after -- must be among those checked, so that a folder
# without the programs (or a readelf that reads nothing) cannot pass.
set -euo pipefail

folders=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do folders+=("$1"); shift; done
[ $# -gt 0 ] && shift
required=("$@")

is_elf() { [ "$(head -c 4 "$1" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ]; }

# The search path of one file, one entry a line; "none" if it has none.
search_path() {
  local dynamic
  dynamic=$(readelf -d "$1" 2>/dev/null) || return 2
  printf '%s\n' "$dynamic" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p'
}

checked=0
failures=0
declare -A seen=()
while IFS= read -r -d '' file; do
  is_elf "$file" || continue
  # Object files and archives have no dynamic section; only what the loader
  # maps counts.
  readelf -h "$file" 2>/dev/null | grep -Eq 'Type: +(EXEC|DYN)' || continue
  checked=$((checked + 1))
  seen["$(readlink -f "$file")"]=1
  while IFS= read -r path; do
    [ -n "$path" ] || continue
    # Split on ':' keeping empty fields: with the added colon, "a:" gives
    # "a" and "" (read drops only the field after the last colon).
    IFS=: read -r -a entries <<<"$path:"
    for entry in "${entries[@]}"; do
      case "$entry" in
        /*|'$ORIGIN'|'$ORIGIN/'*|'${ORIGIN}'|'${ORIGIN}/'*) ;;
        *)
          echo "$file: search path [$path] has the entry '${entry}', taken from the current folder" >&2
          failures=$((failures + 1))
          break
          ;;
      esac
    done
  done < <(search_path "$file")
done < <(find "${folders[@]}" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) -print0)

for file in "${required[@]}"; do
  if [ -z "${seen[$(readlink -f "$file")]+x}" ]; then
    echo "$file was not among the files checked" >&2
    failures=$((failures + 1))
  fi
done
if [ "$checked" -eq 0 ]; then
  echo "no program or library found under ${folders[*]}" >&2
  exit 1
fi
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "$checked programs and libraries: no search path entry relative to the current folder"
