#!/usr/bin/env bash
# package_test.sh BUILD_DIR
#
# Makes the Debian package of BUILD_DIR with CPack, checks its name, its
# declared dependencies and its contents, then unpacks it into a temporary
# folder and runs the packaged tool there on a fresh software token. The
# package is not installed on this machine.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
shopt -s nullglob
debs=("$work"/out/kestrune_*.deb)
[ ${#debs[@]} = 1 ] || fail "expected one kestrune_*.deb, got: ${debs[*]:-none}"
deb=${debs[0]}
echo "package: $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for needed in libc6 libssl3 libsqlite3-0 libstdc++6; do
  grep -qxF "$needed" <<<"$names" || fail "the package does not depend on $needed"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
prefix=$(sed -n 's/^set(CPACK_PACKAGING_INSTALL_PREFIX "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
for file in include/kestrune.h include/ksv_api.h lib/libkestrune.so.0 lib/libksv_soft.so bin/kestrune \
            lib/cmake/Kestrune/KestruneConfig.cmake lib/pkgconfig/kestrune.pc; do
  grep -Eq "^\.$prefix/${file%%/*}/(.*/)?${file#*/}\$" <<<"$contents" || fail "the package has no $file"
done

# The unpacked tree works where it lies: the tool finds the library, and the
# library the software token beside it.
dpkg-deb -x "$deb" "$work/root"
tool=$(find "$work/root" -path '*/bin/kestrune' -type f)
KSV_SOFT_STORE=$work/token.db KESTRUNE_LOG_FILE=$work/log env -u KESTRUNE_DEVICE_LIBRARY "$tool" random 8 |
  grep -Eq '^[0-9a-f]{16}$' || fail "the packaged tool does not run"
echo "debian package: ok"
