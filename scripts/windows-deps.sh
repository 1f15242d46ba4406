#!/usr/bin/env bash
# Cross-builds the static libraries the Windows build of updater needs and Debian does not ship for
# mingw-w64: libarchive (tar with gzip, bzip2 and xz), liblzma, libbz2 and civetweb (the HTTP
# server of `updater gui`). The sources are Debian's
# own source packages; the result is cached outside the checkout, keyed by the Debian release, the
# source versions and this recipe, so a second run only checks the stamp.
#
#   scripts/windows-deps.sh            build (or find) the libraries; prints the prefix on stdout
#   scripts/windows-deps.sh --refresh  ask the archive for newer source versions first
#
# The deb-src entries come from the machine's own apt sources, written to a private list: the
# system's apt set-up (sources, lists, cache) is never touched.
set -euo pipefail

HOST=x86_64-w64-mingw32
# Raise when the way the libraries are built changes: a new number means a new cache entry.
RECIPE=2
SOURCES=(libarchive xz-utils bzip2 civetweb)
MINGW_SYSROOT=/usr/$HOST
CACHE_ROOT=${UPDATER_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/updater/windows-deps}

log() { printf '==> %s\n' "$*" >&2; }
die() {
    printf 'windows-deps: %s\n' "$*" >&2
    exit 1
}

refresh=0
[ "${1:-}" = --refresh ] && refresh=1

command -v $HOST-gcc >/dev/null || die "$HOST-gcc is missing (g++-mingw-w64-x86-64-posix)"
[ -f $MINGW_SYSROOT/lib/libz.a ] || die "$MINGW_SYSROOT/lib/libz.a is missing (libz-mingw-w64-dev)"

# shellcheck disable=SC1091
. /etc/os-release
codename=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
gcc_version=$($HOST-gcc -dumpfullversion)
key_prefix="$codename-gcc$gcc_version-r$RECIPE"

# A finished build for this release, compiler and recipe is reused as it is, unless asked to look
# for newer sources.
find_cached() {
    local d
    for d in "$CACHE_ROOT/$key_prefix"-*; do
        if [ -f "$d/stamp" ]; then printf '%s\n' "$d"; fi
    done | sort | tail -n1
}
if [ $refresh -eq 0 ]; then
    cached=$(find_cached)
    if [ -n "$cached" ]; then
        printf '%s\n' "$cached"
        exit 0
    fi
fi

mkdir -p "$CACHE_ROOT"
work=$(mktemp -d "$CACHE_ROOT/work.XXXXXX")
# Kept after a failure, for its logs.
trap 'status=$?; if [ $status -eq 0 ]; then rm -rf "$work"; else echo "windows-deps: files kept in $work" >&2; fi' EXIT

# Debian's source packages through a private apt set-up (scripts/debian-sources.sh).
# shellcheck source=scripts/debian-sources.sh
. "$(dirname "$0")/debian-sources.sh"
debian_sources_versions "$work" "${SOURCES[@]}"
log "source versions: $versions"
key="$key_prefix-$(printf '%s' "$versions" | sha256sum | cut -c1-12)"
prefix=$CACHE_ROOT/$key
if [ -f "$prefix/stamp" ]; then
    printf '%s\n' "$prefix"
    exit 0
fi

debian_sources_fetch "$work" "${SOURCES[@]}"
src_dir=$work/src
source_tree() { find "$src_dir" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1; }

stage=$work/prefix
mkdir -p "$stage/lib" "$stage/include"
jobs=$(nproc)
export CC=$HOST-gcc AR=$HOST-ar RANLIB=$HOST-ranlib

# bzip2: its plain makefile builds the static library; only that is needed.
log "building libbz2"
bz=$(source_tree bzip2)
make -C "$bz" -j"$jobs" CC="$CC" AR="$AR" RANLIB="$RANLIB" CFLAGS="-O2 -D_FILE_OFFSET_BITS=64" \
    libbz2.a >"$work/bzip2.log" 2>&1 || {
    tail -n 40 "$work/bzip2.log" >&2
    die "building libbz2 failed"
}
cp "$bz/libbz2.a" "$stage/lib/"
cp "$bz/bzlib.h" "$stage/include/"

