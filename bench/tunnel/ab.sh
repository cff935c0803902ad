#!/usr/bin/env bash
# Two builds side by side on the same path: for each profile one fresh bed
# and relay, then the two builds' orvo_tunnel_bench (our tunnel runs in the
# bench process itself) in turns on that bed, A B, B A, A B, ..., and the
# median and range of each build's throughput and client CPU per MB. Turns
# on one bed share the machine's load between the builds, which a busy
# machine's run-to-run spread would otherwise swamp; the reference path is
# not run. The bed is always torn down. Needs root, in the root namespace.
#
#   bench/tunnel/ab.sh BUILD_A BUILD_B [--turns N] [--direction both|upload|download]
#                      [--profile "NAME|RELAY OPTIONS|MiB"]...
#
# Default: 3 turns, both directions, the profile "rtt 30|--delay-ms 15 --seed 7
# --realtime|20" (wan_table.sh's profiles are written the same way). Empty
# relay options: the bed's own path, no relay. The relay is BUILD_A's
# orvo_wan_relay. Logs of each run: BUILD_A/bench-ab/.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BED=$ROOT/tests/bed/bed.sh
usage() {
    echo "usage: $0 BUILD_A BUILD_B [--turns N] [--direction both|upload|download] [--profile \"NAME|RELAY OPTIONS|MiB\"]..." >&2
    exit 2
}
[[ $# -ge 2 ]] || usage
BUILD_A=$(cd "$1" && pwd)
BUILD_B=$(cd "$2" && pwd)
shift 2
TURNS=3
DIRECTION=both
PROFILES=()
while [[ $# -gt 0 ]]; do
    case $1 in
        --turns) TURNS=${2:?--turns needs a number}; shift 2 ;;
        --direction) DIRECTION=${2:?--direction needs both, upload or download}; shift 2 ;;
        --profile) PROFILES+=("${2:?--profile needs \"NAME|RELAY OPTIONS|MiB\"}"); shift 2 ;;
        *) usage ;;
    esac
done
[[ ${#PROFILES[@]} -gt 0 ]] || PROFILES=("rtt 30|--delay-ms 15 --seed 7 --realtime|20")
for build in "$BUILD_A" "$BUILD_B"; do
    [[ -x $build/bench/tunnel/orvo_tunnel_bench ]] || { echo "ab.sh: $build/bench/tunnel/orvo_tunnel_bench is not built" >&2; exit 1; }
done
export BED_RELAY=$BUILD_A/tests/bed/orvo_wan_relay
[[ -x $BED_RELAY ]] || { echo "ab.sh: $BED_RELAY is not built" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "ab.sh: needs root (network namespaces)" >&2; exit 1; }
PYTHON=/usr/bin/python3
[[ -x $PYTHON ]] || PYTHON=$(command -v python3)

OUT=$BUILD_A/bench-ab
STATE=$OUT/bed
mkdir -p "$OUT"
RESULTS=$OUT/results.txt
: >"$RESULTS"
trap 'bash "$BED" down "$STATE" >/dev/null 2>&1 || bash "$BED" down "$STATE" || true' EXIT
trap 'exit 130' INT TERM

echo "== A: $BUILD_A"
echo "== B: $BUILD_B"
for profile in "${PROFILES[@]}"; do
    IFS='|' read -r name relay_opts megabytes <<<"$profile"
    [[ -n $name && -n $megabytes ]] || { echo "ab.sh: a profile is \"NAME|RELAY OPTIONS|MiB\": $profile" >&2; exit 2; }
    echo "== $name: ${relay_opts:-no relay}, $megabytes MiB, $TURNS turns"
    BED_PRINT_JSON=0 bash "$BED" fresh "$STATE" >"$OUT/bed.log" 2>&1 || { cat "$OUT/bed.log" >&2; exit 1; }
    endpoint=()
    if [[ -n $relay_opts ]]; then
        # shellcheck disable=SC2086 # the relay's options, split on purpose
        endpoint=(--endpoint "$(bash "$BED" relay-up "$STATE" $relay_opts)")
    fi
    for turn in $(seq 1 "$TURNS"); do
        order="A B"
        (( turn % 2 )) || order="B A"
        for which in $order; do
            build=$BUILD_A
            [[ $which == B ]] && build=$BUILD_B
            log=$OUT/$(tr -c 'A-Za-z0-9\n' '_' <<<"$name").$which.$turn.log
            status=0
            "$build/bench/tunnel/orvo_tunnel_bench" --bed "$STATE" "${endpoint[@]}" --only throughput --rounds 1 \
                --megabytes "$megabytes" --direction "$DIRECTION" --no-reference >"$log" 2>&1 || status=$?
            [[ $status -eq 0 ]] || echo "  $which turn $turn failed (exit $status), see $log"
            # The bench's samples: "  ours      upload_mbs               4.39".
            awk -v p="$name" -v w="$which" '$1 == "ours" && $2 ~ /^(upload|download)_(mbs|cpu_ms_per_mb|site_udp_drops)$/ {
                print p "|" w "|" $2 "|" $3 }' "$log" | tee -a "$RESULTS" | awk -F'|' -v t="$turn" '{ printf "  turn %s %s %-22s %s\n", t, $2, $3, $4 }'
        done
    done
    bash "$BED" down "$STATE" >/dev/null 2>&1 || bash "$BED" down "$STATE"
done

echo
"$PYTHON" - "$RESULTS" <<'EOF'
import statistics, sys
figures = {}
for line in open(sys.argv[1]):
    name, which, key, value = line.rstrip("\n").split("|")
    figures.setdefault((name, key), {}).setdefault(which, []).append(float(value))
print("%-20s %-22s %-26s %-26s %s" % ("profile", "figure", "A median [min-max]", "B median [min-max]", "B/A"))
for (name, key), runs in figures.items():
    cells = []
    for which in ("A", "B"):
        v = sorted(runs.get(which, []))
        cells.append("%.2f [%.2f-%.2f] n=%d" % (statistics.median(v), v[0], v[-1], len(v)) if v else "-")
    a, b = runs.get("A"), runs.get("B")
    ratio = "%.2f" % (statistics.median(b) / statistics.median(a)) if a and b and statistics.median(a) else "-"
    print("%-20s %-22s %-26s %-26s %s" % (name, key, cells[0], cells[1], ratio))
EOF
