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
chronyd=/usr/sbin/chronyd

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
if [ ! -x "$chronyd" ]; then
    echo "run.sh: $chronyd is missing (Debian package chrony; make deps installs it)" >&2
    exit 2
fi

dir=$(mktemp -d /tmp/velnar-run-XXXXXX)
pid=""
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT

cat >"$dir/chrony.conf" <<EOF
local stratum 10
cmdport 0
bindcmdaddress /
bindaddress 127.0.0.1
allow 127.0.0.1
port 123
pidfile $dir/chronyd.pid
driftfile $dir/drift
logdir $dir
dumpdir $dir
EOF
# -x: never touch the clock; -u root: keep the rights it has here rather than
# switch to a user that a private user namespace may not map.
"$chronyd" -x -d -u root -f "$dir/chrony.conf" >"$dir/chronyd.log" 2>&1 &
pid=$!

# Wait (up to 10 s) until chronyd listens on 127.0.0.1:123.
for _ in $(seq 1 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "run.sh: chronyd ended at start:" >&2
        cat "$dir/chronyd.log" >&2
        exit 2
    fi
    if ss -Hnul 'sport = :123' 2>/dev/null | grep -q '127.0.0.1:123'; then
        break
    fi
    sleep 0.1
done

echo "ntp-query 127.0.0.1   (a private chronyd on loopback)"
set +e
"$query" 127.0.0.1
status=$?
set -e
exit $status
