#!/usr/bin/env bash
# Orvo Tunnel test bed: a WireGuard "remote site" in a network namespace.
#
#   bed.sh up STATE_DIR              build the site; prints bed.json, writes bed.json and bed.env
#   bed.sh fresh STATE_DIR           down of whatever STATE_DIR still records, then up
#   bed.sh down STATE_DIR            tear everything down (idempotent, works after kill -9)
#   bed.sh reference-up STATE_DIR    start the reference wireguard-go client; prints its namespace
#   bed.sh reference-down STATE_DIR  stop the reference client only
#   bed.sh relay-up STATE_DIR [--reference] [OPT...]  start a lossy UDP relay; prints its address
#   bed.sh relay-down STATE_DIR [--reference]         stop that relay only
#   bed.sh sshd-rekey STATE_DIR      restart sshd with a fresh host key (bed.json, bed.env, known_hosts follow)
#
# Layout (ID is 6 random hex digits, so several beds can live on one machine):
#
#   root ns  obvID 10.201.x.y+1/30 ==veth== obpID 10.201.x.y+2/30  site ns orvo-bed-ID
#                                                                   obwID wireguard-go, udp 51820
#                                                                         10.77.0.1/24 fd77::1/64
#                                                                   sshd :22, http :80, echo :7, iperf3 :5201
#                                                                   stream sink :9, source :19, counted :29
#   ref ns orvo-ref-ID  obqID 10.78.0.2/30 ==veth== obsID 10.78.0.1/30 (site ns)
#                       obrID wireguard-go, 10.77.0.3/24 fd77::3/64, peer = site
#
# Our client runs in the root namespace and uses the endpoint from bed.json.
# Everything created is recorded in STATE_DIR/state before it is created, so
# that down can undo a half-finished up.
#
# STATE_DIR after up: bed.json and bed.env (BED_<FIELD>=...) with what a client
# needs, known_hosts for sshd's fresh host key, reference.env after
# reference-up, relay.json and relay.env after relay-up, logs/ (kept by down
# for post-mortems), and our own files.
#
# The relay (in the root namespace) listens on 127.0.0.1 and forwards to the
# site's endpoint, dropping, delaying, duplicating or reordering a seeded
# share of the datagrams; a client that uses it takes "listen" from
# relay.json (BED_RELAY_ENDPOINT in relay.env) as its endpoint. With
# --reference the relay runs in the reference namespace in front of the
# reference client, which relay-up points at it (relay-ref.json, .env, .stats;
# relay-down --reference points it back). The relay is udp_relay.py (about
# 25 MB/s), or the wide-area path orvo_wan_relay (wan_relay.cpp: several
# hundred MB/s, a capped link with its queue, burst loss, blackouts) when
# BED_RELAY names its executable. OPT are the relay's options (--seed,
# --loss, --delay-ms, ...; see there).
#
# Environment: BED_PRINT_JSON=0 (up does not print bed.json), BED_HTTP_FILE_SIZE
# (bytes, default 10 MiB), BED_WG_LOG_LEVEL (verbose|error|silent),
# BED_READY_TIMEOUT (seconds to wait for services), BED_PYTHON, BED_RELAY
# (the relay program for relay-up; unset or "python": udp_relay.py).
set -euo pipefail
umask 077

readonly WG_SOCK_DIR=/var/run/wireguard
readonly WG_PORT=51820
readonly SITE_IP=10.77.0.1 SITE_IP6=fd77::1
readonly CLIENT_IP=10.77.0.2 CLIENT_IP6=fd77::2
readonly REF_IP=10.77.0.3 REF_IP6=fd77::3
readonly TUNNEL_PREFIX=10.77.0.0/24 TUNNEL_PREFIX6=fd77::/64
readonly REF_LINK_SITE_IP=10.78.0.1 REF_LINK_REF_IP=10.78.0.2
readonly SSH_PORT=22 HTTP_PORT=80 ECHO_PORT=7 IPERF_PORT=5201
readonly SINK_PORT=9 SOURCE_PORT=19 COUNTED_PORT=29
readonly BED_SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly SSH_USER=orvobed
readonly SSH_HOME=/run/orvo-bed-home
readonly HTTP_INDEX=index.html HTTP_FILE=data.bin
readonly HTTP_INDEX_BODY='orvo test bed: hello through the tunnel'
HTTP_FILE_SIZE=${BED_HTTP_FILE_SIZE:-10485760}
WG_LOG_LEVEL=${BED_WG_LOG_LEVEL:-verbose}
READY_TIMEOUT_S=${BED_READY_TIMEOUT:-20}
PRINT_JSON=${BED_PRINT_JSON:-1} # 0: up writes bed.json but does not print it

STATE=""      # state directory (absolute)
STATE_FILE="" # STATE/state: one recorded object per line
BED_ID=""
PYTHON=""
KILLED=()     # pids killed by this run of the script
RELAY_CMD=()  # relay_program: the relay and its interpreter
RELAY_COMM="" # relay_program: its process name

