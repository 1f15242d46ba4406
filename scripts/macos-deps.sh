#!/usr/bin/env bash
# Cross-builds, with `zig cc`, the static libraries the macOS build of updater needs and macOS does
# not offer to a program built elsewhere: libarchive (tar with gzip, bzip2 and xz), liblzma, libbz2,
# zlib and civetweb (the HTTP server of `updater gui`), for Apple Silicon (aarch64) and Intel (x86_64) Macs. The sources are Debian's own source
# packages; the result is cached outside the checkout, keyed by the Debian release, the compiler's
# digest, the source versions and this recipe, so a second run only checks the stamp.
#
#   scripts/macos-deps.sh ZIG            build (or find) the libraries; prints the prefix on stdout
#   scripts/macos-deps.sh ZIG --refresh  ask the archive for newer source versions first
#
# The prefix holds one folder per architecture (aarch64/, x86_64/), each with lib/ and include/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

# Raise when the way the libraries are built changes: a new number means a new cache entry.
RECIPE=2
SOURCES=(libarchive xz-utils bzip2 zlib civetweb)
ARCHES=(aarch64 x86_64)
# The oldest macOS the binaries run on (Zig ships libSystem stubs for 11 to 13).
MACOS_MIN=11.0
CACHE_ROOT=${UPDATER_MACOS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/updater/macos}

log() { printf '==> %s\n' "$*" >&2; }
die() {
    printf 'macos-deps: %s\n' "$*" >&2
    exit 1
}

zig=${1:?usage: scripts/macos-deps.sh ZIG [--refresh]}
refresh=0
[ "${2:-}" = --refresh ] && refresh=1
[ -x "$zig" ] || die "$zig is not the Zig compiler (scripts/macos-toolchain.sh prints it)"

# shellcheck disable=SC1091
. /etc/os-release
codename=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
zig_digest=$(sha256sum "$zig" | cut -c1-12)
key_prefix="$codename-zig$zig_digest-r$RECIPE"

