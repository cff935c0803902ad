#!/usr/bin/env bash
# The throughput table of our tunnel against the reference path: clean, and
# through the bed's seeded lossy relay at 1 % and 5 % loss, both directions,
# for each congestion control of the reference's kernel TCP that is named
# (default: the machine's own). Each row is one run of run.sh (a fresh bed,
# both paths side by side, the median of the rounds). Needs root.
#
#   bench/tunnel/loss_table.sh [BUILD_DIR] [--rounds N] [--reference-cc NAME]...
#
# The reference's sender matters under random loss: a loss-based one
# (cubic) lowers its window at each loss, a model-based one (bbr) does not.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$ROOT/build/linux
ROUNDS=3
CCS=()
if [[ $# -gt 0 && $1 != --* ]]; then
    BUILD=$(cd "$1" && pwd)
    shift
fi
while [[ $# -gt 0 ]]; do
    case $1 in
        --rounds) ROUNDS=${2:?--rounds needs a number}; shift 2 ;;
        --reference-cc) CCS+=("${2:?--reference-cc needs a name}"); shift 2 ;;
        *) echo "usage: $0 [BUILD_DIR] [--rounds N] [--reference-cc NAME]..." >&2; exit 2 ;;
    esac
done
[[ ${#CCS[@]} -gt 0 ]] || CCS=("")

LOG=$BUILD/bench-loss-table.log
: >"$LOG"
rows=()
for cc in "${CCS[@]}"; do
    for loss in 0 0.01 0.05; do
        megabytes=100
        [[ $loss == 0.05 ]] && megabytes=50
        args=("$BUILD")
        [[ $loss == 0 ]] || args+=(--relay "--loss $loss --seed 7")
        [[ -z $cc ]] || args+=(--reference-cc "$cc")
        out=$("$ROOT/bench/tunnel/run.sh" "${args[@]}" -- --only throughput --rounds "$ROUNDS" --megabytes "$megabytes" 2>&1) || {
            echo "$out" >&2
            exit 1
        }
        echo "$out" >>"$LOG"
        name=$(sed -n 's/^== reference TCP congestion control: //p' <<<"$out")
        label="clean"
        [[ $loss == 0 ]] || label="$(awk -v l="$loss" 'BEGIN { printf "%g %%", l * 100 }')"
        while read -r direction ref ours ratio; do
            rows+=("$(printf '%-8s %-6s %-18s %9s %9s %7s' "$name" "$label" "$direction" "$ref" "$ours" "$ratio")")
        done < <(awk '$1 == "throughput" { print $2, $3, $5, $7 }' <<<"$out")
        while read -r direction ref ours ratio; do
            rows+=("$(printf '%-8s %-6s %-18s %9s %9s %7s' "$name" "$label" "cpu $direction" "$ref" "$ours" "$ratio")")
        done < <(awk '$1 == "client" && $2 == "CPU" { print $3, $4, $6, $8 }' <<<"$out")
    done
done
printf '%-8s %-6s %-18s %9s %9s %7s\n' "ref cc" "loss" "figure" "reference" "ours" "ratio"
echo "(throughput in MB/s, CPU in ms per MB; every run's whole output: $LOG)"
printf '%s\n' "${rows[@]}"
