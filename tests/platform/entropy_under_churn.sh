#!/usr/bin/env bash
# libgcrypt's entropy gatherer polls the whole system on every very strong
# random request (an SSH key exchange makes several). Under Wine that poll
# must not bring Wine's server down while other programs start, as it did
# when the poll asked for the system's handle list. entropy_poll.exe polls
# for SECONDS while two loops start short-lived Wine programs; it must finish
# with its count, and the run's server must still be the one it started on.
#
#   entropy_under_churn.sh WINE_RUN ENTROPY_POLL_EXE [SECONDS]
set -uo pipefail

WINE_RUN=$1 POLL=$2 SECONDS_TO_POLL=${3:-15}
WINE=/usr/lib/wine/wine64
fixture=${ORVO_WINE_FIXTURE_DIR:-$PWD/wine}
export WINEPREFIX=$fixture/prefix WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8

work=$(mktemp -d)
cleanup() {
    touch "$work/stop"
    wait
    rm -rf "$work"
}
trap cleanup EXIT

bash "$WINE_RUN" cmd /c exit 0 </dev/null >/dev/null 2>&1 || { echo "FAIL: Wine does not start"; exit 1; }
server=$(cat "$fixture/wineserver.pid" 2>/dev/null || true)
[[ -n $server ]] && kill -0 "$server" 2>/dev/null || { echo "FAIL: no run-wide wineserver (wine_setup)"; exit 1; }

churn() {
    local started=0
    while [[ ! -e $work/stop ]]; do
        timeout 30 "$WINE" cmd /c exit 0 </dev/null >/dev/null 2>&1
        started=$((started + 1))
    done
    echo "$started" >"$work/churn.$1"
}
churn 1 &
churn 2 &

timeout $((SECONDS_TO_POLL + 60)) "$WINE" "$POLL" "$SECONDS_TO_POLL" </dev/null >"$work/poll.out" 2>&1
status=$?
touch "$work/stop"
wait
started=$(($(cat "$work/churn.1" 2>/dev/null || echo 0) + $(cat "$work/churn.2" 2>/dev/null || echo 0)))
polls=$(tr -d '\r' <"$work/poll.out" | sed -n 's/^polls //p')

echo "entropy polls: ${polls:-none}; programs started meanwhile: $started"
kill -0 "$server" 2>/dev/null || { echo "FAIL: Wine's server ended during the polls"; exit 1; }
[[ $status == 0 && -n $polls && $polls -gt 0 ]] || {
    echo "FAIL: entropy_poll ended with status $status: $(tr -d '\r' <"$work/poll.out" | tail -n 3)"
    exit 1
}
((started > 0)) || { echo "FAIL: no program started during the polls"; exit 1; }
echo "ok: Wine's server outlived the polls"
