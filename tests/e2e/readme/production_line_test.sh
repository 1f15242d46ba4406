#!/usr/bin/env bash
# Usage: production_line_test.sh BUILD_DIR README
# Runs the README's production-line script, taken from the README as it stands, against esp32sim:
# two modules go through (flashed, region set, block saved, one "ok" line each), and a port
# where nothing answers is recorded as a connection failure.
set -euo pipefail
build="$(cd "$1" && pwd)"
readme="$2"
work="$(mktemp -d /tmp/updater-line-XXXXXX)"
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for f in out err production.csv; do [ -f "$work/line/$f" ] && { echo "--- $f" >&2; cat "$work/line/$f" >&2; }; done
    exit 1
}

# The script: the first bash block after the paragraph that introduces the production line.
awk '/^A production line/ {found = 1} found && /^```bash$/ {inside = 1; next}
     inside && /^```$/ {exit} inside {print}' "$readme" >"$work/line.sh"
grep -q 'updater --json' "$work/line.sh" || fail "no production-line script found in $readme"

"$build/esp32sim" --flash "$work/flash.bin" --rfc2217 127.0.0.1:0 --mac 24:0A:C4:00:00:2A \
    >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
port=""
for _ in $(seq 1 200); do
    port="$(sed -n 's/^port: //p' "$work/sim.out" 2>/dev/null | head -n 1)"
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || fail "esp32sim did not start: $(cat "$work/sim.err")"

# A small package: one application image for ota_0.
mkdir -p "$work/pkg" "$work/line"
head -c 8192 /dev/zero | tr '\0' 'Z' >"$work/pkg/app.bin"
printf '{"version": "1.0.0", "script": [["w", "ota_0", "app.bin"]]}' >"$work/pkg/script_4MB"
tar -C "$work/pkg" -czf "$work/firmware.tar.gz" script_4MB app.bin

export PATH="$build:$PATH" XDG_STATE_HOME="$work/state"
cd "$work/line"
# Two modules attached one after the other (here: the same virtual one twice), then Ctrl-D.
printf '\n\n' | timeout 120 bash "$work/line.sh" "$port" "$work/firmware.tar.gz" EU868 --ftdi \
    >out 2>err || fail "the script ended with status $?"
[ "$(wc -l <production.csv)" -eq 2 ] || fail "expected two lines in production.csv"
grep -Ev '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z,240AC400002A,ok$' production.csv &&
    fail "a line of production.csv is not a good module's"
[ -s blocks/240AC400002A.cb ] || fail "the configuration block was not saved"
# The image is on the module (ota_0 at 0x1A0000) and the region is set.
[ "$(od -An -tx1 -j $((0x1A0000)) -N 4 "$work/flash.bin" | tr -d ' ')" = 5a5a5a5a ] ||
    fail "ota_0 does not hold the package's image"
updater --ftdi -p "$port" lpwan --lora_region | grep -qx 'EU868' || fail "the region was not set"

# Nothing answers on this port: the line records the module as not connected and goes on.
kill -TERM "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""
rm production.csv
printf '\n' | timeout 60 bash "$work/line.sh" "$port" "$work/firmware.tar.gz" EU868 --ftdi \
    >out 2>err || fail "the script ended with status $?"
grep -Eq '^[^,]+,unknown,connection$' production.csv || fail "a dead port is not recorded as a connection failure"
echo "production line: ok"
