#!/usr/bin/env bash
# Usage: transcripts_test.sh BUILD_DIR README
# Every "$ updater ..." line in the README's transcripts runs against esp32sim and prints on
# standard output what the README shows under it. Each transcript starts on a fresh 4 MB module
# served as an RFC 2217 port; a command without --ftdi or --pic gets --ftdi (a network port has
# no USB identity), and one with --pic gets a module behind a PIC bridge. Figures of time and
# speed, the "t" and "port" of --json events, and trailing blanks are not compared.
set -euo pipefail
build="$(cd "$1" && pwd)"
readme="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
work="$(mktemp -d /tmp/updater-transcripts-XXXXXX)"
sim_pid=""
stop_sim() {
    if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    sim_pid=""
}
trap 'stop_sim; rm -rf "$work"' EXIT
failures=0

# One case per "$ updater" line: N.cmd, N.expected and N.block (which transcript it is in).
mkdir -p "$work/cases"
awk -v dir="$work/cases" '
    /^```/ { fenced = !fenced; block++; incase = 0; next }
    {
        line = $0
        if (!fenced) {
            if (line !~ /^    /) { if (line != "") block++; incase = 0; next }
            line = substr(line, 5)
        }
        if (line ~ /^\$ updater /) {
            n++
            command = substr(line, 3)
            sub(/ +#.*$/, "", command)
            print command > (dir "/" n ".cmd")
            print block > (dir "/" n ".block")
            printf "" > (dir "/" n ".expected")
            incase = 1
            next
        }
        if (incase) print line >> (dir "/" n ".expected")
    }' "$readme"
count=$(find "$work/cases" -name '*.cmd' | wc -l)
[ "$count" -ge 20 ] || { echo "FAIL: only $count transcript commands found in $readme" >&2; exit 1; }

start_sim() {
    stop_sim
    rm -f "$work/flash.bin"
    "$build/esp32sim" --flash "$work/flash.bin" --mac 24:0A:C4:00:00:01 --rfc2217 127.0.0.1:0 "$@" \
        >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    port=""
    for _ in $(seq 1 200); do
        port="$(sed -n 's/^port: //p' "$work/sim.out" 2>/dev/null | head -n 1)"
        [ -n "$port" ] && return 0
        sleep 0.05
    done
    echo "FAIL: esp32sim did not start: $(cat "$work/sim.err")" >&2
    exit 1
}

# What is compared of a line of output.
normalise() {
    if grep -q '^{"event"'; then
        jq -c 'del(.t, .port)'
    else
        sed -E -e 's/[[:space:]]+$//' -e '/seconds|kbit\/s/ s/[0-9]+(\.[0-9]+)?/N/g'
    fi
}
normalise_file() {
    local line
    while IFS= read -r line; do printf '%s\n' "$line" | normalise; done <"$1"
}

# The files the transcripts name, in the folder they run in.
mkdir -p "$work/run"
head -c 8192 /dev/zero | tr '\0' 'A' >"$work/run/image.bin"
cp "$work/run/image.bin" "$work/run/app.bin"
printf '{"version": "1.0.0", "script": [["w", "ota_0", "app.bin"]]}' >"$work/run/script_4MB"
tar -C "$work/run" -czf "$work/run/firmware.tar.gz" script_4MB app.bin

export XDG_STATE_HOME="$work/state"
block=""
for n in $(seq 1 "$count"); do
    read -ra words <"$work/cases/$n.cmd"
    words=("${words[@]:1}")  # without "updater"
    sim_options=()
    case " ${words[*]} " in
        *" --pic "*) sim_options=(--bridge) ;;
        *" --ftdi "*) ;;
        *) words=(--ftdi "${words[@]}") ;;
    esac
    # A transcript's commands run one after the other on one module; the PIC bridge's on its own.
    this_block="$(cat "$work/cases/$n.block") ${sim_options[*]}"
    if [ "$this_block" != "$block" ]; then
        start_sim "${sim_options[@]}"
        block="$this_block"
    fi
    for i in "${!words[@]}"; do [ "${words[$i]}" = /dev/ttyUSB0 ] && words[$i]=$port; done
    (cd "$work/run" && ESPPORT="$port" timeout 60 "$build/updater" "${words[@]}" \
        >"$work/out" 2>"$work/err") || true
    if ! diff <(normalise_file "$work/cases/$n.expected") <(normalise_file "$work/out") >"$work/diff"; then
        echo "FAIL: \$ $(cat "$work/cases/$n.cmd")   (README shows <, the program printed >)" >&2
        cat "$work/diff" "$work/err" >&2
        failures=$((failures + 1))
    fi
    # Under --pic the bridge, not the run, decides when the module resets: start afresh.
    [ ${#sim_options[@]} -eq 0 ] || block=""
done
[ "$failures" -eq 0 ] || { echo "$failures of $count transcript commands differ" >&2; exit 1; }
echo "README transcripts: $count commands print what the README shows"
