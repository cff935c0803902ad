#!/usr/bin/env bash
# The wide-area table: our tunnel against the kernel's TCP through the
# wireguard-go client, both through the same emulated path (orvo_wan_relay,
# one in front of each), both directions, the median of the rounds with the
# data verified, for each congestion control of the reference's kernel TCP
# that is named (default: the machine's own). Each row is one run of run.sh
# (a fresh bed). Needs root and the C++ relay built (tests/bed/wan_relay.cpp).
#
#   bench/tunnel/wan_table.sh [BUILD_DIR] [--rounds N] [--blackout-rounds N]
#                             [--reference-cc NAME]...
#
# Profiles (a round trip is twice the relay's one-way delay):
#   rtt 30             30 ms
#   rtt 30 loss 1%     30 ms, 1 % random loss each way
#   rtt 30 jitter      30 ms plus 0-10 ms each way that reorders datagrams
#   rtt 150 loss 0.1%  150 ms, 0.1 % random loss each way
#   100 Mbit/s         30 ms, a 100 Mbit/s link each way (UDP payload) with a
#                      50 ms drop-tail queue, 100 MiB per transfer: how much of
#                      the link a sustained transfer keeps busy; the round trip
#                      under load is the base plus the byte-weighted median
#                      (p90) time the data waited in the relay's queue
#   100 Mbit/s 20 MiB  the same link with a short transfer, where the start
#                      weighs: at most 1380 of every 1452 payload bytes are
#                      data (11.9 MB/s), and slow start, the last round trip
#                      for the sink's verdict and the queue's drain cost about
#                      0.1-0.2 s of its 1.8 s, so no sender that starts slow
#                      reaches 0.9 of the cap here (the kernel's does 0.85)
#   blackout 15 s      the bed's own path dark for 15 s once 50 MiB of a
#                      100 MiB transfer have passed; the figure is the time of
#                      the whole transfer, which must complete verified
# The blackout row costs most (every transfer waits out 15 s and the senders'
# backoff), so it runs --blackout-rounds times (default 1) per congestion control.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$ROOT/build/linux
ROUNDS=3
BLACKOUT_ROUNDS=1
CCS=()
if [[ $# -gt 0 && $1 != --* ]]; then
    BUILD=$(cd "$1" && pwd)
    shift
fi
while [[ $# -gt 0 ]]; do
    case $1 in
        --rounds) ROUNDS=${2:?--rounds needs a number}; shift 2 ;;
        --blackout-rounds) BLACKOUT_ROUNDS=${2:?--blackout-rounds needs a number}; shift 2 ;;
        --reference-cc) CCS+=("${2:?--reference-cc needs a name}"); shift 2 ;;
        *) echo "usage: $0 [BUILD_DIR] [--rounds N] [--blackout-rounds N] [--reference-cc NAME]..." >&2; exit 2 ;;
    esac
