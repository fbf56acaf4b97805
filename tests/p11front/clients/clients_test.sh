#!/usr/bin/env bash
# PKCS#11 applications on libkestrune-pkcs11.so: clients_test.sh CASE. Each
# case fills a fresh token with the kestrune tool (key pairs, certificates,
# a data file), then holds what the application sees against what
# `kestrune key ls` and `kestrune file ls` say. The token is the software
# token in the case's own folder, or (run through on_softhsm) a SoftHSM2
# token of its own behind libksv_pkcs11.so.
#
# Settings (from the build), beside client_lib.sh's: MODULE_FILE (the built
# kestrune.module), INSTALLED_MODULE (the path it names), P11_KIT_CLIENT,
# P11TOOL, PKCS11_TOOL, MODUTIL, CERTUTIL, P11_KIT.
# shellcheck source-path=SCRIPTDIR source=../client_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../client_lib.sh" || exit 1

require_settings MODULE_FILE INSTALLED_MODULE P11_KIT_CLIENT
for program in P11TOOL PKCS11_TOOL MODUTIL CERTUTIL P11_KIT; do
    [ -x "${!program:-}" ] || fail "$program (${!program:-unset}) is missing: scripts/setup installs opensc," \
                                   "gnutls-bin, libnss3-tools and p11-kit"
done

# run_client ARGS...: client, with no input, output in ./out and ./err,
# must succeed.
run_client() {
    client "$@" </dev/null >out 2>err || fail "$* exited $?"
}

# run_remote ARGS...: an application that reaches the module only through
# a p11-kit server (p11-kit-client.so): it loads nothing of ours.
run_remote() {
    setsid -w timeout -k 5 "$DEADLINE" "$@" </dev/null >out 2>err || fail "$* exited $?"
}

# The CKA_ID the module gives a key: SHA-1 of the modulus's bytes. FILE is
# a public key (PEM) or, with x509, a certificate (DER).
id_of_public_key() {
    local modulus
    modulus=$("$OPENSSL" rsa -pubin -in "$1" -noout -modulus 2>/dev/null) || fail "openssl cannot read $1"
    printf '%s' "${modulus#Modulus=}" | sed 's/../\\x&/g' | xargs -0 printf '%b' | sha1sum | cut -d' ' -f1
}

# ---- the token's content, and what the tool says it is ---------------------

# Two pairs in one container, one in another; a user certificate for the
# first pair, an authority certificate for the third; a data file.
fill_token() {
    new_token
    kt_user key gen -c alice -t sign
    kt_user key gen -c alice -t exchange
    kt_user key gen -c bob -t exchange
    kt_user cert self-sign -c alice --subject "/CN=alice" -o alice.crt --label "alice cert"
    kt_user cert self-sign -c bob -t exchange --subject "/CN=bob CA" -o bob.crt --label "bob ca" -C 1
    echo "meeting notes" >notes.txt
    kt_user file put -l notes -C 2 -i notes.txt
}

