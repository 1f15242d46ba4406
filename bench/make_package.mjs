// Builds the benchmark's reference firmware package, deterministically (same bytes every run):
// a second-stage bootloader at 0x1000, a partition table, a 1.5 MiB application whose bytes
// deflate to about 60 % like a real ESP32 application, a file-system image and a script document
// with the usual instructions. Also builds the image for the calibration write.
//
// Usage: node make_package.mjs <out dir>
// Writes: reference.tar.gz, changed.tar.gz (one 4 KiB page of the application changed), the
// members themselves, calibration.bin, and package.json describing them.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

const out = process.argv[2];
fs.mkdirSync(out, { recursive: true });

// xorshift32: a fixed sequence, the same on every machine.
function rng(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s;
  };
}

const WORDS = ("wifi station connect error timeout mqtt publish subscribe sensor lora sigfox " +
  "region config partition flash write read erase block sector nvs handle event loop task " +
  "queue semaphore mutex heap alloc free buffer packet frame uart spi i2c gpio interrupt " +
  "clock timer watchdog reset boot update firmware version checksum invalid argument state")
  .split(" ");

// Application-like bytes: machine code (skewed byte values, short repeats), string tables and
// small-integer tables, mixed in runs. `codeShare` steers how well it compresses.
function appLike(size, seed, codeShare) {
  const r = rng(seed);
  const data = new Uint8Array(size);
  let i = 0;
  const recent = [];
  while (i < size) {
    const kind = r() % 1000;
    const run = 64 + (r() % 512);
    const end = Math.min(size, i + run);
    if (kind < codeShare) {
      // Code: opcodes and registers from a skewed distribution, sometimes a copy of an earlier
      // instruction sequence (functions share prologues and call patterns).
      while (i < end) {
        if (recent.length > 8 && r() % 40 === 0) {
          const from = recent[r() % recent.length];
          const n = Math.min(end - i, 6 + (r() % 10));
          for (let k = 0; k < n; k++) data[i + k] = data[from + k];
          i += n;
        } else {
          const a = r() & 0xff;
          const b = r() & 0xff;
          data[i++] = a < 200 ? a : (a & b & 0x3f);
          if (r() % 16 === 0) recent.push(i - 1);
          if (recent.length > 512) recent.shift();
        }
      }
    } else if (kind < codeShare + (1000 - codeShare) / 2) {
      while (i < end) {
        const w = WORDS[r() % WORDS.length];
        for (let k = 0; k < w.length && i < end; k++) data[i++] = w.charCodeAt(k);
        if (i < end) data[i++] = r() % 5 === 0 ? 0 : 0x20;
      }
    } else {
      while (i < end) data[i++] = r() % 3 === 0 ? r() & 0x3f : 0;
    }
  }
  return data;
}

// An ESP image header (magic 0xE9, DIO, 80 MHz, 4 MB) so that a flasher that patches the
// bootloader's header finds nothing to change.
function withImageHeader(data) {
  data[0] = 0xe9;
  data[1] = 3;     // segments
  data[2] = 0x02;  // DIO
  data[3] = 0x2f;  // 4 MB, 80 MHz
  return data;
}

function partitionTable() {
  const t = new Uint8Array(0xc00).fill(0xff);
  const rows = [
    ["nvs", 1, 0x02, 0x9000, 0x7000], ["otadata", 1, 0x00, 0x190000, 0x1000],
    ["factory", 0, 0x00, 0x10000, 0x180000], ["ota_0", 0, 0x10, 0x1a0000, 0x180000],
    ["fs", 1, 0x82, 0x380000, 0x7f000],
  ];
  const view = new DataView(t.buffer);
  rows.forEach(([name, type, sub, off, size], k) => {
    const at = k * 32;
    view.setUint16(at, 0x50aa, true);
    t[at + 2] = type;
    t[at + 3] = sub;
    view.setUint32(at + 4, off, true);
    view.setUint32(at + 8, size, true);
    for (let c = 0; c < 16; c++) t[at + 12 + c] = c < name.length ? name.charCodeAt(c) : 0;
    view.setUint32(at + 28, 0, true);
  });
  return t;
}

const ratio = (d) => zlib.deflateSync(d, { level: 9 }).length / d.length;

const APP_SIZE = 1536 * 1024;
const bootloader = withImageHeader(appLike(25 * 1024, 0xb007, 480));
const app = withImageHeader(appLike(APP_SIZE, 0xa99, 480));
const fsImage = appLike(256 * 1024, 0xf5, 150);
const table = partitionTable();
const script = {
  version: "bench-1",
  script: [
    ["e", "nvs"],
    ["e", "factory"],
    ["w", "bootloader", "bootloader.bin"],
    ["w", "partitions", "partitions.bin"],
    ["w", "factory", "app.bin"],
    ["w", "fs", "fs.bin"],
  ],
};

// The changed package: one 4 KiB page in the middle of the application differs.
const CHANGED_PAGE = 0x80000;
const changedApp = Uint8Array.from(app);
for (let k = 0; k < 4096; k++) changedApp[CHANGED_PAGE + k] ^= 0x5a;

// Calibration image: 1,851,472 bytes that deflate to about 1,064,000 bytes.
const calibration = withImageHeader(appLike(1851472, 0xca1, 410));

function pack(name, members) {
  const dir = path.join(out, `${name}.d`);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir);
  for (const [m, bytes] of Object.entries(members)) fs.writeFileSync(path.join(dir, m), bytes);
  const tarFile = path.join(out, `${name}.tar`);
  execFileSync("tar", ["--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner",
    "--format=ustar", "-cf", tarFile, "-C", dir, ...Object.keys(members)]);
  const gz = zlib.gzipSync(fs.readFileSync(tarFile), { level: 9 });
  gz[4] = gz[5] = gz[6] = gz[7] = 0;  // no time stamp
  fs.writeFileSync(`${tarFile}.gz`, gz);
  fs.rmSync(tarFile);
  return `${tarFile}.gz`;
}

const members = {
  script_4MB: Buffer.from(JSON.stringify(script, null, 1)),
  "bootloader.bin": bootloader,
  "partitions.bin": table,
  "app.bin": app,
  "fs.bin": fsImage,
};
const reference = pack("reference", members);
const changed = pack("changed", { ...members, "app.bin": changedApp });
for (const [m, bytes] of Object.entries(members)) fs.writeFileSync(path.join(out, m), bytes);
fs.writeFileSync(path.join(out, "app_changed.bin"), changedApp);
fs.writeFileSync(path.join(out, "calibration.bin"), calibration);

const unpacked = Object.values(members).reduce((n, b) => n + b.length, 0);
const info = {
  reference, changed, unpacked_bytes: unpacked,
  package_bytes: fs.statSync(reference).size,
  app_bytes: app.length, app_deflate_ratio: ratio(app),
  bootloader_bytes: bootloader.length, fs_bytes: fsImage.length, fs_deflate_ratio: ratio(fsImage),
  changed_page: 0x10000 + CHANGED_PAGE,
  calibration_bytes: calibration.length,
  calibration_deflated: zlib.deflateSync(calibration, { level: 9 }).length,
  script,
};
fs.writeFileSync(path.join(out, "package.json"), JSON.stringify(info, null, 1));
console.log(JSON.stringify({ app_deflate_ratio: info.app_deflate_ratio.toFixed(3),
  calibration_deflated: info.calibration_deflated, unpacked }));