# liblzma only: no programs, scripts, documentation or translations.
log "building liblzma"
xz=$(source_tree xz-utils)
(
    cd "$xz"
    [ -x configure ] || autoreconf -fi
    ./configure --host=$HOST --prefix="$stage" --disable-shared --enable-static --disable-xz \
        --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links --disable-scripts \
        --disable-doc --disable-nls --enable-threads=vista CFLAGS="-O2"
    make -C src/liblzma -j"$jobs"
    make -C src/liblzma install
) >"$work/xz.log" 2>&1 || {
    tail -n 40 "$work/xz.log" >&2
    die "building liblzma failed"
}

# libarchive with gzip (zlib), bzip2 and xz, nothing else: no crypto, XML, iconv, ACLs or other
# compressors. The static zlib is named explicitly; left alone CMake would pick the import library.
# Its one check that runs a program (whether zlib needs ZLIB_WINAPI) crashes CMake 3.25 when
# nothing can run Windows programs; an "emulator" that always fails answers it: Debian's mingw
# zlib is built without ZLIB_WINAPI.
log "building libarchive"
la=$(source_tree libarchive)
cmake -S "$la" -B "$work/libarchive-build" -G Ninja \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$HOST-gcc -DCMAKE_RC_COMPILER=$HOST-windres \
    -DCMAKE_FIND_ROOT_PATH="$stage;$MINGW_SYSROOT" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
    -DCMAKE_CROSSCOMPILING_EMULATOR=/bin/false \
    -DCMAKE_C_FLAGS="-DLZMA_API_STATIC" \
    -DENABLE_ZLIB=ON -DZLIB_LIBRARY="$MINGW_SYSROOT/lib/libz.a" -DZLIB_INCLUDE_DIR="$MINGW_SYSROOT/include" \
    -DENABLE_BZip2=ON -DBZIP2_LIBRARIES="$stage/lib/libbz2.a" -DBZIP2_INCLUDE_DIR="$stage/include" \
    -DENABLE_LZMA=ON -DLIBLZMA_LIBRARY="$stage/lib/liblzma.a" -DLIBLZMA_INCLUDE_DIR="$stage/include" \
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF \
    -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_WERROR=OFF \
    -DENABLE_INSTALL=OFF >"$work/libarchive.log" 2>&1 &&
    cmake --build "$work/libarchive-build" --target archive_static -- -j"$jobs" \
        >>"$work/libarchive.log" 2>&1 || {
    tail -n 40 "$work/libarchive.log" >&2
    die "building libarchive failed"
}
cp "$work/libarchive-build/libarchive/libarchive_static.a" "$stage/lib/libarchive.a"
cp "$la/libarchive/archive.h" "$la/libarchive/archive_entry.h" "$stage/include/"

# civetweb: its one C file, without TLS, CGI or file serving (the server answers from its own
# handler only).
log "building civetweb"
cw=$(source_tree civetweb)
$CC -O2 -c "$cw/src/civetweb.c" -I"$cw/include" -DNO_SSL -DNO_CGI -DNO_FILES -DNO_CACHING \
    -o "$work/civetweb.o" >"$work/civetweb.log" 2>&1 && $AR rcs "$stage/lib/libcivetweb.a" "$work/civetweb.o" || {
    tail -n 40 "$work/civetweb.log" >&2
    die "building civetweb failed"
}
cp "$cw/include/civetweb.h" "$stage/include/"

# Licences travel with the binaries that bundle these libraries: Debian's copyright files.
mkdir -p "$stage/licenses"
for pair in "libarchive:$la" "xz-utils:$xz" "bzip2:$bz" "civetweb:$cw"; do
    cp "${pair#*:}/debian/copyright" "$stage/licenses/${pair%%:*}.copyright"
done

rm -rf "$stage/bin" "$stage/share" "$stage/lib/pkgconfig" "$stage/lib"/*.la
printf '%s\n' "$versions" >"$stage/versions"
date -u +%FT%TZ >"$stage/stamp"
rm -rf "$prefix"
mv "$stage" "$prefix"
log "Windows libraries ready in $prefix"
printf '%s\n' "$prefix"
