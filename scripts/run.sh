#!/usr/bin/env bash
# `make run`: asks an NTP server for the time with ntp-query.
#   run.sh            a private chronyd on 127.0.0.1, inside a network
#                     namespace of its own: works offline, reaches nothing else
#   run.sh SERVER     that server, over the real network
# Neither touches this machine's clock: ntp-query only reads it, and chronyd
# runs with -x.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
query="$top/build/bin/ntp-query"

if [ ! -x "$query" ]; then
    echo "run.sh: $query is not built; run make run or cmake --build --preset linux" >&2
    exit 2
fi

if [ $# -ge 1 ] && [ -n "$1" ]; then
    echo "ntp-query $1"
    exec "$query" "$1"
fi

if [ "${VELNAR_RUN_IN_NETNS:-}" != 1 ]; then
    if [ "$(id -u)" = 0 ]; then
        exec unshare --net env VELNAR_RUN_IN_NETNS=1 "$0"
    else
        exec unshare --map-root-user --net env VELNAR_RUN_IN_NETNS=1 "$0"
    fi
fi

# Inside the private namespace: only loopback, and nobody else's port 123.
ip link set lo up
. "$top/scripts/private-chronyd.sh"
start_private_chronyd run.sh

echo "ntp-query 127.0.0.1   (a private chronyd on loopback)"
set +e
"$query" 127.0.0.1
status=$?
set -e
exit $status
