#!/usr/bin/env bash
# Cases for the kestrune program: tool_test.sh CASE. Each case runs in a
# temporary folder with a software token store of its own.
set -uo pipefail

: "${KESTRUNE:?path of the kestrune program}"
OPENSSL=${OPENSSL:-openssl}
case_name=${1:?case name}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export KSV_SOFT_STORE=$work/token.db
export KSV_SOFT_KDF_COST=4
export KESTRUNE_LOG_FILE=$work/kestrune.log
unset KESTRUNE_PIN KESTRUNE_NEW_PIN
DEFAULT_PIN=${KESTRUNE_DEFAULT_PIN:-123456}

fail() {
    echo "FAIL ($case_name): $*" >&2
    [ -f out ] && { echo "--- stdout"; cat out; } >&2
    [ -f err ] && { echo "--- stderr"; cat err; } >&2
    exit 1
}

# kt EXPECTED ARGS...: runs kestrune without a terminal (so that it never
# prompts), output in ./out and ./err, and checks the exit status.
kt() {
    local expected=$1; shift
    setsid -w "$KESTRUNE" "$@" </dev/null >out 2>err
    local status=$?
    [ "$status" -eq "$expected" ] || fail "kestrune $* exited $status, expected $expected"
}

expect_in() {  # expect_in FILE TEXT
    grep -qF -- "$2" "$1" || fail "'$2' not in $1"
}

format_token() { kt 0 format --yes; }

login_pin() { export KESTRUNE_PIN=$DEFAULT_PIN; }

make_rsa_key() {  # make_rsa_key NAME: NAME.pem (private), NAME.pub.pem
    "$OPENSSL" genrsa -out "$1.pem" 1024 2>/dev/null || fail "openssl genrsa"
    "$OPENSSL" rsa -in "$1.pem" -pubout -out "$1.pub.pem" 2>/dev/null || fail "openssl rsa -pubout"
}

modulus_of_public() {  # modulus_of_public FILE FORM
    "$OPENSSL" rsa -pubin -inform "$2" -in "$1" -noout -modulus 2>/dev/null
}

# ---- cases without the token ------------------------------------------------

case_help() {
    local commands=(format pin "pin login-test" "pin change" "pin unlock" key "key gen" "key ls" "key show" "key export"
                    "key import" "key destroy" "key gen-secret" sign verify encrypt decrypt file "file put"
                    "file get" "file rm" "file ls" random digest status demo cert "cert self-sign" "cert req")
    kt 0 --help
    expect_in out "Subcommands:"
    for command in "${commands[@]}"; do
        # shellcheck disable=SC2086
        kt 0 $command --help
        expect_in out "Usage: kestrune"
        expect_in out "Global options"
        expect_in out "--pin-file FILE"
    done
    # The environment footer: only where the settings apply, and complete.
    kt 0 digest --help
    grep -q "Environment:" out && fail "digest reads no settings, yet its help lists some"
    kt 0 status --help
    for name in KESTRUNE_DEVICE_LIBRARY KSV_SOFT_STORE KSV_SOFT_CAPACITY KESTRUNE_TRACE KESTRUNE_LOG_FILE; do
        expect_in out "$name"
    done
    grep -q KESTRUNE_NEW_PIN out && fail "status help lists the new-PIN setting"
    kt 0 pin change --help
    expect_in out KESTRUNE_NEW_PIN
    kt 0 file --help
    expect_in out "four categories, 0 to 3"
    for command in encrypt decrypt; do
        kt 0 $command --help
        expect_in out "3des (triple DES, ECB)"
        expect_in out "ECB mode"
    done
}

case_usage_errors() {
    format_token
    echo data >doc
    local -a cases=(
        ""                                  # no command
        "frobnicate"                        # unknown command
        "key"                               # group without a subcommand
        "key gen"                           # missing --container
        "key gen -c box -t both"            # key type outside its set
        "random 0"                          # count outside 1 to 65536
        "random many"
        "digest -a sha512 doc"
        "file put -l cert -C 4 -i doc"      # category outside 0 to 3
        "file get -l $(printf 'x%.0s' {1..64}) -o got"  # label over 63 bytes
        "encrypt -a 3des -i doc -o enc"     # no --key-file
        "verify -c box -k key.pem -i doc -s sig"  # two key sources
        "format"                            # no --yes and no terminal to ask
    )
    for args in "${cases[@]}"; do
        # shellcheck disable=SC2086
        kt 2 $args
        # With --json the same error is one JSON object on standard error.
        # shellcheck disable=SC2086
        kt 2 --json $args
        grep -qE '^\{"error":".+","exit":2\}$' err || fail "--json $args: no JSON error object: $(cat err)"
    done
    [ ! -e enc ] && [ ! -e got ] || fail "a usage error left an output file"
}

case_no_pin_source() {
    # No --pin-file, no KESTRUNE_PIN, no terminal: a usage error, not a prompt.
    format_token
    kt 2 pin login-test
    expect_in err "--pin-file"
    echo -n "" >empty.pin
    kt 3 --pin-file empty.pin pin login-test
    kt 3 --pin-file missing.pin pin login-test
}

case_digest() {
    printf 'The quick brown fox' >doc
    : >empty
    for alg in sha1 md5; do
        for file in doc empty; do
            kt 0 digest -a "$alg" "$file"
            local expected
            expected=$("$OPENSSL" dgst "-$alg" -r "$file" | cut -d' ' -f1)
            [ "$(cut -d' ' -f1 out)" = "$expected" ] || fail "$alg of $file: $(cat out) vs $expected"
        done
    done
    kt 3 digest missing
    expect_in err "missing"
}

