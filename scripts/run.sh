#!/usr/bin/env bash
# `make run`: the terminal demo, asking an NTP server for the time.
#   run.sh            a private chronyd on 127.0.0.1, inside a network
#                     namespace of its own: works offline, reaches nothing else
#   run.sh SERVER     that server, over the real network
# The demo runs without the right to set the clock (CAP_SYS_TIME dropped), so
# pressing Force time or ticking the box cannot move this machine's clock;
# chronyd runs with -x. Without a terminal (a script, CI) ntp-query asks the
# same server instead, and its exit status is this script's.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
demo="$top/build/bin/velnar-demo"
query="$top/build/bin/ntp-query"
chronyd=/usr/sbin/chronyd

for program in "$demo" "$query"; do
    if [ ! -x "$program" ]; then
        echo "run.sh: $program is not built; run make run or cmake --build --preset linux" >&2
        exit 2
    fi
done

# Asks SERVER: the demo on a terminal, else ntp-query. Further arguments go
# to the demo.
ask() {
    local server=$1
    shift
    if [ -t 0 ] && [ -t 1 ]; then
        # Dropping a capability from the bounding set needs CAP_SETPCAP; a
        # user without it cannot gain CAP_SYS_TIME once no-new-privs is set.
        local drop=(--bounding-set=-sys_time --inh-caps=-sys_time)
        if [ "$(id -u)" != 0 ]; then
            drop=(--no-new-privs --inh-caps=-sys_time)
        fi
        set +e
        setpriv "${drop[@]}" "$demo" --server "$server" "$@"
        local status=$?
        set -e
        return $status
    fi
    echo "ntp-query $server   (no terminal for velnar-demo)"
    "$query" "$server"
}

if [ $# -ge 1 ] && [ -n "$1" ]; then
    # On the host's network only root may bind the demo's usual source port
    # 1000; anyone else asks from a free port.
    port=()
    if [ "$(id -u)" != 0 ]; then
        port=(--port 0)
    fi
    set +e
    ask "$1" "${port[@]}"
    exit $?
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

cat >"$dir/chrony.conf" <<CONF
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
CONF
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

set +e
ask 127.0.0.1
exit $?
