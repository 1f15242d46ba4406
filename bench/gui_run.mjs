// The benchmark's G1: the reference package (S1) flashed onto a blank module through the page's
// API, against the command line on the same virtual module (--timing real, a blank flash file
// with the same MAC each time), alternating, in one run. Prints the medians: the ratio of the
// wall times (API: from the job request to its last event; command line: the process's run),
// and the time from the request to the job's "start" event as the page receives it.
//
// Usage: node gui_run.mjs UPDATER ESP32SIM PACKAGE WORK [ROUNDS]
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const [updater, sim, pkg, work, roundsText = '3'] = process.argv.slice(2);
const rounds = Number(roundsText);
const MAC = '24:0A:C4:00:00:61';
const BAUD = '921600';

function firstLine(child) {
  return new Promise((resolve) => {
    let text = '';
    child.stdout.setEncoding('utf8');
    const onData = (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        child.stdout.off('data', onData);
        resolve(text.slice(0, text.indexOf('\n')));
      }
    };
    child.stdout.on('data', onData);
    child.on('exit', () => resolve(text));
  });
}

async function startSim(name) {
  const flash = path.join(work, `${name}.flash`);
  fs.rmSync(flash, { force: true });
  const child = spawn(sim, ['--flash', flash, '--flash-size', '4MB', '--mac', MAC, '--timing', 'real',
    '--boot', 'download'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const line = await firstLine(child);
  return { child, flash, port: line.replace('port: ', '') };
}

function stopSim(s) {
  return new Promise((resolve) => {
    s.child.on('exit', resolve);
    s.child.kill('SIGTERM');
  });
}

function send(port, method, target, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target,
      headers: { Host: `127.0.0.1:${port}`, ...headers,
        ...(body !== undefined ? { 'Content-Length': Buffer.byteLength(body) } : {}) } });
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
        body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// The gui, signed in: its port and the page's headers.
async function startGui() {
  const child = spawn(updater, ['gui', '--no-browser'], { stdio: ['ignore', 'pipe', 'ignore'],
    env: { ...process.env, XDG_STATE_HOME: path.join(work, 'state') } });
  let text = '';
  child.stdout.setEncoding('utf8');
  await new Promise((resolve) => child.stdout.on('data', (c) => {
    text += c;
    if (text.split('\n').length > 3) resolve();
  }));
  const port = Number(text.match(/127\.0\.0\.1:(\d+)\//)[1]);
  const file = text.split('\n')[2].trim();
  const token = fs.readFileSync(file, 'utf8').match(/value="([0-9a-f]+)"/)[1];
  const login = await send(port, 'POST', '/login', { 'Content-Type': 'application/x-www-form-urlencoded',
    Origin: 'null' }, `token=${token}`);
  const cookie = login.headers['set-cookie'][0].split(';')[0];
  const headers = { Cookie: cookie, Origin: `http://127.0.0.1:${port}`, 'X-Updater-Gui': '1' };
  return { child, port, headers };
}

// One flash through the API: { wall, toStart } in seconds.
async function apiFlash(gui, upload, simPort) {
  const t0 = process.hrtime.bigint();
  const started = await send(gui.port, 'POST', '/api/jobs', { ...gui.headers, 'Content-Type': 'application/json' },
    JSON.stringify({ command: 'flash', port: simPort, mode: 'ftdi', speed: Number(BAUD), options: { package: upload } }));
  if (started.status !== 202) throw new Error(`job refused: ${started.body}`);
  const id = JSON.parse(started.body).id;
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: gui.port, path: `/api/jobs/${id}/events`,
      headers: { Host: `127.0.0.1:${gui.port}`, Cookie: gui.headers.Cookie } });
    let toStart = null;
    let end = null;
    let wall = null;
    let buffer = '';
    req.on('response', (res) => {
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        buffer += chunk;
        const now = Number(process.hrtime.bigint() - t0) / 1e9;
        if (toStart === null && buffer.includes('"event":"start"')) toStart = now;
        if (wall === null && /"event":"end"/.test(buffer)) {
          wall = now;
          end = JSON.parse(buffer.split('\n').find((l) => l.includes('"event":"end"')).slice(6));
        }
      });
      res.on('end', () => (end && end.status === 0 ? resolve({ wall, toStart })
        : reject(new Error(`the flash failed: ${buffer.slice(-400)}`))));
    });
    req.on('error', reject);
    req.end();
  });
}

function cliFlash(simPort) {
  const t0 = process.hrtime.bigint();
  const result = spawnSync(updater, ['--ftdi', '-p', simPort, '-s', BAUD, 'flash', '-t', pkg],
    { encoding: 'utf8', env: { ...process.env, XDG_STATE_HOME: path.join(work, 'state') } });
  if (result.status !== 0) throw new Error(`the command line failed: ${result.stderr}`);
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

fs.mkdirSync(work, { recursive: true });
const gui = await startGui();
const up = await send(gui.port, 'POST', '/api/uploads', { ...gui.headers, 'Content-Type': 'application/octet-stream' },
  fs.readFileSync(pkg));
const upload = JSON.parse(up.body).upload;
const cli = [];
const api = [];
const toStart = [];
let same = true;
for (let i = 0; i < rounds; i++) {
  let s = await startSim('cli');
  cli.push(cliFlash(s.port));
  await stopSim(s);
  const cliFlashFile = fs.readFileSync(s.flash);
  s = await startSim('api');
  const r = await apiFlash(gui, upload, s.port);
  await stopSim(s);
  api.push(r.wall);
  toStart.push(r.toStart);
  if (!cliFlashFile.equals(fs.readFileSync(s.flash))) same = false;
}
await send(gui.port, 'POST', '/api/quit', gui.headers);
const ratio = median(api) / median(cli);
const result = { rounds, cli_s: cli, api_s: api, to_start_ms: toStart.map((t) => t * 1000), ratio,
  to_start_median_ms: median(toStart) * 1000, same_flash: same };
fs.writeFileSync(path.join(work, 'G1.json'), JSON.stringify(result) + '\n');
const f = (x, d = 2) => x.toFixed(d);
console.log(`| G1 S1 through the API / command line | ${f(median(api))} s / ${f(median(cli))} s | ratio ${f(ratio, 3)} (goal <= 1.03) | request to "start" ${f(median(toStart) * 1000, 1)} ms (goal <= 100 ms) | flash identical: ${same ? 'yes' : 'no'} |`);
