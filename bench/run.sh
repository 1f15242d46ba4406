#!/usr/bin/env bash
# The benchmark: `updater` and esptool-js on esp32sim (4 MB, 921600 baud, --timing real).
#   S1 flash the reference package onto a blank module     S4 copy -p fs (a backup read)
#   S2 flash the same package again                        S5 wifi --ssid
#   S3 flash it with one 4 KiB page of the app changed     S6 erase_all
#   M1, M8 the package onto one blank module, then onto 8 at once (one command, 8 ports)
#   A0-A3 S1 over RFC 2217 on adapter models: at 921600 on a CP2104 (A0), with -s auto there on
#         the first run (A1) and the second (A2, the speed remembered), and with -s auto on a
#         CH340 whose marginal band starts below 921600 (A3)
#   G1 S1 through the API of `updater gui` against the command line, alternating (bench/gui_run.mjs)
# plus the calibration write (esptool-js, 1,851,472 bytes). Writes bench/RESULTS.md and
# bench/results.png. Binaries come from $BENCH_BUILD_DIR (default: build/).
# Usage: bench/run.sh [--no-esptool-js]
#        bench/run.sh --only S1,M8   (just these updater scenarios; prints their figures and
#                                     leaves RESULTS.md alone)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BENCH_BUILD_DIR:-$ROOT/build}
UPDATER=$BUILD/updater
SIM=$BUILD/esp32sim
WORK=$(mktemp -d "${TMPDIR:-/tmp}/updater-bench.XXXXXX")
RESULTS=$WORK/results.jsonl
# The copies of configuration blocks that S5 and S6 save stay in the work folder.
export XDG_STATE_HOME=$WORK/state
WITH_PEER=1
ONLY=
[ "${1:-}" = --no-esptool-js ] && WITH_PEER=0
if [ "${1:-}" = --only ]; then
    ONLY=,${2:?--only needs a list such as S1,S4},
    WITH_PEER=0
fi
BAUD=921600

log() { printf '==> %s\n' "$*" >&2; }
trap 'rm -rf "$WORK"' EXIT

for b in "$UPDATER" "$SIM"; do
    [ -x "$b" ] || { echo "missing $b: build first" >&2; exit 1; }
done

start_load=$(cut -d' ' -f1-3 /proc/loadavg)
log "reference package"
timeout 120 node "$ROOT"/bench/make_package.mjs "$WORK/pkg" >/dev/null

SIM_PID=
PORT=
# start_sim FLASH LOG: esp32sim in its ROM loader on a pseudo-terminal, real timing.
start_sim() {
    local out=$WORK/sim.out
    : >"$out"
    "$SIM" --flash "$1" --flash-size 4MB --timing real --log "$2" >"$out" 2>&1 &
    SIM_PID=$!
    for _ in $(seq 100); do
        PORT=$(sed -n 's/^port: //p' "$out" | head -1)
        [ -n "$PORT" ] && return 0
        sleep 0.05
    done
    echo "esp32sim did not start" >&2
    exit 1
}
stop_sim() {
    kill -TERM "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
}

# wanted NAME: whether scenario NAME runs (all of them unless --only names a list).
wanted() { [ -z "$ONLY" ] || [[ $ONLY == *",$1,"* ]]; }

# sample_anon TIMEPID FILE: the largest anonymous resident memory (heap, stacks; KiB) of the
# updater process below /usr/bin/time and timeout, sampled every few milliseconds. Peak RSS
# (from /usr/bin/time) also counts the pages of program code and shared libraries.
sample_anon() {
    local pid= max=0 a
    for _ in $(seq 2000); do
        pid=$(pgrep -P "$(pgrep -P "$1" | head -1)" 2>/dev/null | head -1) || true
        [ -n "$pid" ] && break
        kill -0 "$1" 2>/dev/null || break
        sleep 0.002
    done
    while [ -n "$pid" ] && [ -r "/proc/$pid/status" ]; do
        a=$(awk '/^RssAnon:/{print $2}' "/proc/$pid/status" 2>/dev/null) || break
        [ -n "$a" ] && [ "$a" -gt "$max" ] && max=$a
        sleep 0.005
    done
    echo "$max" >"$2"
}

# ours NAME FLASH ARGS...: one updater run; appends a JSON line to $RESULTS.
ours() {
    local name=$1 flash=$2; shift 2
    wanted "$name" || return 0
    local simlog=$WORK/$name.ours.log out=$WORK/$name.ours.out
    : >"$simlog"
    start_sim "$flash" "$simlog"
    local t0 t1 status=0 tpid spid
    t0=$(date +%s%N)
    # -v shows the flasher's own lines, among them the "Skipped ..." lines the report counts.
    /usr/bin/time -f '%M' -o "$WORK/$name.rss" \
        timeout 600 "$UPDATER" -v --ftdi -p "$PORT" -s $BAUD "$@" >"$out" 2>&1 &
    tpid=$!
    sample_anon "$tpid" "$WORK/$name.anon" &
    spid=$!
    wait "$tpid" || status=$?
    t1=$(date +%s%N)
    wait "$spid" || true
    stop_sim
    node "$ROOT"/bench/report.mjs record "$RESULTS" "$name" ours "$status" $(((t1 - t0) / 1000)) \
        "$simlog" "$WORK/$name.rss" "$out" "$WORK/$name.anon"
    [ "$status" = 0 ] || { log "$name: updater ended with status $status"; tail -5 "$out" >&2; }
}

