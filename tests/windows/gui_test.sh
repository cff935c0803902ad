#!/usr/bin/env bash
# The Windows build end to end: the real OrvoTunnel.exe under Wine on an Xvfb
# display of its own, driven from outside by gui_driver.exe (windows found by
# title, children by control id), against the test bed where a scenario
# needs it. Screenshots go to SHOT_DIR.
#
#   gui_test.sh SCENARIO WINE_RUN APP_EXE DRIVER_EXE BED_DIR SHOT_DIR
#
# SCENARIO: startup | settings | browser | rdp | capitals | ssh | exit | endsession | dpi
set -uo pipefail

SCENARIO=$1 WINE_RUN=$2 APP=$3 DRIVER=$4 BED=$5 SHOTS=$6
WINE=/usr/lib/wine/wine64
MAIN="Orvo Tunnel"
SETTINGS="WireGuard Settings"
LOGIN="SSH Login"
INTERNET_SETTINGS='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
# Control ids (src/app/win32/widget_ids.h).
TITLE_LABEL=101 CONFIGURE=102 CONNECT=103 STATUS=104 EXIT=105
PRIVATE_KEY=202 PUBLIC_KEY=204 ENDPOINT=206 TUNNEL_IP=208 SERVER_IP=210 SERVER_PORT=212 MODE=213 SAVE=214
USERNAME=302 PASSWORD=304 LOGIN_BUTTON=305

WORK=$(mktemp -d)
APP_PID="" XVFB_PID="" HOLDER_PID="" TMUX_SOCKET=""
PASSED=0

# ORVO_GUI_KEEP=1 keeps the work folder (the program's output, the driver's) for a look afterwards.
cleanup() {
    [[ -n $APP_PID ]] && kill "$APP_PID" 2>/dev/null
    [[ -n $HOLDER_PID ]] && kill "$HOLDER_PID" 2>/dev/null
    [[ -n $TMUX_SOCKET ]] && tmux -L "$TMUX_SOCKET" kill-server 2>/dev/null
    [[ -n $XVFB_PID ]] && kill "$XVFB_PID" 2>/dev/null
    wait 2>/dev/null
    [[ -n ${ORVO_GUI_KEEP:-} ]] && echo "kept: $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
    echo "FAIL ($SCENARIO): $*"
    if [[ -n $XVFB_PID ]] && ! kill -0 "$XVFB_PID" 2>/dev/null; then
        echo "--- the Xvfb display $DISPLAY has ended: $(tail -n 3 "$WORK/xvfb.log" 2>/dev/null | tr '\n' ' ')"
    fi
    for f in "$WORK"/run/out "$WORK"/run/err "$WORK"/drv.err; do
        [[ -s $f ]] && { echo "--- $f:"; grep -v '^DEBUG' "$f" | tail -n 15; }
    done
    if [[ -n $APP_PID ]]; then
        local alive=ended
        if kill -0 "$APP_PID" 2>/dev/null; then
            alive=running
        elif [[ -z $TMUX_SOCKET ]]; then
            wait "$APP_PID" 2>/dev/null
            alive="ended with exit status $?"
        fi
        drv answers -
        echo "--- the program is $alive; its window: $(out) (answers, hung: its user-interface thread is blocked, or none)"
    fi
    [[ -n $TMUX_SOCKET ]] && { echo "--- pane:"; tmux -L "$TMUX_SOCKET" capture-pane -p -J | sed '/^$/d' | tail -n 20; }
    shot "failed-$SCENARIO" "$MAIN" 2>/dev/null
    exit 1
}
pass() {
    echo "ok: $*"
    PASSED=$((PASSED + 1))
}

# ---- Wine and the display
export WINEPREFIX=${ORVO_WINE_FIXTURE_DIR:-$PWD/wine}/prefix WINEDEBUG=${ORVO_GUI_WINEDEBUG:--all} LANG=C.UTF-8 LC_ALL=C.UTF-8
command -v Xvfb >/dev/null || fail "Xvfb is missing"
command -v import >/dev/null || fail "ImageMagick (import) is missing"
# Wine's desktop process (explorer.exe) serves every program of the prefix
# with the display it was started on. One left by an earlier test would
# make every window of this one fail: its display is gone, even when this
# test's Xvfb takes the same display number (it ends with its last program,
# or on losing its display, a moment later). So none may be left before
# this test's display starts.
desktops() {
    local pid
    for pid in $(pgrep -f 'explorer.exe /desktop' 2>/dev/null); do
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && echo "$pid"
    done
}
for _ in $(seq 300); do [[ -z $(desktops) ]] && break; sleep 0.1; done
[[ -z $(desktops) ]] || fail "Wine's desktop process of an earlier test does not end: $(desktops)"

displayFile=$WORK/display
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$displayFile" >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do [[ -s $displayFile ]] && break; sleep 0.05; done
[[ -s $displayFile ]] || fail "Xvfb did not start"
export DISPLAY=":$(cat "$displayFile")"

