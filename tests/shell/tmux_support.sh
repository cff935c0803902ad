# Pieces shared by the tests that drive a program in a tmux window. The
# caller sets WORK (its scratch folder), takes a server per run with
# new_tmux_server, and keeps the program's standard error in $WORK/err.
# shellcheck shell=bash

PASSED=0
SOCKET=""
SOCKETS=() # one tmux server per program run: a server just killed may still be going

# Ends every tmux server of the run and removes WORK; for trap ... EXIT.
tmux_cleanup() {
    local s
    for s in "${SOCKETS[@]}"; do tmux -L "$s" kill-server 2>/dev/null || true; done
    rm -rf "$WORK"
}

# new_tmux_server PREFIX: a fresh server for the next run in SOCKET (the
# previous one is ended).
new_tmux_server() {
    [[ -n $SOCKET ]] && { tmux -L "$SOCKET" kill-server 2>/dev/null || true; }
    SOCKET=$1-$$-${#SOCKETS[@]}
    SOCKETS+=("$SOCKET")
}

fail() {
    echo "FAIL: $*"
    echo "--- pane:"
    tmux -L "$SOCKET" capture-pane -p -J 2>/dev/null | sed '/^$/d' | tail -n 30 || true
    echo "--- stderr:"
    tail -n 20 "$WORK/err" 2>/dev/null || true
    exit 1
}
pass() {
    echo "ok: $*"
    PASSED=$((PASSED + 1))
}

# The visible pane without blank lines; history: everything since the start.
pane() { tmux -L "$SOCKET" capture-pane -p -J | sed '/^$/d'; }
history() { tmux -L "$SOCKET" capture-pane -p -J -S - "$@" | sed '/^$/d'; }

# until_pane REGEX SECONDS: wait until the pane shows a line matching REGEX.
until_pane() {
    local i
    for ((i = 0; i < $2 * 20; i++)); do
        pane | grep -Eq -- "$1" && return 0
        sleep 0.05
    done
    return 1
}

type_slowly() { # TEXT: one key at a time
    local text=$1 i key
    for ((i = 0; i < ${#text}; i++)); do
        key=${text:i:1}
        [[ $key == ";" ]] && key='\;' # a lone ; separates tmux commands
        tmux -L "$SOCKET" send-keys -l -- "$key"
        sleep 0.02
    done
}

run_remote() { # COMMAND MARK-REGEX
    type_slowly "$1"
    tmux -L "$SOCKET" send-keys Enter
    until_pane "$2" 5 || fail "no output for: $1"
}

# $WORK/drop-log: a filter that leaves the engine's log lines out of what it
# passes on, byte by byte as they come (a prompt has no line end to wait for).
write_drop_log() {
    cat >"$WORK/drop-log" <<'PY'
#!/usr/bin/python3
import os, re
line = re.compile(rb'(DEBUG|ERROR): \d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n')
while True:
    chunk = os.read(0, 65536)
    if not chunk:
        break
    os.write(1, line.sub(b'', chunk))
PY
    chmod +x "$WORK/drop-log"
}
