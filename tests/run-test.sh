#!/usr/bin/env bash
# Runs one test executable the way the suite needs it:
#   run-test.sh [--wine] [--drop-sys-time] [--log FILE] -- EXECUTABLE [ARGS...]
# Every test runs inside a private network namespace of its own with only
# loopback up, so it can bind port 123 on 127.0.0.x and can never reach
# another host. --wine runs a Windows executable under wine64; Wine's sockets
# are made by wineserver, so a wineserver of the test's own is started inside
# the namespace and stopped after the test. Wine tests therefore take turns
# (one lock per prefix). --drop-sys-time runs the test (with wine, under
# Wine) without CAP_SYS_TIME, so nothing it does can set this machine's
# clock: setting it then fails with "Operation not permitted".
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
wine=0
drop_sys_time=0
log=""
locked=0
while [ $# -gt 0 ]; do
    case "$1" in
        --wine) wine=1; shift ;;
        --drop-sys-time) drop_sys_time=1; shift ;;
        --log) log=$2; shift 2 ;;
        --locked) locked=1; shift ;;
        --) shift; break ;;
        *) echo "run-test.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ $# -ge 1 ] || { echo "run-test.sh: no executable" >&2; exit 2; }

args=()
[ "$wine" = 1 ] && args+=(--wine)
[ "$drop_sys_time" = 1 ] && args+=(--drop-sys-time)
[ -n "$log" ] && args+=(--log "$log")

if [ "$wine" = 1 ] && [ "$locked" = 0 ]; then
    : "${VELNAR_WINEPREFIX:?VELNAR_WINEPREFIX must name the Wine prefix}"
    mkdir -p "$(dirname "$VELNAR_WINEPREFIX")"
    # -o: the lock stays with flock, not with the processes Wine leaves behind.
    exec flock -o "$VELNAR_WINEPREFIX.lock" "$0" --locked "${args[@]}" -- "$@"
fi

if [ "${VELNAR_IN_NETNS:-}" != 1 ]; then
    [ "$wine" = 1 ] && args+=(--locked)
    if [ "$(id -u)" = 0 ]; then
        exec unshare --net env VELNAR_IN_NETNS=1 "$0" "${args[@]}" -- "$@"
    else
        exec unshare --map-root-user --net env VELNAR_IN_NETNS=1 "$0" "${args[@]}" -- "$@"
    fi
fi

ip link set lo up

# Every process of the test (and of its Wine session, wineserver included)
# starts through this prefix.
drop=()
if [ "$drop_sys_time" = 1 ]; then
    drop=(setpriv --bounding-set=-sys_time --inh-caps=-sys_time)
fi

if [ "$wine" = 1 ]; then
    "${drop[@]}" "$here/wine-env.sh" --start
    trap '"$here/wine-env.sh" --stop' EXIT
    set -- "$here/wine-env.sh" "$@"
fi
set -- "${drop[@]}" "$@"

rc=0
if [ -n "$log" ]; then
    # Not through a pipe: Wine's helper processes inherit the output, and a
    # reader would wait for them.
    mkdir -p "$(dirname "$log")"
    "$@" >"$log" 2>&1 </dev/null || rc=$?
    cat "$log"
else
    "$@" || rc=$?
fi
exit "$rc"
