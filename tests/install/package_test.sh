#!/usr/bin/env bash
# package_test.sh SOURCE_DIR
#
# Makes the Debian packages with scripts/package (a release build for /usr in
# a temporary folder), checks their split, fields, dependencies and contents,
# that no binary under /usr has a RUNPATH, and runs lintian on them: every
# finding is either fixed or listed below with its reason. Then unpacks them
# into a temporary root and runs the packaged tool there on a fresh software
# token. The packages are not installed on this machine.
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# A command that stops the script through set -e names itself, so that a
# failure the checks below do not describe still says which step it was.
trap 'echo "FAIL: line $LINENO: \`$BASH_COMMAND\` ended with status $?" >&2' ERR

maintainer="Kestrune Packaging Test <packaging@example.org>"
KESTRUNE_PACKAGE_BUILD=$work/build KESTRUNE_JOBS=4 KESTRUNE_MAINTAINER=$maintainer \
  "$source/scripts/package" "$work/out" >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "scripts/package"; }
# Without a maintainer there is no package.
if env -u DEBFULLNAME -u DEBEMAIL KESTRUNE_MAINTAINER= KESTRUNE_PACKAGE_BUILD=$work/build \
     "$source/scripts/package" "$work/none" >/dev/null 2>&1; then
  fail "scripts/package made packages without a maintainer"
fi

