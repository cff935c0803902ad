#!/usr/bin/env bash
# Proves a running test bed without any of our own code: the reference
# wireguard-go client (bed.sh reference-up) reaches every service of the site.
#
#   selftest.sh STATE_DIR      (after: bed.sh up STATE_DIR)
#
# Stops at the first failing check; the last line is
# "bed-selftest: N passed, M failed".
set -euo pipefail
umask 077

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly BED="$SCRIPT_DIR/bed.sh"

STATE=""
WORK=""
REF_NS=""
STARTED_REF=no
PASSED=0
FAILED=0
PYTHON=/usr/bin/python3
[[ -x $PYTHON ]] || PYTHON=python3

say() { printf '%s\n' "$*"; }
why() { printf '  %s\n' "$*" >&2; } # detail of a failing check

summary() { say "bed-selftest: $PASSED passed, $FAILED failed"; }

# check NAME FUNCTION: run one check; the first failure ends the run.
check() {
    local name=$1
    shift
    if "$@"; then
        PASSED=$(( PASSED + 1 ))
        say "ok   $name"
    else
        FAILED=$(( FAILED + 1 ))
        say "FAIL $name"
        summary
        exit 1
    fi
}

in_ref() { ip netns exec "$REF_NS" "$@"; }

# ---------------------------------------------------------------- set-up

load_bed() {
    [[ -f $STATE/bed.env ]] || { say "bed-selftest: no bed in $STATE (run: $BED up $STATE)"; exit 1; }
    # shellcheck source=/dev/null
    . "$STATE/bed.env"
    WORK=$STATE/selftest
    rm -rf "$WORK"
    mkdir -p "$WORK"
}

start_reference() {
    if [[ -f $STATE/reference.env ]]; then
        STARTED_REF=no
    else
        STARTED_REF=yes
    fi
    if ! REF_NS=$(bash "$BED" reference-up "$STATE") || [[ ! -e /run/netns/$REF_NS ]]; then
        say "FAIL reference client: bed.sh reference-up failed (see above)"
        FAILED=1
        summary
        exit 1
    fi
}

stop_reference() {
    [[ $STARTED_REF == yes ]] && bash "$BED" reference-down "$STATE" 2>/dev/null
    return 0
}

# ---------------------------------------------------------------- checks

probe() { in_ref "$PYTHON" "$SCRIPT_DIR/probe.py" "$@"; }

# ICMP echo from a raw socket of our own: the image has no ping(8).
check_ping() {
    probe ping "$BED_SITE_TUNNEL_IP" 3 || return 1
    probe ping "$BED_SITE_TUNNEL_IP6" 3 || return 1
}

fetch() { # URL FILE
    in_ref curl --noproxy '*' -fsS -g --max-time 120 -o "$2" "$1"
}

check_http() {
    local base="http://$BED_SITE_TUNNEL_IP:$BED_HTTP_PORT" base6="http://[$BED_SITE_TUNNEL_IP6]:$BED_HTTP_PORT"
    local got size sha
    fetch "$base$BED_HTTP_INDEX_PATH" "$WORK/index.html" || { why "GET $BED_HTTP_INDEX_PATH failed"; return 1; }
    printf '%s' "$BED_HTTP_INDEX_BODY" >"$WORK/index.expected"
    cmp -s "$WORK/index.html" "$WORK/index.expected" || { why "index body differs"; return 1; }
    got=$(sha256sum <"$WORK/index.html" | cut -d' ' -f1)
    [[ $got == "$BED_HTTP_INDEX_SHA256" ]] || { why "index sha256 $got != $BED_HTTP_INDEX_SHA256"; return 1; }

    fetch "$base6$BED_HTTP_INDEX_PATH" "$WORK/index6.html" || { why "GET over IPv6 failed"; return 1; }
    cmp -s "$WORK/index6.html" "$WORK/index.expected" || { why "index body over IPv6 differs"; return 1; }

    fetch "$base$BED_HTTP_FILE_PATH" "$WORK/file.bin" || { why "GET $BED_HTTP_FILE_PATH failed"; return 1; }
    size=$(stat -c %s "$WORK/file.bin")
    [[ $size == "$BED_HTTP_FILE_SIZE" ]] || { why "size $size != $BED_HTTP_FILE_SIZE"; return 1; }
    sha=$(sha256sum <"$WORK/file.bin" | cut -d' ' -f1)
    [[ $sha == "$BED_HTTP_FILE_SHA256" ]] || { why "sha256 $sha != $BED_HTTP_FILE_SHA256"; return 1; }
    rm -f "$WORK/file.bin"
}

check_echo() {
    probe echo "$BED_SITE_TUNNEL_IP" "$BED_ECHO_PORT" || return 1
    probe echo "$BED_SITE_TUNNEL_IP6" "$BED_ECHO_PORT" || return 1
}

