// A Web Serial-like port over a pseudo-terminal, enough for esptool-js's Transport: open/close,
// readable/writable web streams, getInfo, a no-op setSignals (a pty has no modem lines) and an
// in-place setBaudRate (stty on the pty, so the simulator sees the host's line speed).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import tty from "node:tty";

export class PtySerialPort {
  constructor(path) {
    this.path = path;
    this.readable = null;
    this.writable = null;
    this.fd = -1;
  }

  stty(...args) {
    execFileSync("stty", ["-F", this.path, ...args], { timeout: 5000 });
  }

  async open({ baudRate }) {
    this.fd = fs.openSync(this.path, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
    this.stty("raw", "-echo", "-hupcl", "clocal", String(baudRate));
    this.input = new tty.ReadStream(this.fd);
    this.output = new tty.WriteStream(this.fd);
    const input = this.input;
    this.readable = new ReadableStream({
      start(controller) {
        input.on("data", (chunk) => controller.enqueue(new Uint8Array(chunk)));
        input.on("end", () => controller.close());
        input.on("error", (e) => controller.error(e));
      },
      cancel() {
        input.pause();
      },
    });
    const output = this.output;
    this.writable = new WritableStream({
      write(chunk) {
        return new Promise((resolve, reject) =>
          output.write(Buffer.from(chunk), (err) => (err ? reject(err) : resolve())),
        );
      },
    });
  }

  async setBaudRate(baud) {
    this.stty(String(baud));
  }

  async setSignals() {}

  getInfo() {
    return {};
  }

  async close() {
    this.input?.destroy();
    this.output?.destroy();
    this.readable = null;
    this.writable = null;
    if (this.fd >= 0) {
      try {
        fs.closeSync(this.fd);
      } catch {
        // already closed with the streams
      }
      this.fd = -1;
    }
  }
}
