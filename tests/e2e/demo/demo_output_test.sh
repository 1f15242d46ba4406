#!/usr/bin/env bash
# Usage: demo_output_test.sh SOURCE_DIR BUILD_DIR
# The demo runs to its end and leaves the sample package and the module's flash file in its
# output folder, and names them.
set -euo pipefail
src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
work="$(mktemp -d /tmp/updater-demo-out-XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/demo.txt" >&2 || true; exit 1; }

out="$work/demo-out"
UPDATER_BUILD_DIR="$build" DEMO_OUT="$out" XDG_STATE_HOME="$work/state" \
    timeout 120 bash "$src/scripts/demo.sh" >"$work/demo.txt" 2>&1 || fail "the demo failed"

package="$out/firmware-1.0.0.tar.gz"
flash="$out/module-flash.bin"
tar -tzf "$package" >"$work/members" 2>&1 || fail "no sample package in $out"
grep -qx script_4MB "$work/members" || fail "the sample package holds no script"
[ "$(stat -c %s "$flash")" -eq $((4 * 1024 * 1024)) ] || fail "no 4 MB flash file in $out"
# The flash file holds what the demo flashed: the package's application at ota_0 (0x1A0000).
[ "$(dd if="$flash" bs=4096 skip=$((0x1A0000 / 4096)) count=1 status=none | head -c 39)" = \
  "application block 000001: demo firmware" ] || fail "the flash file does not hold the package"
grep -q 'firmware-1.0.0.tar.gz' <(tail -n 5 "$work/demo.txt") || fail "the demo's end does not name the package"
grep -q 'module-flash.bin' <(tail -n 5 "$work/demo.txt") || fail "the demo's end does not name the flash file"
# Its output went to a file, not a terminal: no colour codes in it.
! grep -q $'\033' "$work/demo.txt" || fail "the demo wrote terminal colour codes into a file"
echo "demo output: ok"
