#!/bin/sh
# Installs the Debian packages that building and testing need, and only those
# that are missing; the package lists are fetched only when something is missing.
# OpenSSL 3 (libssl-dev) is NTS's TLS library; the openssl program makes the
# tests' certificates; ca-certificates is the trust store NTS checks public
# servers against.
#   install-deps.sh          what `make test` and `make run` need
#   install-deps.sh --bench  that, and the peers `make bench` compares against
set -eu

packages="cmake ninja-build g++ make googletest libbenchmark-dev
g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine64 chrony iproute2 util-linux
xvfb xauth imagemagick perl fonts-wine libncurses-dev tmux
pkgconf mandoc lintian dpkg-dev
libssl-dev openssl ca-certificates nlohmann-json3-dev"
if [ "${1:-}" = --bench ]; then
    packages="$packages hyperfine ntpsec-ntpdig"
fi

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

echo "installing:$missing"
if [ "$(id -u)" -ne 0 ]; then
    sudo=sudo
else
    sudo=
fi
$sudo apt-get update -qq
# chrony's package would start a daemon that disciplines this machine's clock;
# policy-rc.d keeps maintainer scripts from starting any service.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod +x "$policy"
    created_policy=1
fi
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
[ "$created_policy" = 1 ] && $sudo rm -f "$policy"
exit 0
