#!/usr/bin/env bash
# The demo's teardown while its output may have gone away (`make demo | tee
# log`, tee ended by the same Ctrl+C): the teardown of the demo script itself
# (its functions, without the demo's steps) runs in pipelines whose reader has
# ended. It must go on to its end, stopping what it started (the stand-in
# Wine runner records its --stop), with its lines on standard error while that
# is open, and must write them to standard output while that is there.
#
#   demo_teardown_test.sh DEMO_SCRIPT
set -uo pipefail
demo=${1:?usage: demo_teardown_test.sh DEMO_SCRIPT}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The script's definitions from say() to the teardown, without its checks of
# the machine (root, the build) and without the steps after it.
functions=$(sed -n '/^say()/,/^trap teardown /p' "$demo" | sed '/^\[\[/d;/^trap teardown /d')
[[ $functions == *teardown* ]] || { echo "FAIL: no teardown in $demo"; exit 1; }
mkdir -p "$work/root/scripts"
printf '#!/bin/sh\n[ "$1" = --stop ] && echo stopped >"%s/stopped.$STAGE"\n' "$work" >"$work/root/scripts/wine-run.sh"
cat >"$work/teardown.sh" <<EOT
ROOT=$work/root DEMO=$work WINE=/bin/false DRIVER=none BED=none
$functions
sleep 0.5   # the reader ends meanwhile
teardown
EOT

failures=0
check() { # NAME CONDITION...
    local name=$1
    shift
    if "$@"; then echo "ok: $name"; else echo "FAIL: $name"; failures=$((failures + 1)); fi
}

STAGE=a bash "$work/teardown.sh" 2>"$work/a.err" | true
check "standard output gone: the teardown stops Wine" test -f "$work/stopped.a"
check "standard output gone: its lines go to standard error" grep -q '^demo: done$' "$work/a.err"

STAGE=b bash "$work/teardown.sh" 2>&1 | true
check "standard output and error gone: the teardown stops Wine" test -f "$work/stopped.b"

STAGE=c bash "$work/teardown.sh" >"$work/c.out" 2>"$work/c.err"
check "output still there: the teardown stops Wine" test -f "$work/stopped.c"
check "output still there: the lines are written to it" grep -q '^demo: done$' "$work/c.out"
check "output still there: nothing on standard error" test ! -s "$work/c.err"

exit $((failures > 0))
