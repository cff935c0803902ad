#!/usr/bin/env bash
# Where our tunnel's CPU goes in a bulk transfer: brings a fresh bed up, runs
# one transfer of orvo_tunnel_bench under perf record (call graphs) and one
# under perf stat (syscalls per transfer), prints the time per bucket
# (perf_buckets.py) and the counts, and tears the bed down. Needs root and
# perf (apt-get install linux-perf).
#
#   bench/tunnel/profile.sh [BUILD_DIR] [upload|download] [MEGABYTES]
#
# BUILD_DIR defaults to build/linux; the perf data stays in
# BUILD_DIR/bench-tunnel-profile/.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BED=$ROOT/tests/bed/bed.sh
BUILD=$ROOT/build/linux
if [[ $# -gt 0 && $1 != upload && $1 != download ]]; then
    BUILD=$(cd "$1" && pwd)
    shift
fi
DIRECTION=${1:-upload}
MEGABYTES=${2:-50}
BENCH=$BUILD/bench/tunnel/orvo_tunnel_bench
[[ -x $BENCH ]] || { echo "profile.sh: $BENCH is not built" >&2; exit 1; }
command -v perf >/dev/null || { echo "profile.sh: perf is missing (apt-get install linux-perf)" >&2; exit 1; }
PYTHON=/usr/bin/python3
[[ -x $PYTHON ]] || PYTHON=$(command -v python3)

STATE=${ORVO_BENCH_BED_DIR:-$BUILD/bench-tunnel-bed}
OUT=$BUILD/bench-tunnel-profile
mkdir -p "$OUT"
trap 'bash "$BED" down "$STATE" >/dev/null 2>&1 || true' EXIT

BED_PRINT_JSON=0 bash "$BED" fresh "$STATE" 2>/dev/null
RUN=("$BENCH" --bed "$STATE" --only throughput --no-reference --rounds 1 --megabytes "$MEGABYTES" --direction "$DIRECTION")

echo "== perf record: $DIRECTION, $MEGABYTES MiB"
perf record -q -F 2000 --call-graph dwarf,16384 -o "$OUT/$DIRECTION.data" -- "${RUN[@]}" | grep 'round 1'
perf script -i "$OUT/$DIRECTION.data" 2>/dev/null | "$PYTHON" "$ROOT/bench/tunnel/perf_buckets.py"

echo "== perf stat: syscalls of the whole run ($MEGABYTES MiB plus start and stop)"
EVENTS=raw_syscalls:sys_enter
for s in sendto sendmmsg sendmsg recvfrom recvmmsg epoll_wait timerfd_settime getpid getrusage clock_gettime; do
    [[ -d /sys/kernel/tracing/events/syscalls/sys_enter_$s || -d /sys/kernel/debug/tracing/events/syscalls/sys_enter_$s ]] &&
        EVENTS+=",syscalls:sys_enter_$s"
done
perf stat -e "$EVENTS" -o "$OUT/$DIRECTION.stat" -- "${RUN[@]}" | grep 'round 1'
grep -E 'sys_enter|seconds (user|sys)' "$OUT/$DIRECTION.stat" |
    awk -v mb="$MEGABYTES" '/sys_enter/ { gsub(",", "", $1); printf "  %10d  %8.1f per MiB  %s\n", $1, $1 / mb, $2; next } { print "  " $0 }'
