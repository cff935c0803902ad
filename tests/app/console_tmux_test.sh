#!/usr/bin/env bash
# The console program in mode "ssh" against the bed, in a tmux window of
# 80 x 24 as a user runs it: the user name typed, the password typed without
# echo, a command's output from the remote shell, the status lines coloured,
# and "exit" ending the shell and the program with the terminal's mode as it
# was. Then SIGTERM while the remote shell runs (raw mode is put back), and
# Ctrl+C at the password prompt: "Status: Login canceled", the program
# leaves, echo is back on.
#
#   console_tmux_test.sh ORVO_TUNNEL BED_DIR
set -euo pipefail

EXE=$1
BED=$2
command -v tmux >/dev/null || { echo "FAIL: tmux is missing"; exit 1; }
command -v unshare >/dev/null || { echo "FAIL: unshare is missing"; exit 1; }
[[ -f $BED/bed.json ]] || { echo "FAIL: no bed in $BED"; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "FAIL: needs root (a mount namespace for the home folder)"; exit 1; }

WORK=$(mktemp -d)
# shellcheck source=../shell/tmux_support.sh
source "$(dirname "${BASH_SOURCE[0]}")/../shell/tmux_support.sh"
trap tmux_cleanup EXIT

field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$BED/bed.json" "$1"; }
USER_NAME=$(field ssh_user)
PASSWORD=$(field ssh_password)
PASSWD_HOME=$(getent passwd "$(id -u)" | cut -d: -f6)

# config.json for mode "ssh" to the bed's sshd, in the program's folder.
mkdir -p "$WORK/cwd" "$WORK/home"
python3 "$(dirname "${BASH_SOURCE[0]}")/../bed/client_config.py" "$BED/bed.json" "$WORK/cwd/config.json" ssh ssh_port

# Starts the program in a fresh tmux window with a home folder of its own
# (bound over the user's home in a mount namespace of its own, so the host
# key store and the proxy switch of the real user stay untouched); the
# wrapper notes the tty mode before and after, and the exit status.
start_console() {
    rm -f "$WORK/before" "$WORK/after" "$WORK/pid"
    new_tmux_server orvo-console
    cat >"$WORK/run" <<SH
stty -g > $WORK/before
cd $WORK/cwd
ORVO_PROXY_STORE=$WORK/proxy-store unshare -m --propagation private sh -c 'echo \$\$ > $WORK/pid; mount --bind "\$1" "\$2" && exec "\$3"' sh $WORK/home $PASSWD_HOME $EXE 2>$WORK/err
echo "EXIT=\$?"
stty -g > $WORK/after
echo CONSOLE-DONE
sleep 120
SH
    tmux -L "$SOCKET" -f /dev/null new-session -d -x 80 -y 24 "bash $WORK/run"
    until_pane '^Username:' 20 || fail "no user name prompt"
}

# Types the user name and the password, and waits for the remote prompt.
log_in() {
    type_slowly "$USER_NAME"
    tmux -L "$SOCKET" send-keys Enter
    until_pane '^Password:' 5 || fail "no password prompt"
    type_slowly "$PASSWORD"
    tmux -L "$SOCKET" send-keys Enter
    until_pane '\$ ' 40 || fail "no remote prompt"
}

# ---- a login, a command, exit
start_console
log_in
history | grep -qF -- "$PASSWORD" && fail "the password was echoed"
# The engine's log lines may come between the prompt and the echo.
history | grep -qE "(^Username: |^)$USER_NAME\$" || fail "the user name was not echoed"
pass "user name echoed, password not"

history -e | grep -qF $'\e[32mStatus: Connected' || fail "no green \"Status: Connected\""
pass "\"Status: Connected\" in green on the terminal"

run_remote "echo marker-\$((6*7))" '^marker-42$'
pass "the remote shell runs a command"

type_slowly "exit"
tmux -L "$SOCKET" send-keys Enter
until_pane 'CONSOLE-DONE' 20 || fail "exit did not end the program"
history | grep -q '^EXIT=0$' || fail "exit status: $(history | grep '^EXIT=')"
history -e | grep -qF $'\e[31mStatus: Disconnected' || fail "no red \"Status: Disconnected\""
cmp -s "$WORK/before" "$WORK/after" || fail "tty mode after exit differs"
grep -q '"Mode":"ssh"' "$WORK/cwd/config.json" || fail "Exit did not save config.json"
grep -q 'ProxyEnable=1' "$WORK/proxy-store" 2>/dev/null && fail "the proxy was switched on"
pass "exit ends the shell and the program (status 0, red \"Status: Disconnected\", tty mode back, config saved)"

# ---- SIGTERM while the remote shell runs
start_console
log_in
kill -TERM "$(cat "$WORK/pid")"
until_pane 'CONSOLE-DONE' 20 || fail "SIGTERM did not end the program"
history | grep -q '^EXIT=0$' || fail "exit status: $(history | grep '^EXIT=')"
cmp -s "$WORK/before" "$WORK/after" || fail "tty mode after SIGTERM differs (raw mode left on)"
pass "SIGTERM during the remote shell: the program disconnects, the tty mode is back, status 0"

# ---- Ctrl+C at the password prompt
start_console
type_slowly "$USER_NAME"
tmux -L "$SOCKET" send-keys Enter
until_pane '^Password:' 5 || fail "no password prompt"
type_slowly "abc"
tmux -L "$SOCKET" send-keys C-c
until_pane 'CONSOLE-DONE' 20 || fail "Ctrl+C did not end the program"
history | grep -q '^Status: Login canceled$' || history -e | grep -qF 'Status: Login canceled' ||
    fail "no \"Status: Login canceled\""
history | grep -q '^EXIT=0$' || fail "exit status: $(history | grep '^EXIT=')"
cmp -s "$WORK/before" "$WORK/after" || fail "tty mode (echo) after Ctrl+C differs"
pass "Ctrl+C at the password prompt: login canceled, the program leaves, echo is back"

echo "console-tmux: $PASSED passed"