# expected.txt: one line per object, "class<TAB>label<TAB>id" (id in hex,
# empty for data), made from `kestrune key ls` and `kestrune file ls` alone
# and the keys and files the tool gives out; keys.txt: "container pair id".
expected_objects() {
    : >expected.txt
    : >keys.txt
    kt_user key ls
    sed -n '2,$p' out >key_ls.txt
    [ -s key_ls.txt ] || fail "key ls lists no pair"
    local name pair id category label
    while IFS=$'\t' read -r name pair; do
        kt_user key export -c "$name" -t "$pair" -o "$name.$pair.pem"
        id=$(id_of_public_key "$name.$pair.pem")
        printf 'private\t%s\t%s\npublic\t%s\t%s\n' "$name" "$id" "$name" "$id" >>expected.txt
        printf '%s %s %s\n' "$name" "$pair" "$id" >>keys.txt
    done < <(sed -E 's/^(.*[^ ]) +(sign|exchange) +[0-9]+ +SHA256:[0-9a-f]{64}$/\1\t\2/' key_ls.txt)
    kt_user file ls
    sed -n '2,$p' out >file_ls.txt
    while IFS=$'\t' read -r category label; do
        kt_user file get -C "$category" -l "$label" -o file.bin
        if [ "$category" -le 1 ] && "$OPENSSL" x509 -inform DER -in file.bin -noout 2>/dev/null; then
            "$OPENSSL" x509 -inform DER -in file.bin -pubkey -noout >cert.pub.pem || fail "no key in $label"
            local class=cert
            [ "$category" -eq 1 ] && class=ca-cert
            printf '%s\t%s\t%s\n' "$class" "$label" "$(id_of_public_key cert.pub.pem)" >>expected.txt
        else
            printf 'data\t%s\t\n' "$label" >>expected.txt
        fi
    done < <(sed -E 's/^([0-3]) +(.*[^ ]) +[0-9]+$/\1\t\2/' file_ls.txt)
    sort -o expected.txt expected.txt
    # The content made by fill_token, as the tool lists it.
    [ "$(wc -l <key_ls.txt)" -eq 3 ] && [ "$(wc -l <file_ls.txt)" -eq 3 ] ||
        fail "the tool lists other than 3 pairs and 3 files: $(cat key_ls.txt file_ls.txt)"
    grep -q "^cert	alice cert	$(grep '^alice sign ' keys.txt | cut -d' ' -f3)\$" expected.txt ||
        fail "alice's certificate is not of her sign pair: $(cat expected.txt)"
}

# Without a login the private keys are not seen.
public_objects() { grep -v '^private' expected.txt; }

# p11tool --list-all output (FILE) as lines like expected.txt's.
p11tool_objects() {
    awk -F': ' '
        function flush() { if (type != "") print type "\t" label "\t" id; type = ""; label = ""; id = ""; ca = 0 }
        /^Object [0-9]+:/ { flush() }
        /^\tType: Private key/ { type = "private" }
        /^\tType: Public key/ { type = "public" }
        /^\tType: X\.509 Certificate/ { type = "cert" }
        /^\tType: Data/ { type = "data" }
        /^\tFlags: .*CKA_CERTIFICATE_CATEGORY=CA/ { type = "ca-cert" }
        /^\tLabel: / { label = substr($0, index($0, ": ") + 2) }
        /^\tID: / { id = substr($0, index($0, ": ") + 2); gsub(":", "", id) }
        END { flush() }' "$1" | sort
}

# pkcs11-tool --list-objects output (FILE) as lines like expected.txt's
# (it does not show a certificate's category).
pkcs11_tool_objects() {
    awk '
        function flush() { if (type != "") print type "\t" label "\t" id; type = ""; label = ""; id = "" }
        /^Private Key Object/ { flush(); type = "private" }
        /^Public Key Object/ { flush(); type = "public" }
        /^Certificate Object/ { flush(); type = "cert" }
        /^Data object/ { flush(); type = "data" }
        /^  label: / { label = $0; sub(/^  label: +/, "", label); if (type == "data") gsub(/^'\''|'\''$/, "", label) }
        /^  ID: / { id = $2 }
        END { flush() }' "$1" | sort
}

same_objects() {  # same_objects WHAT EXPECTED SEEN
    diff "$2" "$3" >objects.diff || fail "$1 shows other objects than the tool lists:
$(cat objects.diff)"
}

# ---- p11tool (GnuTLS, through p11-kit) --------------------------------------