bash "$WINE_RUN" cmd /c exit 0 </dev/null >"$WORK/wine-start.out" 2>&1 ||
    fail "Wine does not start: $(tr -d '\r' <"$WORK/wine-start.out" | tail -n 5)"
mkdir -p "$SHOTS"

# drv ARGS...: runs the driver; its output is in $WORK/drv.out (no CR).
drv() {
    "$WINE" "$DRIVER" "$@" </dev/null >"$WORK/drv.raw" 2>"$WORK/drv.err"
    local rc=$?
    tr -d '\r' <"$WORK/drv.raw" >"$WORK/drv.out"
    return $rc
}
out() { cat "$WORK/drv.out"; }

status_is() { # TEXT COLOUR [SECONDS]
    drv wait-text "$MAIN" $STATUS "$1" "${3:-20}" || fail "status is \"$(out)\", not \"$1\""
    drv colour "$MAIN" $STATUS
    [[ $(out) == "$2" ]] || fail "status \"$1\" is $(out), not $2 ($(cat "$WORK/drv.err"))"
}
# shown_count_is TITLE N WHEN: a moment after a click, N windows titled TITLE
# are shown.
shown_count_is() {
    sleep 1
    drv count "$1"
    [[ $(out) == "$2" ]] || fail "$(out) windows \"$1\" are shown $3, not $2"
}
caption_is() {
    drv wait-text "$MAIN" $CONNECT "$1" 10 || fail "the connect button reads \"$(out)\", not \"$1\""
}

# shot NAME TITLE: the window's part of the screen, as SHOT_DIR/NAME.png.
shot() {
    drv rect "$2" || return 1
    local x y w h
    read -r x y w h <"$WORK/drv.out"
    sleep 0.3
    import -display "$DISPLAY" -window root "$WORK/screen.png" &&
        convert "$WORK/screen.png" -crop "${w}x${h}+${x}+${y}" +repage "$SHOTS/$1.png"
}

# Runs the program in $WORK/run (its current folder, where config.json lives).
start_app() { # [ARGUMENT...]
    mkdir -p "$WORK/run"
    (cd "$WORK/run" && exec "$WINE" "$APP" "$@" </dev/null >"$WORK/run/out" 2>"$WORK/run/err") &
    APP_PID=$!
    drv wait "$MAIN" 30 || fail "the main window did not appear"
    sleep 0.3
}
# The program has ended within SECONDS.
app_ended() {
    local i
    for ((i = 0; i < $1 * 10; i++)); do
        kill -0 "$APP_PID" 2>/dev/null || { wait "$APP_PID" 2>/dev/null; APP_PID=""; return 0; }
        sleep 0.1
    done
    return 1
}
close_app() {
    drv close "$MAIN"
    app_ended 20 || fail "the program did not end after a close of the main window"
}

# config.json holds exactly TEXT within a few seconds (it is written just
# after the dialog has gone).
config_is() {
    local i
    for ((i = 0; i < 50; i++)); do
        [[ $(cat "$WORK/run/config.json" 2>/dev/null) == "$1" ]] && return 0
        sleep 0.1
    done
    fail "${2:-config.json} holds: $(cat "$WORK/run/config.json" 2>/dev/null)"
}

reg_value() { # NAME -> the value's data, or "none"
    "$WINE" reg query "$INTERNET_SETTINGS" /v "$1" </dev/null >"$WORK/reg.out" 2>/dev/null
    local line
    line=$(tr -d '\r' <"$WORK/reg.out" | grep -E "^ +$1 +REG_" | head -n 1)
    [[ -z $line ]] && { echo none; return; }
    awk '{print $3}' <<<"$line"
}
proxy_enable_is() {
    local value
    value=$(reg_value ProxyEnable)
    [[ $value == "$1" ]] || fail "ProxyEnable is $value, not $1"
}

load_bed() {
    [[ -f $BED/bed.env ]] || fail "no test bed in $BED"
    # shellcheck disable=SC1091
    source "$BED/bed.env"
}
bed_config() { # MODE [SERVER_PORT]: config.json for the bed
    load_bed
    mkdir -p "$WORK/run"
    printf '{"PrivateKey":"%s","PeerPublicKey":"%s","Endpoint":"%s","TunnelIP":"%s","ServerIP":"%s","ServerPort":"%s","Mode":"%s"}' \
        "$BED_CLIENT_PRIVATE_KEY" "$BED_SITE_PUBLIC_KEY" "$BED_ENDPOINT" "$BED_CLIENT_TUNNEL_IP" \
        "$BED_SITE_TUNNEL_IP" "${2:-$BED_HTTP_PORT}" "$1" >"$WORK/run/config.json"
}

