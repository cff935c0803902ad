#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded number of
# executions (FUZZ_RUNS, default 200000) on its seed corpus.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${FUZZ_RUNS:-200000}
cd "$top"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target orvo_fuzzers
status=0
for fuzzer in $(find build/fuzz/fuzz -maxdepth 3 -type f -name '*_fuzz' -perm -u+x | sort); do
    name=$(basename "$fuzzer")
    corpus="fuzz/corpus/${name%_fuzz}"
    work="build/fuzz/corpus/$name"
    mkdir -p "$work"
    seeds=()
    [ -d "$corpus" ] && seeds=("$corpus")
    echo "fuzz: $name ($runs runs)"
    if ! "$fuzzer" -runs="$runs" -max_len=65536 -print_final_stats=0 "$work" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1; then
        echo "fuzz: $name FAILED, see build/fuzz/$name.log"
        tail -30 "build/fuzz/$name.log"
        status=1
    else
        echo "fuzz: $name ok"
    fi
done
exit $status