case_public_import() {
    make_rsa_key k
    "$OPENSSL" rsa -pubin -in k.pub.pem -outform DER -out k.pub.der 2>/dev/null
    "$OPENSSL" rsa -pubin -in k.pub.pem -outform MSBLOB -out k.pub.blob 2>/dev/null
    for file in k.pub.pem k.pub.der k.pub.blob k.pem; do
        kt 0 --json key import --public -i "$file" -t exchange
        expect_in out '"roundTrip": true'
        expect_in out '"softKeyHandle"'
    done
    "$OPENSSL" genrsa -out big.pem 2048 2>/dev/null
    # The token's limits are the token's refusal (1), not a file error (3).
    kt 1 key import --public -i big.pem
    expect_in err "2048 bits"
    "$OPENSSL" genrsa -3 -out e3.pem 1024 2>/dev/null
    kt 1 key import --public -i e3.pem
    expect_in err "65537"
    echo "not a key" >junk
    kt 3 key import --public -i junk
}

# ---- cases on the token ------------------------------------------------------

gen_key() {  # gen_key CONTAINER TYPE
    kt 0 key gen -c "$1" -t "$2"
}

case_export_formats() {
    format_token
    login_pin
    gen_key box sign
    kt 0 key export -c box -f pem -o pub.pem
    kt 0 key export -c box -f der -o pub.der
    kt 0 key export -c box -f blob -o pub.blob
    [ "$(stat -c %s pub.blob)" -eq 148 ] || fail "blob is not 148 bytes"
    local pem der blob
    pem=$(modulus_of_public pub.pem PEM) || fail "openssl rsa -pubin cannot read the PEM"
    der=$(modulus_of_public pub.der DER) || fail "openssl rsa -pubin cannot read the DER"
    blob=$(modulus_of_public pub.blob MSBLOB) || fail "openssl cannot read the blob"
    [ "$pem" = "$der" ] && [ "$der" = "$blob" ] || fail "the three exports differ"
    kt 0 key export -c box -o -
    expect_in out "BEGIN PUBLIC KEY"
    kt 1 key export -c box -t exchange -o none.pem
    expect_in err "no exchange key pair"
    [ ! -e none.pem ] || fail "a failed export left a file"
}

case_destroy() {
    format_token
    login_pin
    gen_key box sign
    gen_key box exchange
    # Nothing is destroyed without --force when there is no terminal to ask.
    kt 2 key destroy -c box -t sign
    expect_in err "--force"
    kt 2 key destroy -c box
    kt 0 key show -c box
    grep -qE '^sign private +RSA signature' out || fail "a refused destroy destroyed the pair"
    kt 0 key destroy -c box -t sign --force
    kt 0 key show -c box
    grep -qE '^sign public +- ' out && grep -qE '^sign private +- ' out || fail "the sign pair is still shown"
    grep -qE '^exchange private +RSA exchange' out || fail "the exchange pair went too"
    kt 1 key destroy -c box -t sign --force
    expect_in err "no sign key pair"
    kt 1 key destroy -c nobody --force
    expect_in err "TS_E_CONTAINER_NOT_FOUND"
    kt 0 key destroy -c box --force
    kt 1 key show -c box
    expect_in err "TS_E_CONTAINER_NOT_FOUND"
}