# hold_port PORT: something else listens on 127.0.0.1:PORT until release_port.
hold_port() {
    python3 -c 'import socket,sys,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1); s.bind(("127.0.0.1",int(sys.argv[1]))); s.listen(1); print("held",flush=True); time.sleep(600)' "$1" \
        >"$WORK/holder" 2>&1 &
    HOLDER_PID=$!
    for _ in $(seq 50); do grep -q held "$WORK/holder" 2>/dev/null && return 0; sleep 0.1; done
    fail "could not hold port $1"
}
release_port() {
    kill "$HOLDER_PID" 2>/dev/null
    wait "$HOLDER_PID" 2>/dev/null
    HOLDER_PID=""
}
port_free() { ! ss -Htln "sport = :$1" | grep -q .; }

connect_and_expect_connected() {
    drv click "$MAIN" $CONNECT
    status_is "Status: Connected" green 30
    caption_is Disconnect
}
disconnect_and_expect_disconnected() {
    drv click "$MAIN" $CONNECT
    drv wait-text "$MAIN" $STATUS "Status: Disconnected" 30 ||
        fail "Disconnect did not finish within 30 s (status \"$(out)\"): the tunnel stop hangs under Wine"
    status_is "Status: Disconnected" red
    caption_is Connect
}

# connect_with_port_taken PORT STATUS [CHECK...]: with PORT held by another
# listener, Connect shows a status matching STATUS and the caption stays
# Connect; CHECK, when given, runs while the port is still held.
connect_with_port_taken() {
    local port=$1 status=$2 shown
    shift 2
    hold_port "$port"
    drv click "$MAIN" $CONNECT
    drv wait-text "$MAIN" $STATUS "$status" 30 || fail "with $port taken the status is \"$(out)\""
    shown=$(out)
    caption_is Connect
    (($# == 0)) || "$@"
    release_port
    pass "with $port taken: \"$shown\", and Connect again"
}

# ---------------------------------------------------------------- scenarios

# The children's ids, kinds and texts, without their rectangles.
children_summary() { # TITLE
    drv children "$1" || fail "cannot list the children of \"$1\""
    sed -E 's/^([0-9]+ [a-z-]+) [0-9,-]+ /\1 /' "$WORK/drv.out"
}
# One child's rectangle: X,Y,W,H.
child_rect() { grep -E "^$2 " <<<"$1" | awk '{print $3}'; }

check_layout() { # CLIENT_WIDTH CLIENT_HEIGHT: margins, widths and order of the main window's children
    drv children "$MAIN"
    local listing last=-1 id rect x y w h
    listing=$(out)
    grep -qx "client $1 $2" <<<"$listing" || fail "client size is $(head -n 1 <<<"$listing"), not $1 x $2"
    for id in $TITLE_LABEL $CONFIGURE $CONNECT $STATUS $EXIT; do
        rect=$(child_rect "$listing" $id)
        IFS=, read -r x y w h <<<"$rect"
        [[ $x == 9 && $w == $(($1 - 18)) ]] || fail "child $id at $rect in a client $1 wide"
        ((y >= last)) || fail "child $id overlaps the one before ($rect)"
        last=$((y + h))
    done
    ((last <= $2 - 9)) || fail "the last child ends at $last, past the client height $2"
}

scenario_startup() {
    start_app
    local want
    want=$(printf '%s\n' "client 300 200" \
        "$TITLE_LABEL label \"Orvo Tunnel Configuration\"" \
        "$CONFIGURE button \"Configure\"" \
        "$CONNECT button \"Connect\"" \
        "$STATUS label \"Status: Disconnected\"" \
        "$EXIT button \"Exit\"")
    [[ $(children_summary "$MAIN") == "$want" ]] || fail "children differ:
$(children_summary "$MAIN")"
    pass "the main window opens at 300 x 200 with its five children in order"
    drv colour "$MAIN" $STATUS
    [[ $(out) == default ]] || fail "the first status is $(out), not in the default colour"
    shot main-idle "$MAIN"
    check_layout 300 200
    drv resize "$MAIN" 420 320 && check_layout 420 320
    drv resize "$MAIN" 50 40
    check_layout 150 100
    drv resize "$MAIN" 300 200 && check_layout 300 200
    pass "the layout re-flows on resize and stops at the minimum of 150 x 100"

    drv click "$MAIN" $CONNECT
    status_is "Status: Connection Failed" red
    caption_is Connect
    shot main-failed "$MAIN"
    pass "without config.json, Connect fails in red and the caption stays Connect"
    close_app
    [[ ! -e $WORK/run/config.json ]] || fail "a close through the frame wrote config.json"
    pass "a close through the frame ends the program and writes nothing"
}

edits_are() { # PRIVATE PUBLIC ENDPOINT TUNNEL SERVER PORT SELECTED
    local id i=1
    for id in $PRIVATE_KEY $PUBLIC_KEY $ENDPOINT $TUNNEL_IP $SERVER_IP $SERVER_PORT; do
        drv text "$SETTINGS" $id
        [[ $(out) == "${!i}" ]] || fail "edit $id shows \"$(out)\", not \"${!i}\""
        i=$((i + 1))
    done
    drv selected "$SETTINGS" $MODE
    [[ $(out) == "$7" ]] || fail "the selected mode is $(out), not $7"
}

scenario_settings() {
    mkdir -p "$WORK/run"
    printf '%s' '{"PrivateKey":"cHJpdmF0ZQ==","PeerPublicKey":"cHVibGlj","Endpoint":"192.0.2.1:51820","TunnelIP":"10.9.0.2","ServerIP":"10.9.0.1","ServerPort":"22","Mode":"rdp"}' \
        >"$WORK/run/config.json"
    start_app
    drv click "$MAIN" $CONFIGURE
    drv wait "$SETTINGS" 10 || fail "the settings dialog did not open"
    local want
    want=$(printf '%s\n' \
        '201 label "Private Key:"' '202 password-edit "cHJpdmF0ZQ=="' \
        '203 label "Peer Public Key:"' '204 edit "cHVibGlj"' \
        '205 label "Endpoint (ip:port):"' '206 edit "192.0.2.1:51820"' \
        '207 label "Tunnel IP:"' '208 edit "10.9.0.2"' \
        '209 label "Server IP:"' '210 edit "10.9.0.1"' \
        '211 label "Server Port:"' '212 edit "22"' \
        '213 drop-down-list items ssh browser rdp' '214 button "Save"')
    local got
    got=$(children_summary "$SETTINGS" | tail -n +2)
    [[ $got == "$want" ]] || fail "settings children differ:
$got"
    drv children "$SETTINGS"
    local client
    client=$(head -n 1 "$WORK/drv.out")
    read -r _ cw ch <<<"$client"
    ((cw >= 400 && ch >= 300)) || fail "the settings dialog opens at $cw x $ch, below 400 x 300"
    edits_are cHJpdmF0ZQ== cHVibGlj 192.0.2.1:51820 10.9.0.2 10.9.0.1 22 2
    drv resize "$SETTINGS" 100 100
    [[ $(out) == "client 400 300" ]] || fail "the settings dialog shrinks to $(out), below 400 x 300"
    drv resize "$SETTINGS" "$cw" "$ch"
    shot settings "$SETTINGS"
    pass "the settings dialog shows the record, the private key masked, the mode selected"

    # The main window stays usable while the dialog is open (no owner).
    drv enabled "$MAIN"
    [[ $(out) == yes ]] || fail "the main window is disabled while the settings dialog is open"
    drv text "$MAIN" $CONNECT
    [[ $(out) == Connect ]] || fail "the main window does not answer while the dialog is open"

    drv set "$SETTINGS" $TUNNEL_IP " 10.9.0.3"
    drv set "$SETTINGS" $PRIVATE_KEY "bmV3IGtleQ=="
    drv pick "$SETTINGS" $MODE 1
    drv click "$SETTINGS" $SAVE
    drv gone "$SETTINGS" 10 || fail "Save did not close the dialog"
    want='{"PrivateKey":"bmV3IGtleQ==","PeerPublicKey":"cHVibGlj","Endpoint":"192.0.2.1:51820","TunnelIP":" 10.9.0.3","ServerIP":"10.9.0.1","ServerPort":"22","Mode":"browser"}'
    config_is "$want" "after Save, config.json"
    pass "Save writes config.json at once, texts exactly as typed"

    cp "$WORK/run/config.json" "$WORK/saved.json"
    drv click "$MAIN" $CONFIGURE
    drv wait "$SETTINGS" 10 || fail "the settings dialog did not open again"
    edits_are bmV3IGtleQ== cHVibGlj 192.0.2.1:51820 " 10.9.0.3" 10.9.0.1 22 1
    drv set "$SETTINGS" $ENDPOINT "198.51.100.7:1"
    drv pick "$SETTINGS" $MODE 0
    drv close "$SETTINGS"
    drv gone "$SETTINGS" 10 || fail "a frame close did not close the dialog"
    cmp -s "$WORK/run/config.json" "$WORK/saved.json" || fail "a frame close wrote $(cat "$WORK/run/config.json")"
    drv click "$MAIN" $CONFIGURE
    drv wait "$SETTINGS" 10 || fail "the settings dialog did not open a third time"
    edits_are bmV3IGtleQ== cHVibGlj 192.0.2.1:51820 " 10.9.0.3" 10.9.0.1 22 1
    # Esc closes it as the frame does.
    drv key "$SETTINGS" $ENDPOINT escape
    drv gone "$SETTINGS" 10 || fail "Esc did not close the dialog"
    pass "a frame close (and Esc) after edits discards them and writes nothing"

    # Enter presses Save; one dialog at a time: a second Configure meanwhile
    # opens no second dialog, whose Save would write over the first's later.
    drv click "$MAIN" $CONFIGURE
    drv wait "$SETTINGS" 10 || fail "the settings dialog did not open a fourth time"
    drv click "$MAIN" $CONFIGURE
    shown_count_is "$SETTINGS" 1 "after a second Configure click"
    drv set "$SETTINGS" $SERVER_PORT "2222"
    drv key "$SETTINGS" $SERVER_PORT enter
    drv gone "$SETTINGS" 10 || fail "Enter did not press Save"
    config_is "${want/\"22\"/\"2222\"}" "after Enter, config.json"
    sleep 1
    config_is "${want/\"22\"/\"2222\"}" "a moment after Enter, config.json"
    pass "Enter in an edit presses Save; a second Configure opens no second dialog, and Save writes once"

    drv click "$MAIN" $EXIT
    app_ended 20 || fail "Exit did not end the program"
    grep -q '"ServerPort":"2222"' "$WORK/run/config.json" || fail "Exit did not keep the record"
    pass "Exit saves the record and ends the program"

    # An empty record: no mode selected; Save stores an empty mode.
    rm -f "$WORK/run/config.json"
    start_app
    drv click "$MAIN" $CONFIGURE
    drv wait "$SETTINGS" 10 || fail "the settings dialog did not open on an empty record"
    edits_are "" "" "" "" "" "" -1
    drv click "$SETTINGS" $SAVE
    drv gone "$SETTINGS" 10 || fail "Save did not close the dialog"
    want='{"PrivateKey":"","PeerPublicKey":"","Endpoint":"","TunnelIP":"","ServerIP":"","ServerPort":"","Mode":""}'
    config_is "$want" "after Save on an empty record, config.json"
    pass "an empty record shows no selected mode, and Save stores an empty mode"
    close_app
}

scenario_browser() {
    bed_config browser
    start_app
    connect_and_expect_connected
    shot main-connected "$MAIN"
    [[ $(reg_value ProxyServer) == "socks=127.0.0.1:1080" ]] || fail "ProxyServer is $(reg_value ProxyServer)"
    proxy_enable_is 0x1
    pass "browser mode: Connected in green, Disconnect, and the system proxy on"
    local url="http://$BED_SITE_TUNNEL_IP:$BED_HTTP_PORT$BED_HTTP_INDEX_PATH" v body
    for v in socks4 socks5; do
        body=$(curl -s --max-time 20 "--$v" 127.0.0.1:1080 "$url") || fail "curl --$v failed"
        [[ $body == "${BED_HTTP_INDEX_BODY%$'\n'}" ]] || fail "curl --$v got \"$body\""
    done
    pass "curl --socks4 and --socks5 through 127.0.0.1:1080 reach the bed's HTTP server"
    disconnect_and_expect_disconnected
    proxy_enable_is 0x0
    port_free 1080 || fail "port 1080 is still open after Disconnect"
    pass "Disconnect: Disconnected in red, ProxyEnable 0, port 1080 free"

    connect_with_port_taken 1080 "Proxy Error: *" proxy_enable_is 0x0
    close_app
}

scenario_rdp() {
    bed_config rdp
    start_app
    connect_and_expect_connected
    local body
    body=$(curl -s --max-time 20 "http://127.0.0.1:13389$BED_HTTP_INDEX_PATH") || fail "curl through 13389 failed"
    [[ $body == "${BED_HTTP_INDEX_BODY%$'\n'}" ]] || fail "curl through 13389 got \"$body\""
    pass "rdp mode: a client on 127.0.0.1:13389 reaches the bed's HTTP server"
    disconnect_and_expect_disconnected
    port_free 13389 || fail "port 13389 is still open after Disconnect"
    connect_with_port_taken 13389 "RDP Error: *"
    close_app
}

# The .conf file the bed writes for its client, given to the program as
# "Open with" gives it: imported into config.json (server and mode kept),
# then Connect through it.
scenario_import() {
    load_bed
    mkdir -p "$WORK/run"
    printf '{"PrivateKey":"","PeerPublicKey":"","Endpoint":"","TunnelIP":"","ServerIP":"%s","ServerPort":"%s","Mode":"rdp"}' \
        "$BED_SITE_TUNNEL_IP" "$BED_HTTP_PORT" >"$WORK/run/config.json"
    cp "$BED_CLIENT_CONF" "$WORK/run/client.conf"
    start_app client.conf
    config_is "$(printf '{"PrivateKey":"%s","PeerPublicKey":"%s","Endpoint":"%s","TunnelIP":"%s","ServerIP":"%s","ServerPort":"%s","Mode":"rdp"}' \
        "$BED_CLIENT_PRIVATE_KEY" "$BED_SITE_PUBLIC_KEY" "$BED_ENDPOINT" "$BED_CLIENT_TUNNEL_IP" \
        "$BED_SITE_TUNNEL_IP" "$BED_HTTP_PORT")" "config.json after the import"
    local printed
    printed=$(tr -d '\r' <"$WORK/run/out")
    grep -qx "  PrivateKey: taken" <<<"$printed" || fail "the import printed: $printed"
    grep -qx "  Not honoured: DNS ($BED_SITE_TUNNEL_IP): not used; name lookups do not go through the tunnel" <<<"$printed" ||
        fail "the import printed: $printed"
    grep -qF "$BED_CLIENT_PRIVATE_KEY" <<<"$printed" && fail "the import printed the private key"
    pass "OrvoTunnel.exe client.conf imports the bed's file into config.json and says what it took"
    connect_and_expect_connected
    grep -qx "Public key: $BED_CLIENT_PUBLIC_KEY" <(tr -d '\r' <"$WORK/run/out") || fail "no public key line"
    local body
    body=$(curl -s --max-time 20 "http://127.0.0.1:13389$BED_HTTP_INDEX_PATH") || fail "curl through 13389 failed"
    [[ $body == "${BED_HTTP_INDEX_BODY%$'\n'}" ]] || fail "curl through 13389 got \"$body\""
    pass "Connect with the imported record reaches the bed, and the console shows this side's public key"
    disconnect_and_expect_disconnected
    close_app
}

# A run that dies with the system proxy on (killed: no stop runs) leaves its
# record; the next start switches the proxy off. A proxy someone else set
# since is left alone.
scenario_proxycrash() {
    local line="The system proxy that an earlier run left on (socks=127.0.0.1:1080) is switched off" other
    for other in no yes; do
        bed_config browser
        start_app
        connect_and_expect_connected
        proxy_enable_is 0x1
        kill -9 "$APP_PID"
        app_ended 20 || fail "the killed program is still there"
        proxy_enable_is 0x1
        if [[ $other == yes ]]; then
            "$WINE" reg add "$INTERNET_SETTINGS" /v ProxyServer /t REG_SZ /d "http=192.0.2.8:3128" /f \
                </dev/null >/dev/null 2>&1 || fail "reg add"
        fi
        bed_config rdp
        start_app
        if [[ $other == no ]]; then
            grep -qx "$line" <(tr -d '\r' <"$WORK/run/out") || fail "no switch-off line in: $(cat "$WORK/run/out")"
            proxy_enable_is 0x0
            pass "after a kill with the proxy on, the next start switches it off and says so"
        else
            grep -qx "$line" <(tr -d '\r' <"$WORK/run/out") && fail "someone else's proxy was switched off"
            proxy_enable_is 0x1
            pass "a proxy someone else set after the kill is left alone"
        fi
        close_app
    done
}

udp_sockets_of_app() { ss -Hunap 2>/dev/null | grep -c "pid=$APP_PID," || true; }

scenario_capitals() {
    bed_config RDP
    start_app
    # One dialog at a time: Connect in the shell mode while the settings
    # dialog is open brings that forward and opens no login dialog in it.
    drv click "$MAIN" $CONFIGURE
    drv wait "$SETTINGS" 10 || fail "the settings dialog did not open"
    drv click "$MAIN" $CONNECT
    shown_count_is "$LOGIN" 0 "after Connect while the settings dialog is open"
    drv text "$MAIN" $STATUS
    [[ $(out) == "Status: Disconnected" ]] || fail "Connect with the settings dialog open made the status \"$(out)\""
    drv close "$SETTINGS"
    drv gone "$SETTINGS" 10 || fail "the settings dialog did not close"
    pass "Connect while the settings dialog is open opens no login dialog"
    drv click "$MAIN" $CONNECT
    drv wait "$LOGIN" 30 || fail "mode RDP did not open the login dialog"
    local want
    want=$(printf '%s\n' '301 label "Username:"' '302 edit ""' '303 label "Password:"' '304 password-edit ""' '305 button "Login"')
    [[ $(children_summary "$LOGIN" | tail -n +2) == "$want" ]] || fail "login children differ:
$(children_summary "$LOGIN")"
    drv children "$LOGIN"
    read -r _ cw ch <"$WORK/drv.out"
    ((cw >= 300 && ch >= 200)) || fail "the login dialog opens at $cw x $ch, below 300 x 200"
    drv resize "$LOGIN" 10 10
    [[ $(out) == "client 300 200" ]] || fail "the login dialog shrinks to $(out)"
    drv resize "$LOGIN" "$cw" "$ch"
    drv text "$MAIN" $STATUS
    [[ $(out) == "Status: Connected" ]] || fail "while the login dialog is open the status is \"$(out)\""
    drv enabled "$MAIN"
    [[ $(out) == yes ]] || fail "the main window is disabled while the login dialog is open"
    (($(udp_sockets_of_app) > 0)) || fail "no UDP socket of the tunnel while the login dialog is open"
    # The main window stays enabled; a second click on Connect while the
    # first one's login dialog is open must not start a sequence inside it.
    drv click "$MAIN" $CONNECT
    sleep 1
    drv text "$MAIN" $STATUS
    [[ $(out) == "Status: Connected" ]] || fail "a second click during the login made the status \"$(out)\""
    (($(udp_sockets_of_app) > 0)) || fail "a second click during the login stopped the tunnel"
    drv wait "$LOGIN" 5 || fail "a second click during the login closed the login dialog"
    drv set "$LOGIN" $USERNAME "someone"
    drv set "$LOGIN" $PASSWORD "not sent"
    shot login "$LOGIN"
    pass "mode RDP runs the shell mode: the login dialog with its children, at least 300 x 200; a second click waits"
    # Configure while the login dialog is up opens no settings dialog inside
    # the login's loop, which would hold the login dialog open after its close.
    drv click "$MAIN" $CONFIGURE
    shown_count_is "$SETTINGS" 0 "after Configure while the login dialog is open"
    drv close "$LOGIN"
    drv gone "$LOGIN" 10 || fail "the login dialog did not close"
    drv wait-text "$MAIN" $STATUS "Status: Login canceled" 30 || fail "after a close the status is \"$(out)\""
    caption_is Connect
    local i
    for ((i = 0; i < 50; i++)); do (($(udp_sockets_of_app) == 0)) && break; sleep 0.1; done
    (($(udp_sockets_of_app) == 0)) || fail "the tunnel's UDP socket is still open after Login canceled"
    pass "closing the login dialog: \"Status: Login canceled\", Connect, and the tunnel stopped"
    close_app
}

pane() { tmux -L "$TMUX_SOCKET" capture-pane -p -J | sed '/^$/d'; }
until_pane() { # REGEX SECONDS
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        pane | grep -Eq -- "$1" && return 0
        sleep 0.1
    done
    return 1
}

# The program in a tmux pane, whose tty is its console.
start_app_in_tmux() {
    mkdir -p "$WORK/run"
    TMUX_SOCKET=orvo-gui-$$
    tmux -L "$TMUX_SOCKET" -f /dev/null new-session -d -x 100 -y 30 \
        "cd $WORK/run && $WINE $APP 2>$WORK/run/err; echo APP-DONE \$?; sleep 600"
    drv wait "$MAIN" 30 || fail "the main window did not appear"
    APP_PID=$(pgrep -f -n "^$WINE $APP" || true)
    [[ -n $APP_PID ]] || APP_PID=$(pgrep -n -f "$(basename "$APP")" || true)
    sleep 0.3
}

login() { # USER PASSWORD
    drv click "$MAIN" $CONNECT
    drv wait "$LOGIN" 30 || fail "the login dialog did not open"
    drv set "$LOGIN" $USERNAME "$1"
    drv set "$LOGIN" $PASSWORD "$2"
    drv click "$LOGIN" $LOGIN_BUTTON
    drv gone "$LOGIN" 10 || fail "Login did not close the dialog"
}

scenario_ssh() {
    load_bed
    # A server that sends its banner and then never answers: the window
    # answers while the sign-in waits, and Disconnect ends it at once.
    ip netns exec "$BED_NAMESPACE" timeout 120 python3 "$(dirname "${BASH_SOURCE[0]}")/../shell/bad_ssh_server.py" \
        "$BED_SITE_TUNNEL_IP" 2206 silent >"$WORK/bad.log" 2>&1 &
    bed_config ssh 2206
    start_app
    login someone secret
    drv wait-text "$MAIN" $CONNECT Disconnect 10 ||
        fail "during the sign-in the button reads \"$(out)\" (status \"$(drv text "$MAIN" $STATUS && out)\"; $(cat "$WORK/bad.log"))"
    drv answers - || fail "the window does not answer while the sign-in waits ($(out))"
    [[ $(drv text "$MAIN" $STATUS && out) == "Status: Connected" ]] || fail "during the sign-in the status is \"$(out)\""
    disconnect_and_expect_disconnected
    (($(udp_sockets_of_app) == 0)) || fail "the tunnel's UDP socket is still open after Disconnect during the sign-in"
    pass "during a sign-in the window answers, the button reads Disconnect, and Disconnect ends the sign-in"
    close_app

    bed_config ssh "$BED_SSH_PORT"
    # A host key store from an earlier bed would refuse this bed's new key.
    rm -f "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/OrvoTunnel/known_hosts
    start_app_in_tmux
    login "$BED_SSH_USER" "wrong-$BED_SSH_PASSWORD"
    drv wait-text "$MAIN" $STATUS "SSH Error: *" 60 || fail "a wrong password gives \"$(out)\""
    local shown
    shown=$(out)
    caption_is Connect
    pass "a wrong password: \"$shown\", and Connect again"

    login "$BED_SSH_USER" "$BED_SSH_PASSWORD"
    status_is "Status: Connected" green 60
    caption_is Disconnect
    until_pane '\$ ?$' 30 || fail "no remote prompt in the console"
    sleep 0.5
    tmux -L "$TMUX_SOCKET" send-keys -l -- "echo remote-\$((6*7))"
    tmux -L "$TMUX_SOCKET" send-keys Enter
    until_pane '^remote-42$' 10 || fail "the remote shell did not run a command typed in the console"
    pass "ssh mode: the login dialog signs in and the remote shell runs in the console"
    tmux -L "$TMUX_SOCKET" send-keys -l -- "exit"
    tmux -L "$TMUX_SOCKET" send-keys Enter
    sleep 1
    disconnect_and_expect_disconnected
    pass "Disconnect after the remote shell ended"
    close_app
    until_pane 'APP-DONE' 20 || fail "the program did not end"
}

scenario_exit() {
    bed_config browser
    start_app
    connect_and_expect_connected
    proxy_enable_is 0x1
    drv click "$MAIN" $EXIT
    app_ended 30 || fail "Exit did not end the program"
    proxy_enable_is 0x0
    grep -q '"Mode":"browser"' "$WORK/run/config.json" || fail "Exit did not save the record"
    pass "Exit during browser mode saves, ends and leaves ProxyEnable 0"

    start_app
    connect_and_expect_connected
    proxy_enable_is 0x1
    close_app
    proxy_enable_is 0x0
    pass "a frame close during browser mode ends and leaves ProxyEnable 0"

    # Ctrl+C in the console, when no remote shell reads it, ends the program
    # the same way.
    start_app_in_tmux
    connect_and_expect_connected
    proxy_enable_is 0x1
    tmux -L "$TMUX_SOCKET" send-keys C-c
    until_pane 'APP-DONE' 30 || fail "Ctrl+C in the console did not end the program"
    proxy_enable_is 0x0
    pass "Ctrl+C in the console during browser mode ends and leaves ProxyEnable 0"
}

# The end of the user's session (logoff, shutdown) while connected in mode
# "browser": Wine's wineboot sends WM_QUERYENDSESSION and WM_ENDSESSION to the
# windows, as Windows does (and, as there, no console event to a program
# with windows). The tunnel stops and the system proxy is switched off.
scenario_endsession() {
    bed_config browser
    start_app
    connect_and_expect_connected
    proxy_enable_is 0x1
    "$WINE" wineboot --end-session </dev/null >"$WORK/wineboot.out" 2>&1 ||
        fail "wineboot --end-session failed: $(tr -d '\r' <"$WORK/wineboot.out")"
    proxy_enable_is 0x0
    app_ended 30 || fail "the program did not end with the session"
    pass "the end of the session while connected stops the tunnel, ends the program and leaves ProxyEnable 0"
}

# At 144 DPI (the prefix's LogPixels, put back afterwards) the 96-DPI sizes
# are scaled by one and a half: client size, minimum, margins and heights.
scale() { echo $((($1 * 144 + 48) / 96)); }
scenario_dpi() {
    DESKTOP_KEY='HKCU\Control Panel\Desktop'
    "$WINE" reg add "$DESKTOP_KEY" /v LogPixels /t REG_DWORD /d 144 /f </dev/null >/dev/null 2>&1 ||
        fail "cannot set LogPixels"
    trap '"$WINE" reg delete "$DESKTOP_KEY" /v LogPixels /f </dev/null >/dev/null 2>&1; cleanup' EXIT
    start_app
    drv children "$MAIN"
    local listing rect x y w h
    listing=$(out)
    grep -qx "client $(scale 300) $(scale 200)" <<<"$listing" || fail "at 144 DPI the window opens at $(head -n 1 <<<"$listing")"
    rect=$(child_rect "$listing" $TITLE_LABEL)
    IFS=, read -r x y w h <<<"$rect"
    [[ $x == $(scale 9) && $y == $(scale 9) && $w == $(($(scale 300) - 2 * $(scale 9))) && $h == $(scale 16) ]] ||
        fail "at 144 DPI the first label is at $rect"
    rect=$(child_rect "$listing" $CONFIGURE)
    IFS=, read -r x y w h <<<"$rect"
    [[ $y == $(($(scale 9) + $(scale 16) + $(scale 6))) && $h == $(scale 25) ]] || fail "at 144 DPI Configure is at $rect"
    drv resize "$MAIN" 10 10
    [[ $(out) == "client $(scale 150) $(scale 100)" ]] || fail "at 144 DPI the minimum is $(out)"
    drv resize "$MAIN" "$(scale 300)" "$(scale 200)"
    shot main-144dpi "$MAIN"
    pass "at 144 DPI the sizes, the minimum, margins and heights are scaled by 1.5"
    close_app
}

case $SCENARIO in
startup | settings | browser | rdp | capitals | ssh | exit | endsession | dpi | import | proxycrash) "scenario_$SCENARIO" ;;
*) echo "unknown scenario $SCENARIO" >&2; exit 2 ;;
esac
echo "gui $SCENARIO: $PASSED passed"
