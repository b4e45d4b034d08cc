#!/bin/sh
# Runs a command in a network namespace of its own that looks like a small
# shop LAN: lan0 holds 10.77.0.1/24, the printers' addresses 10.77.0.21 and
# 10.77.0.22 are local, and every other host of the /24 is unreachable at
# once. The program's search of its networks (which leaves loopback out, as
# a real PC must) then finds the simulated printers, and nothing the tests
# start can meet another suite's ports. Needs root (CAP_SYS_ADMIN, NET_ADMIN).
# Usage: netns.sh COMMAND [ARG...]
set -eu
if [ "${QR_IN_NETNS:-}" != 1 ]; then
  QR_IN_NETNS=1 exec unshare --net -- "$0" "$@"
fi
ip link set lo up
ip link add lan0 address 00:16:3e:4c:41:4e type veth peer name lan1
ip link set lan1 up
ip link set lan0 up
ip addr add 10.77.0.1/24 dev lan0
ip addr add 10.77.0.21/32 dev lan0
ip addr add 10.77.0.22/32 dev lan0
ip route replace unreachable 10.77.0.0/24
exec "$@"
