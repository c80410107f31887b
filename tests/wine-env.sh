#!/usr/bin/env bash
# Runs a Windows program under wine64 with a fresh prefix inside the build tree:
#   wine-env.sh PROGRAM.exe [ARGS...]
#   wine-env.sh --prepare     make the prefix and start a persistent wineserver
#   wine-env.sh --stop        stop that wineserver
# VELNAR_WINEPREFIX chooses the prefix; by default it lies beside the program.
set -euo pipefail

export PATH="/usr/lib/wine:$PATH"
export WINEDEBUG=-all
# No Mono or Gecko download prompts: nothing here needs .NET or HTML.
export WINEDLLOVERRIDES="mscoree,mshtml="

if [ -z "${VELNAR_WINEPREFIX:-}" ]; then
    echo "wine-env.sh: VELNAR_WINEPREFIX is not set" >&2
    exit 2
fi
export WINEPREFIX="$VELNAR_WINEPREFIX"

case "${1:-}" in
    --prepare)
        mkdir -p "$(dirname "$WINEPREFIX")"
        # One test at a time makes the prefix; the lock is held by flock
        # itself (-o), so the wineserver started below does not inherit it.
        exec flock -o "$WINEPREFIX.lock" "$0" --prepare-locked ;;
    --prepare-locked)
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            wine64 wineboot --init >/dev/null 2>&1 || true
        fi
        # A persistent server (10 minutes idle) spares each test the start-up.
        wineserver -p600 >/dev/null 2>&1 || true
        exit 0 ;;
    --stop)
        wineserver -k >/dev/null 2>&1 || true
        exit 0 ;;
esac

exec wine64 "$@"
