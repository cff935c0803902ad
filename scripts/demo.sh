#!/usr/bin/env bash
# The demo: a local WireGuard site (the test bed, in a network namespace,
# with a small web server behind it), a config.json for it in mode "browser",
# and the Windows build under Wine, connected to it.
#
#   demo.sh BUILD_DIR     (BUILD_DIR: the Windows build, e.g. build/windows)
#
# With a display (DISPLAY set) the program opens there and you press Connect.
# Without one it runs on an Xvfb display of its own, presses Connect itself
# and saves a screenshot. Ctrl+C tears everything down.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)
APP=$BUILD/src/OrvoTunnel.exe
DRIVER=$BUILD/tests/windows/gui_driver.exe
DEMO=$ROOT/build/demo
BED=$DEMO/bed
RUN=$DEMO/run
WINE=/usr/lib/wine/wine64
export ORVO_WINE_FIXTURE_DIR=$DEMO/wine
export WINEPREFIX=$DEMO/wine/prefix WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8

say() { printf 'demo: %s\n' "$*"; }
die() { say "error: $*"; exit 1; }

[[ $(id -u) -eq 0 ]] || die "the demo site lives in a network namespace: run as root"
[[ -x $APP && -f $DRIVER ]] || die "no Windows build in $BUILD (make build-windows)"

# The teardown's output may have nowhere to go: with `make demo | tee log`
# the same Ctrl+C ends tee first. A write there must not end the script
# (SIGPIPE) before the program, Wine, Xvfb and the site are gone: its lines
# then go to standard error if that is still open, else nowhere.
keep_output_or_drop_it() {
    trap '' PIPE
    { printf '\n'; } 2>/dev/null && return
    if { printf '\n' >&3; } 3>&2 2>/dev/null; then
        exec 1>&2
    else
        exec >/dev/null 2>&1
    fi
}

APP_PID="" XVFB_PID="" BED_UP="" STATUS=0
teardown() {
    trap - INT TERM EXIT
    keep_output_or_drop_it
    say "tearing down"
    if [[ -n $APP_PID ]] && kill -0 "$APP_PID" 2>/dev/null; then
        # A close through the frame: the program stops the tunnel (and the
        # system proxy) on its way out.
        "$WINE" "$DRIVER" close "Orvo Tunnel" </dev/null >"$DEMO/close.log" 2>&1 ||
            say "could not close the window: $(tr -d '\r' <"$DEMO/close.log")"
        for _ in $(seq 150); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
        if kill -0 "$APP_PID" 2>/dev/null; then
            say "the program did not end within 15 s; stopping it"
            kill "$APP_PID" 2>/dev/null
        fi
    fi
    bash "$ROOT/scripts/wine-run.sh" --stop >/dev/null 2>&1
    [[ -n $XVFB_PID ]] && kill "$XVFB_PID" 2>/dev/null
    [[ -n $BED_UP ]] && bash "$ROOT/tests/bed/bed.sh" down "$BED" >/dev/null 2>&1
    wait 2>/dev/null
    say "done"
    exit "$STATUS"
}
trap teardown INT TERM
trap 'STATUS=$?; teardown' EXIT

say "bringing up the demo site (a WireGuard peer in a network namespace)"
mkdir -p "$DEMO" "$RUN"
BED_PRINT_JSON=0 bash "$ROOT/tests/bed/bed.sh" fresh "$BED" >"$DEMO/bed.log" 2>&1 || {
    tail -n 20 "$DEMO/bed.log"
    die "the demo site did not come up"
}
BED_UP=1
# shellcheck disable=SC1091
source "$BED/bed.env"
SITE="http://$BED_SITE_TUNNEL_IP:$BED_HTTP_PORT/"

# The program's configuration, owner-only: it holds the private key.
(umask 077 && printf '{"PrivateKey":"%s","PeerPublicKey":"%s","Endpoint":"%s","TunnelIP":"%s","ServerIP":"%s","ServerPort":"%s","Mode":"browser"}' \
    "$BED_CLIENT_PRIVATE_KEY" "$BED_SITE_PUBLIC_KEY" "$BED_ENDPOINT" "$BED_CLIENT_TUNNEL_IP" \
    "$BED_SITE_TUNNEL_IP" "$BED_HTTP_PORT" >"$RUN/config.json")
say "config.json for it: $RUN/config.json (mode \"browser\")"

# The display first: Wine's desktop process keeps the display of the first
# program it serves.
OWN_DISPLAY=""
if [[ -z ${DISPLAY:-} ]]; then
    displayFile=$(mktemp)
    setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$displayFile" >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 100); do [[ -s $displayFile ]] && break; sleep 0.05; done
    [[ -s $displayFile ]] || die "Xvfb did not start"
    export DISPLAY=":$(cat "$displayFile")"
    rm -f "$displayFile"
    OWN_DISPLAY=1
fi

say "preparing Wine (the first run makes a prefix in $DEMO/wine, about half a minute)"
setsid bash "$ROOT/scripts/wine-run.sh" --start >"$DEMO/wine.log" 2>&1 || die "Wine did not start (see $DEMO/wine.log)"

say "starting OrvoTunnel.exe under Wine on display $DISPLAY (its console output: $RUN/output.log)"
# In a session of its own, so that the terminal's Ctrl+C reaches only this
# script, which then closes the window: the program's own way out stops the
# tunnel and switches the system proxy off.
(cd "$RUN" && exec setsid "$WINE" "$APP" </dev/null >"$RUN/output.log" 2>&1) &
APP_PID=$!
"$WINE" "$DRIVER" wait "Orvo Tunnel" 60 </dev/null >/dev/null 2>&1 || die "the main window did not appear"

if [[ -n $OWN_DISPLAY ]]; then
    say "no display of yours: pressing Connect"
    "$WINE" "$DRIVER" click "Orvo Tunnel" 103 </dev/null >/dev/null 2>&1
    if "$WINE" "$DRIVER" wait-text "Orvo Tunnel" 104 "Status: Connected" 30 </dev/null >"$DEMO/status" 2>&1; then
        sleep 0.5
        "$WINE" "$DRIVER" rect "Orvo Tunnel" </dev/null >"$DEMO/rect" 2>/dev/null
        read -r x y w h < <(tr -d '\r' <"$DEMO/rect")
        import -display "$DISPLAY" -window root "$DEMO/screen.png" 2>/dev/null &&
            convert "$DEMO/screen.png" -crop "${w}x${h}+${x}+${y}" +repage "$DEMO/connected.png" 2>/dev/null &&
            say "screenshot of the connected window: $DEMO/connected.png"
        say "status: Connected; the demo site answers through the tunnel:"
        curl -s --max-time 20 --socks5 127.0.0.1:1080 "$SITE" | sed 's/^/    /'
    else
        say "the connection did not come up: $(tr -d '\r' <"$DEMO/status")"
    fi
else
    say "press Connect in the \"Orvo Tunnel\" window"
fi

cat <<EOT

  Reach the demo site through the tunnel (SOCKS5 or SOCKS4 on 127.0.0.1:1080):

      curl --socks5 127.0.0.1:1080 $SITE
      curl --socks4 127.0.0.1:1080 ${SITE}data.bin -o /dev/null -w '%{size_download} bytes\n'

  The program's output (progress lines and the WireGuard log): $RUN/output.log
  Ctrl+C ends the demo and tears everything down.

EOT
while kill -0 "$APP_PID" 2>/dev/null; do sleep 1; done
say "the program has ended"
APP_PID=""
teardown
