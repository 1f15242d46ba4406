#!/usr/bin/env bash
# Usage: transcripts_test.sh BUILD_DIR README
# Every "$ updater ..." line in the README's transcripts runs against esp32sim and prints on
# standard output what the README shows under it. Each transcript starts on fresh 4 MB modules
# served as RFC 2217 ports: /dev/ttyUSB0 (or no port) is one with MAC 24:0A:C4:00:00:01,
# /dev/ttyUSBn one with MAC 24:0A:C4:00:00:(n+1), rfc2217://127.0.0.1:40nn (the port a recipe
# serves a module it starts on) one with MAC 24:0A:C4:00:00:nn; the module's port stands in for the name on the
# command line and the name for the port in what the run prints. A command without --ftdi or
# --pic gets --ftdi (a network port has no USB identity; where a printed command line repeats
# the options, the added one is left out again), and one with --pic gets a module behind a PIC
# bridge. A command ending in "2>&1" is compared with both its output streams together. A
# comment line "<!-- esp32sim /dev/ttyUSBn: OPTIONS -->" before a transcript gives that
# module more esp32sim options there (a fault). Lines prefixed with a port ("[/dev/ttyUSB1] ...",
# a run on several modules) come in whatever order the modules go; they are compared grouped by
# port, each port's lines in their order. Figures of time and speed, the "t" and "port" of
# --json events, and trailing blanks are not compared.
set -euo pipefail
build="$(cd "$1" && pwd)"
readme="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
work="$(mktemp -d /tmp/updater-transcripts-XXXXXX)"
trap 'stop_sims; rm -rf "$work"' EXIT
failures=0

