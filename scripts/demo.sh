#!/usr/bin/env bash
# The main job of updater on the bundled virtual module: start esp32sim as a 4 MB module on a
# pseudo-terminal, build a small firmware package, and run the commands a user runs most, showing
# exactly what they print. Called by `./run demo` after the build.
# The package and the module's flash file stay in demo-out/ (DEMO_OUT) for trying the tool by
# hand afterwards; the programs come from build/ (UPDATER_BUILD_DIR).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${UPDATER_BUILD_DIR:-$root/build}"
updater="$build/updater"
esp32sim="$build/esp32sim"
out="${DEMO_OUT:-$root/demo-out}"
work="$(mktemp -d /tmp/updater-demo-XXXXXX)"
sim_pid=""
mkdir -p "$out"
# The module starts erased on every run of the demo.
rm -f "$out/module-flash.bin"

cleanup() {
    if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Bold headings and coloured command lines on a terminal; plain text in a pipe or a log.
bold="" cyan="" plain=""
if [ -t 1 ] && [ -z "${NO_COLOR:-}" ]; then
    bold=$'\033[1m' cyan=$'\033[36m' plain=$'\033[0m'
fi
section() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
show() {
    printf '%s$ %s%s\n' "$cyan" "$*" "$plain"
    "$@"
}

# A module whose flash starts erased, in its ROM loader, as if BOOT were held at power-up.
section "Starting esp32sim: a 4 MB ESP32 on a pseudo-terminal"
"$esp32sim" --flash "$out/module-flash.bin" --flash-size 4MB --boot download \
    --mac 24:0A:C4:5E:A1:07 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
port=""
for _ in $(seq 1 100); do
    if [ -s "$work/sim.out" ]; then
        port="$(sed -n 's/^port: //p' "$work/sim.out" | head -n 1)"
        [ -n "$port" ] && break
    fi
    sleep 0.05
done
if [ -z "$port" ]; then
    echo "esp32sim did not start:" >&2
    cat "$work/sim.err" >&2
    exit 1
fi
echo "module on $port"

# A pseudo-terminal has no DTR/RTS lines; between runs the demo resets the module into its loader
# the way a user would hold BOOT and press EN.
to_loader() {
    kill -USR1 "$sim_pid"
    sleep 0.1
}

section "Making a sample firmware package"
pkg="$work/pkg"
mkdir -p "$pkg"
# Deterministic image contents: a bootloader, a partition table, an application and a file system.
head -c 24576 /dev/zero | tr '\0' '\351' >"$pkg/bootloader.bin"
head -c 3072 /dev/zero | tr '\0' '\252' >"$pkg/partitions.bin"
for i in $(seq 1 4000); do printf 'application block %06d: demo firmware 1.0.0\n' "$i"; done \
    >"$pkg/app.bin"
head -c 65536 /dev/zero >"$pkg/fs.bin"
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
package="$out/firmware-1.0.0.tar.gz"
tar -C "$pkg" -czf "$package" script_4MB bootloader.bin partitions.bin app.bin fs.bin
ls -l "$package" | awk '{print $5 " bytes: firmware-1.0.0.tar.gz"}'
tar -tzvf "$package" | awk '{print "  " $3 "\t" $6}'

run() {
    to_loader
    show "$updater" --ftdi -p "$port" "$@"
}

section "Chip description"
run chip_id
section "MAC address"
run wmac
section "Flashing the package"
run flash -t "$package"
section "Setting the Wi-Fi network"
run wifi --ssid DemoNet --pwd demo-secret
section "Showing the Wi-Fi settings"
run wifi
section "Backing up the configuration block"
(cd "$work" && run cb -b)
ls -l "$work"/*.cb 2>/dev/null | awk '{print $1 " " $5 " bytes: " $NF}' | sed "s|$work/||"

section "Stopping esp32sim"
kill -TERM "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
cat <<EOF

done. Left for you to try in ${out/#$root\//}/:
  firmware-1.0.0.tar.gz  the sample firmware package
  module-flash.bin       the virtual module's flash (4 MB), as the demo left it
README.md, "First five minutes", flashes the package on esp32sim at real speed.
EOF
