#!/usr/bin/env bash
# Checks the system proxy switch against the registry as `reg query` shows it.
set -u
run=$1
tool=$2
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
passed=0 failed=0

# The data column of `reg query KEY /v NAME`, without the CR Wine prints.
query() {
    local out
    out=$(mktemp)
    "$run" reg query "$key" /v "$1" >"$out" 2>&1 </dev/null
    tr -d '\r' <"$out" | awk -v name="$1" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
    rm -f "$out"
}

expect() {
    local what=$1 actual=$2 wanted=$3
    if [ "$actual" = "$wanted" ]; then
        passed=$((passed + 1))
    else
        echo "FAIL: $what: got '$actual', want '$wanted'"
        failed=$((failed + 1))
    fi
}

"$run" "$tool" set 1080 >/dev/null </dev/null
expect "set: ProxyServer" "$(query ProxyServer)" "socks=127.0.0.1:1080"
expect "set: ProxyEnable" "$(query ProxyEnable)" "0x1"

"$run" "$tool" clear >/dev/null </dev/null
expect "clear: ProxyEnable" "$(query ProxyEnable)" "0x0"
expect "clear: ProxyServer kept" "$(query ProxyServer)" "socks=127.0.0.1:1080"

"$run" reg add "$key" /v ProxyServer /t REG_SZ /d "proxy.example:3128" /f >/dev/null 2>&1 </dev/null
"$run" reg add "$key" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null 2>&1 </dev/null
"$run" "$tool" clear >/dev/null </dev/null
expect "enabled by other means: ProxyEnable" "$(query ProxyEnable)" "0x0"
expect "enabled by other means: ProxyServer kept" "$(query ProxyServer)" "proxy.example:3128"

echo "proxy-reg-query: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
