#!/usr/bin/env bash
# The terminal against the bed's sshd, through our tunnel, in a tmux window
# of 80 x 24: keys one by one without local echo, the requested modes and
# size, a resize to 100 x 30, exit, a tunnel stop during a session, and a
# standard input that is not a terminal. With --wine the Windows build of the
# client runs under Wine (through WINE_RUN, scripts/wine-run.sh).
#
#   terminal_tmux_test.sh [--wine WINE_RUN] TERMINAL_CLIENT BED_DIR
set -euo pipefail

WINE_RUN=""
if [[ ${1:-} == --wine ]]; then
    WINE_RUN=$2
    shift 2
fi
CLIENT=$1
BED=$2
RUN=("$CLIENT")
if [[ -n $WINE_RUN ]]; then
    # wine-run.sh makes the prefix; the client then runs under wine64 itself,
    # so that Ctrl+C (SIGINT to the tty's foreground processes, which Wine
    # turns into the console control event) reaches no wrapper script.
    bash "$WINE_RUN" cmd /c exit 0 </dev/null >/dev/null 2>&1 || { echo "FAIL: Wine does not start"; exit 1; }
    export WINEPREFIX=${ORVO_WINE_FIXTURE_DIR:-$PWD/wine}/prefix WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
    RUN=(/usr/lib/wine/wine64 "$CLIENT")
fi
command -v tmux >/dev/null || { echo "FAIL: tmux is missing"; exit 1; }
[[ -f $BED/bed.json ]] || { echo "FAIL: no bed in $BED"; exit 1; }

WORK=$(mktemp -d)

# shellcheck source=tmux_support.sh
source "$(dirname "${BASH_SOURCE[0]}")/tmux_support.sh"
trap tmux_cleanup EXIT
# The engine logs on standard output too: its lines are dropped on the way to
# the pane.
write_drop_log

# Starts the client in a fresh tmux window of 80 x 24; the wrapper notes the
# tty mode before and after. Engine log lines are left out of the pane.
start_client() {
    rm -f "$WORK/before" "$WORK/after" "$WORK/stop" "$WORK/known_hosts"
    new_tmux_server orvo-terminal
    # Under Wine the console must be the tty on both sides: with standard
    # output in a pipe, Wine's console reports a screen buffer of its own.
    local output="| $WORK/drop-log"
    [[ -n $WINE_RUN ]] && output=""
    tmux -L "$SOCKET" -f /dev/null new-session -d -x 80 -y 24 \
        "stty -g > $WORK/before; ${RUN[*]} $BED $WORK/known_hosts $WORK/stop 2>$WORK/err $output; stty -g > $WORK/after; echo CLIENT-DONE; sleep 120"
    until_pane '\$ ' 40 || fail "no remote prompt"
    # The engine's log lines of the tunnel start may follow the prompt.
    sleep 0.5
    tmux -L "$SOCKET" send-keys -l -- "clear"
    tmux -L "$SOCKET" send-keys Enter
    until_pane '^\$ ?$' 5 || fail "no prompt after clear"
}

# ---- one session: keys, modes, size, resize, exit
start_client
# Non-canonical remote input: a reader gets each key as it is typed.
run_remote "head -c 3 | od -An -c" '^\$ head -c 3 \| od -An -c$'
for k in x y z; do
    tmux -L "$SOCKET" send-keys -l "$k"
    sleep 0.1
done
# No Enter was typed: the remote echo "xyz" (once: no local echo), then od.
until_pane '^xyz +x +y +z *$' 5 || fail "the keys did not reach a remote reader one by one, echoed once"
pane | grep -q 'hheeaadd' && fail "local echo"
pass "keys reach the remote shell one by one, without local echo"

run_remote "stty -a | grep -oE 'speed [0-9]+ baud|-?icanon|-?isig|-?echo ' | tr '\\n' ' '; echo MODES-END" 'baud.*MODES-END$'
modes=$(pane | grep -E 'baud.*MODES-END$' | tail -n 1)
for want in "speed 38400 baud" "-icanon" " isig" " echo "; do
    grep -qF -- "$want" <<<" $modes" || fail "remote stty -a lacks '$want': $modes"
done
pass "stty -a shows speed 38400, -icanon, isig, echo"

run_remote "stty size" '^24 80$'
pass "stty size is 24 80"

# Ctrl+C reaches the remote side as a character (its pty makes it SIGINT).
run_remote "sleep 20; echo SLEPT" '^\$ sleep 20; echo SLEPT$'
sleep 0.3
tmux -L "$SOCKET" send-keys C-c
# The next command only once the remote side has echoed the interrupt:
# under Wine the tty turns Ctrl+C into a signal, which reaches the client as
# a console event on a thread of its own, so a key typed right after it can
# overtake it (and the remote pty then discards the half-typed line with
# the interrupt). A Windows console in raw mode passes Ctrl+C in order.
until_pane '\^C' 10 || fail "the remote side never echoed the interrupt"
run_remote "echo after-interrupt" '^after-interrupt$'
pane | grep -q '^SLEPT' && fail "Ctrl+C did not interrupt the remote sleep"
pass "Ctrl+C interrupts the remote command"

