#!/bin/sh
# Runs a program in a network namespace of its own, so that a test can give the
# controller an "eth0" with a chosen MAC address (or none) without touching the
# machine's interfaces.
#
#   netns-run.sh eth0 MAC PROGRAM [ARGS...]   loopback up and eth0 with MAC
#   netns-run.sh none -   PROGRAM [ARGS...]   loopback up, no eth0 or enp3s0
#   netns-run.sh probe                        exit 0 when namespaces can be made
#
# As root it uses `unshare -n`, otherwise (or when that is refused) `unshare -rn`.
set -eu
PATH=/usr/sbin:/sbin:/usr/bin:/bin:$PATH

if [ "${DORV_IN_NETNS:-}" != 1 ]; then
  export DORV_IN_NETNS=1
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    exec unshare -n "$0" "$@"
  fi
  exec unshare -rn "$0" "$@"
fi
unset DORV_IN_NETNS

mode=$1
[ "$mode" = probe ] && { ip link set lo up; exit 0; }
mac=$2
shift 2
ip link set lo up
if [ "$mode" = eth0 ]; then
  ip link add eth0 address "$mac" type bridge
fi
exec "$@"