case_p11tool() {
    fill_token
    expected_objects
    local uri="pkcs11:model=Kestrune%20token"
    run_client "$P11TOOL" --provider "$P11_MODULE" --list-tokens
    grep -qE "^\s+URL: pkcs11:model=Kestrune%20token;manufacturer=Kestrune;.*token=Kestrune$" out || fail "no token"
    run_client "$P11TOOL" --provider "$P11_MODULE" --list-all "$uri"
    p11tool_objects out >seen.txt
    public_objects >public.txt
    same_objects "p11tool before a login" public.txt seen.txt
    GNUTLS_PIN=$PIN run_client "$P11TOOL" --provider "$P11_MODULE" --login --list-all "$uri"
    p11tool_objects out >seen.txt
    same_objects "p11tool" expected.txt seen.txt
    # The certificate as p11tool exports it is the file the tool stored.
    run_client "$P11TOOL" --provider "$P11_MODULE" --export "$uri;object=alice%20cert;type=cert"
    "$OPENSSL" x509 -in out -outform DER -out exported.der || fail "p11tool exported no certificate"
    kt_user file get -C 0 -l "alice cert" -o stored.der
    cmp -s exported.der stored.der || fail "p11tool's certificate is not the stored file"
}

# p11-kit finds the module through kestrune.module alone: in the user's
# configuration (p11-kit reads none for root: there the system's module
# folder is replaced, in a mount namespace of the case's own, by one
# holding only this file). Then no --provider is needed.
case_module_file() {
    fill_token
    expected_objects
    # The built file names the module where it is installed, and says no
    # more; the copy here names the module of this build, and only that
    # line differs.
    grep -v '^#' "$MODULE_FILE" >module_lines.txt
    [ "$(cat module_lines.txt)" = "module: $INSTALLED_MODULE" ] ||
        fail "kestrune.module says other than 'module: $INSTALLED_MODULE': $(cat "$MODULE_FILE")"
    local folder=$HOME/.config/pkcs11/modules
    mkdir -p "$folder"
    sed "s|^module: $INSTALLED_MODULE\$|module: $P11_MODULE|" "$MODULE_FILE" >"$folder/kestrune.module"
    [ "$(diff "$MODULE_FILE" "$folder/kestrune.module" | grep -c '^[<>]')" -eq 2 ] ||
        fail "the copy of kestrune.module differs in more than its module line"
    local -a around=()
    if [ "$(id -u)" -eq 0 ]; then
        around=(unshare --mount bash -c 'mount --bind "$0" /usr/share/p11-kit/modules && exec "$@"' "$folder")
        "${around[@]}" true 2>err || fail "running as root, p11-kit reads no user configuration, and the" \
                                          "system's module folder cannot be replaced here (unshare --mount)"
    fi
    run_client "${around[@]}" "$P11_KIT" list-modules
    grep -qE "^kestrune: $P11_MODULE\$" out || fail "p11-kit does not list the module by its file"
    awk '/^kestrune: /{found = 1} found && /^    token: Kestrune$/ {ok = 1} END {exit !ok}' out ||
        fail "p11-kit shows no Kestrune token"
    run_client "${around[@]}" "$P11TOOL" --list-tokens
    grep -qE "^\s+Model: Kestrune token$" out || fail "p11tool without --provider finds no Kestrune token"
    GNUTLS_PIN=$PIN run_client "${around[@]}" "$P11TOOL" --login --list-all "pkcs11:model=Kestrune%20token"
    p11tool_objects out >seen.txt
    same_objects "p11tool through p11-kit's configuration" expected.txt seen.txt
}

# ---- pkcs11-tool (OpenSC) ---------------------------------------------------