# Special keys as VT sequences: the remote echo prints them, and the text
# shows them at work (two cursor moves left, then X over the b).
tmux -L "$SOCKET" send-keys -l -- "echo abc"
tmux -L "$SOCKET" send-keys Left Left
tmux -L "$SOCKET" send-keys -l -- "X"
tmux -L "$SOCKET" send-keys Enter
until_pane '^aXc$' 5 || fail "the arrow keys did not arrive as VT sequences"
pass "arrow keys arrive as VT sequences"

# Special keys with their modifiers, byte for byte as xterm sends them, and
# the cursor keys in application mode, which the remote side sets in its
# output. (Unmodified Home and End are left out: tmux, a "screen" terminal,
# sends them as CSI 1 ~ and CSI 4 ~, which Wine's console does not read as
# those keys.) A remote function reads the key's bytes and prints them in hex:
#   k COUNT SETUP MARK   (SETUP is printed first, then RMARK once it reads;
#                         normal cursor mode afterwards)
type_slowly 'k() { printf "$2"; echo "R$3"; head -c $1 | od -An -tx1 | tr -d " \n" | sed "s/^/K$3=/"; echo; printf "\033[?1l"; }'
tmux -L "$SOCKET" send-keys Enter
keys=(
    # tmux key   bytes (hex)       in application cursor mode
    "C-Left      1b5b313b3544      -"
    "BTab        1b5b5a            -"
    "S-Up        1b5b313b3241      -"
    "M-Right     1b5b313b3343      -"
    "C-Home      1b5b313b3548      -"
    "S-End       1b5b313b3246      -"
    "C-PPage     1b5b353b357e      -"
    "S-DC        1b5b333b327e      -"
    "C-IC        1b5b323b357e      -"
    "F1          1b4f50            -"
    "S-F3        1b5b313b3252      -"
    "C-F5        1b5b31353b357e    -"
    "F12         1b5b32347e        -"
    "Up          1b4f41            app"
    "Left        1b4f44            app"
    "C-Left      1b5b313b3544      app"
    "Up          1b5b41            -"
)
mark=0
for entry in "${keys[@]}"; do
    read -r name hex mode <<<"$entry"
    mark=$((mark + 1))
    setup=""
    [[ $mode == app ]] && setup='\033[?1h'
    run_remote "k $((${#hex} / 2)) '$setup' $mark" "^R$mark\$"
    tmux -L "$SOCKET" send-keys "$name"
    if ! until_pane "K$mark=" 10; then
        # Fewer bytes than wanted: fill up the read, to show what came.
        tmux -L "$SOCKET" send-keys -l -- "zzzzzzzzzzzzzzzz"
        until_pane "K$mark=" 5 || fail "key $name ($mode): nothing arrived"
    fi
    got=$(pane | grep -oE "K$mark=[0-9a-f]*" | tail -n 1)
    [[ $got == "K$mark=$hex" ]] || fail "key $name (cursor mode ${mode/-/normal}) sent ${got#K$mark=}, not $hex"
done
pass "special keys carry their modifiers (${#keys[@]} cases), and the cursor keys follow the application mode"

changes=0
if [[ -z $WINE_RUN ]]; then
    tmux -L "$SOCKET" resize-window -x 100 -y 30
    sleep 1
    run_remote "stty size" '^30 100$'
    pass "after a resize to 100 x 30, stty size shows it within a second"
    changes=1
else
    echo "skip: resize under Wine (its console keeps the size the tty had when it started)"
fi

type_slowly "exit"
tmux -L "$SOCKET" send-keys Enter
until_pane 'CLIENT-DONE' 20 || fail "exit did not end the session"
pane | grep -q "terminal: pty 80x24 raw yes window-changes $changes mode restored yes" || fail "report after exit"
cmp -s "$WORK/before" "$WORK/after" || fail "tty mode after exit differs"
pass "exit ends the session ($changes window changes), and the tty mode is back"
if [[ -n $WINE_RUN ]]; then
    # The console interprets the remote side's escape sequences during the
    # session, and has its own output mode back afterwards.
    pane | grep -q "output: vt during yes restored yes" ||
        fail "the console's output mode: $(pane | grep -E '^output:' || echo 'no report')"
    pass "the console's output takes escape sequences during the session, and its mode is restored"
fi

# ---- a tunnel stop during a session
start_client
touch "$WORK/stop"
until_pane 'CLIENT-DONE' 20 || fail "a tunnel stop did not end the session"
pane | grep -q 'raw yes window-changes 0 mode restored yes' || fail "report after the tunnel stop"
cmp -s "$WORK/before" "$WORK/after" || fail "tty mode after the tunnel stop differs"
pass "stopping the tunnel ends the session and restores the tty mode"

# ---- standard input that is not a terminal
{ printf 'stty size\n'; sleep 1.5; printf 'exit\n'; } |
    timeout 60 "${RUN[@]}" "$BED" "$WORK/known_hosts" >"$WORK/piped" 2>"$WORK/err" || fail "piped client failed"
grep -v '^DEBUG' "$WORK/piped" | grep -q '24 80' || fail "piped: stty size is not 24 80: $(grep -v '^DEBUG' "$WORK/piped")"
grep -q 'terminal: pty 80x24 raw no window-changes 0' "$WORK/piped" || fail "piped: report"
pass "without a terminal on standard input, the pty is 80 x 24 and no window change is sent"

echo "terminal-tmux: $PASSED passed"
