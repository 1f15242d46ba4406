#!/usr/bin/env bash
# Usage: demo_build_test.sh SOURCE_DIR
# `./run demo` builds only what the demo runs: a dry run of ninja (-n) in a freshly configured
# build folder, for the targets ./run's demo step names, must build updater and esp32sim and no
# test program.
set -euo pipefail
src="$(cd "$1" && pwd)"
work="$(mktemp -d /tmp/updater-demo-build-XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The demo's build step and its targets, as ./run has them.
grep -q '^    cmake --build build --target "${DEMO_TARGETS\[@\]}"' "$src/run" ||
    fail "./run's demo step does not build DEMO_TARGETS"
grep -A3 '^    demo)' "$src/run" | grep -q 'build_demo' || fail "./run demo does not call build_demo"
eval "$(grep -E '^DEMO_TARGETS=' "$src/run")"
[ "${#DEMO_TARGETS[@]}" -gt 0 ] || fail "no DEMO_TARGETS in ./run"

cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$work/build" -n "${DEMO_TARGETS[@]}" >"$work/demo.txt"
ninja -C "$work/build" -n >"$work/all.txt"

grep -q 'Linking CXX executable updater$' "$work/demo.txt" || fail "the demo step does not link updater"
grep -q 'Linking CXX executable esp32sim$' "$work/demo.txt" || fail "the demo step does not link esp32sim"
if grep -E 'tests/|_test\b|gtest|gmock|fuzz' "$work/demo.txt"; then
    fail "the demo step builds test code (above)"
fi
demo_steps=$(grep -c '^\[' "$work/demo.txt")
all_steps=$(grep -c '^\[' "$work/all.txt")
echo "demo build: $demo_steps of the $all_steps steps of a full build"
[ "$demo_steps" -lt "$all_steps" ] || fail "the demo step builds everything"
