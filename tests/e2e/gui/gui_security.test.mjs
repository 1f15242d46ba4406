// `updater gui`: what another web page, another address or a stale session cannot do. Each
// refusal has its status, and nothing is started by a refused request.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { api, eventStream, exitOf, pageHeaders, request, serverPath, signIn, startGui, startSim,
  tempFolder, UNDER_WINE } from './gui_helpers.mjs';

let gui;
let sim;
let folder;

before(async () => {
  folder = tempFolder('security');
  sim = await startSim(folder);
  gui = await startGui([], { XDG_STATE_HOME: serverPath(path.join(folder, 'state')) });
  assert.ok(!gui.failed, `the server did not start: ${gui.first} ${gui.stderr()}`);
  await signIn(gui);
});

after(async () => {
  if (gui && !gui.failed) await gui.stop();
  if (sim) await sim.stop();
});

async function jobCount() {
  const list = await api(gui, 'GET', '/api/jobs');
  assert.equal(list.status, 200);
  return list.json.jobs.length;
}

test('the sign-in file is its owner\'s alone and the session cookie is locked to this server', () => {
  // Windows keeps owners apart by the folder's access list, which wine does not model.
  if (!UNDER_WINE) {
    assert.equal(fs.statSync(gui.signIn).mode & 0o077, 0, 'the sign-in file is readable by others');
    assert.equal(fs.statSync(path.dirname(gui.signIn)).mode & 0o077, 0);
  }
  assert.match(gui.token, /^[0-9a-f]{32,}$/, 'the key holds at least 128 bits');
  const attributes = gui.setCookie.split(';').map((a) => a.trim());
  assert.equal(attributes[0].split('=')[0], `updater-gui-${gui.port}`);
  assert.ok(attributes.includes('HttpOnly'));
  assert.ok(attributes.includes('SameSite=Strict'));
  // The key is not the session: knowing one does not give the other.
  assert.notEqual(attributes[0].split('=')[1], gui.token);
});

test('the sign-in refuses a wrong key and leads to an address without the key', async () => {
  const wrong = await request(gui, 'POST', '/login', {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: 'null' },
    body: `token=${'0'.repeat(32)}`,
  });
  assert.equal(wrong.status, 403);
  assert.equal(wrong.headers['set-cookie'], undefined);
  const right = await request(gui, 'POST', '/login', {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: 'null' },
    body: `token=${gui.token}`,
  });
  assert.equal(right.status, 200);
  assert.match(right.body, /url=\/"/);
  assert.ok(!right.body.includes(gui.token));
});

test('every request without the session is refused', async () => {
  for (const [method, target] of [['GET', '/'], ['GET', '/page.js'], ['GET', '/api/ports'],
    ['GET', '/api/jobs'], ['POST', '/api/jobs'], ['POST', '/api/quit']]) {
    const answer = await request(gui, method, target, {
      headers: { 'X-Updater-Gui': '1', 'Content-Type': 'application/json',
        Origin: `http://127.0.0.1:${gui.port}` },
      body: method === 'POST' ? JSON.stringify({ command: 'wmac', port: sim.port, mode: 'ftdi' }) : undefined,
    });
    assert.equal(answer.status, 401, `${method} ${target}`);
  }
  const forged = await request(gui, 'GET', '/api/jobs', {
    headers: { Cookie: `updater-gui-${gui.port}=${gui.token}` },
  });
  assert.equal(forged.status, 401, 'the sign-in key is no session');
  assert.equal(await jobCount(), 0);
});

test('a Host other than this server\'s loopback name and port is refused (DNS rebinding)', async () => {
  for (const host of ['evil.example', `evil.example:${gui.port}`, '127.0.0.1', `127.0.0.1:${gui.port + 1}`,
    `localhost.evil.example:${gui.port}`, `192.168.1.1:${gui.port}`]) {
    const answer = await request(gui, 'GET', '/api/jobs', { headers: { ...pageHeaders(gui, false), Host: host } });
    assert.equal(answer.status, 421, host);
  }
  const none = await request(gui, 'GET', '/api/jobs', { headers: { ...pageHeaders(gui, false), Host: undefined } });
  assert.ok([400, 421].includes(none.status), `no Host: ${none.status}`);
  const local = await request(gui, 'GET', '/api/jobs', {
    headers: { ...pageHeaders(gui, false), Host: `localhost:${gui.port}`, Origin: `http://localhost:${gui.port}` },
  });
  assert.equal(local.status, 200);
});

