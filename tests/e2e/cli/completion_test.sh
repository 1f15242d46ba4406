#!/usr/bin/env bash
# Usage: completion_test.sh BUILD_DIR COMPLETION_SCRIPT
# Drives the bash completion as bash would and compares what it offers with the built updater's
# own help, so that a command, option or partition added to the program but not to the
# completion shows up here.
set -euo pipefail
build="$1"
PATH="$build:$PATH"
# shellcheck source=/dev/null
source "$2"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# complete WORD... : what the completion offers for the last word, sorted, one line.
complete_words() {
    COMP_WORDS=(updater "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _updater
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() {
    local want="$1"; shift
    local got
    got=$(complete_words "$@")
    [ "$got" = "$want" ] || fail "updater $* -> [$got], expected [$want]"
}
sorted() { tr ' ' '\n' | grep -v '^$' | sort | tr '\n' ' ' | sed 's/ $//'; }

# Commands: those the program's help lists (write_remote is hidden there and here).
help_commands=$(updater -h | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}' | sorted)
[ -n "$help_commands" ] || fail "no commands found in updater -h"
expect "$help_commands" ""
expect "$help_commands" -p /dev/ttyUSB0 -s 115200 --ftdi ""
expect "cb chip_id copy" c

# Each command's options: exactly the long and short options its help shows.
for command in $help_commands; do
    help_options=$(updater "$command" -h | grep -oE '(^|[ ,])--?[a-zA-Z][a-zA-Z0-9_-]*' |
        sed 's/^[ ,]//' | sorted | tr ' ' '\n' | sort -u | tr '\n' ' ' | sed 's/ $//')
    expect "$help_options" "$command" -
done

# Values.
partitions=$(updater copy -h | tr -d '\n' | sed -n 's/.*read\/write (\([^)]*\)).*/\1/p' | tr -d ',' | sorted)
[ -n "$partitions" ] || fail "no partition list in updater copy -h"
expect "$partitions" copy -p ""
expect "$partitions" --pic flash -t x.tar -p ""
expect "ota_0 otadata" copy --partition ot
expect "AS923 AU915" lpwan --region A
expect "EU433 EU868" lpwan --region EU
expect "no yes" quoxel --auto_start ""
expect "FatFS LittleFS" vorlix --fs_type ""
expect "" wifi --ssid ""
# Global options before the command; -p there is the port, not a partition.
expect "--pic --port" --p
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/pkg.tar.gz" "$dir/secret.txt"
expect "$dir/pkg.tar.gz" flash -t "$dir/pkg"
expect "$dir/secret.txt" wifi --pwd-file "$dir/sec"
# Several modules at once: the options before the command, the record file, and the command
# found after their values.
expect "--all-ports" --al
expect "--jobs" --jo
touch "$dir/line.jsonl"
expect "$dir/line.jsonl" --record "$dir/li"
expect "" --jobs ""
expect "$partitions" --record "$dir/line.jsonl" --match 0403:6001 --jobs 2 copy -p ""

[ "$failures" -eq 0 ] || exit 1
echo "bash completion: ok"
