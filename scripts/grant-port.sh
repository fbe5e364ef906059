#!/usr/bin/env bash
# The relay listens on TCP port 51, below 1024, which Linux keeps for privileged
# programs. Granting the built programs that one capability lets the first copy on a
# machine relay, and sketchpad-relay serve a room, when an ordinary user starts them.
# Without it a copy still runs, as a client of another relay.
set -u
for program in "$@"; do
    if [ "$(id -u)" -eq 0 ]; then
        setcap cap_net_bind_service=+ep "$program" || echo "note: could not grant $program the right to listen on port 51"
    elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
        sudo setcap cap_net_bind_service=+ep "$program" || echo "note: could not grant $program the right to listen on port 51"
    else
        echo "note: without root or sudo, $program cannot listen on port 51 and runs as a client only"
    fi
done
exit 0