case_sign_verify() {
    format_token
    login_pin
    gen_key box sign
    kt 0 key export -c box -o pub.pem
    head -c 5000 /dev/urandom >doc
    # Without -d: SHA-256, which openssl checks as such.
    kt 0 sign -c box -i doc -o sig.default
    "$OPENSSL" dgst -sha256 -verify pub.pem -signature sig.default doc >out 2>err ||
        fail "openssl dgst -sha256 -verify rejects the default signature"
    kt 0 verify -c box -i doc -s sig.default
    kt 0 verify -k pub.pem -i doc -s sig.default
    for digest in sha1 md5; do
        kt 0 sign -c box -d "$digest" -i doc -o "sig.$digest"
        [ "$(stat -c %s "sig.$digest")" -eq 128 ] || fail "signature is not 128 bytes"
        "$OPENSSL" dgst "-$digest" -verify pub.pem -signature "sig.$digest" doc >out 2>err ||
            fail "openssl dgst -$digest -verify rejects the signature"
        kt 0 verify -c box -d "$digest" -i doc -s "sig.$digest"
        expect_in out "Verified OK"
    done
    # A signature made by openssl with a key imported into a container.
    make_rsa_key ext
    kt 0 key import -c imported -t sign -i ext.pem
    "$OPENSSL" dgst -sha1 -sign ext.pem -out ext.sig doc
    kt 0 verify -c imported -d sha1 -i doc -s ext.sig
    kt 0 verify -k ext.pub.pem -d sha1 -i doc -s ext.sig
    # Altered data, wrong key, wrong digest: no match, exit 4, and the
    # message names the digest that was tried.
    cp doc altered && printf 'x' >>altered
    local -a mismatches=(
        "sha256|-c box -i altered -s sig.default"
        "sha1|-c box -d sha1 -i altered -s sig.sha1"
        "sha256|-k ext.pub.pem -i doc -s sig.default"
        "md5|-c box -d md5 -i doc -s sig.sha1"
        "sha256|-c imported -i doc -s ext.sig"      # an old SHA-1 signature, checked as SHA-256
        "sha256|-k ext.pub.pem -i doc -s ext.sig"
    )
    local entry
    for entry in "${mismatches[@]}"; do
        # shellcheck disable=SC2086
        kt 4 verify ${entry#*|}
        expect_in err "with digest ${entry%%|*}"
    done
    expect_in err "-d sha1"
}

case_import_decrypt() {
    format_token
    login_pin
    make_rsa_key pemkey
    make_rsa_key blobkey
    "$OPENSSL" rsa -in blobkey.pem -outform MSBLOB -out blobkey.blob 2>/dev/null
    "$OPENSSL" rsa -in pemkey.pem -outform DER -out pemkey.der 2>/dev/null
    printf 'a secret for the token only' >plain
    local key container
    for key in pemkey.pem pemkey.der blobkey.blob; do
        container=box-${key//./-}
        kt 0 key import -c "$container" -t exchange -i "$key"
        "$OPENSSL" pkeyutl -encrypt -pubin -inkey "${key%%.*}.pub.pem" -in plain -out cipher ||
            fail "openssl pkeyutl -encrypt"
        kt 0 decrypt -c "$container" -i cipher -o decrypted
        cmp -s plain decrypted || fail "decryption with $key differs from the plaintext"
        # The exported public key is the imported one.
        kt 0 key export -c "$container" -t exchange -o exported.pem
        [ "$(modulus_of_public exported.pem PEM)" = "$(modulus_of_public "${key%%.*}.pub.pem" PEM)" ] ||
            fail "exported public key differs from $key"
        rm -f decrypted cipher
    done
}

case_encrypt_for_openssl() {
    format_token
    login_pin
    make_rsa_key peer
    printf 'for the peer' >plain
    kt 0 encrypt -k peer.pub.pem -i plain -o cipher
    "$OPENSSL" pkeyutl -decrypt -inkey peer.pem -in cipher -out decrypted || fail "openssl cannot decrypt"
    cmp -s plain decrypted || fail "openssl's decryption differs"
    # Round trip on the token's own exchange pair.
    gen_key box exchange
    kt 0 encrypt -c box -i plain -o cipher2
    kt 0 decrypt -c box -i cipher2 -o decrypted2
    cmp -s plain decrypted2 || fail "token round trip differs"
    head -c 118 /dev/zero >toolong
    kt 1 encrypt -c box -i toolong -o never
    [ ! -e never ] || fail "a failed encryption left a file"
}

case_symmetric() {
    format_token
    kt 0 key gen-secret -l 24 -o des.key
    [ "$(stat -c %s des.key)" -eq 24 ] || fail "key file is not 24 bytes"
    [ "$(stat -c %a des.key)" = 600 ] || fail "key file is readable by others"
    head -c 1000 /dev/urandom >plain
    kt 0 encrypt -a 3des --key-file des.key -i plain -o cipher
    "$OPENSSL" enc -d -des-ede3 -K "$(od -An -tx1 des.key | tr -d ' \n')" -nosalt -in cipher -out byopenssl \
        2>/dev/null || fail "openssl enc cannot decrypt the 3DES output"
    cmp -s plain byopenssl || fail "openssl's 3DES decryption differs"
    kt 0 decrypt -a 3des --key-file des.key -i cipher -o decrypted
    cmp -s plain decrypted || fail "3DES round trip differs"
    for alg in rc4 block block2; do
        kt 0 key gen-secret -l 16 -o "$alg.key"
        kt 0 encrypt -a "$alg" --key-file "$alg.key" -i plain -o "cipher.$alg"
        kt 0 decrypt -a "$alg" --key-file "$alg.key" -i "cipher.$alg" -o "plain.$alg"
        cmp -s plain "plain.$alg" || fail "$alg round trip differs"
    done
    head -c 20 /dev/zero >bad.key
    kt 1 encrypt -a 3des --key-file bad.key -i plain -o never
    expect_in err "TS_E_BAD_LENGTH"
    [ ! -e never ] || fail "a failed encryption left a file"
}

case_files() {
    format_token
    login_pin
    "$OPENSSL" req -x509 -newkey rsa:1024 -nodes -keyout /dev/null -subj "/CN=tool test" -days 1 \
        -outform DER -out cert.der 2>/dev/null || fail "openssl req"
    kt 0 file put -C 2 -l "my certificate" -i cert.der
    kt 0 file get -C 2 -l "my certificate" -o back.der
    cmp -s cert.der back.der || fail "the certificate read back differs"
    "$OPENSSL" x509 -inform DER -in back.der -noout -subject >out || fail "openssl x509 cannot read it"
    expect_in out "tool test"
    kt 0 file put -C 2 -l other -i cert.der
    kt 0 file ls
    expect_in out "my certificate"
    expect_in out "other"
    kt 0 --json file ls -C 2
    expect_in out '"label": "my certificate"'
    kt 0 file rm -C 2 -l other --force
    kt 0 file ls -C 2
    grep -q other out && fail "deleted label still listed"
    # A label is shown with its control bytes escaped, never sent raw to a terminal.
    kt 0 file put -C 3 -l "$(printf 'red\033[31m')" -i cert.der
    kt 0 file ls -C 3
    expect_in out 'red\x1b[31m'
    grep -q "$(printf '\033')" out && fail "a raw escape byte reached the output"
    : >empty
    kt 0 file put -C 0 -l empty -i empty
    kt 0 file get -C 0 -l empty -o empty.back
    [ -f empty.back ] && [ ! -s empty.back ] || fail "empty file not read back empty"
}

case_errors() {
    format_token
    # Wrong PIN: status name, hex, the tries left; nonzero exit.
    echo 000000 >wrong.pin
    kt 1 --pin-file wrong.pin key gen -c box
    expect_in err "TS_E_PIN_INCORRECT"
    expect_in err "tries left"
    expect_in err "0xE00109C"
    login_pin
    # Missing container, missing label, unreadable input: a message, no
    # stack trace, no partial output file.
    echo data >doc
    kt 1 sign -c nobody -i doc -o sig
    expect_in err "TS_E_CONTAINER_NOT_FOUND"
    [ ! -e sig ] || fail "a failed signature left a file"
    kt 1 key show -c nobody
    expect_in err "TS_E_CONTAINER_NOT_FOUND"
    kt 1 file get -l nothing -o got
    expect_in err "TS_E_LABEL_NOT_FOUND"
    [ ! -e got ] || fail "a failed read left a file"
    kt 1 file rm -l nothing
    expect_in err "TS_E_LABEL_NOT_FOUND"
    gen_key box sign
    kt 3 sign -c box -i missing.txt -o sig
    [ ! -e sig ] || fail "an unreadable input left a signature file"
    mkdir folder
    kt 3 random 4 -o folder
    mkdir locked && chmod 500 locked
    if [ "$(id -u)" -ne 0 ]; then
        kt 3 sign -c box -i doc -o locked/sig
    fi
    ls -A | grep -q '\.XXXXXX\|sig\.' && fail "a temporary file was left behind"
    for file in err out; do grep -qiE 'terminate|what\(\)|Aborted' "$file" && fail "a crash message in $file"; done
    return 0
}

case_pins() {
    format_token
    echo "$DEFAULT_PIN" >user.pin
    kt 0 --pin-file user.pin pin login-test
    expect_in out "User PIN accepted"
    kt 0 --pin-file user.pin pin login-test --admin
    echo 24680 >new.pin
    kt 0 --pin-file user.pin pin change --new-pin-file new.pin
    kt 0 --pin-file new.pin pin login-test
    KESTRUNE_PIN=24680 kt 0 pin login-test
    kt 1 --pin-file user.pin pin login-test
    # Block the user PIN, then unblock it with the administrator PIN.
    for _ in 1 2 3 4 5 6; do setsid -w "$KESTRUNE" --pin-file user.pin pin login-test </dev/null >/dev/null 2>&1; done
    kt 1 --pin-file new.pin pin login-test
    kt 0 status
    expect_in out "blocked"
    kt 0 --pin-file user.pin pin unlock
    kt 0 --pin-file user.pin pin login-test
}

# On a terminal the PIN is asked for without echo. script(1) gives the tool a
# terminal; the PIN is typed only once the prompt is there, since the tool
# turns echo off before it prompts.
case_prompt() {
    format_token
    coproc PROMPT { script -qec "$KESTRUNE pin login-test" /dev/null; }
    local seen="" c rest
    while IFS= read -r -n1 -t 20 c <&"${PROMPT[0]}"; do
        seen+=$c
        [[ $seen == *"User PIN:"* ]] && break
    done
    [[ $seen == *"User PIN:"* ]] || fail "no prompt: $seen"
    printf '%s\n' "$DEFAULT_PIN" >&"${PROMPT[1]}"
    rest=$(timeout 20 cat <&"${PROMPT[0]}")
    wait "$PROMPT_PID"
    [[ $rest == *"User PIN accepted"* ]] || fail "login through the prompt failed: $rest"
    [[ $seen$rest != *"$DEFAULT_PIN"* ]] || fail "the PIN was echoed"
}

case_status() {
    format_token
    kt 0 status
    for row in "status memory" "user PIN" "user PIN tries left" "free space"; do expect_in out "$row"; done
    expect_in out "usable"
    kt 0 --json status
    expect_in out '"userPinTriesLeft"'
}

case_json() {
    format_token
    login_pin
    kt 0 --json key gen -c box
    expect_in out '"container": "box"'
    kt 0 --json random 4
    expect_in out '"random"'
    kt 1 --json key show -c nobody
    expect_in err '"name":"TS_E_CONTAINER_NOT_FOUND"'
    expect_in err '"status":"0xE0010908"'
    echo 000000 >wrong.pin
    kt 1 --json --pin-file wrong.pin pin login-test
    expect_in err '"triesLeft"'
}

case_demo() {
    format_token
    kt 0 demo
    expect_in out "demo passed"
    grep -q FAILED out && fail "a demo step failed"
    # Again on a store that is given, twice: a used store must not matter.
    kt 0 --store "$work/demo.db" demo
    # A store that holds a token is erased only when asked.
    kt 2 --store "$work/demo.db" demo
    expect_in err "--force"
    kt 0 --store "$work/demo.db" demo --force
    expect_in out "Verified OK"
    kt 0 --json --store "$work/demo.db" demo --force
    expect_in out '"ok": true'
}

# Nothing is destroyed without being asked: no terminal here, so each
# destructive step needs --force, and a refusal changes nothing.
case_force() {
    format_token
    login_pin
    gen_key box sign
    kt 0 key export -c box -o before.pem
    kt 2 key gen -c box
    expect_in err "already holds a sign key pair"
    kt 0 key export -c box -o same.pem
    cmp -s before.pem same.pem || fail "a refused key gen replaced the pair"
    kt 0 key gen -c box --force
    kt 0 key export -c box -o after.pem
    cmp -s before.pem after.pem && fail "key gen --force kept the old pair"
    make_rsa_key ext
    kt 2 key import -c box -i ext.pem
    kt 0 key export -c box -o same.pem
    cmp -s after.pem same.pem || fail "a refused import replaced the pair"
    kt 0 key import -c box -i ext.pem --force
    kt 0 key import -c fresh -i ext.pem      # an empty container needs no --force
    echo keep >secret.key
    kt 2 key gen-secret -o secret.key
    [ "$(cat secret.key)" = keep ] || fail "gen-secret replaced a file without --force"
    kt 0 key gen-secret -o secret.key --force
    [ "$(stat -c %s secret.key)" -eq 24 ] || fail "gen-secret --force did not write the key"
    # The file store: a label in use is replaced, and a file deleted, only
    # when asked; a free label needs nothing.
    echo first >first && echo second >second
    kt 0 file put -l note -i first
    kt 2 file put -l note -i second
    expect_in err "--force"
    kt 0 file get -l note -o got
    cmp -s first got || fail "a refused file put replaced the file"
    kt 0 file put -l note -i second --force
    kt 0 file get -l note -o got
    cmp -s second got || fail "file put --force kept the old file"
    kt 0 file put -C 1 -l note -i first          # the same label in another category is free
    kt 2 file rm -l note
    expect_in err "--force"
    kt 0 file get -l note -o got
    kt 0 file rm -l note --force
    kt 1 file get -l note -o got
    # A certificate stored under a label that holds another file.
    gen_key alice sign
    gen_key bob sign
    kt 0 cert self-sign -c alice -o alice.crt -f der --label cert
    kt 2 cert self-sign -c bob -o bob.crt -f der --label cert
    expect_in err "--force"
    [ ! -e bob.crt ] || fail "a refused certificate was still written"
    kt 0 file get -l cert -o stored.der
    cmp -s alice.crt stored.der || fail "a refused self-sign replaced alice's certificate"
    kt 0 cert self-sign -c bob -o bob.crt -f der --label cert --force
    kt 0 file get -l cert -o stored.der
    cmp -s bob.crt stored.der || fail "self-sign --force did not store bob's certificate"
    # format on a formatted token checks the administrator PIN first.
    echo 000000 >wrong.pin
    kt 1 --pin-file wrong.pin format --yes
    expect_in err "wrong administrator PIN"
    kt 0 key show -c box                    # still there
    echo "$DEFAULT_PIN" >admin.pin
    echo 97531 >newadmin.pin
    kt 0 --pin-file admin.pin pin change --admin --new-pin-file newadmin.pin
    kt 1 --pin-file admin.pin format --yes
    kt 0 --pin-file newadmin.pin format --yes
    expect_in out "pin change --admin"
    expect_in out "both PINs are now the default PIN"
    kt 0 --pin-file admin.pin pin login-test --admin   # the format reset it
    # --force formats without any PIN: the way out of a forgotten one.
    kt 0 --pin-file admin.pin pin change --admin --new-pin-file newadmin.pin
    unset KESTRUNE_PIN
    kt 0 format --force
    kt 0 --pin-file admin.pin pin login-test --admin
}

# With -o -, standard output carries the data and nothing else.
case_stdout() {
    format_token
    login_pin
    gen_key box sign
    gen_key box exchange
    echo "a document" >doc
    setsid -w "$KESTRUNE" sign -c box -i doc -o - </dev/null >sig 2>err || fail "sign -o -"
    [ "$(stat -c %s sig)" -eq 128 ] || fail "sign -o - gave $(stat -c %s sig) bytes, not 128"
    expect_in err "standard output"
    setsid -w "$KESTRUNE" --json sign -c box -i doc -o - </dev/null >sig 2>err || fail "--json sign -o -"
    [ "$(stat -c %s sig)" -eq 128 ] || fail "with --json, sign -o - gave $(stat -c %s sig) bytes"
    expect_in err '"bytes": 128'
    kt 0 verify -c box -i doc -s sig
    kt 0 encrypt -c box -i doc -o -
    [ "$(stat -c %s out)" -eq 128 ] || fail "encrypt -o - is not 128 bytes"
    mv out cipher
    kt 0 decrypt -c box -i cipher -o -
    cmp -s doc out || fail "decrypt -o - is not the plaintext alone"
    kt 0 random 40 -o -
    [ "$(stat -c %s out)" -eq 40 ] || fail "random -o - is not 40 bytes"
    kt 0 key gen-secret -l 16 -o -
    [ "$(stat -c %s out)" -eq 16 ] || fail "gen-secret -o - is not 16 bytes"
    kt 0 --json key export -c box -o -
    [ "$(head -1 out)" = "-----BEGIN PUBLIC KEY-----" ] && [ "$(tail -1 out)" = "-----END PUBLIC KEY-----" ] ||
        fail "key export -o - printed more than the key"
    kt 0 file put -l note -i doc
    kt 0 --json file get -l note -o -
    cmp -s doc out || fail "file get -o - is not the file alone"
}

# Failures say what happened and what to do.
case_diagnose() {
    # A store that is not there is not made on the way.
    kt 1 status
    expect_in err "no token store at $work/token.db"
    expect_in err "kestrune format"
    [ ! -e token.db ] || fail "a command other than format made a store"
    KSV_SOFT_STORE=$work/typo/token.db kt 1 key show -c box
    [ ! -e typo ] || fail "a mistyped store path made folders"
    kt 2 frobnicate
    expect_in err "unknown command 'frobnicate'"
    kt 2 key frob
    expect_in err "unknown command 'frob'"
    # A store that exists but holds no formatted token (a database with no
    # token in it: an empty file is no store at all, and is refused).
    sqlite3 token.db "CREATE TABLE scratch(x); DROP TABLE scratch;" && chmod 600 token.db
    echo "$DEFAULT_PIN" >user.pin
    kt 1 --pin-file user.pin key gen -c box
    expect_in err "the token is not formatted"
    expect_in err "run \`kestrune format\`"
    format_token
    # Wrong PINs read the same for both, down to the singular. The PIN
    # files are private, so that no warning about their mode joins the lines.
    echo 000000 >wrong.pin
    chmod 600 wrong.pin user.pin
    local pin
    for pin in "user PIN" "administrator PIN"; do
        local admin=""
        [ "$pin" = "administrator PIN" ] && admin=--admin
        for left in 5 4 3 2; do kt 1 --pin-file wrong.pin pin login-test $admin; done
        expect_in err "wrong $pin: 2 tries left"
        kt 1 --pin-file wrong.pin pin login-test $admin
        expect_in err "wrong $pin: 1 try left"
        [ "$pin" = "user PIN" ] || kt 0 --pin-file user.pin pin login-test --admin
    done
    kt 1 --pin-file wrong.pin pin login-test
    expect_in err "the user PIN is blocked: the administrator PIN unblocks it, with \`kestrune pin unlock\`"
    [ "$(wc -l <err)" -eq 2 ] && ! grep -qF '\x0a' err || fail "the hint is not a line of its own"
    kt 1 --pin-file user.pin key gen -c box
    expect_in err "the user PIN is blocked"
    grep -q TS_E_DEVICE_FAILED err && fail "a blocked PIN reads as a device failure"
    # pin unlock names the administrator PIN and never points back to itself.
    kt 1 --pin-file wrong.pin pin unlock
    expect_in err "wrong administrator PIN: 5 tries left"
    grep -q "pin unlock" err && fail "pin unlock sends the user back to pin unlock"
    kt 0 --pin-file user.pin pin unlock
    # A blocked administrator PIN: each way of using it points to format --force.
    for _ in 1 2 3 4 5 6; do kt 1 --pin-file wrong.pin pin login-test --admin; done
    expect_in err "format --force"
    local -a admin_uses=("pin login-test --admin" "pin unlock" "format --yes")
    local use
    for use in "${admin_uses[@]}"; do
        # shellcheck disable=SC2086
        kt 1 --pin-file user.pin $use
        expect_in err "the administrator PIN is blocked"
        expect_in err "\`kestrune format --force\`"
        expect_in err "erases every key, certificate and file"
    done
    kt 0 format --force
    # A token too small for the file says how much room there is.
    rm -f token.db*
    export KSV_SOFT_CAPACITY=4K
    format_token
    head -c 6000 /dev/urandom >big
    kt 1 --pin-file user.pin file put -l big -i big
    grep -qE 'token is full: [0-9]+ bytes free, the file needs 6000' err || fail "no 'token full' in: $(cat err)"
    # key gen on a full token says so, and leaves no empty container of its
    # own making; a container that was there stays.
    rm -f token.db*
    export KSV_SOFT_CAPACITY=2K
    format_token
    kt 0 --pin-file user.pin key gen -c first
    kt 1 --pin-file user.pin key gen -c second
    expect_in err "the token is full"
    kt 1 --pin-file user.pin key gen -c first -t exchange
    expect_in err "too little for a key pair"
    kt 0 --pin-file user.pin key ls
    grep -q '^second' out && fail "a failed key gen left its container"
    grep -qE '^first +sign' out || fail "a failed key gen touched the container that was there"
    unset KSV_SOFT_CAPACITY
    # A disk that cannot take the token's writes (here a file-size limit).
    rm -f token.db*
    format_token
    (trap '' XFSZ; ulimit -f 1; kt 1 --pin-file user.pin pin login-test) || exit 1
    expect_in err "the disk holding the token is full"
}

# PINs the library cannot take are refused before the token sees them, with
# the reason; an encrypted key file is named as such.
case_refusals() {
    format_token
    local -a lengths=(
        "16 1 wrong user PIN"    # the longest PIN: the token judges it
        "17 2 at most 16 bytes"
        "40 2 at most 16 bytes"
    )
    local row length status text
    for row in "${lengths[@]}"; do
        read -r length status text <<<"$row"
        head -c "$length" /dev/zero | tr '\0' 7 >long.pin
        kt "$status" --pin-file long.pin pin login-test
        expect_in err "$text"
        kt "$status" --pin-file long.pin pin login-test --admin
    done
    echo "$DEFAULT_PIN" >user.pin
    kt 2 --pin-file user.pin pin change --new-pin-file long.pin
    expect_in err "the new user PIN is 40 bytes long"
    kt 0 --pin-file user.pin pin login-test
    login_pin
    make_rsa_key plain
    "$OPENSSL" pkey -in plain.pem -aes128 -passout pass:secret -out pkcs8.pem || fail "openssl pkey"
    "$OPENSSL" rsa -in plain.pem -des3 -traditional -passout pass:secret -out legacy.pem 2>/dev/null ||
        fail "openssl rsa"
    for file in pkcs8.pem legacy.pem; do
        kt 3 key import -c box -i "$file"
        expect_in err "the key file is encrypted"
    done
}

# The token named on the command line: each option reaches the device, and
# status says where each setting came from.
case_token_options() {
    format_token
    local library=$KESTRUNE_DEVICE_LIBRARY
    kt 0 status
    expect_in out "(environment KESTRUNE_DEVICE_LIBRARY)"
    unset KESTRUNE_DEVICE_LIBRARY
    kt 0 --device-library "$library" status
    grep -qE "^device library +$library \(option --device-library\)$" out || fail "status: $(cat out)"
    kt 0 --json --device-library "$library" status
    expect_in out '"deviceLibraryFrom": "option --device-library"'
    # The option wins over the environment, after the command as before it.
    KESTRUNE_DEVICE_LIBRARY=$work/none.so kt 0 status --device-library "$library"
    # A library that is not there, or is no library, says it cannot be loaded.
    echo "not a library" >junk.so
    local -a wrong=("$work/none.so:No such file or directory" "$work/junk.so:the dynamic loader refused it")
    local entry
    for entry in "${wrong[@]}"; do
        kt 1 --device-library "${entry%%:*}" key ls
        expect_in err "the device library ${entry%%:*} cannot be loaded: ${entry#*:}"
        grep -q "cannot list" err && fail "a library that is not loaded reads as one without a listing"
    done
    kt 2 --pkcs11-module relative/module.so status
    expect_in err "absolute path"
}

# key ls: every container, its pairs, each public key's SHA-256 fingerprint
# as openssl computes it over the DER SubjectPublicKeyInfo.
case_key_ls() {
    format_token
    login_pin
    kt 0 key ls
    [ "$(wc -l <out)" -eq 1 ] || fail "an empty token lists something"
    gen_key alice sign
    gen_key alice exchange
    make_rsa_key ext
    kt 0 key import -c bob -t exchange -i ext.pem
    kt 0 key ls
    local expected
    expected=$("$OPENSSL" pkey -pubin -in ext.pub.pem -outform DER | sha256sum | cut -d' ' -f1)
    grep -qE "^bob +exchange +1024 +SHA256:$expected\$" out || fail "bob's exchange pair or its fingerprint"
    grep -qE '^alice +sign +1024 +SHA256:[0-9a-f]{64}$' out || fail "alice's sign pair"
    grep -qE '^alice +exchange +1024 ' out || fail "alice's exchange pair"
    grep -qE '^bob +sign' out && fail "bob has no sign pair"
    kt 0 key export -c alice -o alice.pem
    expected=$("$OPENSSL" pkey -pubin -in alice.pem -outform DER | sha256sum | cut -d' ' -f1)
    kt 0 key ls
    expect_in out "SHA256:$expected"
    kt 0 --json key ls
    expect_in out '"container": "bob"'
    expect_in out '"type": "exchange"'
    # status names the device library and the store.
    kt 0 status
    expect_in out "device library"
    expect_in out "$work/token.db"
    # A device library without the listing: said so, nothing else tried.
    KESTRUNE_DEVICE_LIBRARY=$UNLISTED_DEVICE kt 1 key ls
    expect_in err "cannot list its containers"
}

# On a PKCS#11 token (on_softhsm makes it and names the device library, the
# module and the SO PIN file): what format, status, key ls and the demo say.
case_pkcs11_token() {
    [[ ${KESTRUNE_DEVICE_LIBRARY:-} == *libksv_pkcs11* ]] || fail "not run on the PKCS#11 device"
    # Before its first format the token holds no application: said so.
    echo "$DEFAULT_PIN" >user.pin
    kt 1 --pin-file user.pin pin login-test
    expect_in err "the token is not formatted"
    expect_in err "kestrune format"
    grep -q TS_E_DEVICE_FAILED err && fail "an unformatted token reads as a device failure"
    # The device library, the module and the token label as options alone.
    local library=$KESTRUNE_DEVICE_LIBRARY module=$KSV_PKCS11_MODULE label=$KSV_PKCS11_TOKEN
    unset KESTRUNE_DEVICE_LIBRARY KSV_PKCS11_MODULE KSV_PKCS11_TOKEN
    local -a options=(--device-library "$library" --pkcs11-module "$module" --pkcs11-token "$label")
    kt 0 "${options[@]}" --pin-file "$KSV_PKCS11_SO_PIN_FILE" format --yes
    kt 0 "${options[@]}" status
    grep -qE "^PKCS#11 module +$module \(option --pkcs11-module\)$" out || fail "status: $(cat out)"
    grep -qE "^PKCS#11 token +$label \(option --pkcs11-token\)$" out || fail "status: $(cat out)"
    kt 0 "${options[@]}" --pin-file user.pin pin login-test
    kt 1 --device-library "$library" --pkcs11-module "$module" --pkcs11-token "no-such-$label" status
    expect_in err "KSV_E_NO_TOKEN"
    export KESTRUNE_DEVICE_LIBRARY=$library KSV_PKCS11_MODULE=$module KSV_PKCS11_TOKEN=$label
    kt 0 status
    expect_in out "(environment KSV_PKCS11_TOKEN)"
    # The token is initialised: a format asks for the administrator PIN,
    # which on PKCS#11 is the security officer's.
    kt 0 --pin-file "$KSV_PKCS11_SO_PIN_FILE" format --yes
    expect_in out "the user PIN is now the default PIN"
    expect_in out "still the token's security officer PIN"
    grep -q "both PINs" out && fail "format says the administrator PIN is the default"
    kt 0 --json --pin-file "$KSV_PKCS11_SO_PIN_FILE" format --yes
    expect_in out '"adminPinIsDefault": false'
    # A healthy token: status succeeds, names the device library, no store.
    kt 0 status
    expect_in out "libksv_pkcs11"
    grep -q "^store" out && fail "status names a store on the PKCS#11 device"
    login_pin
    gen_key alice sign
    gen_key bob exchange
    kt 0 key ls
    grep -qE '^alice +sign +1024 +SHA256:[0-9a-f]{64}$' out || fail "alice's sign pair"
    grep -qE '^bob +exchange +1024 ' out || fail "bob's exchange pair"
    [ "$(wc -l <out)" -eq 3 ] || fail "key ls lists other than the two containers"
    kt 0 demo
    expect_in out "device library: "
    grep -q "software token store" out && fail "the demo names a software token store on the PKCS#11 device"
    grep -q "both PINs" out && fail "the demo says the administrator PIN is the default"
}

# The README's tour, as written, from a fresh folder: ends in a certificate
# that openssl checks.
case_readme_tour() {
    local readme
    readme=$(dirname "$(realpath "${BASH_SOURCE[0]}")")/../../README.md
    awk '/^A short tour/ {found = 1} found && /^```sh$/ {inside = 1; next} inside && /^```$/ {exit} inside' \
        "$readme" >tour.sh
    [ -s tour.sh ] || fail "no tour in the README"
    grep -q "cert self-sign" tour.sh || fail "the tour makes no certificate"
    unset KSV_SOFT_STORE
    PATH=$(dirname "$KESTRUNE"):$(dirname "$OPENSSL"):$PATH setsid -w bash -e -x tour.sh </dev/null >out 2>err ||
        fail "the README's tour stopped"
    expect_in out "alice.crt: OK"
    expect_in out "subject=CN = alice"
    expect_in out "Verified OK"
}

# Certificates and requests for a key pair on the token, signed on the token
# with SHA-256; SHA-256 signatures both ways; verify with a key file alone.
case_cert() {
    format_token
    login_pin
    gen_key alice sign
    kt 0 cert self-sign -c alice --subject "/CN=alice/O=Example" --days 30 -o alice.crt --label "alice cert" -C 1
    "$OPENSSL" verify -CAfile alice.crt alice.crt >out 2>&1 || fail "openssl verify: $(cat out)"
    "$OPENSSL" x509 -in alice.crt -noout -text >text || fail "openssl x509 cannot read it"
    expect_in text "sha256WithRSAEncryption"
    expect_in text "CN = alice"
    kt 0 file get -C 1 -l "alice cert" -o stored.der
    "$OPENSSL" x509 -in alice.crt -outform DER -out alice.der
    cmp -s stored.der alice.der || fail "the stored certificate is not the one written"
    kt 0 cert req -c alice -o - -f der
    "$OPENSSL" req -inform DER -in out -verify -noout 2>err || fail "openssl req -verify rejects the request"
    kt 2 cert self-sign -c alice --subject "CN=alice" -o never.crt
    kt 1 cert self-sign -c nobody -o never.crt
    [ ! -e never.crt ] || fail "a failed certificate left a file"
    # SHA-256 signatures, checked by openssl and by kestrune.
    kt 0 key export -c alice -o alice.pem
    echo "a document" >doc
    kt 0 sign -c alice --digest sha256 -i doc -o sig
    "$OPENSSL" dgst -sha256 -verify alice.pem -signature sig doc >out || fail "openssl rejects a sha256 signature"
    kt 0 verify -c alice --digest sha256 -i doc -s sig
    kt 4 verify -c alice --digest sha1 -i doc -s sig
    # A key file is all verify needs: no token store, and any RSA size.
    "$OPENSSL" genrsa -out big.pem 2048 2>/dev/null
    "$OPENSSL" rsa -in big.pem -pubout -out big.pub.pem 2>/dev/null
    "$OPENSSL" dgst -sha256 -sign big.pem -out big.sig doc
    KSV_SOFT_STORE=$work/none/token.db kt 0 verify -k big.pub.pem --digest sha256 -i doc -s big.sig
    expect_in out "Verified OK"
    KSV_SOFT_STORE=$work/none/token.db kt 4 verify -k big.pub.pem --digest sha256 -i alice.pem -s big.sig
    [ ! -e none ] || fail "verify with a key file touched a token store"
}

# Ctrl-C at the PIN prompt ends the tool with the terminal's echo back on.
case_prompt_interrupt() {
    format_token
    coproc PROMPT { script -qec "sh -c 'trap : INT; $KESTRUNE pin login-test; stty -a'" /dev/null; }
    local seen="" c rest
    while IFS= read -r -n1 -t 20 c <&"${PROMPT[0]}"; do
        seen+=$c
        [[ $seen == *"User PIN:"* ]] && break
    done
    [[ $seen == *"User PIN:"* ]] || fail "no prompt: $seen"
    printf '\003' >&"${PROMPT[1]}"
    rest=$(timeout 20 cat <&"${PROMPT[0]}")
    wait "$PROMPT_PID"
    [[ $rest == *"speed"* ]] || fail "stty did not run after the interrupt: $rest"
    [[ $rest != *"User PIN accepted"* ]] || fail "the interrupt did not stop the tool"
    [[ $rest =~ [[:space:]]echo[[:space:]] ]] || fail "echo is off after Ctrl-C at the prompt: $rest"
}

# Outputs go only into regular files, with modes that give nothing away.
case_outputs() {
    format_token
    login_pin
    gen_key box sign
    gen_key box exchange
    echo "a document" >doc
    kt 0 encrypt -c box -i doc -o cipher
    kt 0 file put -l note -i doc
    # A FIFO, a symbolic link or a folder at the path: refused, the local-file
    # status, a message naming the path and why, and nothing written through
    # it. The deadline keeps a FIFO that is opened from hanging the test.
    mkfifo fifo
    echo keep >victim && ln -s victim link && ln -s nowhere dangling
    mkdir folder
    local -a targets=("fifo|a FIFO" "link|a symbolic link" "dangling|a symbolic link" "folder|a folder")
    local -a commands=("key gen-secret -o" "random 16 -o" "decrypt -c box -i cipher -o" "file get -l note -o"
                       "sign -c box -i doc -o")
    local entry command status
    for entry in "${targets[@]}"; do
        for command in "${commands[@]}"; do
            # shellcheck disable=SC2086
            setsid -w timeout 60 "$KESTRUNE" $command "${entry%%|*}" </dev/null >out 2>err
            status=$?
            [ "$status" -eq 3 ] || fail "$command ${entry%%|*} exited $status, expected 3 (124: it waited on it)"
            expect_in err "'${entry%%|*}': it is ${entry#*|}, not a regular file"
        done
    done
    [ -p fifo ] && [ -L link ] && [ -L dangling ] && [ -d folder ] || fail "a refused target was replaced"
    [ "$(cat victim)" = keep ] && [ ! -e nowhere ] || fail "data went through a symbolic link"
    ls -A | grep -qE '^(fifo|link|dangling|folder)\.' && fail "a temporary file was left behind"
    # Under umask 022: what anyone may see is 0644; secrets, decrypted data
    # and data read from the token are the owner's alone, also when they
    # replace a file that others could read.
    umask 022
    kt 0 key export -c box -o public.pem
    kt 0 sign -c box -i doc -o signature
    kt 0 key gen-secret -o secret.key
    kt 0 random 16 -o random.bin
    echo old >plain && chmod 644 plain
    kt 0 decrypt -c box -i cipher -o plain
    kt 0 file get -l note -o fetched
    local file mode
    for entry in public.pem:644 signature:644 secret.key:600 random.bin:600 plain:600 fetched:600; do
        file=${entry%%:*}
        mode=$(stat -c %a "$file")
        [ "$mode" = "${entry#*:}" ] || fail "$file has mode $mode, expected ${entry#*:}"
    done
    # Under umask 077 nothing new is readable by others; a file there keeps
    # its own mode.
    umask 077
    kt 0 key export -c box -o mine.pem
    kt 0 cert self-sign -c box -o box.crt
    for file in mine.pem box.crt; do
        mode=$(stat -c %a "$file")
        [ "$mode" = 600 ] || fail "$file made under umask 077 has mode $mode"
    done
    echo old >shared.pem && chmod 640 shared.pem
    kt 0 key export -c box -o shared.pem
    [ "$(stat -c %a shared.pem)" = 640 ] || fail "an existing 0640 file became $(stat -c %a shared.pem)"
    expect_in shared.pem "BEGIN PUBLIC KEY"
    # Standard output is still the way to a pipe.
    kt 0 random 16 -o -
    [ "$(stat -c %s out)" -eq 16 ] || fail "random -o - is not 16 bytes"
}

# A PIN file that others can read is named on standard error; the command
# still runs.
case_pin_file_mode() {
    format_token
    echo "$DEFAULT_PIN" >user.pin
    local entry
    for entry in "644|readable by every account" "604|readable by every account" "640|readable by its group"; do
        chmod "${entry%%|*}" user.pin
        kt 0 --pin-file user.pin pin login-test
        expect_in err "'user.pin' is ${entry#*|} (mode 0${entry%%|*})"
        expect_in out "User PIN accepted"
    done
    # The new PIN's file too, named alone.
    chmod 600 user.pin
    echo 24680 >new.pin && chmod 640 new.pin
    kt 0 --pin-file user.pin pin change --new-pin-file new.pin
    expect_in err "'new.pin' is readable by its group"
    grep -q "user.pin" err && fail "a private PIN file drew a warning"
    chmod 644 user.pin
    echo "$DEFAULT_PIN" >user.pin
    kt 0 --pin-file new.pin pin change --new-pin-file user.pin
    kt 0 --json --pin-file user.pin pin login-test
    expect_in err '"warning":'
    chmod 600 user.pin
    kt 0 --pin-file user.pin pin login-test
    grep -q "warning" err && fail "a private PIN file drew a warning: $(cat err)"
    return 0
}

declare -F "case_$case_name" >/dev/null || fail "no such case"
"case_$case_name"
echo "ok ($case_name)"
