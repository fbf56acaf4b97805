#!/usr/bin/env bash
# Real PKCS#11 clients on the Kestrune module: clients_tls_test.sh CASE, with
# CASE one of ssh, gnutls, openssl_engine. Each case makes a fresh token
# (a software token store in its temporary folder, or the SoftHSM2 token
# that on_softhsm made, whichever device library the environment names), a
# key pair and its self-signed certificate with the kestrune tool, and then
# drives the client through the module. Servers are the test's own: their
# files in the temporary folder, no system configuration, the loopback only,
# and every process started here is stopped on every way out.
# shellcheck source-path=SCRIPTDIR source=../client_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../client_lib.sh" || exit 1

CONTAINER=client
CERT_LABEL="client cert"
SUBJECT_CN="kestrune client"
# The token as the module presents it, for pkcs11: URIs.
TOKEN_URI="pkcs11:model=Kestrune%20token;manufacturer=Kestrune"

expect_in() {  # expect_in FILE TEXT
    grep -qF -- "$2" "$1" || fail "'$2' not in $1"
}

# A formatted token holding one sign pair, CONTAINER, and its self-signed
# certificate stored as CERT_LABEL among the user's certificates.
make_token_key() {
    new_token
    kt_user key gen -c "$CONTAINER" -t sign
    kt_user cert self-sign -c "$CONTAINER" --subject "/CN=$SUBJECT_CN/O=Kestrune tests" --days 2 \
        -o client.crt --label "$CERT_LABEL" -C 0
    kt_user key export -c "$CONTAINER" -f pem -o client.pub.pem
}

# start_server NAME READY_TEXT PORT_FILE COMMAND...: starts a server whose
# command holds the word @PORT@ for its port (READY_TEXT may hold it too), on
# a random high port, and waits until its log (NAME.log) says READY_TEXT. A
# port that another program already holds makes the server say so (and end,
# or go on with its other addresses): it is stopped and another port tried.
# The port is written to PORT_FILE.
start_server() {
    local name=$1 ready=$2 port_file=$3
    shift 3
    local attempt port argument
    for attempt in $(seq 10); do
        port=$(shuf -i 20000-60999 -n 1)
        local -a command=()
        for argument in "$@"; do
            command+=("${argument//@PORT@/$port}")
        done
        serve "$name.log" "${command[@]}"
        await "$server_pid" "$name did not get ready" ready_or_port_taken "$name.log" "${ready//@PORT@/$port}" ||
            fail "$name ended before it was ready (attempt $attempt)"
        if ! grep -qF -- "${ready//@PORT@/$port}" "$name.log"; then
            stop_server "$server_pid"
            continue
        fi
        echo "$port" >"$port_file"
        return 0
    done
    fail "$name found no free port in 10 attempts"
}

ready_or_port_taken() {  # ready_or_port_taken LOG READY_TEXT
    grep -qF -- "$2" "$1" || grep -qi "address already in use" "$1"
}

# expect_loopback_only PORT: every socket listening on PORT is bound to the
# loopback address (127.0.0.1 or ::1), and there is one.
expect_loopback_only() {
    local hex table
    hex=$(printf '%04X' "$1")
    # A machine without IPv6 has no table for it.
    local -a tables=()
    for table in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$table" ] && tables+=("$table")
    done
    awk -v port="$hex" '
        FNR > 1 && $4 == "0A" && substr($2, length($2) - 3) == port {
            seen++
            address = substr($2, 1, length($2) - 5)
            if (address != "0100007F" && address != "00000000000000000000000001000000") bad++
        }
        END { exit !(seen > 0 && bad == 0) }' "${tables[@]}" ||
        fail "the server on port $1 listens beyond the loopback"
}

# ---- ssh-keygen -D and ssh -I against an sshd of the test's own ------------

