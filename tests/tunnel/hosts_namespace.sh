#!/bin/sh
# Runs a test program in a mount namespace of its own in which host names
# resolve from a hosts file alone: the file is bind-mounted over /etc/hosts
# (its path is in $ORVO_TEST_HOSTS, so the test may rewrite it), and the name
# service switch asks nothing else, so no lookup leaves the machine.
#   hosts_namespace.sh PROGRAM [ARGS...]
dir=$(mktemp -d) || exit 1
: > "$dir/hosts"
printf 'hosts: files\n' > "$dir/nsswitch.conf"
: > "$dir/resolv.conf"
ORVO_TEST_HOSTS="$dir/hosts" unshare -m sh -c '
    set -e
    mount --make-rprivate /
    mount --bind "$ORVO_TEST_HOSTS" /etc/hosts
    mount --bind "$0/nsswitch.conf" /etc/nsswitch.conf
    mount --bind "$0/resolv.conf" "$(readlink -f /etc/resolv.conf)"
    exec "$@"' "$dir" "$@"
rc=$?
rm -rf "$dir"
exit $rc