# One case per "$ updater" line: N.cmd, N.expected and N.block (which transcript it is in).
mkdir -p "$work/cases"
awk -v dir="$work/cases" '
    /^<!-- esp32sim [^ ]+: .* -->$/ {
        options = $0
        sub(/^<!-- esp32sim /, "", options)
        sub(/ -->$/, "", options)
        sub(/:/, "", options)
        pending = pending options "\n"
        next
    }
    /^```/ {
        fenced = !fenced; block++; incase = 0
        if (fenced) { sim_options = pending; pending = "" } else sim_options = ""
        next
    }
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
            printf "%s", sim_options > (dir "/" n ".sims")
            printf "" > (dir "/" n ".expected")
            incase = 1
            next
        }
        if (incase) print line >> (dir "/" n ".expected")
    }' "$readme"
count=$(find "$work/cases" -name '*.cmd' | wc -l)
[ "$count" -ge 20 ] || { echo "FAIL: only $count transcript commands found in $readme" >&2; exit 1; }

# The modules of the transcript running now: README port name -> pid, and -> served port.
declare -A sim_pids=() sim_ports=()
stop_sims() {
    local name
    for name in "${!sim_pids[@]}"; do
        kill -TERM "${sim_pids[$name]}" 2>/dev/null || true
        wait "${sim_pids[$name]}" 2>/dev/null || true
    done
    sim_pids=() sim_ports=()
}

# Whether NAME is a port the README's modules are given.
readme_port() { [[ $1 == /dev/ttyUSB* || $1 =~ ^rfc2217://127\.0\.0\.1:40[0-9][0-9]$ ]]; }

# start_sim NAME [OPTION...]: a fresh module for the README's port NAME.
start_sim() {
    local name=$1 n id
    shift
    case $name in
        /dev/ttyUSB*) n=${name#/dev/ttyUSB} id=$(printf '%02X' $((n + 1))) ;;
        *) n=${name##*:} && id=$(printf '%02X' $((10#${n:2}))) && n=tcp$n ;;
    esac
    rm -f "$work/flash$n.bin"
    "$build/esp32sim" --flash "$work/flash$n.bin" --mac "24:0A:C4:00:00:$id" --rfc2217 127.0.0.1:0 \
        "$@" >"$work/sim$n.out" 2>"$work/sim$n.err" &
    sim_pids[$name]=$!
    for _ in $(seq 1 200); do
        sim_ports[$name]="$(sed -n 's/^port: //p' "$work/sim$n.out" 2>/dev/null | head -n 1)"
        [ -n "${sim_ports[$name]}" ] && return 0
        sleep 0.05
    done
    echo "FAIL: esp32sim did not start: $(cat "$work/sim$n.err")" >&2
    exit 1
}

# serve NAME: the module of the README's port NAME runs, started when the transcript first names
# it, with the options a comment line gave it.
serve() {
    local name=$1 options=()
    if [ -z "${sim_ports[$name]:-}" ]; then
        read -ra options < <(sed -n "s|^$name ||p" "$work/cases/$n.sims" | head -n 1) || true
        start_sim "$name" "${sim_options[@]}" "${options[@]}"
    fi
}

# What is compared of a line of output (the line is looked at before it is handed on, so that
# the test of its kind reads none of it).
normalise() {
    # A terminal shows what follows the last carriage return (a line that overwrites progress).
    local line=${1##*$'\r'}
    if [[ $line == '{"event"'* ]]; then
        printf '%s\n' "$line" | jq -c 'del(.t, .port)'
    else
        printf '%s\n' "$line" |
            sed -E -e 's/[[:space:]]+$//' -e '/seconds|kbit\/s/ s/[0-9]+(\.[0-9]+)?/N/g'
    fi
}
normalise_file() {
    local line
    while IFS= read -r line; do normalise "$line"; done <"$1" | group_by_port
}
# Lines prefixed with a port grouped by port (stable: each port's lines keep their order); lines
# without a prefix before the first prefixed one stay first, the others come last.
group_by_port() {
    awk '{
        if (match($0, /^\[[^]]+\] /)) { key = "1" substr($0, 2, RLENGTH - 3); seen = 1 }
        else key = seen ? "2" : "0"
        printf "%s\t%08d\t%s\n", key, NR, $0
    }' | sort -t "$(printf '\t')" -k1,1 -k2,2n | cut -f3-
}

# The files the transcripts name, in the folder they run in (demo-out/ as ./run demo leaves it).
mkdir -p "$work/run/demo-out"
head -c 8192 /dev/zero | tr '\0' 'A' >"$work/run/image.bin"
cp "$work/run/image.bin" "$work/run/app.bin"
printf '{"version": "1.0.0", "script": [["w", "ota_0", "app.bin"]]}' >"$work/run/script_4MB"
tar -C "$work/run" -czf "$work/run/firmware.tar.gz" script_4MB app.bin

export XDG_STATE_HOME="$work/state"
block=""
for n in $(seq 1 "$count"); do
    read -ra words <"$work/cases/$n.cmd"
    words=("${words[@]:1}")  # without "updater"
    # "2>&1" at the end: the transcript shows standard error too, where it came in the stream.
    both=0
    if [ "${words[-1]}" = "2>&1" ]; then
        unset 'words[-1]'
        both=1
    fi
    sim_options=()
    added=""
    case " ${words[*]} " in
        *" --pic "*) sim_options=(--bridge) ;;
        *" --ftdi "*) ;;
        *) words=(--ftdi "${words[@]}") added=--ftdi ;;
    esac
    # A transcript's commands run one after the other on its modules; the PIC bridge's on its own.
    this_block="$(cat "$work/cases/$n.block") ${sim_options[*]}"
    if [ "$this_block" != "$block" ]; then
        stop_sims
        block="$this_block"
    fi
    # Without a port the command reaches /dev/ttyUSB0's module through ESPPORT.
    serve /dev/ttyUSB0
    for i in "${!words[@]}"; do
        [[ ${words[$i]} == *"/dev/ttyUSB"* || ${words[$i]} == *"rfc2217://127.0.0.1:40"* ]] || continue
        IFS=, read -ra names <<<"${words[$i]}"
        for j in "${!names[@]}"; do
            if readme_port "${names[$j]}"; then
                serve "${names[$j]}"
                names[$j]=${sim_ports[${names[$j]}]}
            fi
        done
        words[$i]=$(IFS=,; printf '%s' "${names[*]}")
    done
    if [ $both = 1 ]; then
        (cd "$work/run" && ESPPORT="${sim_ports[/dev/ttyUSB0]}" timeout 60 "$build/updater" "${words[@]}" \
            >"$work/out" 2>&1) || true
        : >"$work/err"
    else
        (cd "$work/run" && ESPPORT="${sim_ports[/dev/ttyUSB0]}" timeout 60 "$build/updater" "${words[@]}" \
            >"$work/out" 2>"$work/err") || true
    fi
    # What the run printed with the README's port names; a command line it printed without the
    # option the test added.
    for name in "${!sim_ports[@]}"; do
        printf '%s\t%s\n' "${#sim_ports[$name]}" "$name"
    done | sort -rn | cut -f2 | while IFS= read -r name; do
        printf 's|%s|%s|g\n' "$(printf '%s' "${sim_ports[$name]}" | sed 's/[.[\*^$]/\\&/g')" "$name"
    done >"$work/names.sed"
    [ -z "$added" ] || printf 's|^\(.*updater \)%s |\\1|\n' "$added" >>"$work/names.sed"
    sed -i -f "$work/names.sed" "$work/out"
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
