#!/usr/bin/env bash
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d /tmp/updater-install-XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. Installing under a prefix.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/updater bin/esp32sim share/doc/updater/README.md share/doc/updater/docs/package-format.md \
         share/man/man1/updater.1.gz share/man/man1/esp32sim.1.gz \
         share/bash-completion/completions/updater; do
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
         usr/share/doc/updater/copyright usr/share/doc/updater/changelog.gz \
         usr/share/man/man1/updater.1.gz usr/share/man/man1/esp32sim.1.gz \
         usr/share/bash-completion/completions/updater; do
    [ -e "$work/root/$f" ] || fail "the package lacks /$f"
done
"$work/root/usr/bin/updater" -h | grep -q "^Usage: updater" || fail "packaged updater -h"
"$work/root/usr/bin/esp32sim" --help >/dev/null || fail "packaged esp32sim --help"
for program in updater esp32sim; do
    file "$work/root/usr/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
done
grep -q "^ Recommends: bash-completion" "$work/info" || fail "the package does not recommend bash-completion"
# Every document the installed README names (docs/..., bench/...) is beside it.
doc="$work/root/usr/share/doc/updater"
for path in $(grep -oE '\b(docs|bench)/[A-Za-z0-9_.-]+\.(md|json)' "$doc/README.md" | sort -u); do
    [ -f "$doc/$path" ] || fail "the installed README names $path, which is not installed beside it"
done
# The man page lists every command the parser offers, each with its options.
man_page="$(zcat "$work/root/usr/share/man/man1/updater.1.gz")"
for section in NAME SYNOPSIS ENVIRONMENT '"EXIT STATUS"' FILES EXAMPLES; do
    grep -q "^\.SH $section" <<<"$man_page" || fail "man page has no section $section"
done
for command in $("$work/root/usr/bin/updater" -h | sed -n '/^SUBCOMMANDS:/,$p' | awk 'NR > 1 && NF {print $1}'); do
    grep -q "^\.SS $command\$" <<<"$man_page" || fail "man page lacks the command $command"
    for option in $("$work/root/usr/bin/updater" "$command" -h | grep -oE '^  +(-[a-z],)?--[a-z_-]+' | sed 's/.*--//'); do
        [ "$option" = help ] && continue
        grep -qF -- "\\-\\-${option//-/\\-}" <<<"$man_page" || fail "man page lacks $command --$option"
    done
done
grep -q 'ESPBAUD' <<<"$man_page" && grep -q 'XDG_STATE_HOME' <<<"$man_page" || fail "man page environment"
# esp32sim's page describes the program once: the summary its --help opens with is not repeated
# under DESCRIPTION.
sim_page="$(zcat "$work/root/usr/share/man/man1/esp32sim.1.gz" | sed 's/\\-/-/g')"
grep -q '^\.SH DESCRIPTION' <<<"$sim_page" || fail "esp32sim's man page has no description"
summary="$("$work/root/usr/bin/esp32sim" --help | head -n 1 | cut -c 1-40)"
! grep -qF -- "$summary" <<<"$sim_page" || fail "esp32sim's man page repeats its description"

# lintian, as Debian's archive would run it: no error.
if command -v lintian >/dev/null; then
    lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
    if grep -E '^E: ' "$work/lintian"; then
        fail "lintian reports errors (above)"
    fi
    sed 's/^/lintian: /' "$work/lintian"
else
    echo "lintian is not installed; the package was not checked with it"
fi
echo "install and package: ok ($(basename "$deb"), depends: $depends)"
