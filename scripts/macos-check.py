#!/usr/bin/env python3
"""Checks a macOS build of updater without a Mac.

    macos-check.py BINARY [--arch ARCH ...] [--self-test]

- Every architecture asked for is in the file (a universal binary or a single one).
- Each slice needs nothing but system libraries: every library llvm-otool -L names lies under
  /usr/lib/ or /System/Library/.
- Each slice carries an ad-hoc code signature that still matches: the code directory's hash of
  every page up to the signature is recomputed from the file, and so are the hashes of the
  entitlements and requirements it lists. Any byte changed after signing fails the check.
- --self-test also proves that the check can fail: a copy with one byte changed in each slice
  must be refused.
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

FAT_MAGIC = 0xCAFEBABE
MH_MAGIC_64 = 0xFEEDFACF
LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CS_ADHOC = 0x2
CPU_NAMES = {0x0100000C: "aarch64", 0x01000007: "x86_64"}
HASHES = {1: hashlib.sha1, 2: hashlib.sha256}
SYSTEM_PREFIXES = ("/usr/lib/", "/System/Library/")
OTOOL = os.environ.get("LLVM_OTOOL", "llvm-otool-14")


class CheckError(Exception):
    pass


def slices(data):
    """(architecture, offset, size) of each Mach-O slice."""
    (magic,) = struct.unpack_from(">I", data, 0)
    if magic == FAT_MAGIC:
        (count,) = struct.unpack_from(">I", data, 4)
        found = []
        for i in range(count):
            cpu, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
            found.append((CPU_NAMES.get(cpu & 0xFFFFFFFF, hex(cpu)), offset, size))
        return found
    magic, cpu = struct.unpack_from("<Ii", data, 0)
    if magic != MH_MAGIC_64:
        raise CheckError("not a 64-bit Mach-O file")
    return [(CPU_NAMES.get(cpu & 0xFFFFFFFF, hex(cpu)), 0, len(data))]


def check_signature(arch, macho):
    magic, _, _, _, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", macho, 0)
    if magic != MH_MAGIC_64:
        raise CheckError(f"{arch}: not a 64-bit Mach-O slice")
    at = 32
    signature = None
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", macho, at)
        if cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<II", macho, at + 8)
        at += size
    if signature is None:
        raise CheckError(f"{arch}: no code signature")
    offset, size = signature
    blob = macho[offset : offset + size]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        raise CheckError(f"{arch}: the signature is no embedded signature")
    index = dict(struct.unpack_from(">II", blob, 12 + 8 * i) for i in range(count))
    if 0 not in index:
        raise CheckError(f"{arch}: the signature has no code directory")
    cd = blob[index[0] :]
    (cd_magic, cd_length, _, flags, hash_offset, _, special, code_slots, code_limit, hash_size,
     hash_type, _, page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", cd, 0)
    if cd_magic != CSMAGIC_CODEDIRECTORY:
        raise CheckError(f"{arch}: the code directory is damaged")
    if not flags & CS_ADHOC:
        raise CheckError(f"{arch}: the signature is not an ad-hoc one")
    if code_limit != offset:
        raise CheckError(f"{arch}: the signature covers {code_limit} bytes, not the {offset} before it")
    hasher = HASHES.get(hash_type)
    if hasher is None:
        raise CheckError(f"{arch}: unknown hash type {hash_type}")
    page = 1 << page_shift
    for i in range(code_slots):
        want = cd[hash_offset + i * hash_size : hash_offset + (i + 1) * hash_size]
        got = hasher(macho[i * page : min((i + 1) * page, code_limit)]).digest()[:hash_size]
        if got != want:
            raise CheckError(f"{arch}: page {i} no longer matches its signature")
    if code_slots * page < code_limit:
        raise CheckError(f"{arch}: the signature does not cover the whole code")
    # Special slots count down from the hashes: -2 requirements, -5 entitlements, -7 DER ones.
    for slot in (2, 5, 7):
        if slot > special:
            continue
        want = cd[hash_offset - slot * hash_size : hash_offset - (slot - 1) * hash_size]
        if slot in index:
            (length,) = struct.unpack_from(">I", blob, index[slot] + 4)
            got = hasher(blob[index[slot] : index[slot] + length]).digest()[:hash_size]
        else:
            got = bytes(hash_size)
        if got != want:
            raise CheckError(f"{arch}: signature blob {slot} no longer matches")
    return code_slots


def check_libraries(path):
    out = subprocess.run([OTOOL, "-L", path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("\t"):
            library = line.strip().split(" (")[0]
            if not library.startswith(SYSTEM_PREFIXES):
                raise CheckError(f"{path} needs {library}, which is no system library")


def check(path, arches, quiet=False):
    with open(path, "rb") as f:
        data = f.read()
    found = slices(data)
    names = [arch for arch, _, _ in found]
    for arch in arches:
        if arch not in names:
            raise CheckError(f"{path} has no {arch} code (it has: {', '.join(names)})")
    check_libraries(path)
    for arch, offset, size in found:
        pages = check_signature(arch, data[offset : offset + size])
        if not quiet:
            print(f"{path}: {arch}: ad-hoc signature matches ({pages} pages), system libraries only")
    return found


def self_test(path, found):
    with tempfile.TemporaryDirectory() as folder:
        for arch, offset, size in found:
            copy = os.path.join(folder, "changed")
            shutil.copyfile(path, copy)
            with open(copy, "r+b") as f:
                f.seek(offset + size // 3)
                byte = f.read(1)
                f.seek(offset + size // 3)
                f.write(bytes([byte[0] ^ 0xFF]))
            try:
                check(copy, [], quiet=True)
            except CheckError as error:
                print(f"self-test: a byte changed in the {arch} code is caught: {error}")
                continue
            raise CheckError(f"self-test: a byte changed in the {arch} code went unnoticed")


def main(argv):
    args = argv[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    path = args.pop(0)
    arches, want_self_test = [], False
    while args:
        arg = args.pop(0)
        if arg == "--arch" and args:
            arches.append(args.pop(0))
        elif arg == "--self-test":
            want_self_test = True
        else:
            print(f"macos-check: unknown argument {arg}", file=sys.stderr)
            return 2
    try:
        found = check(path, arches)
        if want_self_test:
            self_test(path, found)
    except (CheckError, OSError, struct.error, subprocess.CalledProcessError) as error:
        print(f"macos-check: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