# peer NAME FLASH: the esptool-js session of scenario NAME.
peer() {
    local name=$1 flash=$2
    local simlog=$WORK/$name.peer.log plan=$WORK/$name.plan/plan.json status=0
    mkdir -p "$WORK/$name.plan"
    : >"$simlog"
    node "$ROOT"/bench/plans.mjs "$WORK/pkg" "$name" "$flash" "$simlog" "$plan"
    timeout 600 node "$ROOT"/bench/esptool_js_run.mjs "$SIM" "$ROOT" "$plan" >"$WORK/$name.peer.json" ||
        status=$?
    node "$ROOT"/bench/report.mjs peer "$RESULTS" "$name" "$status" "$WORK/$name.peer.json" "$simlog"
    [ "$status" = 0 ] || { log "$name: esptool-js failed"; tail -c 600 "$WORK/$name.peer.json" >&2; }
}

# same NAME A B: the two flash files must be equal.
same() {
    if cmp -s "$2" "$3"; then
        node "$ROOT"/bench/report.mjs same "$RESULTS" "$1" true
    else
        node "$ROOT"/bench/report.mjs same "$RESULTS" "$1" false
        log "$1: the flash files of updater and esptool-js differ"
    fi
}

OURS=$WORK/ours.flash
PEER=$WORK/peer.flash
PKG=$WORK/pkg

log "S1: flash the package onto a blank module"
ours S1 "$OURS" flash -t "$PKG/reference.tar.gz"
[ -f "$OURS" ] && cp "$OURS" "$WORK/S1.ours.flash"
log "S2: flash the same package again"
ours S2 "$OURS" flash -t "$PKG/reference.tar.gz"
log "S3: one 4 KiB page of the application changed"
ours S3 "$OURS" flash -t "$PKG/changed.tar.gz"
[ -f "$OURS" ] && cp "$OURS" "$WORK/S3.ours.flash"
log "S4: copy -p fs"
ours S4 "$OURS" copy -p fs -f "$WORK/fs.backup"
log "S5: wifi --ssid"
ours S5 "$OURS" wifi --ssid bench-network
log "S6: erase_all"
ours S6 "$OURS" erase_all

# many NAME COUNT: the reference package onto COUNT blank modules at once, one updater command
# with one -p per module; appends a JSON line to $RESULTS with the wall time, the updater's own
# CPU time (user and system, from /usr/bin/time), the modules' CPU time and each module's figures.
many() {
    local name=$1 count=$2
    local dir=$WORK/$name pids=() ports=() args=() i out status=0 t0 t1
    mkdir -p "$dir"
    for i in $(seq "$count"); do
        : >"$dir/sim$i.log"
        # Each flash file has its own path, so each module its own MAC.
        "$SIM" --flash "$dir/flash$i.bin" --flash-size 4MB --timing real --log "$dir/sim$i.log" \
            >"$dir/sim$i.out" 2>&1 &
        pids+=($!)
    done
    for i in $(seq "$count"); do
        out=
        for _ in $(seq 100); do
            out=$(sed -n 's/^port: //p' "$dir/sim$i.out" | head -1)
            [ -n "$out" ] && break
            sleep 0.05
        done
        [ -n "$out" ] || { echo "esp32sim $i did not start" >&2; kill -TERM "${pids[@]}"; exit 1; }
        ports+=("$out")
        args+=(-p "$out")
    done
    t0=$(date +%s%N)
    /usr/bin/time -f '%U %S %M' -o "$dir/time" \
        timeout 600 "$UPDATER" --ftdi "${args[@]}" -s $BAUD flash -t "$PKG/reference.tar.gz" \
        >"$dir/updater.out" 2>&1 || status=$?
    t1=$(date +%s%N)
    # The modules' own CPU time (user + system, clock ticks) before they end.
    local ticks=0 pid
    for pid in "${pids[@]}"; do
        ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
    done
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    local same=true
    for i in $(seq "$count"); do
        cmp -s "$dir/flash$i.bin" "$WORK/S1.ours.flash" || same=false
    done
    node "$ROOT"/bench/report.mjs many "$RESULTS" "$name" "$count" "$status" $(((t1 - t0) / 1000)) \
        "$dir/time" "$ticks" "$(getconf CLK_TCK)" "$same" "$dir/updater.out" "$dir"/sim*.log
    [ "$status" = 0 ] || { log "$name: updater ended with status $status"; tail -5 "$dir/updater.out" >&2; }
    [ "$same" = true ] || log "$name: a module's flash differs from S1's"
}