case_ssh() {
    require_settings SSHD
    make_token_key
    # The public key that ssh-keygen reads through the module is the
    # token's: the same key blob as the one the tool exports.
    client ssh-keygen -D "$P11_MODULE" >token_keys 2>err || fail "ssh-keygen -D failed"
    ssh-keygen -i -m PKCS8 -f client.pub.pem >exported_key 2>err || fail "ssh-keygen cannot read the exported key"
    local blob
    blob=$(cut -d' ' -f2 exported_key)
    grep -q "^ssh-rsa $blob" token_keys || fail "ssh-keygen -D does not print the token's key: $(cat token_keys)"
    local fingerprint
    fingerprint=$(ssh-keygen -l -E sha256 -f exported_key | cut -d' ' -f2)
    grep "^ssh-rsa $blob" token_keys | head -n 1 >token_key.pub
    cp token_key.pub authorized_keys

    ssh-keygen -q -t ed25519 -N '' -C "test host" -f host_key || fail "no host key"
    local user
    user=$(id -un)
    # Privilege separation: as root sshd needs its empty folder (made by the
    # service on a running system, absent in a container) and its user.
    if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
        mkdir -p -m 0755 /run/sshd || fail "cannot make /run/sshd"
    fi
    # StrictModes would refuse authorized_keys below /tmp (every folder up to
    # / is checked, and /tmp is writable by all); the file sits in this
    # test's private folder instead. No PAM: its configuration is the system's.
    cat >sshd_config <<EOF
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile none
AuthorizedKeysFile $work/authorized_keys
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
HostbasedAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AllowUsers $user
AllowTcpForwarding no
AllowAgentForwarding no
AllowStreamLocalForwarding no
X11Forwarding no
PermitTTY no
PermitUserEnvironment no
PrintMotd no
PrintLastLog no
UseDNS no
Banner none
LogLevel VERBOSE
EOF
    start_server sshd "Server listening on 127.0.0.1 port @PORT@." sshd.port \
        "$SSHD" -D -e -f "$work/sshd_config" -o "Port=@PORT@"
    local port
    port=$(cat sshd.port)
    expect_loopback_only "$port"
    echo "[127.0.0.1]:$port $(cat host_key.pub)" >known_hosts

    # The PIN reaches the module's login through SSH_ASKPASS: a program that
    # prints it from a private file, asked even without a terminal
    # (SSH_ASKPASS_REQUIRE=force). The PIN is never an argument.
    cat >askpass <<EOF
#!/bin/sh
echo asked >>"$work/askpass.calls"
exec cat "$work/pin"
EOF
    chmod 0700 askpass
    local nonce=ssh-login-$RANDOM$RANDOM
    # Only the token's key is offered (no agent, no key of ~/.ssh): with
    # IdentitiesOnly, ssh takes a key of the module only where its public
    # half is also named with -i.
    SSH_ASKPASS=$work/askpass SSH_ASKPASS_REQUIRE=force DISPLAY= \
        client ssh -F /dev/null -I "$P11_MODULE" -p "$port" -l "$user" \
        -o UserKnownHostsFile="$work/known_hosts" -o GlobalKnownHostsFile=/dev/null \
        -o StrictHostKeyChecking=yes -o IdentityAgent=none -o IdentitiesOnly=yes -i "$work/token_key.pub" \
        -o PreferredAuthentications=publickey -o PasswordAuthentication=no \
        -o KbdInteractiveAuthentication=no -o ConnectTimeout="$DEADLINE" -o ControlMaster=no \
        -o UpdateHostKeys=no -o LogLevel=DEBUG1 -E "$work/ssh.log" \
        127.0.0.1 echo "$nonce" >out 2>err
    local status=$?
    [ "$status" -eq 0 ] || fail "ssh exited $status"
    [ "$(cat out)" = "$nonce" ] || fail "the command's output is not '$nonce'"
    [ -s askpass.calls ] || fail "ssh logged in without asking for the PIN"
    # The server took the token's key, and only it.
    grep -F "Accepted publickey for $user from 127.0.0.1 port " sshd.log | grep -qF "ssh2: RSA $fingerprint" ||
        fail "sshd did not accept the token's key ($fingerprint)"
}

# ---- gnutls-cli with the token's key and certificate, TLS 1.2 -----------------

