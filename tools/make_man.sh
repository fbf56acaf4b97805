#!/usr/bin/env bash
# make_man.sh TOOL OUTPUT.gz NAME INCLUDE DOC_DIR [VERSION]
#
# A program's man page, made by help2man from the program's own --help, so
# that the page never says other than the help does. NAME is the page's
# one-line description. INCLUDE holds the sections the help has no room for
# (EXAMPLES, SEE ALSO) in help2man's include format; @DOC_DIR@ in it becomes
# DOC_DIR, the folder the documentation is installed in. A help that lists
# "Subcommands:" (kestrune's) gets one section per subcommand, taken from
# that subcommand's --help. VERSION is for a program without --version.
set -euo pipefail
tool=$1 output=$2 name=$3 include=$4 doc_dir=$5 version=${6:-}
# The page describes the program, not a token: the library that the tool
# loads opens its device library as it loads, so a device named in the
# caller's environment (an instrumented build's, say) must not come along.
unset KESTRUNE_DEVICE_LIBRARY KSV_PKCS11_MODULE KSV_PKCS11_TOKEN KSV_PKCS11_SO_PIN_FILE
sections=$(mktemp)
trap 'rm -f "$sections"' EXIT

# The subcommands a help text lists, one name a line.
subcommands() { "$tool" "$@" --help | awk '/^Subcommands:/ {inside = 1; next} inside && /^  [a-z]/ {print $1} inside && /^$/ {exit}'; }

roff_block() {  # the help of "$@" as a literal block
  echo ".nf"
  "$tool" "$@" --help | sed -e 's/\\/\\e/g' -e 's/^\./\\\&./' -e "s/^'/\\\\\&'/"
  echo ".fi"
}

{
  commands=$(subcommands)
  if [ -n "$commands" ]; then
    echo "[COMMANDS]"
    for command in $commands; do
      echo ".SS \"$(basename "$tool") $command\""
      roff_block "$command"
      for sub in $(subcommands "$command"); do
        echo ".SS \"$(basename "$tool") $command $sub\""
        roff_block "$command" "$sub"
      done
    done
  fi
  doc_dir=$doc_dir awk '{gsub(/@DOC_DIR@/, ENVIRON["doc_dir"]); print}' "$include"
} >"$sections"

version_option=()
[ -n "$version" ] && version_option=(--version-string "$version")
# Man pages are installed compressed, as Debian's policy asks.
help2man --no-info --section 1 --name "$name" "${version_option[@]}" \
  --include "$sections" --output "${output%.gz}" "$tool"
gzip -9nf "${output%.gz}"