# speed_run NAME STATE SPEED SIM-OPTIONS...: S1 onto a blank module behind an RFC 2217 server
# (whose DTR/RTS reset it) on one fixed address, so that a speed remembered for it by one run
# serves the next; the remembered speeds live in STATE. Appends a JSON line to $RESULTS.
SPEED_ADDRESS=127.0.0.1:$((20000 + RANDOM % 20000))
speed_run() {
    local name=$1 state=$2 speed=$3; shift 3
    wanted "$name" || return 0
    local dir=$WORK/$name status=0 t0 t1 port=
    mkdir -p "$dir" "$state"
    "$SIM" --flash "$dir/flash.bin" --flash-size 4MB --timing real --log "$dir/sim.log" \
        --rfc2217 "$SPEED_ADDRESS" "$@" >"$dir/sim.out" 2>&1 &
    SIM_PID=$!
    for _ in $(seq 100); do
        port=$(sed -n 's/^port: //p' "$dir/sim.out" | head -1)
        [ -n "$port" ] && break
        sleep 0.05
    done
    [ -n "$port" ] || { echo "esp32sim did not start" >&2; exit 1; }
    t0=$(date +%s%N)
    XDG_STATE_HOME=$state timeout 600 "$UPDATER" -d --ftdi -p "$port" -s "$speed" \
        flash -t "$PKG/reference.tar.gz" >"$dir/updater.out" 2>&1 || status=$?
    t1=$(date +%s%N)
    stop_sim
    local chosen=$speed
    [ "$speed" = auto ] && chosen=$(sed -n 's/^Link speed: \([0-9]*\) baud.*/\1/p' "$dir/updater.out" | tail -1)
    local failed
    failed=$(grep -c '^Link speed [0-9]* failed' "$dir/updater.out" || true)
    node "$ROOT"/bench/report.mjs speed "$RESULTS" "$name" "$status" $(((t1 - t0) / 1000)) \
        "${chosen:-none}" "$failed" "$dir/flash.bin" "$WORK/A0/flash.bin" "$*"
    [ "$status" = 0 ] || { log "$name: updater ended with status $status"; tail -5 "$dir/updater.out" >&2; }
}

log "A0-A3: -s auto over RFC 2217 on adapter models"
speed_run A0 "$WORK/speeds-a0" 921600 --adapter cp2104
speed_run A1 "$WORK/speeds-cp2104" auto --adapter cp2104
speed_run A2 "$WORK/speeds-cp2104" auto --adapter cp2104
speed_run A3 "$WORK/speeds-ch340" auto --adapter ch340 --max-baud 1000000

# M1 and M8 run one after the other, so that both see the same load on the machine.
if wanted M8; then
    if [ ! -f "$WORK/S1.ours.flash" ]; then
        log "M8 needs S1's flash file to compare with: S1"
        ONLY=$ONLY,S1,
        ours S1 "$OURS" flash -t "$PKG/reference.tar.gz"
        cp "$OURS" "$WORK/S1.ours.flash"
    fi
    log "M1: flash the package onto one module alone"
    many M1 1
    log "M8: flash the package onto 8 modules at once"
    many M8 8
fi

G1_LINE=
if wanted G1; then
    log "G1: S1 through the page's API against the command line, ${GUI_BENCH_ROUNDS:-3} rounds"
    G1_LINE=$(timeout 900 node "$ROOT"/bench/gui_run.mjs "$UPDATER" "$SIM" "$PKG/reference.tar.gz" \
        "$WORK/G1" "${GUI_BENCH_ROUNDS:-3}") || log "G1: the run failed"
    [ -z "$G1_LINE" ] || echo "$G1_LINE"
fi

if [ -n "$ONLY" ]; then
    node "$ROOT"/bench/report.mjs brief "$RESULTS" "$PKG/package.json"
    exit 0
fi

if [ $WITH_PEER = 1 ]; then
    log "esptool-js: S1"
    peer S1 "$PEER"
    same S1 "$WORK/S1.ours.flash" "$PEER"
    log "esptool-js: S2"
    peer S2 "$PEER"
    same S2 "$WORK/S1.ours.flash" "$PEER"
    log "esptool-js: S3"
    peer S3 "$PEER"
    same S3 "$WORK/S3.ours.flash" "$PEER"
    log "esptool-js: S6"
    peer S6 "$PEER"
    same S6 "$OURS" "$PEER"
    log "esptool-js: calibration write"
    rm -f "$WORK/cal.flash"
    peer CAL "$WORK/cal.flash"
fi

end_load=$(cut -d' ' -f1-3 /proc/loadavg)
node "$ROOT"/bench/report.mjs write "$RESULTS" "$PKG/package.json" bench/RESULTS.md bench/results.dat \
    "$start_load" "$end_load"
if [ -n "$G1_LINE" ]; then
    {
        echo
        echo "## The page's API (G1)"
        echo
        echo "S1 through \`updater gui\`'s API (wall time from the job request to its last event; the"
        echo "package uploaded once before) against the command line's run, the medians of alternating"
        echo "rounds on a blank module each time."
        echo
        echo "$G1_LINE"
    } >>bench/RESULTS.md
fi
gnuplot -e "datafile='bench/results.dat'; outfile='bench/results.png'" bench/chart.gp
log "wrote bench/RESULTS.md and bench/results.png"
