#!/bin/sh
# Runs a command with the /etc/hosts and /etc/host.conf a fresh Debian 12
# machine has (netbase's hosts file: "localhost" is 127.0.0.1 and ::1;
# "multi on"), bind-mounted over the machine's own for this process only.
# Run as: unshare -m sh run.sh COMMAND [ARGS...]
set -u
here=$(dirname "$0")
mount --bind "$here/hosts" /etc/hosts || exit 2
mount --bind "$here/host.conf" /etc/host.conf || exit 2
exec "$@"
