#!/usr/bin/env bash
# Tunnel figures on a bed of their own: brings a fresh bed and its reference
# client up, checks the stream service's own speed on loopback in the site
# namespace, runs orvo_tunnel_bench (our tunnel against the reference path),
# and always tears the bed down again. Needs root.
#
#   bench/tunnel/run.sh [BUILD_DIR] [--relay "RELAY OPTIONS"] [--python-relay]
#                       [--reference-cc NAME] [-- BENCH OPTIONS]
#
# BUILD_DIR defaults to build/linux. With --relay, both paths go through a
# relay of bed.sh relay-up with those options (e.g. "--loss 0.01 --seed 7"):
# ours in the root namespace, the reference's in its namespace. The relay is
# the wide-area path orvo_wan_relay of BUILD_DIR (tests/bed/wan_relay.cpp),
# or udp_relay.py with --python-relay (or when the C++ relay is not built;
# it tops out near 25 MB/s). BENCH OPTIONS go to orvo_tunnel_bench
# (--megabytes, --rounds, --connects, --idle, --starts, --only, ...).
# --reference-cc sets the congestion control of the reference's kernel TCP
# (its namespace only, e.g. cubic or bbr); without it the reference uses the
# machine's default, which the output names. Loss-based (cubic) and
# model-based (bbr) senders answer random loss very differently.
# ORVO_BENCH_BED_DIR overrides where the bed's state lives.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BED=$ROOT/tests/bed/bed.sh
BUILD=$ROOT/build/linux
RELAY_OPTS=""
PYTHON_RELAY=no
REFERENCE_CC=""
BENCH_OPTS=()

if [[ $# -gt 0 && $1 != --* ]]; then
    BUILD=$(cd "$1" && pwd)
    shift
fi
while [[ $# -gt 0 ]]; do
    case $1 in
        --relay) RELAY_OPTS=${2:?--relay needs options (quote them)}; shift 2 ;;
        --python-relay) PYTHON_RELAY=yes; shift ;;
        --reference-cc) REFERENCE_CC=${2:?--reference-cc needs a name}; shift 2 ;;
        --) shift; BENCH_OPTS=("$@"); break ;;
        *) echo "usage: $0 [BUILD_DIR] [--relay \"OPTIONS\"] [--python-relay] [--reference-cc NAME] [-- BENCH OPTIONS]" >&2; exit 2 ;;
    esac
done

BENCH=$BUILD/bench/tunnel/orvo_tunnel_bench
[[ -x $BENCH ]] || { echo "run.sh: $BENCH is not built (cmake --build $BUILD --target orvo_tunnel_bench)" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "run.sh: needs root (network namespaces)" >&2; exit 1; }
PYTHON=/usr/bin/python3
[[ -x $PYTHON ]] || PYTHON=$(command -v python3)

STATE=${ORVO_BENCH_BED_DIR:-$BUILD/bench-tunnel-bed}
LOOP_PID=""

teardown() {
    local rc=$?
    if [[ -n $LOOP_PID ]]; then
        kill "$LOOP_PID" 2>/dev/null || true
        wait "$LOOP_PID" 2>/dev/null || true
    fi
    bash "$BED" down "$STATE" >/dev/null 2>&1 || bash "$BED" down "$STATE" || true
    exit "$rc"
}
trap teardown EXIT
trap 'exit 130' INT TERM

echo "== bed"
BED_PRINT_JSON=0 bash "$BED" fresh "$STATE"
REF_NS=$(bash "$BED" reference-up "$STATE")
if [[ -n $REFERENCE_CC ]] && ! ip netns exec "$REF_NS" sysctl -qw net.ipv4.tcp_congestion_control="$REFERENCE_CC" 2>/dev/null; then
    # Outside the host's namespace an algorithm can be the default only when
    # the host's allowed list names it (some kernels allow only reno and
    # bbr). The list is widened for the moment of the setting and restored at
    # once; the host's own default is never touched.
    allowed=$(sysctl -n net.ipv4.tcp_allowed_congestion_control)
    sysctl -qw net.ipv4.tcp_allowed_congestion_control="$allowed $REFERENCE_CC"
    set_status=0
    ip netns exec "$REF_NS" sysctl -qw net.ipv4.tcp_congestion_control="$REFERENCE_CC" || set_status=$?
    sysctl -qw net.ipv4.tcp_allowed_congestion_control="$allowed"
    [[ $set_status -eq 0 ]] || { echo "run.sh: cannot set $REFERENCE_CC in $REF_NS" >&2; exit 1; }
fi
echo "== reference TCP congestion control: $(ip netns exec "$REF_NS" sysctl -n net.ipv4.tcp_congestion_control)"
SITE_NS=$(sed -n 's/^ *"namespace": "\(.*\)",$/\1/p' "$STATE/bed.json")

# The stream service by itself, on loopback inside the site namespace (a
# second instance; the bed's own listens on the tunnel address only).
echo "== stream service on loopback (its own speed, no tunnel)"
ip netns exec "$SITE_NS" "$PYTHON" "$ROOT/tests/bed/stream_service.py" 127.0.0.1 >"$STATE/logs/stream-loopback.log" 2>&1 &
LOOP_PID=$!
for _ in $(seq 1 100); do
    ss -N "$SITE_NS" -Hlnt 2>/dev/null | grep -q '127.0.0.1:19 ' && break
    sleep 0.02
done
for what in upload download; do
    seconds=$(ip netns exec "$SITE_NS" timeout 60 "$BENCH" --child "plain-$what" --bed "$STATE" \
        --site-ip 127.0.0.1 --megabytes 1024 | awk '$1 == "result" && $2 == "seconds" { print $3 }')
    awk -v s="$seconds" -v w="$what" 'BEGIN { printf "  %-8s 1024 MiB in %.3f s: %.0f MB/s\n", w, s, 1073741824 / s / 1e6 }'
done
kill "$LOOP_PID" 2>/dev/null || true
wait "$LOOP_PID" 2>/dev/null || true
LOOP_PID=""

ENDPOINT_OPTS=()
if [[ -n $RELAY_OPTS ]]; then
    if [[ $PYTHON_RELAY == no && -x $BUILD/tests/bed/orvo_wan_relay ]]; then
        export BED_RELAY=$BUILD/tests/bed/orvo_wan_relay
    else
        export BED_RELAY=python
    fi
    echo "== relays (the same options and seed in front of both paths): ${BED_RELAY##*/}"
    # shellcheck disable=SC2086 # the relay's options, split on purpose
    RELAY=$(bash "$BED" relay-up "$STATE" $RELAY_OPTS)
    # shellcheck disable=SC2086
    bash "$BED" relay-up "$STATE" --reference $RELAY_OPTS >/dev/null
    ENDPOINT_OPTS=(--endpoint "$RELAY")
fi

echo "== tunnel figures (reference namespace $REF_NS)"
status=0
"$BENCH" --bed "$STATE" "${ENDPOINT_OPTS[@]}" "${BENCH_OPTS[@]}" || status=$?
if [[ -n $RELAY_OPTS ]]; then
    for name in relay relay-ref; do
        [[ -f $STATE/$name.stats ]] || continue
        echo "== $name counters"
        cat "$STATE/$name.stats"
    done
fi
exit "$status"
