#!/usr/bin/env bash
# updater.exe under wine against the Linux esp32sim, side by side with the Linux updater: the COM
# ports are esp32sim's pseudo-terminals mapped into the wine prefix, and every file the Windows
# client leaves (module flash, backups, journal copies) must be byte for byte what the Linux client
# leaves after the same commands. Run by tests/windows/run.sh, which sets WORK and WINEPREFIX.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
: "${WORK:?} ${WINEPREFIX:?}"
WIN_UPDATER=$ROOT/build-windows/updater.exe
LIN_UPDATER=$ROOT/build/updater
ESP32SIM=$ROOT/build/esp32sim
WINE_RUN=$ROOT/cmake/wine-run.sh
SCHEMA=$ROOT/docs/json-output.schema.json
VALIDATOR=$ROOT/tests/support/json_lines_validator.cjs
STEP_TIMEOUT=${STEP_TIMEOUT:-120}
for f in "$WIN_UPDATER" "$LIN_UPDATER" "$ESP32SIM"; do
    [ -x "$f" ] || {
        echo "missing $f" >&2
        exit 1
    }
done

e2e=$WORK/e2e
mkdir -p "$e2e"
passed=0
failed=0
failures=()
declare -A sim_pid=()

# --- helpers --------------------------------------------------------------------------------------

ok() {
    passed=$((passed + 1))
    printf '  ok    %s\n' "$1"
}
fail() {
    failed=$((failed + 1))
    failures+=("$1")
    printf '  FAIL  %s\n' "$1"
    shift
    local line
    for line in "$@"; do printf '        %s\n' "$line"; done
}
# check NAME COMMAND...: one assertion.
check() {
    local name=$1
    shift
    if "$@"; then ok "$name"; else fail "$name" "check: $*"; fi
}
contains() { grep -qF -- "$2" "$1"; }
same_file() { cmp -s "$1" "$2"; }

# start_sim NAME [esp32sim options...]: a module with flash $e2e/NAME.flash on a pty linked at
# $e2e/NAME.tty (or on RFC 2217 when the options say so), commands logged to $e2e/NAME.log. Every
# module has the same MAC (esp32sim's default comes from the flash file's path), so that the
# two clients' modules and files can be compared.
start_sim() {
    local name=$1
    shift
    "$ESP32SIM" --flash "$e2e/$name.flash" --mac 24:0A:C4:00:00:01 --log "$e2e/$name.log" "$@" \
        >"$e2e/$name.sim.out" 2>"$e2e/$name.sim.err" &
    sim_pid[$name]=$!
    local _
    for _ in $(seq 1 200); do
        grep -q '^port: ' "$e2e/$name.sim.out" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "esp32sim $name did not start:" >&2
    cat "$e2e/$name.sim.err" >&2
    return 1
}
stop_sim() {
    local name=$1
    if [ -n "${sim_pid[$name]:-}" ]; then
        kill -TERM "${sim_pid[$name]}" 2>/dev/null || true
        wait "${sim_pid[$name]}" 2>/dev/null || true
        unset "sim_pid[$name]"
    fi
}
cleanup() {
    local name
    for name in "${!sim_pid[@]}"; do stop_sim "$name"; done
}
trap cleanup EXIT

# A pty module on a pseudo-terminal, in its ROM loader, at $e2e/NAME.tty; COMn maps to it.
start_pty_sim() {
    local name=$1 com=$2
    shift 2
    start_sim "$name" --link "$e2e/$name.tty" --boot download "$@"
    ln -sfn "$e2e/$name.tty" "$WINEPREFIX/dosdevices/${com,,}"
}
# A pty has no modem lines to reset through: back to the ROM loader as a user holding BOOT.
to_loader() {
    kill -USR1 "${sim_pid[$1]}"
    sleep 0.1
}