case_gnutls() {
    require_settings BIND_LOOPBACK
    make_token_key
    "$OPENSSL" req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.crt -days 2 \
        -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" >openssl.out 2>&1 ||
        fail "no server certificate"
    # gnutls-serv has no listen address of its own: the library turns its
    # wildcard binds into loopback ones. It asks for a client certificate,
    # refuses a connection without one, and checks it against the token's
    # self-signed certificate.
    local tls12=NORMAL:-VERS-ALL:+VERS-TLS1.2
    start_server gnutls-serv "IPv4 0.0.0.0 port @PORT@...done" serv.port \
        env LD_PRELOAD="$BIND_LOOPBACK" gnutls-serv --echo -p @PORT@ --x509keyfile server.key \
        --x509certfile server.crt --x509cafile client.crt --require-client-cert --verify-client-cert \
        --priority "$tls12"
    local port
    port=$(cat serv.port)
    expect_loopback_only "$port"

    local key_uri="$TOKEN_URI;object=$CONTAINER;type=private"
    local cert_uri="$TOKEN_URI;object=${CERT_LABEL// /%20};type=cert"
    # The PIN through GNUTLS_PIN, which gnutls-cli's PIN callback reads: it
    # is never an argument.
    local line=gnutls-echo-$RANDOM$RANDOM
    echo "$line" | GNUTLS_PIN=$(cat pin) client gnutls-cli --provider "$P11_MODULE" --x509keyfile "$key_uri" \
        --x509certfile "$cert_uri" --x509cafile server.crt --priority "$tls12" -p "$port" 127.0.0.1 \
        >out 2>err
    local status=$?
    [ "$status" -eq 0 ] || fail "gnutls-cli exited $status"
    expect_in out "(TLS1.2-X.509)"
    expect_in out "$line"
    # The server saw and trusted the certificate that the token holds.
    expect_in gnutls-serv.log "Certificate[0] info:"
    expect_in gnutls-serv.log "CN=$SUBJECT_CN"
    expect_in gnutls-serv.log "Status: The certificate is trusted."

    # Where TLS 1.3 is allowed it is chosen, and its client signature must be
    # RSA-PSS, which the token cannot make and the module does not offer:
    # gnutls-cli then sends no certificate, and a server that requires one
    # ends the handshake.
    start_server gnutls-serv13 "IPv4 0.0.0.0 port @PORT@...done" serv13.port \
        env LD_PRELOAD="$BIND_LOOPBACK" gnutls-serv --echo -p @PORT@ --x509keyfile server.key \
        --x509certfile server.crt --x509cafile client.crt --require-client-cert --verify-client-cert
    port=$(cat serv13.port)
    expect_loopback_only "$port"
    echo "$line" | GNUTLS_PIN=$(cat pin) client gnutls-cli --provider "$P11_MODULE" --x509keyfile "$key_uri" \
        --x509certfile "$cert_uri" --x509cafile server.crt -p "$port" 127.0.0.1 >out 2>err &&
        fail "a TLS 1.3 handshake with client authentication succeeded without RSA-PSS"
    expect_in out "(TLS1.3-X.509)"
    expect_in gnutls-serv13.log "Certificate is required"
    grep -qF "$line" out && fail "data went over a connection the server refused"
}

# ---- a signature made through the OpenSSL pkcs11 engine ----------------------

case_openssl_engine() {
    make_token_key
    # An OpenSSL configuration of the test's own, naming the module for the
    # engine; the system's is not read.
    cat >openssl.cnf <<EOF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
MODULE_PATH = $P11_MODULE
init = 0
EOF
    export OPENSSL_CONF=$work/openssl.cnf
    local key_uri="$TOKEN_URI;object=$CONTAINER;type=private"
    local pub_uri="$TOKEN_URI;object=$CONTAINER;type=public"
    # The public key read off the token through the engine: the token's.
    client "$OPENSSL" pkey -engine pkcs11 -inform engine -pubin -in "$pub_uri" -pubout -out token.pub.pem >out 2>err ||
        fail "the engine cannot read the public key"
    cmp -s token.pub.pem client.pub.pem || fail "the engine reads another public key than the tool exports"

    printf 'a document signed on the token\n' >doc
    printf 'a document signed on the token!\n' >other
    # openssl dgst: the engine signs the SHA-256 DigestInfo; the PIN comes
    # from the private file, through the engine's prompt.
    client "$OPENSSL" dgst -sha256 -engine pkcs11 -keyform engine -sign "$key_uri" -passin file:pin \
        -out dgst.sig doc >out 2>err || fail "openssl dgst -sign through the engine failed"
    # openssl pkeyutl: the same on a digest made apart.
    "$OPENSSL" dgst -sha256 -binary -out doc.sha256 doc || fail "no digest"
    client "$OPENSSL" pkeyutl -engine pkcs11 -keyform engine -inkey "$key_uri" -passin file:pin -sign \
        -pkeyopt digest:sha256 -in doc.sha256 -out pkeyutl.sig >out 2>err ||
        fail "openssl pkeyutl -sign through the engine failed"
    local signature
    for signature in dgst.sig pkeyutl.sig; do
        "$OPENSSL" dgst -sha256 -verify token.pub.pem -signature "$signature" doc >out 2>err ||
            fail "$signature does not verify with the token's public key"
        expect_in out "Verified OK"
        "$OPENSSL" dgst -sha256 -verify token.pub.pem -signature "$signature" other >out 2>err &&
            fail "$signature verifies another document"
    done
    # RSASSA-PKCS1-v1_5 is deterministic: both roads give the same bytes.
    cmp -s dgst.sig pkeyutl.sig || fail "dgst and pkeyutl signatures differ"
}

case "$case_name" in
    ssh | gnutls | openssl_engine) "case_$case_name" ;;
    *) fail "no case $case_name" ;;
esac
echo "PASS ($case_name)"
