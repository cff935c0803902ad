#!/usr/bin/env bash
# iperf3 through the console program, side by side with the wireguard-go
# reference client, on a bed of its own: orvo-tunnel runs in mode "rdp" with
# the forward 127.0.0.1:13389 pointed at the bed's iperf3 server, and each
# round measures upload and download through it (iperf3 -c 127.0.0.1 -p
# 13389) and through the reference client (iperf3 in its namespace to the
# server's tunnel address). Prints each figure, the medians, our ratio to the
# reference, and the load average before and after (the machine is shared).
# Needs root; always tears the bed down again.
#
#   bench/tunnel/console_iperf.sh [BUILD_DIR] [--seconds N] [--rounds N]
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BED=$ROOT/tests/bed/bed.sh
BUILD=$ROOT/build/linux
SECONDS_EACH=10
ROUNDS=3
if [[ $# -gt 0 && $1 != --* ]]; then
    BUILD=$(cd "$1" && pwd)
    shift
fi
while [[ $# -gt 0 ]]; do
    case $1 in
        --seconds) SECONDS_EACH=$2; shift 2 ;;
        --rounds) ROUNDS=$2; shift 2 ;;
        *) echo "usage: $0 [BUILD_DIR] [--seconds N] [--rounds N]" >&2; exit 2 ;;
    esac
done
EXE=$BUILD/src/orvo-tunnel
[[ -x $EXE ]] || { echo "console_iperf.sh: $EXE is not built" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "console_iperf.sh: needs root (network namespaces)" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "console_iperf.sh: iperf3 is missing" >&2; exit 1; }

STATE=${ORVO_BENCH_BED_DIR:-$BUILD/bench-console-bed}
CONSOLE_PID=""
teardown() {
    local rc=$?
    if [[ -n $CONSOLE_PID ]]; then
        kill -TERM "$CONSOLE_PID" 2>/dev/null || true
        wait "$CONSOLE_PID" 2>/dev/null || true
    fi
    exec 3>&- 2>/dev/null || true
    bash "$BED" down "$STATE" >/dev/null 2>&1 || bash "$BED" down "$STATE" || true
    exit "$rc"
}
trap teardown EXIT
trap 'exit 130' INT TERM

echo "== load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
echo "== bed"
BED_PRINT_JSON=0 bash "$BED" fresh "$STATE" >/dev/null
REF_NS=$(bash "$BED" reference-up "$STATE")
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$STATE/bed.json" "$1"; }
SITE_IP=$(field site_tunnel_ip)
IPERF_PORT=$(field iperf_port)

# The console program in its own folder, standard input held open on a FIFO
# (its end would be a way out), output in a log.
RUN=$STATE/console
rm -rf "$RUN"
mkdir -p "$RUN"
python3 "$ROOT/tests/bed/client_config.py" "$STATE/bed.json" "$RUN/config.json" rdp iperf_port
mkfifo "$RUN/stdin"
exec 3<>"$RUN/stdin"
(cd "$RUN" && ORVO_PROXY_STORE=$RUN/proxy-store exec "$EXE" <&3 >"$RUN/out.log" 2>"$RUN/err.log") &
CONSOLE_PID=$!
for _ in $(seq 1 200); do
    grep -q '^Status: Connected$' "$RUN/out.log" && break
    grep -qE '^(Status: Connection Failed|RDP Error: )' "$RUN/out.log" && break
    sleep 0.05
done
grep -q '^Status: Connected$' "$RUN/out.log" || { echo "console did not connect:"; grep -v '^DEBUG' "$RUN/out.log"; exit 1; }
grep -m1 '^RDP forward running' "$RUN/out.log"

# Mbit/s that the receiving side counted.
mbits() { python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))'; }
ours() { timeout $((SECONDS_EACH + 30)) iperf3 -c 127.0.0.1 -p 13389 -t "$SECONDS_EACH" -J "$@" | mbits; }
reference() { timeout $((SECONDS_EACH + 30)) ip netns exec "$REF_NS" iperf3 -c "$SITE_IP" -p "$IPERF_PORT" -t "$SECONDS_EACH" -J "$@" | mbits; }

declare -A figures
for ((round = 1; round <= ROUNDS; round++)); do
    for direction in upload download; do
        reverse=()
        [[ $direction == download ]] && reverse=(-R)
        # Alternate which path goes first, so neither always meets a warmer machine.
        if ((round % 2)); then
            o=$(ours "${reverse[@]}"); r=$(reference "${reverse[@]}")
        else
            r=$(reference "${reverse[@]}"); o=$(ours "${reverse[@]}")
        fi
        figures[ours-$direction]+="$o "
        figures[ref-$direction]+="$r "
        printf '  round %d %-8s console rdp forward %5s Mbit/s   wireguard-go client %5s Mbit/s   (load %s)\n' \
            "$round" "$direction" "$o" "$r" "$(cut -d' ' -f1 /proc/loadavg)"
    done
done

median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "== medians over $ROUNDS rounds of $SECONDS_EACH s (iperf3, one stream)"
for direction in upload download; do
    o=$(median <<<"${figures[ours-$direction]}")
    r=$(median <<<"${figures[ref-$direction]}")
    awk -v d="$direction" -v o="$o" -v r="$r" \
        'BEGIN { printf "  %-8s console %s Mbit/s, wireguard-go %s Mbit/s, ratio %.2fx\n", d, o, r, (r > 0 ? o / r : 0) }'
done

kill -TERM "$CONSOLE_PID"
wait "$CONSOLE_PID" && echo "== console left with status 0 on SIGTERM" || echo "== console left with status $?"
CONSOLE_PID=""
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
