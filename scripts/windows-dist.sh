#!/usr/bin/env bash
# Packs the Windows build (./run windows-dist builds build-windows/updater.exe first) into
# build-windows/updater-VERSION-windows-x86_64.zip: README-Windows.txt first (what a Windows user
# reads before the Linux-minded README: running it from cmd or PowerShell, the COM port, drivers,
# where its files go, which docs apply), then updater.exe, README.md, docs/ and NOTICE.txt, which
# names every third-party part linked into updater.exe with its licence, followed by the full
# copyright files.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
exe=build-windows/updater.exe
[ -f "$exe" ] || {
    echo "windows-dist: $exe is missing (./run windows-dist builds it)" >&2
    exit 1
}
deps=$(bash scripts/windows-deps.sh)
version=$(sed -n 's/^project(updater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=updater-$version-windows-x86_64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name"
cp "$exe" "$stage/$name/updater.exe"
x86_64-w64-mingw32-strip "$stage/$name/updater.exe"
# Windows' own text form (CRLF line ends), so that Notepad shows it right on any Windows.
sed -e "s/@VERSION@/$version/" -e 's/$/\r/' packaging/windows-readme.txt >"$stage/$name/README-Windows.txt"
cp README.md "$stage/$name/README.md"
cp -r docs "$stage/$name/docs"

# Debian's copyright file of each package a bundled part comes from.
copyright_of() {
    local f=/usr/share/doc/$1/copyright
    [ -f "$f" ] || {
        echo "windows-dist: $f is missing" >&2
        exit 1
    }
    printf '%s\n' "$f"
}
{
    cat <<TEXT
updater $version for Windows (x86-64)
Copyright: the updater maintainers.

updater.exe is one statically linked program. Besides its own code it contains the parts below,
each under its own licence; their full copyright and licence texts follow this list.

| part | version | licence |
|---|---|---|
| libarchive (tar reader, gzip/bzip2/xz filters) | $(sed -n 's/.*libarchive=\([^ ]*\).*/\1/p' "$deps/versions") | BSD-2-Clause |
| liblzma (xz-utils) | $(sed -n 's/.*xz-utils=\([^ ]*\).*/\1/p' "$deps/versions") | public domain (liblzma) |
| libbz2 (bzip2) | $(sed -n 's/.*bzip2=\([^ ]*\).*/\1/p' "$deps/versions") | bzip2 licence (BSD-style) |
| zlib | $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev) | Zlib |
| CLI11 | $(dpkg-query -W -f='${Version}' libcli11-dev) | BSD-3-Clause |
| nlohmann-json | $(dpkg-query -W -f='${Version}' nlohmann-json3-dev) | MIT |
| fmt | $(dpkg-query -W -f='${Version}' libfmt-dev) | MIT (with the fmt exception for compiled code) |
| mingw-w64 runtime and winpthreads | $(dpkg-query -W -f='${Version}' mingw-w64-common) | ZPL-2.1, MIT and public domain parts |
| GCC runtime: libstdc++, libgcc | $(dpkg-query -W -f='${Version}' gcc-mingw-w64-base) | GPL-3+ with the GCC Runtime Library Exception 3.1 |
| ESP32 flasher stub image (from esptool-js $(node -p "require('$ROOT/node_modules/esptool-js/package.json').version" 2>/dev/null || echo '')) | | Apache-2.0 |

The flasher stub image is data embedded in updater.exe and sent to the module; it comes from the
npm package esptool-js (Espressif Systems), whose licence is the Apache License 2.0 below.
TEXT
    section() {
        printf '\n\n======================================================================\n%s\n' "$1"
        printf '======================================================================\n\n'
        cat "$2"
    }
    section "libarchive" "$deps/licenses/libarchive.copyright"
    section "xz-utils (liblzma)" "$deps/licenses/xz-utils.copyright"
    section "bzip2 (libbz2)" "$deps/licenses/bzip2.copyright"
    section "zlib" "$(copyright_of libz-mingw-w64)"
    section "CLI11" "$(copyright_of libcli11-dev)"
    section "nlohmann-json" "$(copyright_of nlohmann-json3-dev)"
    section "fmt" "$(copyright_of libfmt-dev)"
    section "mingw-w64 runtime and winpthreads" "$(copyright_of mingw-w64-common)"
    section "GCC runtime libraries (libstdc++, libgcc)" "$(copyright_of gcc-mingw-w64-base)"
    section "esptool-js (flasher stub image)" "$ROOT/node_modules/esptool-js/LICENSE"
} | sed 's/$/\r/' >"$stage/$name/NOTICE.txt"

zip_file=$ROOT/build-windows/$name.zip
rm -f "$zip_file"
# The read-me is the archive's first member: what an unzip tool or a listing shows first.
(cd "$stage" && zip -q -X "$zip_file" "$name/README-Windows.txt" && zip -q -r -X "$zip_file" "$name" -x "$name/README-Windows.txt")
echo "$zip_file"
unzip -l "$zip_file" | tail -n 1
