#!/usr/bin/env bash
# Runs one test executable the way the suite needs it:
#   run-test.sh [--wine] [--log FILE] -- EXECUTABLE [ARGS...]
# Every test runs inside a private network namespace with only loopback up,
# so it can bind port 123 on 127.0.0.x and can never reach another host.
# --wine runs a Windows executable under wine64 with a prefix of the build's own.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
wine=0
log=""
while [ $# -gt 0 ]; do
    case "$1" in
        --wine) wine=1; shift ;;
        --log) log=$2; shift 2 ;;
        --) shift; break ;;
        *) echo "run-test.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ $# -ge 1 ] || { echo "run-test.sh: no executable" >&2; exit 2; }

if [ "${VELNAR_IN_NETNS:-}" != 1 ]; then
    if [ "$wine" = 1 ]; then
        # The prefix is made (and its server started) outside the namespace,
        # once, so every test shares one wineserver.
        "$here/wine-env.sh" --prepare
    fi
    args=()
    [ "$wine" = 1 ] && args+=(--wine)
    [ -n "$log" ] && args+=(--log "$log")
    if [ "$(id -u)" = 0 ]; then
        exec unshare --net env VELNAR_IN_NETNS=1 "$0" "${args[@]}" -- "$@"
    else
        exec unshare --map-root-user --net env VELNAR_IN_NETNS=1 "$0" "${args[@]}" -- "$@"
    fi
fi

ip link set lo up

if [ "$wine" = 1 ]; then
    set -- "$here/wine-env.sh" "$@"
fi
if [ -n "$log" ]; then
    # Not through a pipe: Wine's helper processes inherit the output and
    # outlive the test, and a reader would wait for them.
    mkdir -p "$(dirname "$log")"
    rc=0
    "$@" >"$log" 2>&1 </dev/null || rc=$?
    cat "$log"
    exit "$rc"
fi
exec "$@"
