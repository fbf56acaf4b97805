# shellcheck shell=bash
# Sourced by the PKCS#11 client test scripts (clients/, clients_tls/), each
# run as SCRIPT CASE: the case's own folder and settings, the kestrune tool
# and the clients within a deadline, a fresh token, and the servers a case
# starts, stopped on every way out.
#
# Settings (from the build, client_support.cmake): KESTRUNE (the tool),
# P11_MODULE (the module), LIBRARY_FOLDER (where libkestrune.so is), OPENSSL,
# KESTRUNE_DEVICE_LIBRARY (the device library under the module), and in a
# sanitized build SANITIZER_RUNTIME and, for ASan, SANITIZER_FIRST_LOCALE.
set -uo pipefail

case_name=${1:?case name}

fail() {
    echo "FAIL ($case_name): $*" >&2
    local log
    for log in "$work"/*.log "$work"/out "$work"/err; do
        [ -s "$log" ] && { echo "--- $log"; cat "$log"; } >&2
    done
    exit 1
}

# require_settings NAME...: each is set and not empty.
require_settings() {
    local setting
    for setting in "$@"; do
        [ -n "${!setting:-}" ] || { echo "FAIL ($case_name): $setting is not set" >&2; exit 1; }
    done
}
require_settings KESTRUNE P11_MODULE LIBRARY_FOLDER OPENSSL KESTRUNE_DEVICE_LIBRARY

# Every wait below gives up after this many seconds: a guard for a loaded
# machine, never a pace.
DEADLINE=${CLIENT_DEADLINE:-60}
PIN=123456

on_pkcs11_device() { [[ $KESTRUNE_DEVICE_LIBRARY == *libksv_pkcs11* ]]; }

# ---- the case's folder, and the servers it starts ---------------------------

work=$(mktemp -d) || exit 1
servers=()
server_pid=""

# serve LOG COMMAND...: COMMAND in the background, its output in LOG; its
# process is server_pid, stopped by stop_servers.
serve() {
    local log=$1
    shift
    "$@" </dev/null >"$log" 2>&1 &
    server_pid=$!
    servers+=("$server_pid")
}

# stop_server PID: the server is asked to end, and killed if it has not
# within ten seconds: its exit status says nothing of the module.
stop_server() {
    local end=$((SECONDS + 10))
    kill -TERM "$1" 2>/dev/null
    while kill -0 "$1" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do sleep 0.1; done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

stop_servers() {
    local pid
    for pid in "${servers[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${servers[@]}"; do
        stop_server "$pid"
    done
    servers=()
}

# await PID WHAT TEST...: runs TEST until it succeeds. Fails, saying WHAT
# did not happen, once the deadline passes. Once the process PID has ended,
# TEST is asked a last time and its answer returned.
await() {
    local pid=$1 what=$2
    shift 2
    local end=$((SECONDS + DEADLINE))
    until "$@"; do
        kill -0 "$pid" 2>/dev/null || { "$@"; return; }
        [ "$SECONDS" -lt "$end" ] || fail "$what within ${DEADLINE}s"
        sleep 0.1
    done
}

cleanup() {
    stop_servers
    [ -n "${KESTRUNE_KEEP_TEST_STORE:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$work" || exit 1
umask 077

# The software token's store, the library's log and a home of the case's
# own (p11-kit reads its user configuration there); no PIN from outside.
export KESTRUNE_LOG_FILE=$work/kestrune.log
export HOME=$work/home
mkdir -p "$HOME"
unset XDG_CONFIG_HOME KESTRUNE_PIN KESTRUNE_NEW_PIN GNUTLS_PIN P11_KIT_SERVER_ADDRESS
if ! on_pkcs11_device; then
    export KSV_SOFT_STORE=$work/token.db
    export KSV_SOFT_KDF_COST=4
fi
# The user PIN, for the tool (--pin-file) and the clients that read a file.
printf '%s\n' "$PIN" >pin

# ---- the kestrune tool and the clients ---------------------------------------

# kt ARGS...: the kestrune tool without a terminal, within the deadline;
# output in ./out and ./err. It must succeed.
kt() {
    setsid -w timeout -k 5 "$DEADLINE" "$KESTRUNE" "$@" </dev/null >out 2>err || fail "kestrune $* exited $?"
}

# kt_user ARGS...: kt with the user PIN.
kt_user() { kt --pin-file pin "$@"; }

# new_token: the token formatted afresh (the SoftHSM2 token with the SO PIN
# file on_softhsm made), its user PIN $PIN.
new_token() {
    if on_pkcs11_device; then
        require_settings KSV_PKCS11_SO_PIN_FILE
        kt --pin-file "$KSV_PKCS11_SO_PIN_FILE" format --yes
    else
        kt format --yes
    fi
}

# The environment of a program that loads the module. It finds
# libkestrune.so in the build's folder (installed, the module sits beside
# it). In a sanitized build the sanitizer's runtime comes first, for that
# program alone (it is not built with it), and for ASan the piece that
# starts the runtime before libp11-kit's constructor takes the locale lock
# (asan_first_locale.c); the program's own leaks are not ours to report.
client_environment=("LD_LIBRARY_PATH=$LIBRARY_FOLDER${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}")
if [ -n "${SANITIZER_RUNTIME:-}" ]; then
    [ -f "$SANITIZER_RUNTIME" ] || fail "no sanitizer runtime to preload: $SANITIZER_RUNTIME"
    preload=$SANITIZER_RUNTIME
    if [ -n "${SANITIZER_FIRST_LOCALE:-}" ]; then
        [ -f "$SANITIZER_FIRST_LOCALE" ] || fail "no library to start the runtime early: $SANITIZER_FIRST_LOCALE"
        preload+=:$SANITIZER_FIRST_LOCALE
    fi
    client_environment+=("LD_PRELOAD=$preload" "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
    unset preload
fi

# client PROGRAM ARGS...: a program that loads the module, in the client
# environment, without a terminal and within the deadline.
client() {
    setsid -w timeout -k 5 "$DEADLINE" env "${client_environment[@]}" "$@"
}
