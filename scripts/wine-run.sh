#!/usr/bin/env bash
# Runs the Windows build under Wine for the test suite (CMake's cross-compiling
# emulator), and sets up / tears down the shared Wine state of a test run.
#
#   wine-run.sh --start     create the prefix once per build tree, start a
#                           persistent wineserver for the run
#   wine-run.sh --stop      stop that wineserver (flushes the registry files)
#   wine-run.sh EXE ARGS... run one executable; starts (and afterwards stops)
#                           its own wineserver when no run-wide one is up, and
#                           an Xvfb display when ORVO_NEEDS_DISPLAY=1
#
# ORVO_WINE_FIXTURE_DIR (default: ./wine) holds the prefix and the pid files.
set -u

fixture=${ORVO_WINE_FIXTURE_DIR:-$PWD/wine}
prefix=$fixture/prefix
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} LANG=C.UTF-8 LC_ALL=C.UTF-8
unset WINEARCH

mkdir -p "$fixture"

alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

# The prefix is made once and reused; a lock keeps parallel tests from
# creating it twice.
ensurePrefix() {
    exec 9>"$fixture/prefix.lock"
    flock 9
    if [ ! -f "$prefix/.orvo-ready" ]; then
        rm -rf "$prefix"
        WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot -i >"$fixture/wineboot.log" 2>&1 </dev/null
        # Without Managed=N every window destroy waits about two seconds;
        # no decorations keeps screenshots to the client area.
        "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1 </dev/null
        "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1 </dev/null
        "$wineserver" -w
        touch "$prefix/.orvo-ready"
    fi
    flock -u 9
    exec 9>&-
}

startServer() {
    "$wineserver" -f -p </dev/null >/dev/null 2>&1 &
    echo $!
}

stopServer() {
    local pid=$1
    "$wineserver" -k >/dev/null 2>&1
    if alive "$pid"; then
        for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
        alive "$pid" && kill -9 "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null || true
}

case "${1:-}" in
--start)
    ensurePrefix
    old=$(cat "$fixture/wineserver.pid" 2>/dev/null || true)
    alive "$old" && stopServer "$old"
    # A server from an earlier run of the same prefix may still linger.
    "$wineserver" -k >/dev/null 2>&1
    pid=$(startServer)
    echo "$pid" >"$fixture/wineserver.pid"
    # Wait for the server to answer, so the first test does not race it.
    "$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1
    echo "wine prefix ready: $prefix (wineserver $pid)"
    exit 0
    ;;
--stop)
    pid=$(cat "$fixture/wineserver.pid" 2>/dev/null || true)
    rm -f "$fixture/wineserver.pid"
    stopServer "$pid"
    echo "wineserver stopped"
    exit 0
    ;;
"")
    echo "usage: wine-run.sh --start | --stop | EXE [ARGS...]" >&2
    exit 2
    ;;
esac

ensurePrefix
ownServer=
ownXvfb=
cleanup() {
    [ -n "$ownServer" ] && stopServer "$ownServer"
    if [ -n "$ownXvfb" ]; then
        kill "$ownXvfb" 2>/dev/null
        wait "$ownXvfb" 2>/dev/null || true
    fi
}
trap cleanup EXIT

shared=$(cat "$fixture/wineserver.pid" 2>/dev/null || true)
if ! alive "$shared"; then
    ownServer=$(startServer)
fi

if [ "${ORVO_NEEDS_DISPLAY:-0}" = 1 ] && [ -z "${DISPLAY:-}" ]; then
    displayFile=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$displayFile" >/dev/null 2>&1 &
    ownXvfb=$!
    for _ in $(seq 100); do [ -s "$displayFile" ] && break; sleep 0.05; done
    export DISPLAY=":$(cat "$displayFile")"
    rm -f "$displayFile"
fi

"$wine" "$@"
rc=$?
exit $rc
