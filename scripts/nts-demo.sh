#!/usr/bin/env bash
# Authenticated time from a private NTS server, end to end: makes a test CA
# and a certificate for localhost (openssl req), starts chronyd -x as an NTS
# server on 127.0.0.1 (key establishment on TCP port 4460) inside a network
# namespace of its own, without the right to set the clock, and asks it with
#   ntp-query --nts --ca-file CA localhost
# Works offline and reaches nothing else; this machine's clock is not touched.
#   scripts/nts-demo.sh [NTP-QUERY-OPTIONS...]   (--json, --samples 3, ...)
# ntp-query is build/bin/ntp-query, or VELNAR_NTP_QUERY. The exit status is
# ntp-query's.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
query=${VELNAR_NTP_QUERY:-$top/build/bin/ntp-query}
if [ ! -x "$query" ]; then
    echo "nts-demo.sh: $query is not built; run cmake --build --preset linux" >&2
    exit 2
fi

if [ "${VELNAR_NTS_DEMO_IN_NETNS:-}" != 1 ]; then
    if [ "$(id -u)" = 0 ]; then
        exec unshare --net env VELNAR_NTS_DEMO_IN_NETNS=1 "$0" "$@"
    else
        exec unshare --map-root-user --net env VELNAR_NTS_DEMO_IN_NETNS=1 "$0" "$@"
    fi
fi

# Inside the private namespace: only loopback.
ip link set lo up
. "$top/scripts/private-chronyd.sh"
start_private_chronyd nts-demo.sh --nts

echo "\$ ntp-query --nts --ca-file $chronyd_ca${*:+ $*} localhost"
set +e
setpriv --bounding-set=-sys_time --inh-caps=-sys_time "$query" --nts --ca-file "$chronyd_ca" "$@" localhost
exit $?