test('cross-origin requests are refused: a POST, the event stream and a WebSocket upgrade', async () => {
  const evil = { ...pageHeaders(gui), Origin: 'http://evil.example' };
  const post = await request(gui, 'POST', '/api/jobs', {
    headers: evil, body: JSON.stringify({ command: 'erase_all', port: sim.port, mode: 'ftdi' }),
  });
  assert.equal(post.status, 403);
  assert.equal(post.headers['access-control-allow-origin'], undefined);
  assert.equal(await jobCount(), 0);

  // A job of the page's own, to aim the event stream at.
  await sim.reset();
  const job = await api(gui, 'POST', '/api/jobs', { command: 'wmac', port: sim.port, mode: 'ftdi' });
  assert.equal(job.status, 202, job.body);
  const stream = await eventStream(gui, job.json.id, { Cookie: gui.cookie, Origin: 'http://evil.example' });
  assert.equal(stream.status, 403);
  assert.equal(stream.events.length, 0);
  const fetchMetadata = await eventStream(gui, job.json.id, { Cookie: gui.cookie, 'Sec-Fetch-Site': 'cross-site' });
  assert.equal(fetchMetadata.status, 403);
  const own = await eventStream(gui, job.json.id);
  assert.equal(own.status, 200);
  assert.equal(own.done.status, 0);

  const upgrade = await request(gui, 'GET', `/api/jobs/${job.json.id}/events`, {
    headers: { Cookie: gui.cookie, Origin: 'http://evil.example', Connection: 'Upgrade',
      Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' },
  });
  assert.equal(upgrade.status, 403);
});

test('a state-changing request without the page\'s header is refused (a cross-site form)', async () => {
  const before = await jobCount();
  const form = await request(gui, 'POST', '/api/jobs', {
    headers: { Cookie: gui.cookie, 'Content-Type': 'text/plain' },
    body: JSON.stringify({ command: 'erase_all', port: sim.port, mode: 'ftdi' }),
  });
  assert.equal(form.status, 403);
  const quit = await request(gui, 'POST', '/api/quit', { headers: { Cookie: gui.cookie } });
  assert.equal(quit.status, 403);
  assert.equal(await jobCount(), before);
  assert.equal(gui.child.exitCode, null, 'the server still runs');
});

test('only the built-in files are served', async () => {
  const page = await api(gui, 'GET', '/');
  assert.equal(page.status, 200);
  assert.match(page.headers['content-security-policy'], /default-src 'self'/);
  for (const target of ['/../../../../etc/passwd', '/%2e%2e/%2e%2e/etc/passwd', '/index.html/../../etc/hosts',
    '/api/../../etc/passwd', '/page.js.bak', '/open-updater.html', '/upload-0', '/C:/Windows/win.ini']) {
    const answer = await api(gui, 'GET', target);
    assert.equal(answer.status, 404, target);
    assert.ok(!answer.body.includes('root:'), target);
  }
});

test('an upload larger than the package loader takes is refused before it is read', async () => {
  const session = await api(gui, 'GET', '/api/session');
  const limit = session.json.max_upload;
  assert.ok(limit >= 64 * 1024 * 1024);
  const answer = await new Promise((resolve, reject) => {
    const socket = net.connect(gui.port, '127.0.0.1', () => {
      socket.write(`POST /api/uploads HTTP/1.1\r\nHost: 127.0.0.1:${gui.port}\r\nCookie: ${gui.cookie}\r\n` +
        `Origin: http://127.0.0.1:${gui.port}\r\nX-Updater-Gui: 1\r\nContent-Type: application/octet-stream\r\n` +
        `Content-Length: ${limit + 1}\r\n\r\n`);
    });
    let text = '';
    // The answer comes without the body being sent.
    socket.on('data', (c) => {
      text += c;
      if (text.includes('\r\n')) {
        socket.destroy();
        resolve(text);
      }
    });
    socket.on('error', reject);
    socket.setTimeout(20000, () => socket.destroy(new Error('no answer to the upload')));
  });
  assert.match(answer, /^HTTP\/1\.1 413 /);
  const chunked = await request(gui, 'POST', '/api/uploads', {
    headers: { ...pageHeaders(gui), 'Content-Type': 'application/octet-stream', 'Transfer-Encoding': 'chunked' },
  });
  assert.equal(chunked.status, 411);
});

test('a second job on a busy port is refused with what holds it', async () => {
  await sim.reset();
  const first = await api(gui, 'POST', '/api/jobs', { command: 'erase_all', port: sim.port, mode: 'ftdi' });
  assert.equal(first.status, 202);
  const second = await api(gui, 'POST', '/api/jobs', { command: 'wifi', port: sim.port, mode: 'ftdi',
    options: { ssid: 'never-written' } });
  assert.equal(second.status, 409);
  assert.match(second.json.error, /busy: job \d+ \(erase_all\)/);
  const stream = await eventStream(gui, first.json.id);
  assert.equal(stream.done.status, 0);
  const jobs = (await api(gui, 'GET', '/api/jobs')).json.jobs;
  assert.ok(!jobs.some((j) => j.command === 'wifi'), 'the refused job did not start');
});

test('requests the page cannot make are refused: unknown jobs, options and files', async () => {
  const cases = [
    [{ command: 'write_remote', port: sim.port, options: { contents: 'AA==' } }, 400],
    [{ command: 'wifi', port: sim.port, options: { pwd_file: '/etc/shadow' } }, 400],
    [{ command: 'flash', port: sim.port, options: { package: '0'.repeat(32) } }, 404],
    [{ command: 'flash', port: sim.port, options: { tar: '/etc/passwd' } }, 400],
    [{ command: 'cb', port: sim.port, options: { restore: true, journal: '../../../etc/passwd' }, mac: '240AC4000001' }, 400],
    [{ command: 'wmac', port: 'a,b' }, 400],
    [{ command: 'wmac', ports: [sim.port, sim.port + 'x'] }, 400],
    [{ command: 'wmac', port: sim.port, speed: 'fast' }, 400],
  ];
  const before = await jobCount();
  for (const [body, status] of cases) {
    const answer = await api(gui, 'POST', '/api/jobs', body);
    assert.equal(answer.status, status, JSON.stringify(body));
  }
  assert.equal(await jobCount(), before);
});

test('--listen takes the loopback address only, and a port in use is refused', async () => {
  for (const listen of ['0.0.0.0:0', '192.168.1.1:8080', '[::]:0', '127.0.0.1:99999', 'localhost']) {
    const other = await startGui(['--listen', listen]);
    assert.ok(other.failed, listen);
    assert.equal(other.status, 2, listen);
  }
  const busy = await startGui(['--listen', `127.0.0.1:${gui.port}`]);
  assert.ok(busy.failed);
  assert.equal(busy.status, 2);
  assert.match(busy.stderr(), /in use/);
});

test('locked production mode refuses every other action', async () => {
  const pkg = path.join(folder, 'line.tar.gz');
  fs.writeFileSync(pkg, 'not looked at until a matching port asks for it');
  const missing = await startGui(['--production', serverPath(pkg)]);
  assert.equal(missing.status, 2, 'without --match');
  const locked = await startGui(['--production', serverPath(pkg), '--match', '04D8:000A',
    '--record', serverPath(path.join(folder, 'line.jsonl'))]);
  assert.ok(!locked.failed, locked.stderr());
  try {
    await signIn(locked);
    const session = await api(locked, 'GET', '/api/session');
    assert.deepEqual(session.json.production, { package: 'line.tar.gz', match: ['04D8:000A'] });
    for (const body of [
      { command: 'wifi', port: sim.port, mode: 'ftdi', options: { ssid: 'x' } },
      { command: 'erase_all', port: sim.port, mode: 'ftdi' },
      { command: 'flash', port: sim.port, mode: 'ftdi', options: { package: '0'.repeat(32) } },
      // The package itself, but on a port of another USB identity (a pseudo-terminal has none).
      { command: 'flash', port: sim.port, mode: 'ftdi' },
    ]) {
      const answer = await api(locked, 'POST', '/api/jobs', body);
      assert.equal(answer.status, 403, JSON.stringify(body));
    }
    const upload = await request(locked, 'POST', '/api/uploads', {
      headers: { ...pageHeaders(locked), 'Content-Type': 'application/octet-stream' }, body: 'x' });
    assert.equal(upload.status, 403);
    assert.equal((await api(locked, 'GET', '/api/jobs')).json.jobs.length, 0);
  } finally {
    assert.equal(await locked.stop(), UNDER_WINE ? 0 : 130);
  }
});

test('the page\'s Quit ends the server and removes its private folder', async () => {
  const other = await startGui();
  await signIn(other);
  const quit = await api(other, 'POST', '/api/quit');
  other.cookie = null;
  assert.equal(quit.status, 200);
  assert.equal(await exitOf(other.child), 0);
  assert.ok(!fs.existsSync(path.dirname(other.signIn)));
});
