#!/usr/bin/env bash
# make_man.sh TOOL OUTPUT.gz: the kestrune(1) man page, made by help2man from the
# tool's own --help, with one section per subcommand taken from that
# subcommand's --help. So the page never says other than the help does.
set -euo pipefail
tool=$1 output=$2
include=$(mktemp)
trap 'rm -f "$include"' EXIT

# The subcommands a help text lists, one name a line.
subcommands() { "$tool" "$@" --help | awk '/^Subcommands:/ {inside = 1; next} inside && /^  [a-z]/ {print $1} inside && /^$/ {exit}'; }

roff_block() {  # the help of "$@" as a literal block
  echo ".nf"
  "$tool" "$@" --help | sed -e 's/\\/\\e/g' -e 's/^\./\\\&./' -e "s/^'/\\\\\&'/"
  echo ".fi"
}

{
  echo "[COMMANDS]"
  for command in $(subcommands); do
    echo ".SS \"kestrune $command\""
    roff_block "$command"
    for sub in $(subcommands "$command"); do
      echo ".SS \"kestrune $command $sub\""
      roff_block "$command" "$sub"
    done
  done
  echo "[SEE ALSO]"
  echo "openssl(1), ksv-soft(1); the Kestrune guide in /usr/share/doc/kestrune/guide.md"
} >"$include"

# Man pages are installed compressed, as Debian's policy asks.
help2man --no-info --section 1 --name "work with a cryptographic token through libkestrune" \
  --include "$include" --output "${output%.gz}" "$tool"
gzip -9nf "${output%.gz}"