done
[[ ${#CCS[@]} -gt 0 ]] || CCS=("")
RELAY=$BUILD/tests/bed/orvo_wan_relay
CEILING=$BUILD/bench/tunnel/orvo_wan_relay_ceiling
for program in "$RELAY" "$CEILING"; do
    [[ -x $program ]] || { echo "wan_table.sh: $program is not built" >&2; exit 1; }
done
PYTHON=/usr/bin/python3
[[ -x $PYTHON ]] || PYTHON=$(command -v python3)

# name|relay options|MiB|rounds|extra bench options|kind. The relays run
# under SCHED_FIFO, so that a busy machine delays their timers less.
COMMON="--seed 7 --realtime"
PROFILES=(
    "rtt 30|--delay-ms 15 $COMMON|20|$ROUNDS||rate"
    "rtt 30 loss 1%|--delay-ms 15 --loss 0.01 $COMMON|10|$ROUNDS||rate"
    "rtt 30 jitter|--delay-ms 15 --jitter-ms 10 $COMMON|10|$ROUNDS||rate"
    "rtt 150 loss 0.1%|--delay-ms 75 --loss 0.001 $COMMON|10|$ROUNDS||rate"
    "100 Mbit/s|--delay-ms 15 --rate-mbit 100 --queue-ms 50 $COMMON|100|$ROUNDS||cap"
    "100 Mbit/s 20 MiB|--delay-ms 15 --rate-mbit 100 --queue-ms 50 $COMMON|20|$ROUNDS||cap"
    "blackout 15 s|--blackout-after-bytes 50M --blackout-s 15 $COMMON|100|$BLACKOUT_ROUNDS|--arm-relays|blackout"
)
CAP_MBS=12.5 # 100 Mbit/s

LOG=$BUILD/bench-wan-table.log
: >"$LOG"

echo "== the relay's own ceiling (loopback, no tunnel)"
"$CEILING" --relay "$RELAY" --seconds 2 >/dev/null 2>&1 || true # warm-up
for options in "" "--delay-ms 15"; do
    # shellcheck disable=SC2086 # the relay's options, split on purpose
    "$CEILING" --relay "$RELAY" --seconds 2 -- $options || true
done

# The byte-weighted queue wait (p50 and p90, ms) of one direction of one relay
# in run.sh's output ("== relay counters" then its stats).
queue_wait() { # OUTPUT RELAY-NAME DIRECTION
    OUT=$1 "$PYTHON" -c '
import json, os, sys
marker = "== %s counters\n" % sys.argv[1]
text = os.environ["OUT"]
if marker not in text:
    print("nan nan")
    sys.exit()
stats = json.JSONDecoder().raw_decode(text.split(marker, 1)[1])[0]
wait = stats[sys.argv[2]]["queue_wait_ms"]
print("%.1f %.1f" % (wait["p50"], wait["p90"]))
' "$2" "$3"
}

rows=()
failures=0
for cc in "${CCS[@]}"; do
    for profile in "${PROFILES[@]}"; do
        IFS='|' read -r label relay_opts megabytes rounds extra kind <<<"$profile"
        args=("$BUILD" --relay "$relay_opts")
        [[ -z $cc ]] || args+=(--reference-cc "$cc")
        echo "== $label: relay $relay_opts, $megabytes MiB, $rounds round(s)${cc:+, reference $cc}" >&2
        status=0
        # shellcheck disable=SC2086 # extra bench options, split on purpose
        out=$(BED_RELAY=$RELAY "$ROOT/bench/tunnel/run.sh" "${args[@]}" -- --only throughput --rounds "$rounds" \
            --megabytes "$megabytes" $extra 2>&1) || status=$?
        { echo "######## $label ${cc:-default} (exit $status)"; echo "$out"; } >>"$LOG"
        name=$(sed -n 's/^== reference TCP congestion control: //p' <<<"$out")
        [[ -n $name ]] || name=${cc:-?}
        verdict=""
        if [[ $status -ne 0 ]]; then
            verdict="FAILED: $(grep -m1 '^error:' <<<"$out" || echo "exit $status")"
            failures=$((failures + 1))
        fi
        while read -r direction ref ours ratio; do
            [[ -n $direction ]] || continue
            relay_dir=up
            [[ $direction == site-\>client ]] && relay_dir=down
            case $kind in
                rate)
                    note="target ratio >= 1.0"
                    ;;
                cap)
                    read -r ours_p50 ours_p90 < <(queue_wait "$out" relay "$relay_dir")
                    read -r ref_p50 ref_p90 < <(queue_wait "$out" relay-ref "$relay_dir")
                    note=$(awk -v o="$ours" -v c="$CAP_MBS" -v op="$ours_p50" -v oq="$ours_p90" -v rp="$ref_p50" -v rq="$ref_p90" \
                        'BEGIN { printf "ours/cap %.2f (target >= 0.9); rtt under load ms: ours %.0f (p90 %.0f), ref %.0f (p90 %.0f)",
                                 o / c, 30 + op, 30 + oq, 30 + rp, 30 + rq }')
                    ;;
                blackout)
                    # Seconds for the whole transfer, from its median rate.
                    read -r ref ours ratio < <(awk -v r="$ref" -v o="$ours" -v m="$megabytes" 'BEGIN {
                        rs = r + 0 > 0 ? m * 1.048576 / r : 0; os = o + 0 > 0 ? m * 1.048576 / o : 0
                        printf "%s %s %s\n", (rs > 0 ? sprintf("%.1fs", rs) : "-"), (os > 0 ? sprintf("%.1fs", os) : "-"),
                               (rs > 0 && os > 0 ? sprintf("%.2f", os / rs) : "-") }')
                    note="target: completes verified (time ours/ref)"
                    ;;
            esac
            rows+=("$(printf '%-6s %-18s %-13s %9s %9s %7s   %s %s' "$name" "$label" "$direction" "$ref" "$ours" "$ratio" "$note" "$verdict")")
        done < <(awk '$1 == "throughput" { print $2, $3, $5, $7 }' <<<"$out")
    done
done
echo
printf '%-6s %-18s %-13s %9s %9s %7s   %s\n' "ref cc" "profile" "direction" "reference" "ours" "ratio" "target"
echo "(MB/s of verified data, median of the rounds; every run's whole output: $LOG)"
printf '%s\n' "${rows[@]}"
[[ $failures -eq 0 ]] || { echo "$failures row(s) failed"; exit 1; }
