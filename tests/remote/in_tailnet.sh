#!/bin/sh
# Runs a command in a network namespace of its own whose loopback also
# carries the Tailscale address 100.100.1.1. Where no namespace can be made
# (no root, no user namespaces) the command runs as it is and its tests skip.
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && ip addr add 100.100.1.1/32 dev lo && exec "$@"' \
    in_tailnet "$@"
fi
CORVANTHIS_NO_TAILNET=1 exec "$@"
