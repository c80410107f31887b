#!/usr/bin/env bash
# Runs a Windows program under wine64 with the prefix VELNAR_WINEPREFIX:
#   wine-env.sh PROGRAM.exe [ARGS...]
#   wine-env.sh --start    make the prefix if needed and start its wineserver
#   wine-env.sh --stop     stop that wineserver and every Wine process of it
# Wine creates sockets inside wineserver, so the server must be started in
# the network namespace the program is meant to use (run-test.sh does that).
set -euo pipefail

export PATH="/usr/lib/wine:$PATH"
export WINEDEBUG=-all
# No Mono or Gecko download prompts: nothing here needs .NET or HTML.
export WINEDLLOVERRIDES="mscoree,mshtml="
: "${VELNAR_WINEPREFIX:?VELNAR_WINEPREFIX must name the Wine prefix}"
export WINEPREFIX="$VELNAR_WINEPREFIX"

case "${1:-}" in
    --start)
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            wine64 wineboot --init >/dev/null 2>&1 </dev/null || true
        fi
        # Debian's Wine does not find its own fonts (package fonts-wine) on
        # its own: without them "MS Sans Serif" becomes Liberation Sans with
        # other metrics, and the caption buttons lose their Marlett glyphs.
        # In the prefix's Fonts folder they are found as on Windows.
        fonts="$WINEPREFIX/drive_c/windows/Fonts"
        if [ -d /usr/share/wine/fonts ] && [ -d "$fonts" ] && [ ! -f "$fonts/marlett.ttf" ]; then
            cp /usr/share/wine/fonts/* "$fonts/" 2>/dev/null || true
        fi
        wineserver >/dev/null 2>&1 </dev/null || true
        exit 0 ;;
    --stop)
        wineserver -k >/dev/null 2>&1 || true
        wineserver -w >/dev/null 2>&1 || true
        exit 0 ;;
esac

exec wine64 "$@"
