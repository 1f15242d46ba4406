#!/usr/bin/env bash
# The Windows job (./run test-windows, after build-windows and build are built): the unit tests
# cross-built for Windows run under wine through ctest, then the end-to-end suite drives
# updater.exe under wine against the Linux esp32sim through mapped COM ports.
#
# Everything runs in a fresh wine prefix under a temporary folder. Wine's own messages go to
# wine.log there; the folder is removed at the end unless KEEP_WINDOWS_TEST_FILES=1.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)

started=$(date +%s)
work=$(mktemp -d "${TMPDIR:-/tmp}/updater-windows.XXXXXX")
export WINEPREFIX=$work/wineprefix
export WINEDEBUG=-all
export UPDATER_WINE_LOG=$work/wine.log
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64)
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
export UPDATER_WINE=$wine

log() { printf '==> %s\n' "$*" >&2; }

cleanup() {
    local status=$?
    "$wineserver" -k >>"$UPDATER_WINE_LOG" 2>&1 || true
    if [ "${KEEP_WINDOWS_TEST_FILES:-0}" = 1 ] || [ $status -ne 0 ]; then
        log "test files kept in $work (wine's messages: $UPDATER_WINE_LOG)"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

log "making a fresh wine prefix"
mkdir -p "$WINEPREFIX"
"$wine" wineboot --init >>"$UPDATER_WINE_LOG" 2>&1 || true
# A program that crashes ends at once instead of waiting for wine's debugger: wine's own driver
# host (winedevice.exe) now and then crashes under load, and the debugger it starts held a test
# for its whole time limit. A test program that crashes still fails (a non-zero status).
"$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
    /t REG_SZ /d no-debugger.exe /f >>"$UPDATER_WINE_LOG" 2>&1
# One server for the whole run, started here so that its messages (a serial hang-up makes it
# write thousands of lines) go to the log.
"$wineserver" -p >>"$UPDATER_WINE_LOG" 2>&1 || true
# Wine stops its own services (services.exe, winedevice.exe) whenever no program runs, and the
# next program starts them again, handing them its output: a test's pipe then stayed open
# after the test had ended. One idle program (cmd reading a FIFO nobody writes to) keeps them
# up for the whole run; the wine server's end (cleanup) ends it.
mkfifo "$work/keep-wine-up"
"$wine" cmd /c pause <"$work/keep-wine-up" >>"$UPDATER_WINE_LOG" 2>&1 &
exec 9>"$work/keep-wine-up"

log "unit tests under wine"
# Test programs that were not built are listed by ctest as *_NOT_BUILT: only the built ones run.
# The fuzz corpus replays are not built for Windows yet (docs/windows.md).
# One test is left out: it hangs now and then under wine, cause not known (docs/windows.md).
(cd build-windows && ctest --output-on-failure --timeout 300 -j"$(nproc)" \
    -E '_NOT_BUILT$|^fuzz_corpus_|^SharedPackageWork\.AFailureReachesEveryRunWithItsOwnMessage$')
unit_done=$(date +%s)

if [ -x build-windows/updater.exe ]; then
    log "end-to-end tests under wine against esp32sim"
    WORK=$work bash tests/windows/e2e.sh
    log "updater.exe gui under wine: the API tests against esp32sim through COM ports"
    # The same tests as on Linux (tests/e2e/gui); COM20..COM23 map to the simulators they start.
    # The job suite stops half way in about half of the full runs under wine (docs/windows.md):
    # it runs here only with GUI_WINE_JOBS=1.
    gui_suites=(tests/e2e/gui/gui_security.test.mjs)
    [ "${GUI_WINE_JOBS:-0}" = 1 ] && gui_suites+=(tests/e2e/gui/gui_jobs.test.mjs)
    run_gui_suites() {
        UPDATER_COMMAND="[\"$ROOT/cmake/wine-run.sh\",\"$ROOT/build-windows/updater.exe\"]" \
            GUI_COM_PORTS=COM20,COM21,COM22,COM23 UPDATER_BINARY=$ROOT/build/updater \
            ESP32SIM_BINARY=$ROOT/build/esp32sim JSON_SCHEMA=$ROOT/docs/json-output.schema.json \
            JSON_VALIDATOR=$ROOT/tests/support/json_lines_validator.cjs TMPDIR=$work \
            timeout 300 node --test --test-concurrency=1 "${gui_suites[@]}"
    }
    # Wine's own server now and then ends on an assertion in its socket code while the suite runs
    # (docs/windows.md); only then is the suite run once more, on a restarted wine server, and the
    # job says so. Any other failure fails the job.
    if ! run_gui_suites; then
        grep -q 'complete_async_poll' "$UPDATER_WINE_LOG" ||
            { log "the gui API tests failed under wine"; exit 1; }
        log "wine's server ended on its known socket assertion (wine.log); the gui API tests run once more"
        "$wineserver" -k >>"$UPDATER_WINE_LOG" 2>&1 || true
        mv "$UPDATER_WINE_LOG" "$UPDATER_WINE_LOG.before-retry"
        run_gui_suites
    fi
else
    log "SKIPPED: the end-to-end suite (build-windows/updater.exe is not built)"
fi
ended=$(date +%s)
log "Windows job passed: unit tests $((unit_done - started)) s, end-to-end $((ended - unit_done)) s"
