#!/usr/bin/env bash
# Builds the engine's libFuzzer targets with clang and runs each for a
# bounded number of executions.
#
#   fuzz/run.sh [--runs N] [--build-only] [target...]
#
# Targets: datagram_responder, datagram_initiator, config (default: all).
# Binaries and corpora go to build/fuzz/. clang 16 is needed (libstdc++'s
# std::expected with a non-trivial error type needs its C++20 support; the
# dependency step installs clang-16 and libclang-rt-16-dev).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/fuzz
runs=200000
buildOnly=0
targets=()
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --build-only) buildOnly=1; shift ;;
        *) targets+=("$1"); shift ;;
    esac
done
[ ${#targets[@]} -gt 0 ] || targets=(datagram_responder datagram_initiator config)

cxx=
for candidate in clang++-16 clang++-17 clang++-18 clang++; do
    if command -v "$candidate" >/dev/null 2>&1; then cxx=$candidate; break; fi
done
[ -n "$cxx" ] || { echo "fuzz: no clang++ found" >&2; exit 1; }

# libstdc++ 12 only offers std::expected when __cpp_concepts says C++20
# concepts are complete; clang 16 implements what it needs but still reports
# the older value.
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g
       -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -I "$root/src")
sources=("$root"/src/wireguard/*.cpp "$root/src/core/secret.cpp" "$root/src/core/crypto_init.cpp")

mkdir -p "$out/obj"
objects=()
for src in "${sources[@]}"; do
    obj=$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/src/wireguard" "$root/src/core" -name '*.h' -newer "$obj" -print -quit)" ]; then
        "$cxx" "${flags[@]}" -c "$src" -o "$obj"
    fi
    objects+=("$obj")
done

for target in "${targets[@]}"; do
    src=$root/fuzz/wireguard/${target}_fuzz.cpp
    [ -f "$src" ] || { echo "fuzz: unknown target $target" >&2; exit 1; }
    "$cxx" "${flags[@]}" -fsanitize=fuzzer "$src" "${objects[@]}" -lgcrypt -lgpg-error -o "$out/${target}_fuzz"
done
[ $buildOnly -eq 1 ] && exit 0

for target in "${targets[@]}"; do
    corpus=$out/corpus/$target
    mkdir -p "$corpus"
    extra=()
    dict=$root/fuzz/wireguard/$target.dict
    [ -f "$dict" ] && extra+=(-dict="$dict")
    echo "== $target: $runs runs"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$out/${target}_fuzz" -runs="$runs" -max_len=2048 -print_final_stats=1 -artifact_prefix="$out/$target-" "${extra[@]}" "$corpus" \
        2>"$out/$target.log" ||
        { tail -40 "$out/$target.log"; echo "fuzz: $target FAILED (log: $out/$target.log)" >&2; exit 1; }
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|Done)" "$out/$target.log" || true
done
