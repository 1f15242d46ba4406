// Helpers of the page's browser tests: virtual modules on RFC 2217 (their DTR/RTS reset the
// module the way an adapter's auto-reset does, so every job finds its loader), `updater gui`,
// and headless Chromium from Debian, signed in through the sign-in file as a person would.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

export const UPDATER = process.env.UPDATER_BINARY;
export const ESP32SIM = process.env.ESP32SIM_BINARY;
export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
// Where the tests leave their screenshots (the build folder).
export const SHOTS = process.env.SCREENSHOT_DIR || path.join(os.tmpdir(), 'updater-page-shots');

export function tempFolder(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `page-${name}-`));
}

// The first line of a child's standard output.
function firstLine(child, timeoutMs = 20000) {
  return new Promise((resolve) => {
    let text = '';
    const timer = setTimeout(() => resolve(null), timeoutMs);
    child.stdout.setEncoding('utf8');
    const onData = (chunk) => {
      text += chunk;
      const at = text.indexOf('\n');
      if (at >= 0) {
        clearTimeout(timer);
        child.stdout.off('data', onData);
        resolve(text.slice(0, at));
      }
    };
    child.stdout.on('data', onData);
    child.on('exit', () => { clearTimeout(timer); resolve(null); });
  });
}

export function exitOf(child, timeoutMs = 30000) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve(child.exitCode);
    const timer = setTimeout(() => { child.kill('SIGKILL'); resolve(null); }, timeoutMs);
    child.on('exit', (code) => { clearTimeout(timer); resolve(code); });
  });
}

// esp32sim serving RFC 2217 on a free loopback port (or on a pseudo-terminal, which has no
// reset lines, with `pty`), with a flash file of its own.
export async function startSim(folder, extra = [], { pty = false } = {}) {
  const flash = path.join(folder, `flash-${Math.random().toString(16).slice(2)}.bin`);
  // Port 0: esp32sim takes a free one and names it in its first line.
  const link = pty ? [] : ['--rfc2217', '127.0.0.1:0'];
  const child = spawn(ESP32SIM, ['--flash', flash, '--flash-size', '4MB', '--timing', 'none',
    ...link, ...extra], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await firstLine(child);
  if (!line || !line.startsWith('port: ')) {
    child.kill('SIGKILL');
    throw new Error(`esp32sim did not start: ${line}`);
  }
  child.stdout.resume();
  return { child, flash, port: line.slice('port: '.length),
    // Power back after a cut, as a reset of the board does.
    reset: () => { child.kill('SIGUSR1'); return new Promise((r) => setTimeout(r, 100)); },
    stop: () => { child.kill('SIGTERM'); return exitOf(child); } };
}

// The command line on a module: { status, stdout, stderr }.
export function updaterCli(args, env = {}) {
  const result = spawnSync(UPDATER, args, { encoding: 'utf8', timeout: 120000, env: { ...process.env, ...env } });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

// `updater gui --no-browser`: the page's address and the sign-in file.
export async function startGui(args = [], env = {}) {
  const child = spawn(UPDATER, ['gui', '--no-browser', ...args],
    { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  let text = '';
  child.stdout.setEncoding('utf8');
  const printed = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 20000);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (/Press Ctrl-C to stop/.test(text)) { clearTimeout(timer); resolve(text); }
    });
    child.on('exit', () => { clearTimeout(timer); resolve(null); });
  });
  if (!printed) throw new Error(`updater gui did not start: ${text}`);
  const address = printed.match(/Serving the page at (http:\/\/127\.0\.0\.1:\d+\/)/)[1];
  const signIn = printed.match(/^\s+(\S+open-updater\.html)\s*$/m)[1];
  return { child, address, signIn,
    stop: () => { if (child.exitCode === null) child.kill('SIGINT'); return exitOf(child, 40000); } };
}

// Debian's Chromium, headless, with a profile of its own that is removed afterwards.
export async function startBrowser() {
  const profile = tempFolder('profile');
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true, args,
    userDataDir: profile, defaultViewport: { width: 1280, height: 800 } });
  return { browser,
    close: async () => { await browser.close().catch(() => {}); fs.rmSync(profile, { recursive: true, force: true }); } };
}

// A page signed in through the sign-in file; every console error and page error is collected.
export async function openPage(browser, gui, downloads) {
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()} (${message.location()?.url ?? ''})`);
  });
  page.on('pageerror', (error) => problems.push(`page: ${error.message}`));
  page.on('response', (response) => {
    if (response.status() >= 400) problems.push(`answer: ${response.status()} ${response.url()}`);
  });
  page.on('requestfailed', (request) => {
    // A download ends its request early in headless mode; anything else is a fault.
    // and the page closes an event stream once its job is done.
    const ended = /\/events$/.test(request.url()) && request.failure()?.errorText === 'net::ERR_ABORTED';
    if (!ended && !/\/download$|\/api\/record$/.test(request.url())) problems.push(`request: ${request.url()} ${request.failure()?.errorText}`);
  });
  if (downloads) {
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  }
  await page.goto(`file://${gui.signIn}`);
  await page.waitForFunction((address) => location.href === address, { timeout: 20000 }, gui.address);
  await page.waitForSelector('#session:not(:empty)');
  await page.waitForFunction(() => !document.getElementById('session').textContent.startsWith('Connecting'));
  return { page, problems };
}

export async function screenshot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: false });
}

// A file to appear in a folder, whole (Chromium writes *.crdownload first).
export async function downloaded(folder, name, timeoutMs = 20000) {
  const file = path.join(folder, name);
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (fs.existsSync(file) && !fs.readdirSync(folder).some((f) => f.endsWith('.crdownload'))) return file;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${name} was not downloaded: ${fs.readdirSync(folder).join(', ')}`);
}

// The demo's firmware package (./run demo builds the same), made with the system's tar.
export function demoPackage(folder) {
  const dir = path.join(folder, 'demo-pkg');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'bootloader.bin'), Buffer.alloc(24576, 0o351));
  fs.writeFileSync(path.join(dir, 'partitions.bin'), Buffer.alloc(3072, 0o252));
  let app = '';
  for (let i = 1; i <= 4000; i += 1) app += `application block ${String(i).padStart(6, '0')}: demo firmware 1.0.0\n`;
  fs.writeFileSync(path.join(dir, 'app.bin'), app);
  fs.writeFileSync(path.join(dir, 'fs.bin'), Buffer.alloc(65536, 0));
  fs.writeFileSync(path.join(dir, 'script_4MB'), JSON.stringify({ version: '1.0.0', script: [
    ['e', 'nvs', ''], ['w', 'bootloader', 'bootloader.bin'], ['w', 'partitions', 'partitions.bin'],
    ['w', 'ota_0', 'app.bin'], ['w', 'fs', 'fs.bin']] }, null, 2));
  const file = path.join(folder, 'firmware-1.0.0.tar.gz');
  const made = spawnSync('tar', ['-C', dir, '-czf', file, 'script_4MB', 'bootloader.bin', 'partitions.bin', 'app.bin', 'fs.bin']);
  if (made.status !== 0) throw new Error(`tar failed: ${made.stderr}`);
  return file;
}
