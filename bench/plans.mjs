// The esptool-js side of each scenario: the same erases and writes that `updater` carries out
// for the reference package (the script's erase pass, the file-system and NVS erases, each
// image filled to its partition, the boot selection record), as one esptool-js session.
//
// Usage: node plans.mjs <package dir> <scenario> <flash file> <log file> <plan.json>
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

const [dir, scenario, flash, log, planFile] = process.argv.slice(2);
const info = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8"));

const PART = {
  bootloader: [0x1000, 0x7000], partitions: [0x8000, 0x1000], nvs: [0x9000, 0x7000],
  factory: [0x10000, 0x180000], otadata: [0x190000, 0x1000], fs: [0x380000, 0x7f000],
};

function filled(bytes, size) {
  const out = new Uint8Array(size).fill(0xff);
  out.set(bytes.subarray(0, Math.min(bytes.length, size)));
  return out;
}

// The boot selection record choosing `factory` for an image of `imageSize` bytes: sequence
// words, the image size, 16 bytes of 0xFF and a CRC-32 over four 0xFF bytes and the first 36.
function bootRecord(imageSize) {
  const buf = new Uint8Array(4 + 40).fill(0);
  buf.fill(0xff, 0, 4);
  const v = new DataView(buf.buffer);
  v.setUint32(4 + 0, 0, true);
  v.setUint32(4 + 4, 1, true);
  v.setUint32(4 + 8, 0, true);
  v.setUint32(4 + 12, imageSize, true);
  v.setUint32(4 + 16, 0, true);
  buf.fill(0xff, 4 + 20, 4 + 36);
  v.setUint32(4 + 36, zlib.crc32(buf.subarray(0, 40)) >>> 0, true);
  return filled(buf.subarray(4), PART.otadata[1]);
}

const work = path.dirname(planFile);
function file(name, bytes) {
  const p = path.join(work, name);
  fs.writeFileSync(p, bytes);
  return p;
}

function flashPackage(appName) {
  const read = (m) => new Uint8Array(fs.readFileSync(path.join(dir, m)));
  const app = read(appName);
  const erase = (name) => ({ op: "erase", address: PART[name][0], size: PART[name][1] });
  const write = (name, bytes) =>
    ({ op: "write", address: PART[name][0], file: file(`${name}.bin`, filled(bytes, PART[name][1])) });
  return [
    erase("nvs"), erase("factory"),       // the script's erase pass
    erase("nvs"),                          // NVS once more after the pass
    write("bootloader", read("bootloader.bin")),
    write("partitions", read("partitions.bin")),
    write("factory", app),
    write("fs", read("fs.bin")),
    { op: "write", address: PART.otadata[0], file: file("otadata.bin", bootRecord(app.length)) },
  ];
}

let steps;
switch (scenario) {
  case "S1":
  case "S2":
    steps = flashPackage("app.bin");
    break;
  case "S3":
    steps = flashPackage("app_changed.bin");
    break;
  case "S6":
    steps = [{ op: "erase_all" }];
    break;
  case "CAL":
    steps = [{ op: "write", address: 0x10000, file: path.join(dir, "calibration.bin") }];
    break;
  default:
    throw new Error(`no esptool-js plan for ${scenario}`);
}
fs.writeFileSync(planFile, JSON.stringify({ flash, log, baud: 921600, flash_size: "4MB", steps }));
