#!/usr/bin/env bash
# Usage: test_names.sh BUILD_DIR
# Every test of the suite has a name that is the same in every build and says what it tests: no
# print of a parameter ("# GetParam() = 64-byte object <...>", addresses included) and no case
# number where a parametrised test should name its case ("Suite/Test.Name/3").
set -euo pipefail
names=$(cd "$1" && ctest -N | sed -n -e 's/ (Disabled)$//' -e 's/^ *Test *#[0-9]*: //p')
[ -n "$names" ] || { echo "FAIL: ctest -N lists no tests in $1" >&2; exit 1; }
bad=$(grep -E '[[:space:]#]|/[0-9]+$' <<<"$names" || true)
if [ -n "$bad" ]; then
    echo "FAIL: these tests are not named by their case:" >&2
    printf '%s\n' "$bad" >&2
    exit 1
fi
echo "test names: every test is named by its case"