# win CASE ARGS...: updater.exe under wine; stdout, stderr and status in $e2e/CASE.{out,err,status}.
# lin CASE ARGS...: the same with the Linux updater. Both stop after STEP_TIMEOUT seconds (status
# 124): a hang is a failure, never a stuck job.
win() {
    local case=$1
    shift
    local status=0
    timeout -k 5 "$STEP_TIMEOUT" "$WINE_RUN" "$WIN_UPDATER" "$@" \
        >"$e2e/$case.out" 2>"$e2e/$case.err" </dev/null || status=$?
    echo "$status" >"$e2e/$case.status"
}
lin() {
    local case=$1
    shift
    local status=0
    timeout -k 5 "$STEP_TIMEOUT" "$LIN_UPDATER" "$@" >"$e2e/$case.out" 2>"$e2e/$case.err" \
        </dev/null || status=$?
    echo "$status" >"$e2e/$case.status"
}
status_of() { cat "$e2e/$1.status"; }
# expect_status CASE STATUS: the run ended with STATUS; otherwise its output is shown.
expect_status() {
    local case=$1 want=$2 got
    got=$(status_of "$case")
    if [ "$got" = "$want" ]; then
        ok "$case: status $want"
    else
        fail "$case: status $got, expected $want" "stdout: $(tail -n 5 "$e2e/$case.out")" \
            "stderr: $(tail -n 8 "$e2e/$case.err")"
    fi
}
# expect_failure CASE: ended by itself with a failure status (not 0, not killed by the timeout).
expect_failure() {
    local case=$1 got
    got=$(status_of "$case")
    if [ "$got" != 0 ] && [ "$got" != 124 ] && [ "$got" != 137 ]; then
        ok "$case: fails cleanly (status $got)"
    else
        fail "$case: status $got, expected a failure reported by the program" \
            "stderr: $(tail -n 8 "$e2e/$case.err")"
    fi
}
winpath() { WINEDEBUG=-all "$UPDATER_WINE" winepath -w "$1" 2>/dev/null | tr -d '\r'; }

