#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the slip_response, config_block and package_loader fuzz
targets into corpus/. The encoding and telnet_decoder seeds are small files written by hand.
Run from this folder; the committed seeds are its output."""
import io
import json
import struct
import tarfile


def w(path, data):
    with open(path, 'wb') as f:
        f.write(data)


def slip(p):
    return b'\xc0' + p.replace(b'\xdb', b'\xdb\xdd').replace(b'\xc0', b'\xdb\xdc') + b'\xc0'


def resp(op, value, data):
    return bytes([1, op]) + struct.pack('<HI', len(data), value) + data


# Two leading bytes: the piece size the stream is fed in, and the response data length expected.
d = 'corpus/slip_response/'
w(d + 'rom_sync_reply', bytes([0, 0]) + slip(resp(0x08, 0x20120707, b'\0\0\0\0')) * 2)
w(d + 'stub_read_reg', bytes([3, 0]) + slip(resp(0x0A, 0x00F01D83, b'\0\0')))
w(d + 'rom_error_status', bytes([1, 0]) + slip(resp(0x02, 0, b'\x01\x05\0\0')))
w(d + 'md5_reply_with_data', bytes([5, 16]) + slip(resp(0x13, 0, bytes(range(0xB0, 0xC0)) + b'\0\0')))
w(d + 'short_error_reply', bytes([2, 32]) + slip(resp(0xD2, 0, b'\xc1\x00')))
w(d + 'boot_text_then_frame', bytes([7, 0]) + b'ets Jun  8 2016 00:22:57\r\nrst:0x1 (POWERON_RESET)\r\n'
  b'waiting for download\r\n' + slip(b'OHAI'))
w(d + 'escapes_and_bad_escape', bytes([1, 0]) + slip(resp(0x07, 0xC0DB, b'\xc0\xdb\0\0'))
  + b'\xc0\x01\xdb\x00\x02\xc0\xc0\xc0')
w(d + 'request_frame', bytes([4, 0]) + slip(bytes([0, 0x08, 36, 0, 0, 0, 0, 0]) + b'\x07\x07\x12\x20' + b'\x55' * 32))
w(d + 'unfinished_frame', bytes([9, 4]) + b'\xc0\x01\x0a\x04\x00\x00\x00')

# Configuration blocks.
d = 'corpus/config_block/'
w(d + 'erased', b'\xff' * 4096)
w(d + 'zeroed', b'\0' * 4096)
blk = bytearray(b'\xff' * 4096)


def put(off, width, text):
    b = text.encode() + b'\0' * (width - len(text.encode()))
    blk[off:off + width] = b[:width]


blk[0:8] = bytes.fromhex('70B3D5499AAB0C01')
blk[8:12] = bytes.fromhex('004D1A2B')
blk[12:20] = bytes.fromhex('0011223344556677')
blk[52] = 5
blk[53] = 0xBB
put(54, 33, 'Workshop Wi-Fi')
put(87, 65, 'p\u00e4ssw\u00f6rd')
put(162, 40, 'token-1234')
put(202, 40, 'mqtt.example.net')
put(242, 100, 'user@example.net')
put(342, 55, 'wifi,lte')
put(397, 100, '{}')
blk[497] = 1
blk[498] = 0
blk[533] = 1
put(634, 129, 'carrier')
put(763, 129, 'internet')
put(892, 17, 'LTE-M')
blk[909] = 1
blk[910] = 20
blk[911] = 1
w(d + 'configured', bytes(blk))
full = bytearray(blk)
full[54:87] = b'A' * 33
full[87:152] = b'\xe2\x82\xac' * 21 + b'\xe2\x82'
full[52] = 9
full[53] = 0x12
full[533] = 0x07
w(d + 'full_fields_cut_utf8', bytes(full))
w(d + 'short', bytes(blk[:100]))

# Firmware packages: the first byte picks the module (0: 4 MB, 1: 8 MB, 2: 2 MB; +0x80 secure boot).
d = 'corpus/package_loader/'


def tar(members, mode='w'):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode, format=tarfile.GNU_FORMAT) as t:
        for m in members:
            if isinstance(m, tarfile.TarInfo):
                t.addfile(m)
                continue
            name, data = m
            if isinstance(data, (dict, list)):
                data = json.dumps(data).encode()
            ti = tarfile.TarInfo(name)
            ti.size = len(data)
            t.addfile(ti, io.BytesIO(data))
    return buf.getvalue()


doc = {"version": "1.0", "script": [["e", "nvs"], ["e", "0x10000", "0x1000"], ["w", "ota_0", "app.bin"],
                                    ["o", "config", "cb.bin"]]}
app = b'\xe9\x03\x02\x20' + b'\x00' * 28
w(d + 'plain_4mb', b'\x00' + tar([('script_4MB', doc), ('app.bin', app), ('cb.bin', b'\x01' * 16)]))
doc8 = {"version": 2, "partitions": {"ota_0": ["0x1a0000", "0x200000"], "extra": ["0x600000", "0x10000"]},
        "script": [["w", "ota_0", "app.bin"], ["w", "extra", "app.bin"], ["e", "fs"]]}
w(d + 'gzip_8mb_partitions', b'\x01' + tar([('script_8MB', doc8), ('script2', doc), ('app.bin', app), ('cb.bin', b'x')], 'w:gz'))
w(d + 'secure_8mb_script2', b'\x81' + tar([('script_8MB', doc8), ('script2', doc), ('app.bin', app), ('cb.bin', b'x')], 'w:bz2'))
w(d + 'oldest_form_xz', b'\x00' + tar([('script', [["w", "factory", "app.bin"]]), ('app.bin', app)], 'w:xz'))
w(d + 'broken_json_falls_back', b'\x01' + tar([('script_8MB', b'{"version": 1, "script": ['), ('script2', {"script": []}),
                                               ('script', []), ('app.bin', app)]))
w(d + 'unsupported_flash', b'\x02' + tar([('script', [])]))
links = []
s = tarfile.TarInfo('link_to_app')
s.type = tarfile.SYMTYPE
s.linkname = '/etc/passwd'
links.append(s)
h = tarfile.TarInfo('hard_app')
h.type = tarfile.LNKTYPE
h.linkname = 'app.bin'
links.append(h)
dr = tarfile.TarInfo('dir/')
dr.type = tarfile.DIRTYPE
links.append(dr)
w(d + 'links_and_dotdot', b'\x00' + tar([('app.bin', app)] + links + [('../script', [["w", "ota_0", "link_to_app"]]),
                                                                      ('script', [["w", "ota_0", "hard_app"]])]))
w(d + 'bad_instructions', b'\x00' + tar([('script_4MB', {"version": 1, "partitions": {"nvs": ["0xffffff00", "0x1000"]},
                                                         "script": [["w", "ota_0"], ["x", 1, None], "e"]}),
                                         ('script', {"not": "a list"})]))
w(d + 'deep_json', b'\x00' + tar([('script_4MB', b'[' * 80 + b']' * 80), ('script', b'{"a":' * 70 + b'1' + b'}' * 70)]))
w(d + 'not_an_archive', b'\x00' + b'This is not a firmware package.\n')