check_iperf() {
    local mbit
    in_ref iperf3 -c "$BED_SITE_TUNNEL_IP" -p "$BED_IPERF_PORT" -t 2 -J >"$WORK/iperf3.json" 2>&1 ||
        { why "iperf3 failed:"; tail -n 5 "$WORK/iperf3.json" >&2; return 1; }
    mbit=$("$PYTHON" -c '
import json, sys
r = json.load(open(sys.argv[1]))["end"]["sum_received"]
if r["bytes"] <= 0:
    sys.exit("nothing received")
print("%.0f" % (r["bits_per_second"] / 1e6))
' "$WORK/iperf3.json") || { why "iperf3 moved no data"; return 1; }
    say "     iperf3 reference -> site: $mbit Mbit/s"
}

# ssh with a password from SSH_ASKPASS; host key checked against the
# bed's known_hosts only.
ssh_to_site() { # PASSWORD_FILE COMMAND
    in_ref env SSH_ASKPASS="$WORK/askpass" SSH_ASKPASS_REQUIRE=force ASKPASS_FILE="$1" DISPLAY= \
        ssh -F /dev/null -n -p "$BED_SSH_PORT" \
        -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$BED_SSH_KNOWN_HOSTS_FILE" \
        -o GlobalKnownHostsFile=/dev/null -o PreferredAuthentications=password \
        -o PubkeyAuthentication=no -o NumberOfPasswordPrompts=1 -o ConnectTimeout=30 \
        -o LogLevel=ERROR \
        "$BED_SSH_USER@$BED_SITE_TUNNEL_IP" "$2"
}

check_ssh() {
    local out
    # shellcheck disable=SC2016 # expanded when ssh runs it
    printf '#!/bin/sh\nexec cat "$ASKPASS_FILE"\n' >"$WORK/askpass"
    chmod 700 "$WORK/askpass"
    printf '%s\n' "$BED_SSH_PASSWORD" >"$WORK/password"
    printf 'not-the-password\n' >"$WORK/wrong-password"

    # shellcheck disable=SC2016 # expanded by the remote shell
    out=$(ssh_to_site "$WORK/password" 'echo "answer $((6 * 7))"; id -un' 2>"$WORK/ssh.err") ||
        { why "ssh login failed:"; cat "$WORK/ssh.err" >&2; return 1; }
    [[ $out == "answer 42"$'\n'"$BED_SSH_USER" ]] || { why "unexpected ssh output: $out"; return 1; }

    if ssh_to_site "$WORK/wrong-password" true 2>"$WORK/ssh-wrong.err"; then
        why "ssh accepted a wrong password"
        return 1
    fi
    grep -q 'Permission denied' "$WORK/ssh-wrong.err" ||
        { why "wrong password: unexpected error:"; cat "$WORK/ssh-wrong.err" >&2; return 1; }

    if getent passwd "$BED_SSH_USER" >/dev/null; then
        why "user $BED_SSH_USER is visible on the host"
        return 1
    fi
}

check_handshake() {
    local peers ts
    peers=$(ip netns exec "$BED_NAMESPACE" wg show "$BED_WG_INTERFACE" allowed-ips)
    grep -qF "$BED_CLIENT_PUBLIC_KEY	$BED_CLIENT_TUNNEL_IP/32" <<<"$peers" ||
        { why "client peer missing from site"; return 1; }
    grep -qF "$BED_REFERENCE_PUBLIC_KEY	$BED_REFERENCE_TUNNEL_IP/32" <<<"$peers" ||
        { why "reference peer missing from site"; return 1; }
    ts=$(ip netns exec "$BED_NAMESPACE" wg show "$BED_WG_INTERFACE" latest-handshakes |
        awk -v k="$BED_REFERENCE_PUBLIC_KEY" '$1 == k { print $2 }')
    [[ -n $ts && $ts -gt 0 ]] || { why "no handshake recorded for the reference peer"; return 1; }
}

# ---------------------------------------------------------------- main

main() {
    [[ $# -eq 1 ]] || { say "usage: $0 STATE_DIR" >&2; exit 2; }
    [[ $(id -u) -eq 0 ]] || { say "bed-selftest: must run as root"; exit 1; }
    STATE=$(cd "$1" && pwd -P)
    load_bed
    trap stop_reference EXIT
    start_reference
    say "bed-selftest: bed $BED_BED_ID, site $BED_NAMESPACE, reference client $REF_NS"

    check "ping site tunnel address (IPv4, IPv6)" check_ping
    check "http: index and ${BED_HTTP_FILE_SIZE}-byte file, sha256 verified" check_http
    check "tcp echo round trip (IPv4, IPv6)" check_echo
    check "iperf3 2 s" check_iperf
    check "ssh password login, wrong password refused, host untouched" check_ssh
    check "site peers and reference handshake" check_handshake
    summary
}

main "$@"
