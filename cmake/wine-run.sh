#!/usr/bin/env bash
# Runs a Windows program under wine64 for ctest and the Windows end-to-end suite:
#   wine-run.sh [--default-prefix DIR] PROGRAM.exe [ARGS...]
# The program's own output passes through; wine's messages, and the wine server's (started here
# when none runs), go to $UPDATER_WINE_LOG. WINEPREFIX names the prefix made for the run; without
# one, the default prefix (made on first use) is taken.
set -euo pipefail
default_prefix=
if [ "${1:-}" = --default-prefix ]; then
    default_prefix=$2
    shift 2
fi
wine=${UPDATER_WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-${default_prefix:?set WINEPREFIX or --default-prefix}}
log=${UPDATER_WINE_LOG:-$WINEPREFIX.log}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    "$wine" wineboot --init >>"$log" 2>&1 || true
fi
# A persistent server started here writes to the log, never into a test's output.
"$wineserver" -p >>"$log" 2>&1 || true
exec "$wine" "$@"