log() { printf 'bed: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

usage() {
    sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

# ---------------------------------------------------------------- prerequisites

require_root() {
    [[ $(id -u) -eq 0 ]] || die "must run as root (network namespaces, TUN, sshd)"
    [[ -c /dev/net/tun ]] || die "/dev/net/tun is missing"
}

require_tools() {
    local t missing=()
    for t in ip wg wireguard-go ss unshare mount openssl ssh-keygen sha256sum socat iperf3; do
        command -v "$t" >/dev/null 2>&1 || missing+=("$t")
    done
    [[ -x /usr/sbin/sshd ]] || missing+=(/usr/sbin/sshd)
    [[ ${#missing[@]} -eq 0 ]] || die "missing tools: ${missing[*]}"
    # The pyenv shim costs ~0.3 s per start; the system interpreter is enough here.
    if [[ -n ${BED_PYTHON:-} ]]; then
        PYTHON=$BED_PYTHON
    elif [[ -x /usr/bin/python3 ]]; then
        PYTHON=/usr/bin/python3
    else
        PYTHON=$(command -v python3) || die "missing tools: python3"
    fi
}

# Sets STATE and STATE_FILE. sshd runs with tmpfs over /run and /var/log, so the
# state directory must not live below those.
open_state_dir() {
    local dir=$1 create=$2
    if [[ $create == yes ]]; then
        mkdir -p "$dir"
    elif [[ ! -d $dir ]]; then
        STATE="" STATE_FILE=""
        return 0
    fi
    STATE=$(cd "$dir" && pwd -P)
    STATE_FILE=$STATE/state
    case $STATE/ in
        /run/* | /var/run/* | /var/log/*) die "state dir must not be under /run or /var/log: $STATE" ;;
    esac
}

# ---------------------------------------------------------------- state file
# Lines: KIND GROUP VALUE [EXTRA...]
#   id   site ID
#   ns   GROUP NAME                 network namespace
#   nsino GROUP NAME INODE          its nsfs inode, to find its processes if the mount is gone
#   link GROUP NAME NETNS|-         interface to delete (in NETNS, or - for the root namespace)
#   sock GROUP IFNAME               wireguard-go UAPI socket to remove
#   pid  GROUP PID COMM NSINODE LOG process we started

state_add() { printf '%s\n' "$*" >>"$STATE_FILE"; }

state_get() { # KIND GROUP -> VALUE of the first match
    [[ -f $STATE_FILE ]] || return 0
    awk -v k="$1" -v g="$2" '$1 == k && $2 == g { print $3; exit }' "$STATE_FILE"
}

state_lines() { # KIND GROUP -> matching lines
    [[ -f $STATE_FILE ]] || return 0
    awk -v k="$1" -v g="$2" '$1 == k && $2 == g' "$STATE_FILE"
}

state_drop_group() {
    [[ -f $STATE_FILE ]] || return 0
    local tmp=$STATE_FILE.tmp
    awk -v g="$1" '$2 != g' "$STATE_FILE" >"$tmp"
    mv -f "$tmp" "$STATE_FILE"
}

netns_inode() { stat -L -c %i "/run/netns/$1"; }

# ---------------------------------------------------------------- names and keys

random_hex() { od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }

pick_bed_id() {
    local id i
    for i in 1 2 3 4 5 6 7 8; do
        id=$(random_hex 3)
        [[ -e /run/netns/orvo-bed-$id || -e /run/netns/orvo-ref-$id ]] && continue
        [[ -e $WG_SOCK_DIR/obw$id.sock || -e $WG_SOCK_DIR/obr$id.sock ]] && continue
        ip link show "obv$id" >/dev/null 2>&1 && continue
        BED_ID=$id
        return 0
    done
    die "could not find a free bed id"
}

site_ns() { echo "orvo-bed-$BED_ID"; }
ref_ns() { echo "orvo-ref-$BED_ID"; }

make_keys() {
    local k
    mkdir -p "$STATE/keys"
    for k in site client reference; do
        wg genkey >"$STATE/keys/$k.key"
        wg pubkey <"$STATE/keys/$k.key" >"$STATE/keys/$k.pub"
    done
}

# A /30 from 10.201.0.0/16 that nothing in the root namespace routes yet
# (the default route aside). Sets HOST_ADDR and SITE_ADDR.
pick_veth_subnet() {
    local i n net base
    for i in $(seq 1 32); do
        n=$(( 0x$(random_hex 2) % 16384 ))
        base=$(( n * 4 ))
        net="10.201.$(( base / 256 )).$(( base % 256 ))"
        if [[ -z $(ip -4 route show table all to match "$net/30" | grep -v '^default ' || true) &&
              -z $(ip -4 route show table all root "$net/30" || true) ]]; then
            HOST_ADDR="10.201.$(( base / 256 )).$(( base % 256 + 1 ))"
            SITE_ADDR="10.201.$(( base / 256 )).$(( base % 256 + 2 ))"
            return 0
        fi
        : "$i"
    done
    die "no free /30 in 10.201.0.0/16"
}

# ---------------------------------------------------------------- processes

# spawn GROUP COMM LOG NETNS_INODE CMD... : start CMD in the background with
# its output in LOG, and record its pid. CMD must exec its way to COMM without
# forking (ip netns exec, unshare and sh -c 'exec ...' all do).
spawn() {
    local group=$1 comm=$2 logf=$3 ino=$4 pid
    shift 4
    ORVO_BED_ID=$BED_ID "$@" </dev/null >>"$logf" 2>&1 &
    pid=$!
    disown "$pid" # never waited for; and no "Killed" notes when torn down
    state_add pid "$group" "$pid" "$comm" "$ino" "$logf"
}

proc_alive() { # PID: exists and is not a zombie
    local line
    { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
    line=${line##*) } # the state letter follows "(comm) "
    [[ ${line:0:1} != [ZX] ]]
}

proc_comm() { # PID -> COMM
    local c
    { read -r c <"/proc/$1/comm"; } 2>/dev/null || return 1
    echo "$c"
}

proc_netns_inode() { # PID -> inode of its network namespace
    local l
    l=$(readlink "/proc/$1/ns/net" 2>/dev/null) || return 1
    l=${l#net:[}
    echo "${l%]}"
}

proc_has_marker() { # PID: was started by this bed
    tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | grep -qx "ORVO_BED_ID=$BED_ID"
}

# Processes of a namespace: ip netns pids while its mount exists; otherwise
# the processes still in a namespace with the recorded inode that carry our
# marker (the inode alone could belong to a newer namespace).
ns_pids() {
    local name=$1 ino=$2 p
    if [[ -e /run/netns/$name ]]; then
        ip netns pids "$name" 2>/dev/null || true
        return 0
    fi
    [[ -n $ino ]] || return 0
    for p in /proc/[0-9]*; do
        p=${p#/proc/}
        [[ $(proc_netns_inode "$p" 2>/dev/null) == "$ino" ]] || continue
        proc_has_marker "$p" && echo "$p"
    done
    return 0
}

kill_ns_processes() { # NAME INODE: SIGKILL until the namespace is empty
    local name=$1 ino=$2 round pids
    for round in $(seq 1 50); do
        pids=$(ns_pids "$name" "$ino" | tr '\n' ' ')
        [[ -n ${pids// /} ]] || return 0
        # shellcheck disable=SC2086 # a list of pids
        kill -9 $pids 2>/dev/null || true
        # shellcheck disable=SC2206
        KILLED+=($pids)
        sleep 0.02
        : "$round"
    done
    log "warning: processes still in namespace $name: $pids"
}

# A recorded pid is killed only if it still is the process we started:
# same command name, same network namespace.
kill_recorded_pid() { # PID COMM NSINODE
    local pid=$1 comm=$2 ino=$3
    [[ $(proc_comm "$pid") == "$comm" ]] || return 0
    if ! proc_alive "$pid"; then
        KILLED+=("$pid") # already dead, not yet reaped
        return 0
    fi
    [[ $(proc_netns_inode "$pid") == "$ino" ]] || return 0
    kill -9 "$pid" 2>/dev/null || true
    KILLED+=("$pid")
}

wait_gone() { # PID...: bounded wait until each one is dead (a zombie at most)
    local p i
    for p in "$@"; do
        for i in $(seq 1 100); do
            proc_alive "$p" || break
            sleep 0.02
            : "$i"
        done
    done
}

# The killed daemons were orphans by now; whoever adopted them (init, a
# subreaper) reaps them in its own time. Wait a little so that ps is clean
# when down returns, but do not depend on it.
wait_reaped() {
    local p i left
    for i in $(seq 1 150); do
        left=no
        for p in "${KILLED[@]}"; do
            [[ -e /proc/$p ]] && left=yes
        done
        [[ $left == yes ]] || return 0
        sleep 0.02
        : "$i"
    done
}

# ---------------------------------------------------------------- teardown

# GROUP: undo everything recorded for it. Processes first (a namespace that is
# deleted keeps running its processes), then interfaces, namespaces and the
# UAPI sockets that a killed wireguard-go leaves behind.
teardown_group() {
    local group=$1 kind value extra1 extra2 rest
    [[ -f $STATE_FILE ]] || return 0

    while read -r kind _ value extra1 rest; do
        [[ $kind == nsino ]] && kill_ns_processes "$value" "$extra1"
    done < <(state_lines nsino "$group")
    while read -r kind _ value rest; do
        [[ $kind == ns ]] && kill_ns_processes "$value" ""
    done < <(state_lines ns "$group")
    while read -r kind _ value extra1 extra2 rest; do
        kill_recorded_pid "$value" "$extra1" "$extra2"
    done < <(state_lines pid "$group")
    [[ ${#KILLED[@]} -eq 0 ]] || wait_gone "${KILLED[@]}"

    while read -r kind _ value extra1 rest; do
        if [[ $extra1 == - ]]; then
            ip link del "$value" 2>/dev/null || true
        elif [[ -e /run/netns/$extra1 ]]; then
            ip -n "$extra1" link del "$value" 2>/dev/null || true
        fi
    done < <(state_lines link "$group")
    while read -r kind _ value rest; do
        [[ -e /run/netns/$value ]] && { ip netns del "$value" 2>/dev/null || true; }
    done < <(state_lines ns "$group")
    while read -r kind _ value rest; do
        rm -f "$WG_SOCK_DIR/$value.sock"
    done < <(state_lines sock "$group")

    state_drop_group "$group"
    : "${rest-}"
}

remove_outputs() {
    rm -rf "$STATE/keys" "$STATE/ssh" "$STATE/www" "$STATE/selftest"
    rm -f "$STATE/bed.json" "$STATE/bed.env" "$STATE/known_hosts" "$STATE/client.conf" \
        "$STATE/reference.env" "$STATE/relay.json" "$STATE/relay.env" "$STATE/relay.stats" \
        "$STATE/relay-ref.json" "$STATE/relay-ref.env" "$STATE/relay-ref.stats" "$STATE_FILE"
}

cmd_down() {
    open_state_dir "$1" no
    if [[ -z $STATE || ! -f $STATE_FILE ]]; then
        log "nothing recorded in $1: nothing to tear down"
        [[ -n $STATE ]] && remove_outputs
        return 0
    fi
    require_root
    BED_ID=$(state_get id site)
    teardown_group relay
    teardown_group relay-ref
    teardown_group ref
    teardown_group site
    remove_outputs
    wait_reaped
    log "down: bed ${BED_ID:-?} removed"
}

# ---------------------------------------------------------------- the site

make_site_netns() {
    local ns veth_host veth_site
    ns=$(site_ns) veth_host=obv$BED_ID veth_site=obp$BED_ID
    state_add ns site "$ns"
    ip netns add "$ns"
    SITE_NS_INO=$(netns_inode "$ns")
    state_add nsino site "$ns" "$SITE_NS_INO"
    ip -n "$ns" link set lo up

    pick_veth_subnet
    state_add link site "$veth_host" -
    ip link add "$veth_host" type veth peer name "$veth_site" netns "$ns"
    ip addr add "$HOST_ADDR/30" dev "$veth_host"
    ip -n "$ns" addr add "$SITE_ADDR/30" dev "$veth_site"
    ip link set "$veth_host" up
    ip -n "$ns" link set "$veth_site" up
}

# start_wireguard GROUP NETNS NS_INODE IFNAME
start_wireguard() {
    local group=$1 ns=$2 ino=$3 ifname=$4
    state_add sock "$group" "$ifname"
    rm -f "$WG_SOCK_DIR/$ifname.sock"
    spawn "$group" wireguard-go "$STATE/logs/wg-$group.log" "$ino" \
        ip netns exec "$ns" env LOG_LEVEL="$WG_LOG_LEVEL" WG_PROCESS_FOREGROUND=1 \
        wireguard-go -f "$ifname"
    wait_for "$group" "wireguard-go $ifname" wg_ready "$ns" "$ifname"
}

wg_ready() { # NETNS IFNAME
    [[ -S $WG_SOCK_DIR/$2.sock ]] && ip -n "$1" link show "$2" >/dev/null 2>&1
}

configure_site_wireguard() {
    local ns ifname
    ns=$(site_ns) ifname=obw$BED_ID
    ip netns exec "$ns" wg set "$ifname" \
        private-key "$STATE/keys/site.key" listen-port "$WG_PORT" \
        peer "$(cat "$STATE/keys/client.pub")" allowed-ips "$CLIENT_IP/32,$CLIENT_IP6/128" \
        peer "$(cat "$STATE/keys/reference.pub")" allowed-ips "$REF_IP/32,$REF_IP6/128"
    ip -n "$ns" addr add "$SITE_IP/24" dev "$ifname"
    ip -n "$ns" -6 addr add "$SITE_IP6/64" dev "$ifname" nodad
    ip -n "$ns" link set "$ifname" up
}

make_www() {
    local www=$STATE/www
    mkdir -p "$www"
    printf '%s\n' "$HTTP_INDEX_BODY" >"$www/$HTTP_INDEX"
    # Deterministic, incompressible bytes: AES-CTR keystream with a fixed key.
    head -c "$HTTP_FILE_SIZE" /dev/zero |
        openssl enc -aes-128-ctr -nosalt -K 6f72766f2d746573742d6265642d3031 \
            -iv 00000000000000000000000000000000 >"$www/$HTTP_FILE"
    chmod 644 "$www/$HTTP_INDEX" "$www/$HTTP_FILE"
    HTTP_INDEX_SHA=$(sha256sum "$www/$HTTP_INDEX" | cut -d' ' -f1)
    HTTP_INDEX_SIZE=$(stat -c %s "$www/$HTTP_INDEX")
    HTTP_FILE_SHA=$(sha256sum "$www/$HTTP_FILE" | cut -d' ' -f1)
}

start_http() {
    local ns addr
    ns=$(site_ns)
    for addr in "$SITE_IP" "$SITE_IP6"; do
        spawn site python3 "$STATE/logs/http.log" "$SITE_NS_INO" \
            ip netns exec "$ns" "$PYTHON" -m http.server "$HTTP_PORT" \
            --bind "$addr" --directory "$STATE/www"
    done
}

# Each connection's socat child becomes cat on the socket itself. socat's own
# PIPE address deadlocks once a transfer fills the pipe it both writes and reads.
start_echo() {
    local ns
    ns=$(site_ns)
    spawn site socat "$STATE/logs/echo.log" "$SITE_NS_INO" \
        ip netns exec "$ns" socat "TCP4-LISTEN:$ECHO_PORT,bind=$SITE_IP,reuseaddr,fork,backlog=1024" EXEC:cat,nofork
    spawn site socat "$STATE/logs/echo.log" "$SITE_NS_INO" \
        ip netns exec "$ns" socat "TCP6-LISTEN:$ECHO_PORT,bind=[$SITE_IP6],reuseaddr,fork,backlog=1024" EXEC:cat,nofork
}

# Bulk TCP sink and source that check the bed's stream (stream_service.py).
start_stream() {
    spawn site python3 "$STATE/logs/stream.log" "$SITE_NS_INO" \
        ip netns exec "$(site_ns)" "$PYTHON" "$BED_SCRIPT_DIR/stream_service.py" \
        --sink "$SINK_PORT" --source "$SOURCE_PORT" --counted "$COUNTED_PORT" "$SITE_IP" "$SITE_IP6"
}

start_iperf() {
    local ns addr
    ns=$(site_ns)
    for addr in "$SITE_IP" "$SITE_IP6"; do
        spawn site iperf3 "$STATE/logs/iperf3.log" "$SITE_NS_INO" \
            ip netns exec "$ns" iperf3 -s -B "$addr" -p "$IPERF_PORT"
    done
}

# passwd/shadow/group copies with the throw-away user, a fresh host key and
# sshd_config, all under STATE/ssh. They are bind-mounted only inside sshd's
# own mount namespace.
prepare_sshd() {
    local d=$STATE/ssh uid hash today
    mkdir -p "$d"
    uid=47700
    while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do
        uid=$(( uid + 1 ))
    done
    SSH_UID=$uid
    SSH_PASSWORD=$(random_hex 12)
    printf '%s\n' "$SSH_PASSWORD" >"$d/password"
    hash=$(printf '%s' "$SSH_PASSWORD" | openssl passwd -6 -stdin)
    today=$(( $(date +%s) / 86400 ))

    cp /etc/passwd "$d/passwd"
    cp /etc/group "$d/group"
    cp /etc/shadow "$d/shadow"
    printf '%s:x:%s:%s:orvo test bed:%s:/bin/sh\n' "$SSH_USER" "$uid" "$uid" "$SSH_HOME" >>"$d/passwd"
    printf '%s:x:%s:\n' "$SSH_USER" "$uid" >>"$d/group"
    printf '%s:%s:%s:0:99999:7:::\n' "$SSH_USER" "$hash" "$today" >>"$d/shadow"
    chmod 644 "$d/passwd" "$d/group"
    chmod 600 "$d/shadow"

    ssh-keygen -q -t ed25519 -N '' -C "orvo-bed-$BED_ID" -f "$d/ssh_host_ed25519_key"
    SSH_HOST_KEY=$(cut -d' ' -f1,2 "$d/ssh_host_ed25519_key.pub")

    cat >"$d/sshd_config" <<EOF
# sshd of the orvo test bed (site namespace $(site_ns))
Port $SSH_PORT
ListenAddress $SITE_IP
ListenAddress $SITE_IP6
HostKey $d/ssh_host_ed25519_key
PidFile none
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
AuthorizedKeysFile none
PermitRootLogin no
AllowUsers $SSH_USER
PermitEmptyPasswords no
UseDNS no
PrintMotd no
PrintLastLog no
MaxStartups 100:30:200
MaxSessions 100
AllowTcpForwarding yes
X11Forwarding no
Subsystem sftp internal-sftp
LogLevel VERBOSE
EOF
}

start_sshd() {
    local d=$STATE/ssh
    # Runs in a private mount namespace: the user exists only there, and
    # /run (privsep dir, utmp) and /var/log (wtmp, btmp, lastlog) are tmpfs.
    # shellcheck disable=SC2016 # expanded by the inner sh
    spawn site sshd "$STATE/logs/sshd.log" "$SITE_NS_INO" \
        ip netns exec "$(site_ns)" unshare -m --propagation private -- sh -ec '
            d=$1 uid=$2 home=$3 logf=$4
            mount -t tmpfs -o mode=0755 orvo-bed-run /run
            mount -t tmpfs -o mode=0755 orvo-bed-log /var/log
            mkdir -m 0755 /run/sshd
            mkdir -m 0700 "$home"
            chown "$uid:$uid" "$home"
            mount --bind "$d/passwd" /etc/passwd
            mount --bind "$d/group" /etc/group
            mount --bind "$d/shadow" /etc/shadow
            exec /usr/sbin/sshd -D -f "$d/sshd_config" -E "$logf"
        ' sshd-setup "$d" "$SSH_UID" "$SSH_HOME" "$STATE/logs/sshd.log"
}

# ---------------------------------------------------------------- readiness

# wait_for GROUP WHAT CHECK ARGS...: poll CHECK until it succeeds; fail early
# when a process of GROUP has died.
wait_for() {
    local group=$1 what=$2 deadline
    shift 2
    deadline=$(( $(date +%s) + READY_TIMEOUT_S ))
    until "$@"; do
        check_spawned_alive "$group"
        (( $(date +%s) < deadline )) || die "timed out waiting for $what"
        sleep 0.02
    done
}

check_spawned_alive() { # GROUP
    local kind pid comm ino logf
    while read -r kind _ pid comm ino logf; do
        if ! proc_alive "$pid"; then
            log "$comm (pid $pid) exited during start-up; last lines of ${logf##*/}:"
            tail -n 20 "$logf" | sed 's/^/bed:   /' >&2
            die "start-up failed"
        fi
    done < <(state_lines pid "$1")
    : "${kind-}${ino-}"
}

site_listeners_ready() {
    local out want
    out=$(ss -N "$(site_ns)" -Hlntu 2>/dev/null) || return 1
    for want in "$SITE_IP:$SSH_PORT" "[$SITE_IP6]:$SSH_PORT" \
        "$SITE_IP:$HTTP_PORT" "[$SITE_IP6]:$HTTP_PORT" \
        "$SITE_IP:$ECHO_PORT" "[$SITE_IP6]:$ECHO_PORT" \
        "$SITE_IP:$IPERF_PORT" "[$SITE_IP6]:$IPERF_PORT" \
        "$SITE_IP:$SINK_PORT" "[$SITE_IP6]:$SINK_PORT" \
        "$SITE_IP:$SOURCE_PORT" "[$SITE_IP6]:$SOURCE_PORT" \
        "$SITE_IP:$COUNTED_PORT" "[$SITE_IP6]:$COUNTED_PORT" \
        ":$WG_PORT"; do
        grep -qF -- "$want " <<<"$out" || return 1
    done
}

# ---------------------------------------------------------------- outputs

FIELDS=() # "key|type|value", type s (string) or n (number)
field() { FIELDS+=("$1|$2|$3"); }

json_escape() { # VALUE -> JSON_ESCAPED (no subshell: called for every field)
    local s=$1
    s=${s//\\/\\\\}
    s=${s//\"/\\\"}
    s=${s//$'\n'/\\n}
    s=${s//$'\t'/\\t}
    JSON_ESCAPED=$s
}

key_of() { # NAME -> contents of keys/NAME (no subshell)
    read -r KEY <"$STATE/keys/$1"
}

collect_fields() {
    local ns known KEY
    ns=$(site_ns)
    known="$SITE_IP,$SITE_IP6 $SSH_HOST_KEY"
    field bed_id s "$BED_ID"
    field state_dir s "$STATE"
    field namespace s "$ns"
    field wg_interface s "obw$BED_ID"
    field wg_mtu n "$(ip -n "$ns" -o link show "obw$BED_ID" | sed -n 's/.* mtu \([0-9]*\) .*/\1/p')"
    field host_veth s "obv$BED_ID"
    field host_addr s "$HOST_ADDR"
    field endpoint s "$SITE_ADDR:$WG_PORT"
    field endpoint_addr s "$SITE_ADDR"
    field endpoint_port n "$WG_PORT"
    key_of site.pub && field site_public_key s "$KEY"
    field site_tunnel_ip s "$SITE_IP"
    field site_tunnel_ip6 s "$SITE_IP6"
    field tunnel_prefix s "$TUNNEL_PREFIX"
    field tunnel_prefix6 s "$TUNNEL_PREFIX6"
    key_of client.key && field client_private_key s "$KEY"
    key_of client.pub && field client_public_key s "$KEY"
    field client_tunnel_ip s "$CLIENT_IP"
    field client_tunnel_ip6 s "$CLIENT_IP6"
    key_of reference.key && field reference_private_key s "$KEY"
    key_of reference.pub && field reference_public_key s "$KEY"
    field reference_tunnel_ip s "$REF_IP"
    field reference_tunnel_ip6 s "$REF_IP6"
    field reference_namespace s "$(ref_ns)"
    field ssh_port n "$SSH_PORT"
    field http_port n "$HTTP_PORT"
    field echo_port n "$ECHO_PORT"
    field iperf_port n "$IPERF_PORT"
    field sink_port n "$SINK_PORT"
    field source_port n "$SOURCE_PORT"
    field counted_port n "$COUNTED_PORT"
    field ssh_user s "$SSH_USER"
    field ssh_password s "$SSH_PASSWORD"
    field ssh_host_key s "$SSH_HOST_KEY"
    field ssh_known_hosts s "$known"
    field ssh_known_hosts_file s "$STATE/known_hosts"
    field http_index_path s "/$HTTP_INDEX"
    field http_index_body s "$HTTP_INDEX_BODY"$'\n'
    field http_index_size n "$HTTP_INDEX_SIZE"
    field http_index_sha256 s "$HTTP_INDEX_SHA"
    field http_file_path s "/$HTTP_FILE"
    field http_file_size n "$HTTP_FILE_SIZE"
    field http_file_sha256 s "$HTTP_FILE_SHA"
    printf '%s\n' "$known" >"$STATE/known_hosts"
    write_client_conf
    field client_conf s "$STATE/client.conf"
}

# The client's configuration as a WireGuard administrator hands it out
# (wg-quick form, owner-only: it holds the private key).
write_client_conf() {
    local private public
    read -r private <"$STATE/keys/client.key"
    read -r public <"$STATE/keys/site.pub"
    (umask 077 && cat >"$STATE/client.conf" <<CONF
# Orvo test bed $BED_ID: the client of the site
[Interface]
PrivateKey = $private
Address = $CLIENT_IP/32, $CLIENT_IP6/128
DNS = $SITE_IP

[Peer]
PublicKey = $public
AllowedIPs = 0.0.0.0/0, ::/0
Endpoint = $SITE_ADDR:$WG_PORT
PersistentKeepalive = 25
CONF
    )
}

write_json() {
    local f key type value sep=""
    printf '{\n'
    for f in "${FIELDS[@]}"; do
        key=${f%%|*} f=${f#*|}
        type=${f%%|*} value=${f#*|}
        if [[ $type == n ]]; then
            printf '%s  "%s": %s' "$sep" "$key" "$value"
        else
            json_escape "$value"
            printf '%s  "%s": "%s"' "$sep" "$key" "$JSON_ESCAPED"
        fi
        sep=$',\n'
    done
    printf '\n}\n'
}

write_env() {
    local f key value q="'" qq="'\\''"
    printf '# orvo test bed %s: source this file\n' "$BED_ID"
    for f in "${FIELDS[@]}"; do
        key=${f%%|*} f=${f#*|}
        value=${f#*|}
        printf "BED_%s='%s'\n" "${key^^}" "${value//$q/$qq}"
    done
}

# ---------------------------------------------------------------- up

on_up_exit() {
    local rc=$?
    [[ $rc -eq 0 ]] && return 0
    log "up failed (exit $rc); tearing down what was built"
    [[ -n $STATE && -f $STATE_FILE ]] && { teardown_group site || true; }
    exit "$rc"
}

cmd_up() {
    require_root
    require_tools
    open_state_dir "$1" yes
    if [[ -s $STATE_FILE ]]; then
        die "$STATE already holds a bed (id $(state_get id site)); run: $0 down $STATE"
    fi
    remove_outputs
    rm -rf "$STATE/logs"
    mkdir -p "$STATE/logs" "$WG_SOCK_DIR"
    trap on_up_exit EXIT

    pick_bed_id
    state_add id site "$BED_ID"
    log "up: bed $BED_ID in $STATE"
    make_keys
    make_site_netns
    start_wireguard site "$(site_ns)" "$SITE_NS_INO" "obw$BED_ID"
    configure_site_wireguard
    make_www
    prepare_sshd
    start_sshd
    start_http
    start_echo
    start_iperf
    start_stream
    wait_for site "site services" site_listeners_ready

    collect_fields
    write_json >"$STATE/bed.json"
    write_env >"$STATE/bed.env"
    trap - EXIT
    log "up: site $(site_ns), endpoint $SITE_ADDR:$WG_PORT"
    if [[ $PRINT_JSON == 1 ]]; then
        cat "$STATE/bed.json"
    else
        log "up: client settings in $STATE/bed.json and $STATE/bed.env"
    fi
}

cmd_fresh() {
    cmd_down "$1"
    cmd_up "$1"
}

# ---------------------------------------------------------------- reference client

load_site() { # fail unless STATE records a running site
    open_state_dir "$1" no
    [[ -n $STATE && -f $STATE_FILE ]] || die "no bed in $1 (run: $0 up $1)"
    BED_ID=$(state_get id site)
    [[ -n $BED_ID && -e /run/netns/$(site_ns) ]] || die "bed in $STATE is not running"
}

reference_ready() {
    [[ -e /run/netns/$(ref_ns) ]] && proc_alive "$(state_get pid ref)"
}

cmd_reference_up() {
    require_root
    require_tools
    load_site "$1"
    if reference_ready; then
        ref_ns
        return 0
    fi
    teardown_group ref
    trap 'rc=$?; [[ $rc -eq 0 ]] || { log "reference-up failed"; teardown_group ref || true; }' EXIT

    local site rns ino ifname
    site=$(site_ns) rns=$(ref_ns) ifname=obr$BED_ID
    state_add ns ref "$rns"
    ip netns add "$rns"
    ino=$(netns_inode "$rns")
    state_add nsino ref "$rns" "$ino"
    ip -n "$rns" link set lo up

    # A direct link between the site and the reference client: the root
    # namespace is not involved.
    state_add link ref "obs$BED_ID" "$site"
    ip -n "$site" link add "obs$BED_ID" type veth peer name "obq$BED_ID" netns "$rns"
    ip -n "$site" addr add "$REF_LINK_SITE_IP/30" dev "obs$BED_ID"
    ip -n "$rns" addr add "$REF_LINK_REF_IP/30" dev "obq$BED_ID"
    ip -n "$site" link set "obs$BED_ID" up
    ip -n "$rns" link set "obq$BED_ID" up

    start_wireguard ref "$rns" "$ino" "$ifname"
    ip netns exec "$rns" wg set "$ifname" private-key "$STATE/keys/reference.key" \
        peer "$(cat "$STATE/keys/site.pub")" endpoint "$REF_LINK_SITE_IP:$WG_PORT" \
        allowed-ips "$TUNNEL_PREFIX,$TUNNEL_PREFIX6"
    ip -n "$rns" addr add "$REF_IP/24" dev "$ifname"
    ip -n "$rns" -6 addr add "$REF_IP6/64" dev "$ifname" nodad
    ip -n "$rns" link set "$ifname" up

    {
        printf "BED_REF_NAMESPACE='%s'\n" "$rns"
        printf "BED_REF_WG_INTERFACE='%s'\n" "$ifname"
        printf "BED_REF_ENDPOINT='%s'\n" "$REF_LINK_SITE_IP:$WG_PORT"
    } >"$STATE/reference.env"
    trap - EXIT
    log "reference-up: namespace $rns, wireguard-go $ifname"
    echo "$rns"
}

cmd_reference_down() {
    open_state_dir "$1" no
    [[ -n $STATE && -f $STATE_FILE ]] || { log "no bed in $1: nothing to do"; return 0; }
    require_root
    BED_ID=$(state_get id site)
    teardown_group relay-ref
    teardown_group ref
    rm -f "$STATE/reference.env" "$STATE/relay-ref.json" "$STATE/relay-ref.env" "$STATE/relay-ref.stats"
    wait_reaped
    log "reference-down: done"
}

# ---------------------------------------------------------------- relay

# relay-up STATE [--reference] [OPT...]: our client's relay runs in the root
# namespace (where our client runs) in front of the site's endpoint; with
# --reference it runs in the reference namespace in front of the reference
# client's endpoint, and that client is pointed at it.
cmd_relay_up() {
    local state_arg=$1 ino listen group=relay name=relay ns="" upstream
    shift
    if [[ ${1:-} == --reference ]]; then
        group=relay-ref name=relay-ref
        shift
    fi
    require_root
    require_tools
    load_site "$state_arg"
    if [[ $group == relay-ref ]]; then
        reference_ready || die "no reference client (run: $0 reference-up $STATE)"
        ns=$(ref_ns)
        # shellcheck source=/dev/null
        . "$STATE/reference.env"
        upstream=$BED_REF_ENDPOINT
    else
        upstream=$(state_endpoint)
    fi
    teardown_group "$group"
    rm -f "$STATE/$name.json" "$STATE/$name.env" "$STATE/$name.stats"
    trap 'rc=$?; [[ $rc -eq 0 ]] || { log "relay-up failed"; teardown_group '"$group"' || true; }' EXIT
    relay_program
    if [[ -n $ns ]]; then
        ino=$(netns_inode "$ns")
        spawn "$group" "$RELAY_COMM" "$STATE/logs/$name.log" "$ino" \
            ip netns exec "$ns" "${RELAY_CMD[@]}" --listen 127.0.0.1:0 \
            --upstream "$upstream" --ready-file "$STATE/$name.json" --stats-file "$STATE/$name.stats" "$@"
    else
        ino=$(stat -L -c %i "/proc/$$/ns/net")
        spawn "$group" "$RELAY_COMM" "$STATE/logs/$name.log" "$ino" \
            "${RELAY_CMD[@]}" --listen 127.0.0.1:0 \
            --upstream "$upstream" --ready-file "$STATE/$name.json" --stats-file "$STATE/$name.stats" "$@"
    fi
    wait_for "$group" "the UDP relay" relay_ready "$STATE/$name.json"
    listen=$(sed -n 's/^ *"listen": "\(.*\)",$/\1/p' "$STATE/$name.json")
    [[ -n $listen ]] || die "$name.json has no listen address"
    if [[ -n $ns ]]; then
        ip netns exec "$ns" wg set "$BED_REF_WG_INTERFACE" peer "$(cat "$STATE/keys/site.pub")" endpoint "$listen"
        printf "BED_RELAY_REF_ENDPOINT='%s'\n" "$listen" >"$STATE/$name.env"
    else
        printf "BED_RELAY_ENDPOINT='%s'\n" "$listen" >"$STATE/$name.env"
    fi
    trap - EXIT
    log "relay-up: $listen -> $upstream${ns:+ in $ns} ($*)"
    echo "$listen"
}

relay_ready() { [[ -s $1 ]]; }

# Sets RELAY_CMD (the relay's command line before its options) and RELAY_COMM
# (its process name) from BED_RELAY.
relay_program() {
    local relay=${BED_RELAY:-python}
    if [[ $relay == python ]]; then
        RELAY_CMD=("$PYTHON" "$BED_SCRIPT_DIR/udp_relay.py")
        RELAY_COMM=python3
        return 0
    fi
    [[ -f $relay && -x $relay ]] ||
        die "BED_RELAY=$relay is not an executable (build it: cmake --build BUILD_DIR --target orvo_wan_relay)"
    RELAY_CMD=("$(cd "$(dirname "$relay")" && pwd -P)/$(basename "$relay")")
    RELAY_COMM=$(basename "$relay")
    RELAY_COMM=${RELAY_COMM:0:15} # the kernel keeps 15 characters of a process name
}

# The site's endpoint as bed.json has it.
state_endpoint() {
    sed -n 's/^ *"endpoint": "\(.*\)",\{0,1\}$/\1/p' "$STATE/bed.json"
}

# relay-down STATE [--reference]
cmd_relay_down() {
    local group=relay name=relay
    [[ ${2:-} == --reference ]] && group=relay-ref name=relay-ref
    open_state_dir "$1" no
    [[ -n $STATE && -f $STATE_FILE ]] || { log "no bed in $1: nothing to do"; return 0; }
    require_root
    BED_ID=$(state_get id site)
    teardown_group "$group"
    if [[ $group == relay-ref && -f $STATE/reference.env ]] && reference_ready; then
        # shellcheck source=/dev/null
        . "$STATE/reference.env"
        ip netns exec "$(ref_ns)" wg set "$BED_REF_WG_INTERFACE" peer "$(cat "$STATE/keys/site.pub")" \
            endpoint "$BED_REF_ENDPOINT"
    fi
    rm -f "$STATE/$name.json" "$STATE/$name.env" "$STATE/$name.stats"
    wait_reaped
    log "relay-down: done"
}

# ---------------------------------------------------------------- sshd host key

sshd_ready() {
    ss -N "$(site_ns)" -Hlnt 2>/dev/null | grep -qF -- "$SITE_IP:$SSH_PORT "
}

# Replaces every occurrence of the text OLD by NEW in FILE (literal, no regex).
replace_in_file() { # FILE OLD NEW
    [[ -f $1 ]] || return 0
    OLD=$2 NEW=$3 "$PYTHON" -c 'import os,sys; p=sys.argv[1]; t=open(p).read(); open(p,"w").write(t.replace(os.environ["OLD"], os.environ["NEW"]))' "$1"
}

# A "changed host key" for clients: sshd is stopped, gets a new host key and
# starts again; the bed's outputs name the new key.
cmd_sshd_rekey() {
    require_root
    require_tools
    load_site "$1"
    local d=$STATE/ssh old new kind pid comm ino rest
    old=$(cut -d' ' -f1,2 "$d/ssh_host_ed25519_key.pub")
    while read -r kind _ pid comm ino rest; do
        [[ $comm == sshd ]] && kill_recorded_pid "$pid" "$comm" "$ino"
    done < <(state_lines pid site)
    [[ ${#KILLED[@]} -eq 0 ]] || wait_gone "${KILLED[@]}"
    local tmp=$STATE_FILE.tmp
    awk '!($1 == "pid" && $2 == "site" && $4 == "sshd")' "$STATE_FILE" >"$tmp"
    mv -f "$tmp" "$STATE_FILE"

    rm -f "$d/ssh_host_ed25519_key" "$d/ssh_host_ed25519_key.pub"
    ssh-keygen -q -t ed25519 -N '' -C "orvo-bed-$BED_ID" -f "$d/ssh_host_ed25519_key"
    new=$(cut -d' ' -f1,2 "$d/ssh_host_ed25519_key.pub")
    SSH_UID=$(awk -F: -v u="$SSH_USER" '$1 == u { print $3 }' "$d/passwd")
    SITE_NS_INO=$(awk '$1 == "nsino" && $2 == "site" { print $4; exit }' "$STATE_FILE")
    start_sshd
    wait_for site "sshd" sshd_ready
    replace_in_file "$STATE/bed.json" "$old" "$new"
    replace_in_file "$STATE/bed.env" "$old" "$new"
    replace_in_file "$STATE/known_hosts" "$old" "$new"
    wait_reaped
    log "sshd-rekey: sshd restarted with a new host key"
    : "${kind-}${rest-}"
}

# ---------------------------------------------------------------- main

main() {
    if [[ $# -ge 2 && $1 == relay-up ]]; then
        shift
        cmd_relay_up "$@"
        return
    fi
    if [[ $# -eq 3 && $1 == relay-down && $3 == --reference ]]; then
        cmd_relay_down "$2" --reference
        return
    fi
    [[ $# -eq 2 ]] || usage
    case $1 in
        up) cmd_up "$2" ;;
        fresh) cmd_fresh "$2" ;;
        down) cmd_down "$2" ;;
        reference-up) cmd_reference_up "$2" ;;
        reference-down) cmd_reference_down "$2" ;;
        relay-down) cmd_relay_down "$2" ;;
        sshd-rekey) cmd_sshd_rekey "$2" ;;
        *) usage ;;
    esac
}

main "$@"