case_pkcs11_tool() {
    fill_token
    expected_objects
    local -a tool=("$PKCS11_TOOL" --module "$P11_MODULE")
    run_client "${tool[@]}" --list-slots
    grep -qE "^Slot 0 \(0x0\): Kestrune token" out || fail "no slot 0"
    grep -qE "token model +: Kestrune token" out || fail "no token in slot 0"
    run_client "${tool[@]}" --list-mechanisms
    for mechanism in RSA-PKCS SHA1-RSA-PKCS SHA256-RSA-PKCS SHA384-RSA-PKCS SHA512-RSA-PKCS RSA-PKCS-KEY-PAIR-GEN; do
        grep -qE "^  $mechanism, keySize=\{1024,1024\}, hw" out || fail "mechanism $mechanism"
    done
    grep -qE "PSS|OAEP|RSA-X-509" out && fail "a mechanism the token cannot do is offered"
    run_client "${tool[@]}" --list-objects
    grep -q "CKR_" err && fail "pkcs11-tool met an error listing the objects"
    pkcs11_tool_objects out >seen.txt
    public_objects | sed 's/^ca-cert/cert/' | sort >public.txt
    same_objects "pkcs11-tool before a login" public.txt seen.txt
    run_client "${tool[@]}" --login --pin "$PIN" --list-objects
    grep -q "CKR_" err && fail "pkcs11-tool met an error listing the objects"
    pkcs11_tool_objects out >seen.txt
    sed 's/^ca-cert/cert/' expected.txt | sort >all.txt
    same_objects "pkcs11-tool" all.txt seen.txt

    # Each existing key signs, checked by openssl against its public key;
    # and decrypts what openssl encrypted for it.
    echo "a document to sign" >doc
    head -c 48 /dev/urandom >secret
    local name pair id
    while read -r name pair id; do
        run_client "${tool[@]}" --login --pin "$PIN" --sign --mechanism SHA256-RSA-PKCS --id "$id" -i doc -o sig
        "$OPENSSL" dgst -sha256 -verify "$name.$pair.pem" -signature sig doc >out 2>err ||
            fail "openssl rejects the SHA256-RSA-PKCS signature of $name's $pair key"
        run_client "${tool[@]}" --login --pin "$PIN" --sign --mechanism RSA-PKCS --id "$id" -i doc -o sig
        "$OPENSSL" pkeyutl -verify -pubin -inkey "$name.$pair.pem" -sigfile sig -in doc >out 2>err ||
            fail "openssl rejects the RSA-PKCS signature of $name's $pair key"
        "$OPENSSL" pkeyutl -encrypt -pubin -inkey "$name.$pair.pem" -in secret -out secret.enc || fail "encrypt"
        run_client "${tool[@]}" --login --pin "$PIN" --decrypt --mechanism RSA-PKCS --id "$id" -i secret.enc -o secret.dec
        cmp -s secret secret.dec || fail "$name's $pair key decrypts to other bytes"
    done <keys.txt
    # A wrong PIN is refused, and the right one still works.
    client "${tool[@]}" --login --pin 654321 --list-objects </dev/null >out 2>err && fail "a wrong PIN logged in"
    grep -q CKR_PIN_INCORRECT err || fail "a wrong PIN is not CKR_PIN_INCORRECT"

    run_client "${tool[@]}" --test --login --pin "$PIN"
    grep -q "^No errors" out || fail "pkcs11-tool --test found errors"
    grep -q "Signatures: not implemented" out && fail "pkcs11-tool --test did not test signatures"
    grep -qE "^Signatures \(currently only for RSA\)" out || fail "pkcs11-tool --test did not test signatures"

    # A pair made through pkcs11-tool is a container the tool lists.
    run_client "${tool[@]}" --login --pin "$PIN" --keypairgen --key-type rsa:1024 --label carol
    kt_user key ls
    grep -qE '^carol +exchange +1024 +SHA256:' out || fail "kestrune does not list the pair pkcs11-tool made"
    expected_objects_after_carol
}

expected_objects_after_carol() {
    kt_user key export -c carol -t exchange -o carol.pem
    local id
    id=$(id_of_public_key carol.pem)
    run_client "$PKCS11_TOOL" --module "$P11_MODULE" --login --pin "$PIN" --list-objects
    pkcs11_tool_objects out | grep "	carol	" >seen.txt
    printf 'private\tcarol\t%s\npublic\tcarol\t%s\n' "$id" "$id" | sort >carol.txt
    same_objects "pkcs11-tool, for the new pair," carol.txt seen.txt
}