# A deterministic firmware package (the demo's layout) and an image full of the bytes text mode
# changes: LF, CR and Ctrl-Z, in every neighbourhood.
make_inputs() {
    local pkg=$e2e/pkg
    mkdir -p "$pkg"
    head -c 24576 /dev/zero | tr '\0' '\351' >"$pkg/bootloader.bin"
    head -c 3072 /dev/zero | tr '\0' '\252' >"$pkg/partitions.bin"
    for i in $(seq 1 3000); do printf 'application block %06d: windows e2e\n' "$i"; done >"$pkg/app.bin"
    head -c 65536 /dev/zero | tr '\0' '\032' >"$pkg/fs.bin"
    cat >"$pkg/script_4MB" <<'JSON'
{
  "version": "1.0.0",
  "script": [
    ["e", "nvs", ""],
    ["w", "bootloader", "bootloader.bin"],
    ["w", "partitions", "partitions.bin"],
    ["w", "ota_0", "app.bin"],
    ["w", "fs", "fs.bin"]
  ]
}
JSON
    tar -C "$pkg" -czf "$e2e/firmware.tar.gz" script_4MB bootloader.bin partitions.bin app.bin fs.bin
    tar -C "$pkg" -cJf "$e2e/firmware.tar.xz" script_4MB bootloader.bin partitions.bin app.bin fs.bin
    tar -C "$pkg" -cjf "$e2e/firmware.tar.bz2" script_4MB bootloader.bin partitions.bin app.bin fs.bin
    # 0x0A, 0x0D, 0x1A runs and pairs (CR LF, LF CR, a lone Ctrl-Z), then all 256 byte values.
    python3 - "$e2e/text-bytes.bin" <<'PY'
import sys
pattern = b"\n\r\x1a" * 3 + b"\r\n" * 5 + b"\n\r" + b"\x1a" + b"\n\n\r\r" + bytes(range(256))
data = (pattern * (20000 // len(pattern) + 1))[:20000]
open(sys.argv[1], "wb").write(data)
PY
}

# --- the cases ------------------------------------------------------------------------------------

echo "windows e2e: files in $e2e"
make_inputs

# Two identical modules: W for the Windows client (COM5), L for the Linux one.
start_pty_sim W COM5
start_pty_sim L COM6
L_PORT=$e2e/L.tty

echo "- connect, chip description"
win connect --ftdi -p COM5 chip_id
expect_status connect 0
check "connect: chip description" contains "$e2e/connect.out" "ESP32-D0WD-V3"

echo "- stub and speed switch"
to_loader W
: >"$e2e/W.log"
win speed -d --ftdi -p COM5 -s 921600 wmac
expect_status speed 0
check "speed: WMAC read" contains "$e2e/speed.out" "WMAC=240AC4000001"
check "speed: the stub was uploaded and ran" contains "$e2e/W.log" "MEM_END"
check "speed: the speed was changed to 921600" grep -q "CHANGE_BAUDRATE.*921600" "$e2e/W.log"

echo "- a speed the port cannot set"
to_loader W
win odd-speed --ftdi -p COM5 -s 250000 chip_id
expect_failure odd-speed
check "odd-speed: the message names the speed" contains "$e2e/odd-speed.err" "250000"

echo "- package flash (gzip, xz, bzip2), flash file identical to the Linux client's"
for kind in tar.gz tar.xz tar.bz2; do
    to_loader W
    to_loader L
    win "flash-$kind" --ftdi -p COM5 flash -t "$(winpath "$e2e/firmware.$kind")"
    lin "flash-$kind-linux" --ftdi -p "$L_PORT" flash -t "$e2e/firmware.$kind"
    expect_status "flash-$kind" 0
    expect_status "flash-$kind-linux" 0
    check "flash-$kind: module flash identical to the Linux client's" same_file "$e2e/W.flash" "$e2e/L.flash"
done

echo "- flash -f of an image full of LF, CR and Ctrl-Z"
to_loader W
to_loader L
win flash-image --ftdi -p COM5 flash -f "$(winpath "$e2e/text-bytes.bin")" -p ota_0
lin flash-image-linux --ftdi -p "$L_PORT" flash -f "$e2e/text-bytes.bin" -p ota_0
expect_status flash-image 0
expect_status flash-image-linux 0
check "flash-image: module flash identical to the Linux client's" same_file "$e2e/W.flash" "$e2e/L.flash"

echo "- copy -p nvs backup"
for m in W L; do to_loader $m; done
win nvs-image --ftdi -p COM5 flash -f "$(winpath "$e2e/text-bytes.bin")" -p nvs
lin nvs-image-linux --ftdi -p "$L_PORT" flash -f "$e2e/text-bytes.bin" -p nvs
for m in W L; do to_loader $m; done
win copy-nvs --ftdi -p COM5 copy -p nvs -f "$(winpath "$e2e/win.nvs")"
lin copy-nvs-linux --ftdi -p "$L_PORT" copy -p nvs -f "$e2e/linux.nvs"
expect_status copy-nvs 0
expect_status copy-nvs-linux 0
check "copy-nvs: backup identical to the Linux client's" same_file "$e2e/win.nvs" "$e2e/linux.nvs"
check "copy-nvs: backup starts with the image written" \
    cmp -s -n 20000 "$e2e/win.nvs" "$e2e/text-bytes.bin"

echo "- config edit with the journal (a non-ASCII SSID), cb backup, journal copies"
mkdir -p "$e2e/state-win" "$e2e/state-linux"
for m in W L; do to_loader $m; done
# A blank block has nothing worth a copy: the first edit fills it, the second saves a copy of it.
XDG_STATE_HOME=$(winpath "$e2e/state-win") win wifi-first --ftdi -p COM5 wifi --ssid "Erstes Netz" --pwd first
XDG_STATE_HOME=$e2e/state-linux lin wifi-first-linux --ftdi -p "$L_PORT" wifi --ssid "Erstes Netz" --pwd first
expect_status wifi-first 0
expect_status wifi-first-linux 0
for m in W L; do to_loader $m; done
XDG_STATE_HOME=$(winpath "$e2e/state-win") win wifi --ftdi -p COM5 wifi --ssid "Café Zürich" --pwd "pa\$\$ wörd"
XDG_STATE_HOME=$e2e/state-linux lin wifi-linux --ftdi -p "$L_PORT" wifi --ssid "Café Zürich" --pwd "pa\$\$ wörd"
expect_status wifi 0
expect_status wifi-linux 0
check "wifi: module flash identical to the Linux client's" same_file "$e2e/W.flash" "$e2e/L.flash"
for m in W L; do to_loader $m; done
XDG_STATE_HOME=$(winpath "$e2e/state-win") win wifi-show --ftdi -p COM5 wifi
check "wifi-show: the SSID reads back in UTF-8" contains "$e2e/wifi-show.out" "WIFI_SSID=Café Zürich"
for m in W L; do to_loader $m; done
(cd "$e2e" && XDG_STATE_HOME=$(winpath "$e2e/state-win") win cb-backup --ftdi -p COM5 cb -b -f "$(winpath "$e2e/win.cb")")
(cd "$e2e" && XDG_STATE_HOME=$e2e/state-linux lin cb-backup-linux --ftdi -p "$L_PORT" cb -b -f "$e2e/linux.cb")
expect_status cb-backup 0
expect_status cb-backup-linux 0
check "cb-backup: backup identical to the Linux client's" same_file "$e2e/win.cb" "$e2e/linux.cb"
journal_files() { find "$1/updater/blocks" -type f -name '*.cb' 2>/dev/null | sort; }
mapfile -t win_journal < <(journal_files "$e2e/state-win")
mapfile -t linux_journal < <(journal_files "$e2e/state-linux")
if [ ${#win_journal[@]} -gt 0 ] && [ ${#win_journal[@]} = ${#linux_journal[@]} ]; then
    ok "journal: ${#win_journal[@]} copies, as many as the Linux client's"
    for i in "${!win_journal[@]}"; do
        check "journal: copy $((i + 1)) identical to the Linux client's" \
            same_file "${win_journal[$i]}" "${linux_journal[$i]}"
    done
else
    fail "journal: ${#win_journal[@]} copies on Windows, ${#linux_journal[@]} on Linux" \
        "$(find "$e2e/state-win" "$e2e/state-linux" -type f | sed "s|$e2e/||")"
fi

echo "- --json streams against the schema"
for m in W; do to_loader $m; done
win json-chip --json --ftdi -p COM5 chip_id
expect_status json-chip 0
check "json-chip: stream valid" node "$VALIDATOR" "$SCHEMA" "$e2e/json-chip.out"
to_loader W
win json-flash --json --ftdi -p COM5 flash -t "$(winpath "$e2e/firmware.tar.gz")"
expect_status json-flash 0
check "json-flash: stream valid" node "$VALIDATOR" "$SCHEMA" "$e2e/json-flash.out"
to_loader W
win json-odd-speed --json --ftdi -p COM5 -s 250000 chip_id
expect_failure json-odd-speed
check "json-odd-speed: stream valid" node "$VALIDATOR" "$SCHEMA" "$e2e/json-odd-speed.out"

stop_sim W
stop_sim L

echo "- power loss in the middle of a flash"
rm -f "$e2e/P.flash"
start_pty_sim P COM7 --fault power-loss:FLASH_DEFL_DATA:3
win power-loss --ftdi -p COM7 flash -t "$(winpath "$e2e/firmware.tar.gz")"
expect_failure power-loss
to_loader P
win power-loss-again --ftdi -p COM7 flash -t "$(winpath "$e2e/firmware.tar.gz")"
expect_status power-loss-again 0
stop_sim P
start_pty_sim Q COM8
win power-loss-reference --ftdi -p COM8 flash -t "$(winpath "$e2e/firmware.tar.gz")"
check "power-loss: a second flash after the power cut leaves the same flash as one without" \
    same_file "$e2e/P.flash" "$e2e/Q.flash"
stop_sim Q

echo "- a port that hangs up"
start_pty_sim H COM9 --fault disconnect:FLASH_DEFL_DATA:2
win hang-up --ftdi -p COM9 flash -t "$(winpath "$e2e/firmware.tar.gz")"
expect_failure hang-up
start_pty_sim H2 COM10 --fault disconnect-after:3000
win hang-up-json --json --ftdi -p COM10 chip_id
expect_failure hang-up-json
check "hang-up-json: stream valid" node "$VALIDATOR" "$SCHEMA" "$e2e/hang-up-json.out"
stop_sim H
stop_sim H2

echo "- resets and FTDI mode over rfc2217:// (the module starts its application)"
rfc_port=$((20000 + RANDOM % 20000))
start_sim R --rfc2217 "127.0.0.1:$rfc_port" --boot app
win rfc-chip --ftdi -p "rfc2217://127.0.0.1:$rfc_port" chip_id
expect_status rfc-chip 0
check "rfc-chip: chip description" contains "$e2e/rfc-chip.out" "ESP32-D0WD-V3"
check "rfc-chip: hard reset at the end" contains "$e2e/rfc-chip.out" "Hard resetting via RTS pin..."
win rfc-wmac --ftdi -p "rfc2217://127.0.0.1:$rfc_port" wmac
expect_status rfc-wmac 0
check "rfc-wmac: the reset sequence put the module into its loader again" contains "$e2e/rfc-wmac.out" "WMAC=240AC4000001"
win rfc-no-mode -p "rfc2217://127.0.0.1:$rfc_port" chip_id
lin rfc-no-mode-linux -p "rfc2217://127.0.0.1:$rfc_port" chip_id
check "rfc-no-mode: without --ftdi, the same status as the Linux client" \
    test "$(status_of rfc-no-mode)" = "$(status_of rfc-no-mode-linux)"
check "rfc-no-mode: and the same message" same_file "$e2e/rfc-no-mode.err" "$e2e/rfc-no-mode-linux.err"
stop_sim R

echo
echo "windows e2e: $passed passed, $failed failed"
if [ $failed -gt 0 ]; then
    printf '  failed: %s\n' "${failures[@]}"
    exit 1
fi
