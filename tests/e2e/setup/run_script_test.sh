#!/usr/bin/env bash
# Usage: run_script_test.sh SOURCE_DIR
# ./run, copied into an empty folder, on a machine where every Debian package is missing: apt-get
# (a stand-in that prints as many lines as a real first install) goes to a log, and what ./run
# shows is a line before and a summary after; a failing apt-get shows the log's last lines and its
# path and fails the run; an unknown subcommand is named as such.
set -euo pipefail
src="$(cd "$1" && pwd)"
work="$(mktemp -d /tmp/updater-run-script-XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# The first and last lines of what a run showed, for a failure's message.
shown() { head -n 5 "$work/out"; echo ...; tail -n 5 "$work/out"; }

checkout="$work/checkout"
mkdir -p "$checkout/node_modules/esptool-js" "$checkout/src" "$checkout/tests" "$checkout/tools" \
    "$checkout/bench" "$work/bin"
cp "$src/run" "$checkout/run"
touch "$checkout/package-lock.json"
touch -d '+1 minute' "$checkout/node_modules/.package-lock.json"

# Nothing is installed; apt-get prints 2,700 lines, then fails when APT_FAILS is set.
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
exit 1
SH
cat >"$work/bin/apt-get" <<'SH'
#!/bin/bash
[ "$1" = update ] && exit 0
for i in $(seq 1 2700); do echo "Unpacking package-$i (1.0-1) ..."; done
if [ -n "${APT_FAILS:-}" ]; then
    echo "E: Sub-process /usr/bin/dpkg returned an error code (1)"
    exit 100
fi
for i in 1 2 3; do echo "Setting up package-$i (1.0-1) ..."; done
SH
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/node"
cp "$work/bin/node" "$work/bin/npm"
cp "$work/bin/node" "$work/bin/clang-format"
chmod +x "$work/bin"/*
in_checkout() { (cd "$work" && PATH="$work/bin:$PATH" bash "$checkout/run" "$@"); }

log=build/logs/apt-get.log
in_checkout format >"$work/out" 2>&1 || fail "./run format failed: $(shown)"
[ "$(wc -l <"$work/out")" -le 3 ] || fail "./run showed apt-get's output: $(shown)"
grep -q "installing Debian packages: cmake .*(apt-get.s output goes to $log)$" "$work/out" || fail "no line before: $(shown)"
grep -q "installed [0-9]* Debian packages and what they need (3 set up) in [0-9]* s; apt-get.s output: $log" \
    "$work/out" || fail "no summary: $(shown)"
[ "$(grep -c '^Unpacking' "$checkout/$log")" -eq 2700 ] || fail "the log lacks apt-get's output"

status=0
APT_FAILS=1 in_checkout format >"$work/out" 2>&1 || status=$?
[ $status -eq 100 ] || fail "a failing apt-get ended ./run with status $status"
grep -q "apt-get failed (status 100); the last lines of $log:" "$work/out" || fail "$(shown)"
grep -q "^    E: Sub-process /usr/bin/dpkg returned an error code (1)$" "$work/out" ||
    fail "the failure does not show the log's last lines: $(shown)"
[ "$(wc -l <"$work/out")" -le 30 ] || fail "the failure showed all of apt-get's output"

status=0
in_checkout tests >"$work/out" 2>"$work/err" || status=$?
[ $status -eq 2 ] || fail "./run tests ended with status $status"
grep -q "^run: unknown subcommand 'tests' (did you mean 'test'?)" "$work/err" ||
    fail "./run tests: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "./run tests wrote to standard output"
in_checkout help >"$work/out" || fail "./run help failed"
grep -q '^  ./run test ' "$work/out" || fail "./run help lists no subcommands"
echo "run script: ok"