find_cached() {
    local d
    for d in "$CACHE_ROOT/deps-$key_prefix"-*; do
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
trap 'status=$?; if [ $status -eq 0 ]; then rm -rf "$work"; else echo "macos-deps: files kept in $work" >&2; fi' EXIT

# shellcheck source=scripts/debian-sources.sh
. "$ROOT/scripts/debian-sources.sh"
debian_sources_versions "$work" "${SOURCES[@]}"
log "source versions: $versions"
key="deps-$key_prefix-$(printf '%s' "$versions" | sha256sum | cut -c1-12)"
prefix=$CACHE_ROOT/$key
if [ -f "$prefix/stamp" ]; then
    printf '%s\n' "$prefix"
    exit 0
fi
debian_sources_fetch "$work" "${SOURCES[@]}"
source_tree() { find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1; }
zl=$(source_tree zlib)
bz=$(source_tree bzip2)
xz=$(source_tree xz-utils)
la=$(source_tree libarchive)
cw=$(source_tree civetweb)

# One compiler command per architecture: Zig's cc and ar behind plain names, as configure and
# CMake expect them. Each architecture has its own Zig cache, so the two builds can run at once.
make_wrappers() {
    local arch=$1 bin=$work/bin-$1
    mkdir -p "$bin"
    printf '#!/bin/sh\nexport ZIG_LOCAL_CACHE_DIR="%s"\nexec "%s" cc -target %s-macos.%s "$@"\n' \
        "$work/zig-cache-$arch" "$zig" "$arch" "$MACOS_MIN" >"$bin/cc"
    printf '#!/bin/sh\nexec "%s" ar "$@"\n' "$zig" >"$bin/ar"
    printf '#!/bin/sh\nexec "%s" ranlib "$@"\n' "$zig" >"$bin/ranlib"
    chmod +x "$bin"/*
}

build_arch() {
    local arch=$1 bin=$work/bin-$1 stage=$work/prefix/$1 jobs
    jobs=$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))
    local host=$arch-apple-darwin
    mkdir -p "$stage/lib" "$stage/include"
    make_wrappers "$arch"
    local CC=$bin/cc AR=$bin/ar RANLIB=$bin/ranlib

    # civetweb: its one C file, without TLS, CGI or file serving (the server answers from its own
    # handlers only), as for Windows.
    log "[$arch] building civetweb"
    "$CC" -O2 -c "$cw/src/civetweb.c" -I"$cw/include" -DNO_SSL -DNO_CGI -DNO_FILES -DNO_CACHING \
        -o "$work/civetweb-$arch.o" >"$work/civetweb-$arch.log" 2>&1 &&
        "$AR" rcs "$stage/lib/libcivetweb.a" "$work/civetweb-$arch.o" || {
        tail -n 40 "$work/civetweb-$arch.log" >&2
        die "[$arch] building civetweb failed"
    }
    cp "$cw/include/civetweb.h" "$stage/include/"

    # zlib: its sources compiled straight into a static library; its configure script probes the
    # build machine.
    log "[$arch] building zlib"
    local o=$work/zlib-$arch
    mkdir -p "$o"
    (
        cd "$zl"
        for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
            inftrees trees uncompr zutil; do
            "$CC" -O2 -DHAVE_UNISTD_H -D_LARGEFILE64_SOURCE=1 -c "$c.c" -o "$o/$c.o"
        done
        "$AR" rcs "$stage/lib/libz.a" "$o"/*.o
        cp zlib.h zconf.h "$stage/include/"
    ) >"$work/zlib-$arch.log" 2>&1 || {
        tail -n 40 "$work/zlib-$arch.log" >&2
        die "[$arch] building zlib failed"
    }

    log "[$arch] building libbz2"
    local bzb=$work/bzip2-$arch
    cp -a "$bz" "$bzb"
    make -C "$bzb" -j"$jobs" CC="$CC" AR="$AR" RANLIB="$RANLIB" CFLAGS="-O2 -D_FILE_OFFSET_BITS=64" \
        libbz2.a >"$work/bzip2-$arch.log" 2>&1 || {
        tail -n 40 "$work/bzip2-$arch.log" >&2
        die "[$arch] building libbz2 failed"
    }
    cp "$bzb/libbz2.a" "$stage/lib/"
    cp "$bzb/bzlib.h" "$stage/include/"

    log "[$arch] building liblzma"
    local xzb=$work/xz-$arch
    cp -a "$xz" "$xzb"
    (
        cd "$xzb"
        [ -x configure ] || autoreconf -fi
        ./configure --host="$host" --prefix="$stage" --disable-shared --enable-static --disable-xz \
            --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links --disable-scripts \
            --disable-doc --disable-nls CC="$CC" AR="$AR" RANLIB="$RANLIB" CFLAGS="-O2"
        make -C src/liblzma -j"$jobs"
        make -C src/liblzma install
    ) >"$work/xz-$arch.log" 2>&1 || {
        tail -n 40 "$work/xz-$arch.log" >&2
        die "[$arch] building liblzma failed"
    }

    # libarchive with gzip, bzip2 and xz only, as for Windows. Zig's macOS headers have no <paths.h>:
    # its temporary folder is named here.
    log "[$arch] building libarchive"
    cmake -S "$la" -B "$work/libarchive-$arch" -G Ninja \
        -DCMAKE_SYSTEM_NAME=Darwin -DCMAKE_SYSTEM_PROCESSOR="$arch" \
        -DCMAKE_C_COMPILER="$CC" -DCMAKE_AR="$AR" -DCMAKE_RANLIB="$RANLIB" \
        -DCMAKE_OSX_DEPLOYMENT_TARGET="" -DCMAKE_OSX_SYSROOT="" \
        -DCMAKE_FIND_ROOT_PATH="$stage" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
        -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
        -DCMAKE_CROSSCOMPILING_EMULATOR=/bin/false \
        -DCMAKE_C_FLAGS="-DLZMA_API_STATIC -D_PATH_TMP=\\\"/tmp/\\\"" \
        -DENABLE_ZLIB=ON -DZLIB_LIBRARY="$stage/lib/libz.a" -DZLIB_INCLUDE_DIR="$stage/include" \
        -DENABLE_BZip2=ON -DBZIP2_LIBRARIES="$stage/lib/libbz2.a" -DBZIP2_INCLUDE_DIR="$stage/include" \
        -DENABLE_LZMA=ON -DLIBLZMA_LIBRARY="$stage/lib/liblzma.a" -DLIBLZMA_INCLUDE_DIR="$stage/include" \
        -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
        -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_ZSTD=OFF \
        -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF \
        -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
        -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_WERROR=OFF \
        -DENABLE_INSTALL=OFF >"$work/libarchive-$arch.log" 2>&1 &&
        cmake --build "$work/libarchive-$arch" --target archive_static -- -j"$jobs" \
            >>"$work/libarchive-$arch.log" 2>&1 || {
        tail -n 40 "$work/libarchive-$arch.log" >&2
        die "[$arch] building libarchive failed"
    }
    cp "$work/libarchive-$arch/libarchive/libarchive.a" "$stage/lib/libarchive.a" 2>/dev/null ||
        cp "$work/libarchive-$arch/libarchive/libarchive_static.a" "$stage/lib/libarchive.a"
    cp "$la/libarchive/archive.h" "$la/libarchive/archive_entry.h" "$stage/include/"
    rm -rf "$stage/bin" "$stage/share" "$stage/lib/pkgconfig" "$stage/lib"/*.la
}

# Zig has CommonCrypto's digest header but not its cipher and key-derivation headers, which
# libarchive wants on macOS only for encrypted zip and 7z archives: those parts are built without
# a cipher, as on the other platforms here (packages are plain tar archives).
for h in archive_cryptor_private.h archive_hmac_private.h; do
    sed -i 's|^#ifdef __APPLE__$|#if 0 /* __APPLE__: no CommonCryptor.h in this toolchain */|' "$la/libarchive/$h"
done

pids=()
for arch in "${ARCHES[@]}"; do
    build_arch "$arch" &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid" || die "a cross-build failed (logs in $work)"
done

# Licences travel with the binaries that bundle these libraries: Debian's copyright files.
stage=$work/prefix
mkdir -p "$stage/licenses"
for pair in "libarchive:$la" "xz-utils:$xz" "bzip2:$bz" "zlib:$zl" "civetweb:$cw"; do
    cp "${pair#*:}/debian/copyright" "$stage/licenses/${pair%%:*}.copyright"
done
printf '%s\n' "$versions" >"$stage/versions"
date -u +%FT%TZ >"$stage/stamp"
rm -rf "$prefix"
mv "$stage" "$prefix"
log "macOS libraries ready in $prefix"
printf '%s\n' "$prefix"
