#!/usr/bin/env bash
# Runs one test executable the way the suite needs it:
#   run-test.sh [--wine [--fresh-prefix]] [--display] [--drop-sys-time]
#               [--log FILE] -- EXECUTABLE [ARGS...]
# Every test runs inside a private network namespace of its own with only
# loopback up (127.0.0.0/8 and ::1), so it can bind port 123 on 127.0.0.x and
# ::1 and can never reach another host; and in a mount namespace of its own,
# where fixtures/hosts is its /etc/hosts, so the host names it looks up (a
# name of each family) are the same on every machine. --wine runs a Windows executable under wine64; Wine's sockets
# are made by wineserver, so a wineserver of the test's own is started inside
# the namespace and stopped after the test. Wine tests therefore take turns
# (one lock per prefix). --fresh-prefix makes the prefix anew, as on a machine
# that never ran the program. --display gives the test an X display of its
# own (Xvfb, 1024x768, 24 bits) for a program with windows. --drop-sys-time
# runs the test (with wine, under Wine) without CAP_SYS_TIME, so nothing it
# does can set this machine's clock: setting it then fails with "Operation
# not permitted".
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
wine=0
fresh=0
display=0
drop_sys_time=0
log=""
locked=0
while [ $# -gt 0 ]; do
    case "$1" in
        --wine) wine=1; shift ;;
        --fresh-prefix) fresh=1; shift ;;
        --display) display=1; shift ;;
        --drop-sys-time) drop_sys_time=1; shift ;;
        --log) log=$2; shift 2 ;;
        --locked) locked=1; shift ;;
        --) shift; break ;;
        *) echo "run-test.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
[ $# -ge 1 ] || { echo "run-test.sh: no executable" >&2; exit 2; }

# Each stage below runs this script again inside what it made (the lock, the
# display, the namespace), with the options still to be served.
next_args() {
    args=()
    if [ "$wine" = 1 ]; then args+=(--wine); fi
    if [ "$fresh" = 1 ]; then args+=(--fresh-prefix); fi
    if [ "$display" = 1 ]; then args+=(--display); fi
    if [ "$drop_sys_time" = 1 ]; then args+=(--drop-sys-time); fi
    if [ "$locked" = 1 ]; then args+=(--locked); fi
    if [ -n "$log" ]; then args+=(--log "$log"); fi
}

if [ "$wine" = 1 ] && [ "$locked" = 0 ]; then
    : "${VELNAR_WINEPREFIX:?VELNAR_WINEPREFIX must name the Wine prefix}"
    mkdir -p "$(dirname "$VELNAR_WINEPREFIX")"
    # -o: the lock stays with flock, not with the processes Wine leaves behind.
    locked=1
    next_args
    exec flock -o "$VELNAR_WINEPREFIX.lock" "$0" "${args[@]}" -- "$@"
fi

if [ "$fresh" = 1 ]; then
    # Under the lock, so no other test is using the prefix.
    rm -rf "$VELNAR_WINEPREFIX"
    fresh=0
fi

if [ "$display" = 1 ] && [ "${VELNAR_DISPLAY:-}" != 1 ]; then
    next_args
    # -a: a free display number, since other builds may run Xvfb too. The
    # display's socket is a file in /tmp/.X11-unix, which a process in the
    # private network namespace below still reaches.
    exec env VELNAR_DISPLAY=1 xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$0" "${args[@]}" -- "$@"
fi

if [ "${VELNAR_IN_NETNS:-}" != 1 ]; then
    next_args
    if [ "$(id -u)" = 0 ]; then
        exec unshare --net --mount env VELNAR_IN_NETNS=1 "$0" "${args[@]}" -- "$@"
    else
        exec unshare --map-root-user --net --mount env VELNAR_IN_NETNS=1 "$0" "${args[@]}" -- "$@"
    fi
fi

ip link set lo up
# Private to this mount namespace (unshare makes its mounts private): the
# machine's /etc/hosts is untouched.
mount --bind "$here/fixtures/hosts" /etc/hosts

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
