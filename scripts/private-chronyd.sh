# Sourced by scripts/run.sh and bench/run.sh, inside a private network
# namespace: starts chronyd on 127.0.0.1:123 and [::1]:123, serving its own clock (local
# stratum 10) and never touching this machine's (-x), its files in a
# temporary folder, and stops it and removes the folder when the shell exits.
#   start_private_chronyd PROGRAM_NAME   (sets chronyd_dir and chronyd_pid)

chronyd=/usr/sbin/chronyd
chronyd_dir=""
chronyd_pid=""

stop_private_chronyd() {
    if [ -n "$chronyd_pid" ]; then
        kill "$chronyd_pid" 2>/dev/null || true
        wait "$chronyd_pid" 2>/dev/null || true
    fi
    [ -n "$chronyd_dir" ] && rm -rf "$chronyd_dir"
    return 0
}

start_private_chronyd() {
    local name=$1
    if [ ! -x "$chronyd" ]; then
        echo "$name: $chronyd is missing (Debian package chrony; make deps installs it)" >&2
        exit 2
    fi
    chronyd_dir=$(mktemp -d /tmp/velnar-chronyd-XXXXXX)
    trap stop_private_chronyd EXIT
    cat >"$chronyd_dir/chrony.conf" <<CONF
local stratum 10
cmdport 0
bindcmdaddress /
bindaddress 127.0.0.1
bindaddress ::1
allow 127.0.0.1
allow ::1
port 123
pidfile $chronyd_dir/chronyd.pid
driftfile $chronyd_dir/drift
logdir $chronyd_dir
dumpdir $chronyd_dir
CONF
    # -x: never touch the clock; -u root: keep the rights it has here rather
    # than switch to a user that a private user namespace may not map.
    "$chronyd" -x -d -u root -f "$chronyd_dir/chrony.conf" >"$chronyd_dir/chronyd.log" 2>&1 &
    chronyd_pid=$!

    # Wait (up to 10 s) until chronyd listens on 127.0.0.1:123 and [::1]:123.
    for _ in $(seq 1 100); do
        if ! kill -0 "$chronyd_pid" 2>/dev/null; then
            echo "$name: chronyd ended at start:" >&2
            cat "$chronyd_dir/chronyd.log" >&2
            exit 2
        fi
        local listening
        listening=$(ss -Hnul 'sport = :123' 2>/dev/null || true)
        if grep -q '127.0.0.1:123' <<<"$listening" && grep -q '\[::1\]:123' <<<"$listening"; then
            return 0
        fi
        sleep 0.1
    done
    echo "$name: chronyd does not listen on 127.0.0.1:123 and [::1]:123" >&2
    exit 2
}
