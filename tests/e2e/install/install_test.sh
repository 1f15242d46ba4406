#!/usr/bin/env bash
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d /tmp/updater-install-XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. Installing under a prefix.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/updater bin/esp32sim share/doc/updater/README.md share/doc/updater/package-format.md \
         share/man/man1/updater.1 share/bash-completion/completions/updater; do
    [ -e "$work/prefix/$f" ] || fail "cmake --install left out $f"
done
"$work/prefix/bin/updater" -h | grep -q "^Usage: updater" || fail "installed updater -h"

# 2. The Debian package, unpacked into an empty root.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
deb="$(ls "$work"/deb/*.deb)"
[ -f "$deb" ] || fail "cpack made no .deb"
dpkg-deb --info "$deb" >"$work/info"
grep -q "^ Package: updater" "$work/info" || fail "package name"
# Every package it depends on must be one Debian 12 provides; on this machine they are installed.
depends="$(sed -n 's/^ Depends: //p' "$work/info")"
[ -n "$depends" ] || fail "the package declares no dependencies"
for dep in $(echo "$depends" | tr ',' '\n' | sed 's/(.*//; s/|.*//' | tr -d ' '); do
    dpkg -s "$dep" >/dev/null 2>&1 || fail "dependency $dep is not a Debian package here"
done
dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/updater usr/bin/esp32sim usr/share/doc/updater/README.md \
         usr/share/man/man1/updater.1 usr/share/bash-completion/completions/updater; do
    [ -e "$work/root/$f" ] || fail "the package lacks /$f"
done
"$work/root/usr/bin/updater" -h | grep -q "^Usage: updater" || fail "packaged updater -h"
"$work/root/usr/bin/esp32sim" --help >/dev/null || fail "packaged esp32sim --help"
grep -q "^\.SH" "$work/root/usr/share/man/man1/updater.1" || fail "man page has no sections"
echo "install and package: ok ($(basename "$deb"), depends: $depends)"
