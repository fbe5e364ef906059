#!/bin/sh
# Runs a test that needs TCP port 51 in a network namespace of its own, with only
# loopback up, when it runs as root (as in CI): there it never meets another
# program's port 51, and tests in other namespaces cannot meet it. Where no
# namespace can be made, the test runs on the shared network and says itself when
# it cannot run.
set -eu
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    exec unshare --net sh -c 'ip link set lo up && exec "$@"' private-network "$@"
fi
if [ "$(id -u)" -eq 0 ]; then
    echo "private-network.sh: cannot make a network namespace here; running on the shared network" >&2
fi
exec "$@"
