// Helpers of the `updater gui` API tests: the virtual module, the server, signing in, requests
// with any headers (Host included) and the event stream of a job.
//
// Environment: UPDATER_BINARY and ESP32SIM_BINARY (the built programs), JSON_SCHEMA and
// JSON_VALIDATOR (docs/json-output.schema.json and tests/support/json_lines_validator.cjs).
// UPDATER_COMMAND, a JSON list, runs the server another way (wine and updater.exe); then
// GUI_COM_PORTS (COM names, comma-separated) are mapped in WINEPREFIX to the simulators'
// pseudo-terminals, one each, and paths handed to the server are translated with winepath.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

export const UPDATER = process.env.UPDATER_BINARY;
export const ESP32SIM = process.env.ESP32SIM_BINARY;
const COMMAND = process.env.UPDATER_COMMAND ? JSON.parse(process.env.UPDATER_COMMAND) : [UPDATER];
const COM_PORTS = process.env.GUI_COM_PORTS ? process.env.GUI_COM_PORTS.split(',') : null;
export const UNDER_WINE = COM_PORTS !== null;

function winepath(flag, file) {
  const wine = process.env.UPDATER_WINE || 'wine64';
  const result = spawnSync(wine, ['winepath', flag, file], { encoding: 'utf8',
    env: { ...process.env, WINEDEBUG: '-all' } });
  return result.stdout.trim();
}
// A path of this machine as the server sees it.
export function serverPath(file) {
  return UNDER_WINE ? winepath('-w', file) : file;
}
// A path the server printed, as this machine sees it.
function localPath(file) {
  return UNDER_WINE ? winepath('-u', file) : file;
}

export function tempFolder(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `gui-${name}-`));
}

// Lines of a child's standard output as they come.
function lineReader(child) {
  let pending = '';
  const lines = [];
  const waiters = [];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    pending += chunk;
    let at;
    while ((at = pending.indexOf('\n')) >= 0) {
      lines.push(pending.slice(0, at).replace(/\r$/, ''));
      pending = pending.slice(at + 1);
      waiters.splice(0).forEach((wake) => wake());
    }
  });
  child.on('exit', () => waiters.splice(0).forEach((wake) => wake()));
  return async function next(timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    while (lines.length === 0) {
      if (child.exitCode !== null || child.signalCode !== null) return null;
      const left = deadline - Date.now();
      if (left <= 0) return null;
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
    return lines.shift();
  };
}

// The exit status of a child (128 + signal), waiting at most `timeoutMs`.
export function exitOf(child, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    const done = () => resolve(child.exitCode ?? 128 + os.constants.signals[child.signalCode]);
    if (child.exitCode !== null || child.signalCode !== null) return done();
    const timer = setTimeout(() => reject(new Error('the process did not end')), timeoutMs);
    timer.unref();
    child.on('exit', () => {
      clearTimeout(timer);
      done();
    });
  });
}

// esp32sim on a pseudo-terminal with a flash file of its own; `port` is the server's name for it.
export async function startSim(folder, extra = []) {
  const flash = path.join(folder, `flash-${Math.random().toString(16).slice(2)}.bin`);
  const timing = extra.includes('--timing') ? [] : ['--timing', 'none'];
  let com = null;
  let link = [];
  if (COM_PORTS) {
    com = COM_PORTS.shift();
    if (!com) throw new Error('GUI_COM_PORTS has no port left');
    link = ['--link', path.join(folder, `${com}.tty`)];
  }
  const child = spawn(ESP32SIM, ['--flash', flash, '--flash-size', '4MB', '--boot', 'download',
    ...timing, ...link, ...extra], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await lineReader(child)();
  if (!line || !line.startsWith('port: ')) throw new Error(`esp32sim did not start: ${line}`);
  let pty = line.slice('port: '.length);
  if (com) {
    pty = link[1];
    const device = path.join(process.env.WINEPREFIX, 'dosdevices', com.toLowerCase());
    fs.rmSync(device, { force: true });
    fs.symlinkSync(pty, device);
    child.on('exit', () => COM_PORTS.push(com));
  }
  return { child, flash, pty, port: com ?? pty,
    // Back into the ROM loader, as a reset with the boot pin held low would do: a run's own
    // reset cannot reach a module on a pseudo-terminal, which has no modem lines.
    reset: () => { child.kill('SIGUSR1'); return new Promise((r) => setTimeout(r, 100)); },
    stop: () => { child.kill('SIGTERM'); return exitOf(child).catch(() => {}); } };
}

// The command line, run to its end: { status, stdout, stderr }.
export function updaterCli(args, env = {}) {
  const result = spawnSync(UPDATER, args, { encoding: 'utf8', timeout: 60000,
    env: { ...process.env, ...env } });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

// `updater gui --no-browser ...`: its address, its sign-in file and the key in it.
export async function startGui(args = [], env = {}) {
  const child = spawn(COMMAND[0], [...COMMAND.slice(1), 'gui', '--no-browser', ...args],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  // Under wine the services a program starts (services.exe, winedevice.exe) inherit its output
  // and may outlive it: once the server has ended, its pipes must not keep the tests running.
  child.on('exit', () => {
    child.stdout.unref();
    child.stderr.unref();
  });
  const next = lineReader(child);
  const first = await next();
  const address = first && first.match(/^Serving the page at http:\/\/127\.0\.0\.1:(\d+)\/$/);
  if (!address) {
    const status = await exitOf(child, 60000).catch(() => null);
    return { child, failed: true, status, first, stderr: () => stderr };
  }
  await next();  // "To sign in, open this file ..."
  const signIn = localPath((await next()).trim());
  const token = fs.readFileSync(signIn, 'utf8').match(/name="token" value="([0-9a-f]+)"/)[1];
  const gui = { child, port: Number(address[1]), signIn, token, stderr: () => stderr };
  // Ctrl-C (status 130); under wine, whose processes a signal from outside does not reach as a
  // console event, the page's Quit (status 0).
  gui.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      if (UNDER_WINE && gui.cookie) {
        await request(gui, 'POST', '/api/quit', { headers: pageHeaders(gui) }).catch(() => {});
      } else {
        child.kill(UNDER_WINE ? 'SIGKILL' : 'SIGINT');
      }
    }
    return exitOf(child, 60000);
  };
  return gui;
}

// One request with exactly the headers given (the Host too); resolves with status, headers and
// the body as text (or the raw bytes with `binary`).
export function request(gui, method, target, { headers = {}, body, binary = false } = {}) {
  return new Promise((resolve, reject) => {
    const all = { Host: `127.0.0.1:${gui.port}`, ...headers };
    for (const [name, value] of Object.entries(all)) if (value === undefined) delete all[name];
    if (body !== undefined && all['Content-Length'] === undefined) {
      all['Content-Length'] = Buffer.byteLength(body);
    }
    const req = http.request({ host: '127.0.0.1', port: gui.port, method, path: target,
      headers: all, setHost: false });
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const bytes = Buffer.concat(chunks);
        resolve({ status: res.statusCode, headers: res.headers,
          body: binary ? bytes : bytes.toString('utf8') });
      });
    });
    req.on('error', reject);
    req.setTimeout(60000, () => req.destroy(new Error(`${method} ${target} timed out`)));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Signs in with the key of the sign-in file, as its form does; returns the session cookie.