shopt -s nullglob
debs=("$work"/out/*.deb)
[ ${#debs[@]} = 3 ] || fail "expected three packages, got: ${debs[*]##*/}"
deb_of() { local d=("$work"/out/"$1"_*.deb); [ ${#d[@]} = 1 ] || fail "no package $1"; echo "${d[0]}"; }
runtime=$(deb_of libkestrune0) dev=$(deb_of libkestrune-dev) tools=$(deb_of kestrune)

# The paths a package holds, one a line. Checks grep this text rather than a
# pipe: under pipefail, grep -q that quits at its first match can leave the
# writer to die of SIGPIPE, which fails a check that matched, or hides a match
# that should fail one.
paths_of() { dpkg-deb -c "$1" | awk '{print $6}'; }
for deb in "$runtime" "$dev" "$tools"; do
  name=$(dpkg-deb -f "$deb" Package)
  [ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] || fail "$name: Maintainer is not the setting"
  contents=$(paths_of "$deb")
  for doc in copyright changelog.Debian.gz; do
    grep -qxF "./usr/share/doc/$name/$doc" <<<"$contents" || fail "$name has no /usr/share/doc/$name/$doc"
  done
  grep -q '^\./usr/local/' <<<"$contents" && fail "$name installs into /usr/local"
done

has() {  # has DEB PATTERN
  grep -Eq "^\./usr/$2\$" <<<"$(paths_of "$1")" || fail "$(basename "$1") has no $2"
}
has "$runtime" 'lib/([^/]*/)?libkestrune\.so\.0'
has "$runtime" 'lib/([^/]*/)?libksv_soft\.so'
has "$runtime" 'lib/([^/]*/)?libksv_pkcs11\.so'
has "$runtime" 'lib/([^/]*/)?libkestrune-pkcs11\.so'
has "$runtime" 'share/p11-kit/modules/kestrune\.module'
has "$dev" 'include/kestrune\.h'
has "$dev" 'include/kestrune_status\.h'
has "$dev" 'include/ksv_api\.h'
has "$dev" 'lib/([^/]*/)?libkestrune\.so'
has "$dev" 'lib/([^/]*/)?cmake/Kestrune/KestruneConfig\.cmake'
has "$dev" 'lib/([^/]*/)?pkgconfig/kestrune\.pc'
has "$tools" 'bin/kestrune'
has "$tools" 'bin/ksv-soft'
has "$tools" 'share/man/man1/kestrune\.1\.gz'
has "$tools" 'share/man/man1/ksv-soft\.1\.gz'
# The man pages point to the guide: it comes with them.
has "$tools" 'share/doc/kestrune/guide\.md'
grep -q 'bin/' <<<"$(paths_of "$runtime")" && fail "the runtime package holds programs"

# A description's lines as the control file holds them; a line of its own
# that starts with ";" is the mark of a CMake list that was not joined.
for deb in "$runtime" "$dev" "$tools"; do
  description=$(dpkg-deb -f "$deb" Description)
  [ "$(wc -l <<<"$description")" -gt 1 ] || fail "$(basename "$deb"): a description of one line: $description"
  grep -Eq '^ *;' <<<"$description" && fail "$(basename "$deb"): a description line starts with ';': $description"
done

depends() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//'; }
for needed in libc6 libssl3 libsqlite3-0 libstdc++6; do
  grep -qxF "$needed" <<<"$(depends "$runtime")" || fail "libkestrune0 does not depend on $needed"
done
grep -qxF libkestrune0 <<<"$(depends "$dev")" || fail "libkestrune-dev does not depend on libkestrune0"
grep -qxF libkestrune0 <<<"$(depends "$tools")" || fail "kestrune does not depend on libkestrune0"

# No RUNPATH or RPATH in any binary under /usr: the loader finds /usr/lib.
root=$work/root
for deb in "$runtime" "$dev" "$tools"; do dpkg-deb -x "$deb" "$root"; done
while IFS= read -r -d '' file; do
  if readelf -h "$file" >/dev/null 2>&1 && grep -Eq '\((RUNPATH|RPATH)\)' <<<"$(readelf -d "$file" 2>/dev/null)"; then
    fail "${file#"$root"} has a RUNPATH"
  fi
done < <(find "$root/usr" -type f -print0)

# lintian: each finding that stays has its reason here.
#   shared-library-lacks-version, libksv_soft.so, libksv_pkcs11.so and libkestrune-pkcs11.so: device
#     libraries and a PKCS#11 module, loaded by file name with dlopen, never linked: no soname, like a
#     plugin.
#   copyright-*-license / unspecified licence: the project has not chosen a
#     licence yet; the copyright file says so.
#   initial-upload-closes-no-bugs, no-homepage-field: no archive, no site yet.
#   maintainer-script-empty, libkestrune0: CPack writes postinst and postrm
#     that call ldconfig unless the package brings its own; ours do nothing,
#     and the ldconfig trigger (activate-noawait) refreshes the cache.
allowed='maintainer-script-empty|shared-library-lacks-version|initial-upload-closes-no-bugs|no-homepage-field|copyright-.*licen[cs]e|unknown-license|missing-license-paragraph|space-in-std-shortname|license-problem'
lintian --no-tag-display-limit "$runtime" "$dev" "$tools" >"$work/lintian.log" 2>&1 || true
findings=$(grep -E '^[EWI]: ' "$work/lintian.log" | grep -Ev " ($allowed)( |$)" || true)
[ -z "$findings" ] || { cat "$work/lintian.log"; fail "lintian findings: $findings"; }
echo "lintian: $(grep -cE '^[EW]: ' "$work/lintian.log") explained findings"

# The man pages as installed: each has examples, and its SEE ALSO names
# only pages that exist (ours, or one an installed package holds) and files
# that the packages install.
section_of() {  # section_of PAGE.gz NAME: a section's roff text, its escaped minus signs and backslashes plain
  zcat "$1" | awk -v name="$2" '/^\.SH/ {line = $0; sub(/^\.SH +/, "", line); gsub(/"/, "", line); inside = (line == name); next} inside' |
    sed -e 's/\\-/-/g' -e 's/\\e/\\/g'
}
# The command lines of a page's examples: the literal blocks of its EXAMPLES.
examples_of() { section_of "$1" EXAMPLES | awk '/^\.nf/ {block = 1; next} /^\.fi/ {block = 0; next} block'; }
pages=("$root"/usr/share/man/man1/*.1.gz)
[ ${#pages[@]} = 2 ] || fail "expected two man pages, got: ${pages[*]##*/}"
for page in "${pages[@]}"; do
  name=$(basename "$page")
  [ -n "$(examples_of "$page")" ] || fail "$name has no examples"
  see_also=$(section_of "$page" "SEE ALSO")
  references=$(grep -Eo '[A-Za-z0-9_.+-]+ ?\([1-9][a-z]*\)' <<<"$see_also" | tr -d ' ' || true)
  [ -n "$references" ] || fail "$name names no page in its SEE ALSO: $see_also"
  while IFS='()' read -r other section; do
    target=usr/share/man/man${section:0:1}/$other.$section.gz
    [ -e "$root/$target" ] || dpkg -S "/$target" >/dev/null 2>&1 ||
      fail "$name: SEE ALSO names $other($section), and no package has /$target"
  done <<<"$references"
  while read -r file; do
    [ -e "$root$file" ] || fail "$name: SEE ALSO names $file, which no package installs"
  done < <(grep -Eo '/usr/[^ ]*[^ .,;]' <<<"$see_also" || true)
done

# The installed guide's relative links reach files the packages install.
guide=$root/usr/share/doc/kestrune/guide.md
links=$(grep -Eo '\]\([^)#]+\)' "$guide" | sed 's/^](//; s/)$//' | grep -Ev '^[a-z]+:' || true)
[ -n "$links" ] || fail "the installed guide links to nothing installed (its examples)"
while read -r link; do
  [ -e "$(dirname "$guide")/$link" ] || fail "the installed guide links to $link, which is not installed beside it"
done <<<"$links"

# The unpacked packages work together: the tool finds the library (through
# the loader's path, as /usr/lib would be), the library the software token.
libdir=$(dirname "$(find "$root/usr/lib" -name 'libkestrune.so.0' | head -1)")
# A failing run shows what it printed and the library's log.
packaged() {
  KSV_SOFT_STORE=$work/token.db KESTRUNE_LOG_FILE=$work/log LD_LIBRARY_PATH=$libdir \
    env -u KESTRUNE_DEVICE_LIBRARY "$root/usr/bin/kestrune" "$@" >"$work/run.log" 2>&1 && return 0
  local status=$?
  cat "$work/run.log" >&2
  [ -e "$work/log" ] && { echo "library log:" >&2; cat "$work/log" >&2; }
  fail "the packaged tool: kestrune $* ended with status $status"
}
packaged format --yes
packaged random 8
grep -Eq '^[0-9a-f]{16}$' "$work/run.log" || { cat "$work/run.log" >&2; fail "the packaged tool does not print random bytes"; }

# The man pages' examples run as written with the packaged programs, in a
# folder and a home of their own.
examples=$work/examples
mkdir -p "$examples"
for page in "${pages[@]}"; do examples_of "$page"; done >"$examples/examples.sh"
if ! (cd "$examples" && HOME=$examples XDG_DATA_HOME=$examples/data KESTRUNE_LOG_FILE=$work/log \
        LD_LIBRARY_PATH=$libdir PATH=$root/usr/bin:$PATH env -u KESTRUNE_DEVICE_LIBRARY -u KSV_SOFT_STORE \
        -u KESTRUNE_PIN -u KESTRUNE_STATUS_MEMORY bash -e -x examples.sh </dev/null >out 2>err); then
  cat "$examples/out" "$examples/err" >&2
  fail "the man pages' examples stopped"
fi
grep -qx "Verified OK" "$examples/out" || fail "the examples' signature did not verify: $(cat "$examples/out")"

# p11-kit finds the packaged module through its module file, which names it
# where the package puts it.
module_file=$root/usr/share/p11-kit/modules/kestrune.module
module_path=$(sed -n 's/^module: *//p' "$module_file")
[ -n "$module_path" ] && [ -e "$root$module_path" ] || fail "kestrune.module names $module_path, which the package does not hold"
echo "debian packages: ok"
