#!/bin/sh
# Runs a command in a network namespace of its own whose loopback also
# carries the Tailscale address 100.100.1.1, and 100.100.1.2-3 for tailnet
# peers. Where no namespace can be made (no root, no user namespaces) the
# command runs as it is and its tests skip.
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && for a in 1 2 3; do ip addr add 100.100.1.$a/32 dev lo; done && exec "$@"' \
    in_tailnet "$@"
fi
CORVANTHIS_NO_TAILNET=1 exec "$@"