export async function signIn(gui) {
  const answer = await request(gui, 'POST', '/login', {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: 'null' },
    body: `token=${gui.token}`,
  });
  if (answer.status !== 200) throw new Error(`sign-in refused: ${answer.status} ${answer.body}`);
  const cookie = answer.headers['set-cookie'][0];
  gui.setCookie = cookie;
  gui.cookie = cookie.split(';')[0];
  return gui.cookie;
}

// The headers of the page's own requests.
export function pageHeaders(gui, change = true) {
  return { Cookie: gui.cookie, Origin: `http://127.0.0.1:${gui.port}`,
    ...(change ? { 'X-Updater-Gui': '1', 'Content-Type': 'application/json' } : {}) };
}

export async function api(gui, method, target, body) {
  const answer = await request(gui, method, target, { headers: pageHeaders(gui, method !== 'GET'),
    body: body === undefined ? undefined : JSON.stringify(body) });
  let json = null;
  try { json = JSON.parse(answer.body); } catch { /* not JSON */ }
  return { ...answer, json };
}

// The whole event stream of a job: the raw text and the events, until "done".
export function eventStream(gui, id, headers = pageHeaders(gui, false)) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: gui.port, path: `/api/jobs/${id}/events`,
      headers: { Host: `127.0.0.1:${gui.port}`, Accept: 'text/event-stream', ...headers },
      setHost: false });
    req.on('response', (res) => {
      let raw = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { raw += c; });
      res.on('end', () => {
        const events = [];
        let done = null;
        for (const block of raw.split('\n\n')) {
          const data = block.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6));
          if (data.length === 0) continue;
          if (block.includes('event: done')) done = JSON.parse(data[0]);
          else events.push(JSON.parse(data.join('\n')));
        }
        resolve({ status: res.statusCode, raw, events, done });
      });
    });
    req.on('error', reject);
    req.setTimeout(120000, () => req.destroy(new Error('the event stream did not end')));
    req.end();
  });
}

// Starts a job and follows it to its end.
export async function runJob(gui, body) {
  const started = await api(gui, 'POST', '/api/jobs', body);
  if (started.status !== 202) return { started };
  const stream = await eventStream(gui, started.json.id);
  return { started, ...stream };
}

// The validator's verdict on a stream of events (one JSON object a line): '' when it passes.
export function schemaFaults(events) {
  const file = path.join(tempFolder('events'), 'events.jsonl');
  fs.writeFileSync(file, events.map((e) => JSON.stringify(e)).join('\n') + '\n');
  const result = spawnSync(process.execPath, [process.env.JSON_VALIDATOR, process.env.JSON_SCHEMA,
    file], { encoding: 'utf8' });
  return result.status === 0 ? '' : result.stderr || `validator status ${result.status}`;
}

// The fields of all result events, later ones over earlier ones.
export function results(events) {
  return Object.assign({}, ...events.filter((e) => e.event === 'result'));
}
