#!/usr/bin/env bash
# Builds updater for macOS on this Debian machine and packs it:
#   build-macos/aarch64/updater, build-macos/x86_64/updater  one per architecture, each signed ad
#                                                            hoc by Zig's linker
#   build-macos/updater                                      both joined by llvm-lipo
#   build-macos/updater-VERSION-macos.tar.gz                 that, README-macOS.txt, README.md,
#                                                            docs/ and NOTICE.txt
# The joined binary is checked (scripts/macos-check.py) before it is packed: both architectures,
# system libraries only, each signature still matching. lipo copies each signed slice as it is,
# and nothing touches a slice after the linker has signed it (no strip, no install_name_tool).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
ARCHES=(aarch64 x86_64)
LIPO=${LLVM_LIPO:-llvm-lipo-14}
export LLVM_OTOOL=${LLVM_OTOOL:-llvm-otool-14}

log() { printf '==> %s\n' "$*" >&2; }
die() {
    printf 'macos-dist: %s\n' "$*" >&2
    exit 1
}
command -v "$LIPO" >/dev/null || die "$LIPO is missing (llvm-14)"
command -v "$LLVM_OTOOL" >/dev/null || die "$LLVM_OTOOL is missing (llvm-14)"

zig=$(bash scripts/macos-toolchain.sh)
deps=$(bash scripts/macos-deps.sh "$zig")
version=$(sed -n 's/^project(updater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# Both architectures at once, sharing the machine's cores.
jobs=$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))
build_arch() {
    local arch=$1 dir=build-macos/$1
    if [ ! -f "$dir/build.ninja" ]; then
        log "configuring $dir"
        cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/zig-macos.cmake" -DUPDATER_ZIG="$zig" \
            -DUPDATER_MACOS_ARCH="$arch" -DUPDATER_MACOS_DEPS="$deps/$arch" >"$dir.configure.log" 2>&1 ||
            {
                cat "$dir.configure.log" >&2
                die "configuring $dir failed"
            }
    else
        cmake -S . -B "$dir" -DUPDATER_ZIG="$zig" -DUPDATER_MACOS_DEPS="$deps/$arch" >/dev/null
    fi
    log "building $dir"
    cmake --build "$dir" --target updater -- -j"$jobs" || die "the $arch build failed"
}
mkdir -p build-macos
pids=()
for arch in "${ARCHES[@]}"; do
    build_arch "$arch" &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid" || die "a macOS build failed"
done

universal=build-macos/updater
log "joining ${ARCHES[*]} into $universal"
rm -f "$universal"
"$LIPO" -create build-macos/aarch64/updater build-macos/x86_64/updater -output "$universal"
check_args=()
for arch in "${ARCHES[@]}"; do check_args+=(--arch "$arch"); done
python3 scripts/macos-check.py "$universal" "${check_args[@]}" --self-test ||
    die "$universal failed its check"

name=updater-$version-macos
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name"
cp "$universal" "$stage/$name/updater"
sed "s/@VERSION@/$version/g" packaging/macos/README-macOS.txt >"$stage/$name/README-macOS.txt"
cp README.md "$stage/$name/README.md"
cp -r docs "$stage/$name/docs"
{
    cat <<TEXT
updater $version for macOS (Apple Silicon and Intel)
Copyright: the updater maintainers.

updater is one program for both kinds of Mac; it uses nothing of macOS but its system library
(libSystem) and, for the port list, IOKit and CoreFoundation. Besides its own code it contains
the parts below, each under its own licence; their full copyright and licence texts follow.

| part | version | licence |
|---|---|---|
| libarchive (tar reader, gzip/bzip2/xz filters) | $(sed -n 's/.*libarchive=\([^ ]*\).*/\1/p' "$deps/versions") | BSD-2-Clause |
| liblzma (xz-utils) | $(sed -n 's/.*xz-utils=\([^ ]*\).*/\1/p' "$deps/versions") | public domain (liblzma) |
| libbz2 (bzip2) | $(sed -n 's/.*bzip2=\([^ ]*\).*/\1/p' "$deps/versions") | bzip2 licence (BSD-style) |
| zlib | $(sed -n 's/.*zlib=\([^ ]*\).*/\1/p' "$deps/versions") | Zlib |
| CLI11 | $(dpkg-query -W -f='${Version}' libcli11-dev) | BSD-3-Clause |
| nlohmann-json | $(dpkg-query -W -f='${Version}' nlohmann-json3-dev) | MIT |
| fmt | $(dpkg-query -W -f='${Version}' libfmt-dev) | MIT (with the fmt exception for compiled code) |
| libc++ and libc++abi (LLVM, as shipped with Zig $("$zig" version)) | | Apache-2.0 WITH LLVM-exception |
| ESP32 flasher stub image (from esptool-js $(node -p "require('$ROOT/node_modules/esptool-js/package.json').version" 2>/dev/null || echo '')) | | Apache-2.0 |
TEXT
    section() {
        printf '\n\n======================================================================\n%s\n' "$1"
        printf '======================================================================\n\n'
        cat "$2"
    }
    section "libarchive" "$deps/licenses/libarchive.copyright"
    section "xz-utils (liblzma)" "$deps/licenses/xz-utils.copyright"
    section "bzip2 (libbz2)" "$deps/licenses/bzip2.copyright"
    section "zlib" "$deps/licenses/zlib.copyright"
    section "CLI11" /usr/share/doc/libcli11-dev/copyright
    section "nlohmann-json" /usr/share/doc/nlohmann-json3-dev/copyright
    section "fmt" /usr/share/doc/libfmt-dev/copyright
    section "libc++ and libc++abi" "$(dirname "$zig")/lib/libcxx/LICENSE.TXT"
    section "esptool-js (flasher stub image)" "$ROOT/node_modules/esptool-js/LICENSE"
} >"$stage/$name/NOTICE.txt"

archive=$ROOT/build-macos/$name.tar.gz
rm -f "$archive"
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$archive" "$name"
# What was packed is what was checked.
tar -xzf "$archive" -C "$stage" --to-stdout "$name/updater" | cmp - "$universal" ||
    die "the packed updater differs from the checked one"
echo "$archive"
