#!/usr/bin/env bash
# examples_test.sh STEP BUILD_DIR SOURCE_DIR [C_FLAGS]
#
# Installs BUILD_DIR into a temporary prefix and builds the examples that it
# installs against that tree, once through find_package(Kestrune) and once
# through pkg-config.
# STEP "build" checks the tree and the two builds; "sign", "certificate" and
# "cipher" then run that example, from both builds, on a fresh software token
# that the installed library finds by itself (no KESTRUNE_DEVICE_LIBRARY).
# Every run is traced (KESTRUNE_TRACE): a failing run shows its device calls.
set -euo pipefail
step=$1 build=$2 source=$3 flags=${4:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

# Installed in one place and used in another: the tree must not care.
cmake --install "$build" --prefix "$work/staging" >/dev/null
mv "$work/staging" "$prefix"

# ---- The tree
for file in include/kestrune.h include/ksv_api.h lib/libksv_soft.so bin/kestrune \
            lib/cmake/Kestrune/KestruneConfig.cmake lib/cmake/Kestrune/KestruneConfigVersion.cmake \
            lib/pkgconfig/kestrune.pc share/doc/kestrune/guide.md share/doc/kestrune/examples/CMakeLists.txt \
            share/man/man1/kestrune.1.gz; do
  [ -e "$prefix/$file" ] || fail "the install tree has no $file"
done
# The man page is the tool's help, subcommands included.
zgrep -q 'kestrune cert self-sign' "$prefix/share/man/man1/kestrune.1.gz" || fail "the man page lacks the subcommands"
[ -L "$prefix/lib/libkestrune.so" ] || fail "lib/libkestrune.so is not the development link"
soname=$(readelf -d "$prefix/lib/libkestrune.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkestrune.so.0 ] || fail "soname is '$soname'"
[ -e "$prefix/lib/$soname" ] || fail "no $soname in lib/"

# ---- The examples through the CMake package
examples=$prefix/share/doc/kestrune/examples
cmake -S "$examples" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_FLAGS="-Wall -Wextra -Werror $flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "configuring the examples against the CMake package"; }
cmake --build "$work/cmake-build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "building the examples"; }

# ---- The same through pkg-config, as a Makefile would do it
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion kestrune)" = "$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/kestrune.pc")" ] ||
  fail "pkg-config does not read kestrune.pc"
libdir=$(pkg-config --variable=libdir kestrune)
mkdir -p "$work/pc-build"
compile() { # OUTPUT SOURCE [extra pkg-config modules]
  local output=$1 input=$2; shift 2
  # shellcheck disable=SC2046,SC2086
  cc -std=c11 -Wall -Wextra -Werror $flags -o "$output" "$input" $(pkg-config --cflags --libs kestrune "$@") \
     -Wl,-rpath,"$libdir" || fail "compiling $(basename "$input") with pkg-config"
}
compile "$work/pc-build/sign_file" "$examples/sign_file.c" libcrypto
compile "$work/pc-build/store_certificate" "$examples/store_certificate.c"
compile "$work/pc-build/token_cipher" "$examples/token_cipher.c"
compile "$work/pc-build/verify_signature" "$examples/verify_signature.c"
compile "$work/pc-build/rsa_crypt" "$examples/rsa_crypt.c"
compile "$work/pc-build/pin_admin" "$examples/pin_admin.c"
compile "$work/format_token" "$source/tests/install/format_token.c"

[ "$step" = build ] && { echo "install tree and example builds: ok"; exit 0; }

# ---- A fresh software token, found beside the installed library
unset KESTRUNE_DEVICE_LIBRARY KESTRUNE_TRACE
export KSV_SOFT_STORE=$work/token/token.db
export KSV_SOFT_KDF_COST=4
export KESTRUNE_LOG_FILE=$work/kestrune.log
export KESTRUNE_DEFAULT_PIN=246810
pin=$KESTRUNE_DEFAULT_PIN

# run LOG PROGRAM ARGS...: run an example; on failure show its output and
# the device calls it made.
trace=$work/trace.txt
run() {
  local log=$1; shift
  : >"$trace"
  if ! KESTRUNE_TRACE=$trace "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "device calls:" >&2; cat "$trace" >&2
    fail "$(basename "$1") $*"
  fi
  cat "$log"
}
run "$work/format.log" "$work/format_token"

# A self-signed certificate with common name $1, in cert.der.
make_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem -subj "/CN=$1" \
          -days 1 -outform DER -out cert.der 2>/dev/null || fail "openssl req"
}

