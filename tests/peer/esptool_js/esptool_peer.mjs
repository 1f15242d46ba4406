// esptool-js (the pinned npm package, unmodified) drives esp32sim through a pseudo-terminal:
// connect without reset, chip description, MAC, flash id and size, stub upload, baud change,
// compressed 1 MiB write with MD5 check, read back, erase region, erase chip.
// Usage: node esptool_peer.mjs <esp32sim binary> <repository root>
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { pathToFileURL } from "node:url";

import { PtySerialPort } from "./serial_adapter.mjs";

const [simBinary, repoRoot] = process.argv.slice(2);
const { ESPLoader, Transport } = await import(
  pathToFileURL(path.join(repoRoot, "node_modules/esptool-js/lib/index.js")).href
);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "esptool-peer-"));
const flashFile = path.join(dir, "flash.bin");
const logFile = path.join(dir, "commands.log");
const link = path.join(dir, "ttyESP");
const MAC = "24:0A:C4:12:34:56";

const sim = spawn(simBinary, ["--flash", flashFile, "--flash-size", "4MB", "--mac", MAC,
  "--link", link, "--log", logFile], { stdio: ["ignore", "pipe", "inherit"] });
let finished = false;
function stopSimulator() {
  if (sim.exitCode === null && sim.signalCode === null) sim.kill("SIGKILL");
}
process.on("exit", stopSimulator);
const guard = setTimeout(() => {
  console.error("FAIL: the peer test took longer than 50 s");
  stopSimulator();
  process.exit(1);
}, 50_000);

function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
  console.log(`ok: ${what}`);
}

async function firstLine() {
  const lines = readline.createInterface({ input: sim.stdout });
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error("esp32sim printed no port line")), 5000);
    lines.once("line", (l) => {
      clearTimeout(t);
      resolve(l);
    });
    sim.once("exit", (code) => reject(new Error(`esp32sim exited early (${code})`)));
  });
}

function pattern(size) {
  // Half text-like (compresses), half pseudo-random (does not): a realistic image.
  const data = new Uint8Array(size);
  let x = 12345;
  for (let i = 0; i < size; i++) {
    if ((i >> 12) % 2 === 0) {
      data[i] = 0x20 + ((i * 7) % 90);
    } else {
      x = (Math.imul(x, 1103515245) + 12345) >>> 0;
      data[i] = x >>> 24;
    }
  }
  return data;
}

const md5 = (bytes) => crypto.createHash("md5").update(bytes).digest("hex");
const u32 = (v) => [v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, (v >>> 24) & 0xff];

let port;
try {
  const portLine = await firstLine();
  check(/^port: \/dev\/pts\/\d+$/.test(portLine), `first line names the pty (${portLine})`);

  port = new PtySerialPort(link);
  const transport = new Transport(port, false);
  const terminal = { clean() {}, writeLine(s) { console.log(`  | ${s}`); }, write() {} };
  const loader = new ESPLoader({ transport, baudrate: 921600, romBaudrate: 115200, terminal });

  const description = await loader.main("no_reset");
  check(loader.chip.CHIP_NAME === "ESP32", "chip detected as ESP32");
  // esptool-js words the revision with its major number only ("revision 3").
  check(description === "ESP32-D0WD-V3 (revision 3)", `chip description (${description})`);
  const mac = await loader.chip.readMac(loader);
  check(mac === MAC.toLowerCase(), `MAC read from efuse (${mac})`);
  check(loader.IS_STUB === true, "stub uploaded and running");
  const flashId = await loader.readFlashId();
  check(flashId === 0x1640ef, `flash id 0x${flashId.toString(16)}`);
  check((await loader.detectFlashSize()) === "4MB", "flash size detected as 4MB");

  const image = pattern(1024 * 1024);
  const address = 0x10000;
  await loader.writeFlash({
    fileArray: [{ data: image, address }],
    flashSize: "keep", flashMode: "keep", flashFreq: "keep",
    eraseAll: false, compress: true,
    calculateMD5Hash: (bytes) => md5(bytes),
  });
  check(true, "compressed write of 1 MiB verified by the stub's MD5");

  const back = await loader.readFlash(address, image.length);
  check(back.length === image.length && Buffer.compare(Buffer.from(back), Buffer.from(image)) === 0,
    "bytes read back equal bytes written");
  let onDisk = fs.readFileSync(flashFile);
  check(onDisk.length === 4 * 1024 * 1024, "flash file is 4 MiB");
  check(Buffer.compare(onDisk.subarray(address, address + image.length), Buffer.from(image)) === 0,
    "flash file holds the image at 0x10000");
  check(onDisk.subarray(0, address).every((b) => b === 0xff), "flash before the image is erased");

  // esptool-js has no erase-region helper: send ERASE_REGION (0xD1) directly.
  await loader.checkCommand("erase region", 0xd1,
    new Uint8Array([...u32(0x20000), ...u32(0x30000)]), 0, 0, 30_000);
  onDisk = fs.readFileSync(flashFile);
  check(onDisk.subarray(0x20000, 0x50000).every((b) => b === 0xff), "erased region is blank");
  check(Buffer.compare(onDisk.subarray(0x10000, 0x20000), Buffer.from(image.subarray(0, 0x10000))) === 0 &&
    Buffer.compare(onDisk.subarray(0x50000, 0x110000), Buffer.from(image.subarray(0x40000))) === 0,
    "data around the erased region is kept");

  await loader.eraseFlash();
  onDisk = fs.readFileSync(flashFile);
  check(onDisk.every((b) => b === 0xff), "chip erase leaves the whole flash blank");

  const log = fs.readFileSync(logFile, "utf8");
  check(log.includes("CHANGE_BAUDRATE 921600\n") && log.includes("BAUD 921600\n"),
    "log shows the baud change");
  check(log.includes("ERASE_REGION 0x00020000 0x00030000\n"), "log shows the erase region");
  check(log.includes("STUB running\n"), "log shows the stub accepted");
  finished = true;
} catch (e) {
  console.error(`FAIL: ${e.stack || e}`);
} finally {
  clearTimeout(guard);
  await port?.close().catch(() => {});
  stopSimulator();
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(finished ? 0 : 1);