# ---- NSS (modutil, certutil) ------------------------------------------------

case_nss() {
    fill_token
    expected_objects
    mkdir nssdb
    run_client "$CERTUTIL" -N -d sql:nssdb --empty-password
    run_client "$MODUTIL" -dbdir sql:nssdb -add kestrune -libfile "$P11_MODULE" -force
    run_client "$MODUTIL" -dbdir sql:nssdb -list kestrune
    grep -qE "^\s+Token Name: Kestrune\s*$" out || fail "modutil sees no Kestrune token"
    # The token requires a login, so NSS looks for its certificates only
    # once logged in (the PIN from a file).
    run_client "$CERTUTIL" -L -d sql:nssdb -h Kestrune -f pin
    grep -qE "^Kestrune:alice cert +u,u,u$" out || fail "certutil does not list alice's certificate"
    grep -qE "^Kestrune:bob ca +" out || fail "certutil does not list bob's certificate"
    [ "$(grep -c '^Kestrune:' out)" -eq 2 ] || fail "certutil lists other than the two certificates"
    run_client "$CERTUTIL" -L -d sql:nssdb -h Kestrune -f pin -n "Kestrune:alice cert" -r
    cp out nss.der
    kt_user file get -C 0 -l "alice cert" -o stored.der
    cmp -s nss.der stored.der || fail "NSS's certificate is not the stored file"
    # The keys, by their CKA_ID.
    run_client "$CERTUTIL" -K -d sql:nssdb -h Kestrune -f pin
    sed -nE 's/^<[ 0-9]+> rsa +([0-9a-f]{40}) .*$/\1/p' out | sort >nss_ids.txt
    cut -d' ' -f3 keys.txt | sort >key_ids.txt
    diff key_ids.txt nss_ids.txt >objects.diff || fail "certutil -K lists other keys: $(cat objects.diff)"
}

# ---- p11-kit server and its client module -----------------------------------

case_p11kit_server() {
    fill_token
    expected_objects
    local socket=$work/p11-kit.sock
    # In the foreground, as our child; stopped on every path. Its deadline
    # is the case's: it serves every client below.
    serve server.log timeout -k 5 $((DEADLINE * 4)) env "${client_environment[@]}" "$P11_KIT" server --foreground \
        --name "$socket" --provider "$P11_MODULE" "pkcs11:model=Kestrune%20token"
    await "$server_pid" "no socket from the p11-kit server" test -S "$socket" || fail "the p11-kit server ended"
    export P11_KIT_SERVER_ADDRESS=unix:path=$socket
    GNUTLS_PIN=$PIN run_remote "$P11TOOL" --provider "$P11_KIT_CLIENT" --login --list-all "pkcs11:model=Kestrune%20token"
    p11tool_objects out >seen.txt
    same_objects "p11tool through the p11-kit server" expected.txt seen.txt
    local -a tool=("$PKCS11_TOOL" --module "$P11_KIT_CLIENT")
    run_remote "${tool[@]}" --login --pin "$PIN" --list-objects
    pkcs11_tool_objects out >seen.txt
    sed 's/^ca-cert/cert/' expected.txt | sort >all.txt
    same_objects "pkcs11-tool through the p11-kit server" all.txt seen.txt
    echo "a document signed through the socket" >doc
    local name pair id
    while read -r name pair id; do
        run_remote "${tool[@]}" --login --pin "$PIN" --sign --mechanism SHA256-RSA-PKCS --id "$id" -i doc -o sig
        "$OPENSSL" dgst -sha256 -verify "$name.$pair.pem" -signature sig doc >out 2>err ||
            fail "openssl rejects the signature of $name's $pair key made through the server"
    done <keys.txt
    kill -0 "$server_pid" 2>/dev/null || fail "the p11-kit server did not outlive its clients"
    stop_servers
    unset P11_KIT_SERVER_ADDRESS
}

"case_$case_name" || exit 1
echo "ok $case_name"
