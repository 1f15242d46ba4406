// Runs esptool-js (the pinned npm package, unmodified) against a fresh esp32sim with real timing
// and carries out a list of writes and erases, the way a user of esptool-js would do the same
// job by hand. Prints one JSON line: wall time of the session, the time of each step, and the
// simulator's link statistics.
//
// Usage: node esptool_js_run.mjs <esp32sim> <repo root> <plan.json>
// plan.json: { "flash": "flash.bin", "log": "sim.log", "baud": 921600, "flash_size": "4MB",
//              "steps": [ {"op": "write", "address": 65536, "file": "x.bin"},
//                         {"op": "erase", "address": 36864, "size": 28672},
//                         {"op": "erase_all"} ] }
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { pathToFileURL } from "node:url";

import { PtySerialPort } from "../tests/peer/esptool_js/serial_adapter.mjs";

const [simBinary, repoRoot, planFile] = process.argv.slice(2);
const plan = JSON.parse(fs.readFileSync(planFile, "utf8"));
const { ESPLoader, Transport } = await import(
  pathToFileURL(path.join(repoRoot, "node_modules/esptool-js/lib/index.js")).href
);

const link = `${plan.flash}.tty`;
const sim = spawn(simBinary, ["--flash", plan.flash, "--flash-size", plan.flash_size ?? "4MB",
  "--timing", "real", "--link", link, "--log", plan.log], { stdio: ["ignore", "pipe", "inherit"] });
const simExited = new Promise((resolve) => sim.once("exit", resolve));
process.on("exit", () => {
  if (sim.exitCode === null && sim.signalCode === null) sim.kill("SIGKILL");
});

async function firstLine() {
  const lines = readline.createInterface({ input: sim.stdout });
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error("esp32sim printed no port line")), 10_000);
    lines.once("line", (l) => {
      clearTimeout(t);
      resolve(l);
    });
  });
}

const u32 = (v) => [v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, (v >>> 24) & 0xff];
const md5 = (bytes) => crypto.createHash("md5").update(bytes).digest("hex");

let port;
const result = { ok: false, steps: [] };
try {
  await firstLine();
  port = new PtySerialPort(link);
  const transport = new Transport(port, false);
  // esptool-js's own summary of each write: "Wrote N bytes (M compressed) at 0x... in T seconds."
  const wrote = [];
  const terminal = {
    clean() {},
    write() {},
    writeLine(s) {
      const m = /^Wrote .* in ([\d.]+) seconds/.exec(s);
      if (m) wrote.push(Number(m[1]));
    },
  };
  const loader = new ESPLoader({ transport, baudrate: plan.baud, romBaudrate: 115200, terminal });
  const started = performance.now();
  await loader.main("no_reset");
  result.connect_s = (performance.now() - started) / 1000;
  for (const step of plan.steps) {
    const t0 = performance.now();
    if (step.op === "write") {
      const data = new Uint8Array(fs.readFileSync(step.file));
      const before = wrote.length;
      await loader.writeFlash({
        fileArray: [{ data, address: step.address }],
        flashSize: "keep", flashMode: "keep", flashFreq: "keep",
        eraseAll: false, compress: true,
        calculateMD5Hash: (bytes) => md5(bytes),
      });
      step.wrote_s = wrote.length > before ? wrote[wrote.length - 1] : null;
    } else if (step.op === "erase") {
      // esptool-js has no erase-region helper: ERASE_REGION (0xD1) as esptool sends it.
      await loader.checkCommand("erase region", 0xd1,
        new Uint8Array([...u32(step.address), ...u32(step.size)]), 0, 0, 60_000);
    } else if (step.op === "erase_all") {
      await loader.eraseFlash();
    } else {
      throw new Error(`unknown step ${step.op}`);
    }
    result.steps.push({ ...step, seconds: (performance.now() - t0) / 1000 });
  }
  result.wall_s = (performance.now() - started) / 1000;
  result.ok = true;
} catch (e) {
  result.error = String(e.stack || e);
} finally {
  await port?.close().catch(() => {});
  sim.kill("SIGTERM");
  await simExited;
}
console.log(JSON.stringify(result));
process.exit(result.ok ? 0 : 1);
