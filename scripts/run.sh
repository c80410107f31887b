#!/usr/bin/env bash
# `make run`: the terminal demo, asking an NTP server for the time.
#   run.sh            a private chronyd on 127.0.0.1, inside a network
#                     namespace of its own: works offline, reaches nothing else;
#                     it serves NTS too, with a test CA the demo is told to
#                     trust, so the box "Authenticated (NTS)" works there
#   run.sh SERVER     that server, over the real network
# The demo runs without the right to set the clock (CAP_SYS_TIME dropped), so
# pressing Force time or ticking the box cannot move this machine's clock;
# chronyd runs with -x. Without a terminal (a script, CI) ntp-query asks the
# same server instead, and its exit status is this script's.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
demo="$top/build/bin/velnar-demo"
query="$top/build/bin/ntp-query"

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
. "$top/scripts/private-chronyd.sh"
start_private_chronyd run.sh --nts

set +e
ask 127.0.0.1 --ca-file "$chronyd_ca"
exit $?