cd "$work"
for variant in cmake-build pc-build; do
  bin=$work/$variant
  case $step in
    sign)
      head -c 5000 /dev/urandom >document
      run sign.log "$bin/sign_file" "docs-$variant" document document.sig public.pem <<<"$pin"
      [ "$(stat -c %s document.sig)" = 128 ] || fail "the signature is not 128 bytes"
      openssl dgst -sha256 -verify public.pem -signature document.sig document || fail "openssl rejects the signature"
      # The second run finds the key pair it made and signs with it again.
      cp public.pem first.pem
      run sign.log "$bin/sign_file" "docs-$variant" document document.sig public.pem <<<"$pin"
      cmp -s first.pem public.pem || fail "a second run did not use the container's key pair"
      echo tampered >>document
      if openssl dgst -sha256 -verify public.pem -signature document.sig document >/dev/null 2>&1; then
        fail "a changed document still verifies"
      fi
      # A wrong PIN is refused and says how many tries are left.
      if "$bin/sign_file" "docs-$variant" document document.sig public.pem <<<"999999" >wrong.log 2>&1; then
        fail "a wrong PIN was accepted"
      fi
      grep -q "wrong PIN" wrong.log || { cat wrong.log; fail "no wrong-PIN message"; }
      run sign.log "$bin/sign_file" "docs-$variant" document document.sig public.pem <<<"$pin"
      ;;
    certificate)
      make_certificate "Kestrune example"
      run cert.log "$bin/store_certificate" "example certificate" cert.der copy.der <<<"$pin"
      cmp cert.der copy.der || fail "the certificate read back differs"
      openssl x509 -inform DER -in copy.der -noout -subject | grep -q "Kestrune example" || fail "copy is no certificate"
      grep -q 'labels in category 0: "example certificate"' cert.log || fail "label list"
      # Storing again under the same label replaces the file and keeps one label.
      make_certificate "Second"
      run cert.log "$bin/store_certificate" "example certificate" cert.der copy.der <<<"$pin"
      cmp cert.der copy.der || fail "the replacing certificate read back differs"
      grep -qx 'labels in category 0: "example certificate"' cert.log || fail "the label is not listed once"
      ;;
    cipher)
      run cipher.log "$bin/token_cipher" "seventeen bytes!!"
      grep -q '^decrypted: seventeen bytes!!$' cipher.log || fail "the message did not come back"
      grep -q '^ciphertext (32 bytes): [0-9a-f]\{64\}$' cipher.log || fail "17 bytes pad to two blocks"
      ;;
    verify)
      openssl genrsa -out signer.pem 1024 2>/dev/null
      openssl rsa -in signer.pem -pubout -outform MSBLOB -out signer.blob 2>/dev/null
      head -c 3000 /dev/urandom >document
      openssl dgst -sha1 -sign signer.pem -out document.sig document
      run verify.log "$bin/verify_signature" signer.blob document document.sig
      grep -qx "Verified OK" verify.log || fail "verify_signature rejects a good signature"
      echo tampered >>document
      if "$bin/verify_signature" signer.blob document document.sig >bad.log 2>&1; then
        fail "verify_signature accepts a changed document"
      fi
      grep -q "does not match" bad.log || fail "no mismatch message"
      ;;
    rsa)
      run rsa.log "$bin/rsa_crypt" "mail-$variant" "for the token's eyes" <<<"$pin"
      grep -qx "decrypted: for the token's eyes" rsa.log || fail "rsa_crypt did not get the message back"
      grep -qx "ciphertext: 128 bytes" rsa.log || fail "an RSA ciphertext is 128 bytes"
      ;;
    pins)
      run pins.log "$bin/pin_admin" status
      grep -qx "user PIN usable, 6 tries left" pins.log || fail "pin_admin status on a fresh token"
      if "$bin/pin_admin" change <<<$'000000\n13579' >wrong.log 2>&1; then fail "a wrong PIN changed the PIN"; fi
      grep -q "wrong PIN, 5 tries left" wrong.log || { cat wrong.log; fail "no tries left after a wrong PIN"; }
      run pins.log "$bin/pin_admin" change <<<"$pin"$'\n13579'
      for _ in 1 2 3 4 5 6; do "$bin/pin_admin" change <<<$'000000\n1' >/dev/null 2>&1 || true; done
      run pins.log "$bin/pin_admin" status
      grep -q "user PIN blocked" pins.log || fail "six wrong PINs did not block the user PIN"
      run pins.log "$bin/pin_admin" unlock <<<"$pin"
      run pins.log "$bin/pin_admin" status
      grep -qx "user PIN usable, 6 tries left" pins.log || fail "unlock did not restore the user PIN"
      run pins.log "$bin/pin_admin" change <<<"$pin"$'\n'"$pin"
      ;;
    *) fail "unknown step $step" ;;
  esac
done
echo "example $step: ok"
