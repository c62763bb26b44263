#!/bin/sh
# Runs a command in a network namespace of its own whose loopback also
# carries the Tailscale address 100.100.1.1.
exec unshare --net sh -c 'ip link set lo up && ip addr add 100.100.1.1/32 dev lo && exec "$@"' \
  in_tailnet "$@"
