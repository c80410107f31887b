# Sourced by scripts/run.sh, scripts/nts-demo.sh and bench/run.sh, inside a
# private network namespace: starts chronyd on 127.0.0.1:123 and [::1]:123,
# serving its own clock (local stratum 10) and never touching this machine's
# (-x, and without CAP_SYS_TIME), its files in a temporary folder, and stops
# it and removes the folder when the shell exits.
#   start_private_chronyd PROGRAM_NAME [--nts]
# sets chronyd_dir and chronyd_pid. With --nts chronyd is an NTS server
# (RFC 8915) too, key establishment on 127.0.0.1:4460, with a certificate for
# localhost and 127.0.0.1 signed by a test CA made here (make-test-certs.sh),
# whose certificate is chronyd_ca: the file a client trusts (ntp-query
# --ca-file).

chronyd=/usr/sbin/chronyd
chronyd_dir=""
chronyd_pid=""
chronyd_ca=""

stop_private_chronyd() {
    if [ -n "$chronyd_pid" ]; then
        kill "$chronyd_pid" 2>/dev/null || true
        wait "$chronyd_pid" 2>/dev/null || true
    fi
    [ -n "$chronyd_dir" ] && rm -rf "$chronyd_dir"
    return 0
}

start_private_chronyd() {
    local name=$1 nts=${2:-}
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
    if [ "$nts" = --nts ]; then
        if ! "$(dirname "${BASH_SOURCE[0]}")/make-test-certs.sh" "$chronyd_dir" 2>"$chronyd_dir/openssl.log"; then
            echo "$name: openssl could not make the test certificates (Debian package openssl)" >&2
            exit 2
        fi
        chronyd_ca=$chronyd_dir/ca.pem
        # Key establishment in chronyd's own process; its server keys kept
        # in the folder.
        cat >>"$chronyd_dir/chrony.conf" <<CONF
ntsserverkey $chronyd_dir/server.key
ntsservercert $chronyd_dir/server.pem
ntsport 4460
ntsprocesses 0
ntsdumpdir $chronyd_dir
CONF
    fi
    # -x: never touch the clock, and setpriv takes away the right to set it;
    # -u root: keep the rights it has here rather than switch to a user that a
    # private user namespace may not map.
    setpriv --bounding-set=-sys_time --inh-caps=-sys_time \
        "$chronyd" -x -d -u root -f "$chronyd_dir/chrony.conf" >"$chronyd_dir/chronyd.log" 2>&1 &
    chronyd_pid=$!

    # Wait (up to 10 s) until chronyd listens on 127.0.0.1:123 and [::1]:123
    # (and on :4460).
    for _ in $(seq 1 100); do
        if ! kill -0 "$chronyd_pid" 2>/dev/null; then
            echo "$name: chronyd ended at start:" >&2
            cat "$chronyd_dir/chronyd.log" >&2
            exit 2
        fi
        local listening
        listening=$(ss -Hnul 'sport = :123' 2>/dev/null || true)
        if grep -q '127.0.0.1:123' <<<"$listening" && grep -q '\[::1\]:123' <<<"$listening" &&
            { [ "$nts" != --nts ] || ss -Hntl 'sport = :4460' 2>/dev/null | grep -q '127.0.0.1:4460'; }; then
            return 0
        fi
        sleep 0.1
    done
    echo "$name: chronyd does not listen on 127.0.0.1:123 and [::1]:123${nts:+ and :4460}" >&2
    exit 2
}
