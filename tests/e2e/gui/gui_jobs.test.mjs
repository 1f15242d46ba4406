// `updater gui`: every job through the API on the virtual module, each event stream checked
// against the --json schema, secrets kept out of the events, and the results equal to what the
// command line makes of the same module.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { api, eventStream, exitOf, pageHeaders, request, results, runJob, schemaFaults, serverPath,
  signIn, startGui, startSim, tempFolder, UNDER_WINE, updaterCli } from './gui_helpers.mjs';

const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');
let folder;
let state;
let sim;
let gui;
let pkg;
let mac;

before(async () => {
  folder = tempFolder('jobs');
  state = path.join(folder, 'state');
  execFileSync(process.execPath, [path.join(ROOT, 'bench/make_package.mjs'), path.join(folder, 'pkg')]);
  pkg = path.join(folder, 'pkg', 'reference.tar.gz');
  sim = await startSim(folder);
  gui = await startGui([], { XDG_STATE_HOME: serverPath(state) });
  assert.ok(!gui.failed, gui.stderr && gui.stderr());
  await signIn(gui);
});

after(async () => {
  if (gui && !gui.failed) await gui.stop();
  if (sim) await sim.stop();
});

// A job on the virtual module from its ROM loader; its stream must be a valid --json stream.
async function job(body, target = sim) {
  await target.reset();
  const run = await runJob(gui, { port: target.port, mode: 'ftdi', ...body });
  assert.equal(run.started.status, 202, run.started.body);
  assert.equal(schemaFaults(run.events), '', run.raw);
  return run;
}

function endOf(run) {
  return run.events[run.events.length - 1];
}

// The command line on the same module, from its ROM loader.
async function cli(args) {
  await sim.reset();
  return updaterCli(['--ftdi', '-p', sim.pty, ...args], { XDG_STATE_HOME: state });
}

async function upload(bytes) {
  const answer = await request(gui, 'POST', '/api/uploads', {
    headers: { ...pageHeaders(gui), 'Content-Type': 'application/octet-stream' }, body: bytes });
  assert.equal(answer.status, 201, answer.body);
  return JSON.parse(answer.body).upload;
}

async function download(id) {
  return request(gui, 'GET', `/api/jobs/${id}/download`, { headers: pageHeaders(gui, false), binary: true });
}

test('identify: the chip, both MACs and the flash size in one connection', async () => {
  const run = await job({ command: 'identify' });
  const connected = run.events.find((e) => e.event === 'connected');
  assert.match(connected.mac, /^[0-9A-F]{12}$/);
  assert.equal(connected.flash_size, 4 * 1024 * 1024);
  assert.match(connected.chip, /ESP32/);
  assert.match(results(run.events).smac, /^[0-9A-F]{16}$/);
  assert.equal(endOf(run).status, 0);
  mac = connected.mac;
  for (const command of ['chip_id', 'wmac', 'smac']) {
    assert.equal(endOf(await job({ command })).status, 0, command);
  }
});

test('the port list answers (a pseudo-terminal is not in it)', async () => {
  const ports = await api(gui, 'GET', '/api/ports');
  assert.equal(ports.status, 200);
  assert.ok(Array.isArray(ports.json.ports));
  assert.ok(!ports.json.ports.some((p) => p.device === sim.port));
});

test('flash a package: progress to the end, and the same flash as the command line makes', async () => {
  const id = await upload(fs.readFileSync(pkg));
  const run = await job({ command: 'flash', options: { package: id } });
  assert.equal(endOf(run).status, 0, run.raw);
  const writes = run.events.filter((e) => e.event === 'progress' && e.phase === 'write');
  assert.ok(writes.length > 0);
  assert.ok(writes.some((e) => e.done === e.total && e.target === 'factory'));
  assert.equal(results(run.events).boot_partition, 'factory');

  const other = await startSim(folder);
  try {
    await other.reset();
    const line = updaterCli(['--ftdi', '-p', other.pty, 'flash', '-t', pkg],
      { XDG_STATE_HOME: path.join(folder, 'other-state') });
    assert.equal(line.status, 0, line.stderr);
    await other.stop();
    assert.ok(fs.readFileSync(other.flash).equals(fs.readFileSync(sim.flash)),
      'the page\'s flash differs from the command line\'s');
  } finally {
    await other.stop();
  }
});

test('flash an image to a partition', async () => {
  const image = Buffer.alloc(8192, 0x5a);
  const id = await upload(image);
  const run = await job({ command: 'flash', options: { image: id, partition: 'fs' } });
  assert.equal(endOf(run).status, 0, run.raw);
  assert.ok(run.events.some((e) => e.event === 'result' && e.target === 'fs'));
});

test('settings: written in one job, read back masked, the secret by its own request', async () => {
  const password = 'pa55-word-never-in-an-event';
  const write = await job({ command: 'wifi', options: { ssid: 'line-7', pwd: password } });
  assert.equal(endOf(write).status, 0, write.raw);
  const show = await job({ command: 'wifi' });
  const fields = results(show.events);
  assert.equal(fields.wifi_ssid, 'line-7');
  assert.equal(fields.wifi_pwd, '********');
  for (const run of [write, show]) assert.ok(!run.raw.includes(password));
  const detail = await api(gui, 'GET', `/api/jobs/${show.started.json.id}`);
  assert.ok(!detail.body.includes(password));
  assert.deepEqual(detail.json.secrets, ['wifi_pwd']);

  const target = `/api/jobs/${show.started.json.id}/secret?field=wifi_pwd`;
  const secret = await api(gui, 'GET', target);
  assert.equal(secret.status, 403, 'a secret needs the page\'s header');
  const read = await request(gui, 'GET', target, { headers: pageHeaders(gui) });
  assert.equal(read.status, 200);
  assert.equal(JSON.parse(read.body).value, password);
  const none = await request(gui, 'GET', `/api/jobs/${show.started.json.id}/secret?field=wifi_ssid`,
    { headers: pageHeaders(gui) });
  assert.equal(none.status, 404);

  // The command line reads what the page wrote.
  const line = await cli(['wifi']);
  assert.equal(line.status, 0, line.stderr);
  assert.match(line.stdout, /line-7/);
  assert.match(line.stdout, new RegExp(password));
});

test('the other settings: cloud token masked, LPWAN region, file-system type, Sigfox', async () => {
  const token = 'tok-0123456789abcdef';
  assert.equal(endOf(await job({ command: 'quoxel', options: { token, auto_start: true } })).status, 0);
  const quoxel = await job({ command: 'quoxel' });
  assert.equal(results(quoxel.events).token, '********');
  assert.ok(!quoxel.raw.includes(token));
  const lpwan = await job({ command: 'lpwan', options: { region: 'EU868' } });
  assert.equal(results(lpwan.events).lora_region, 'EU868');
  const vorlix = await job({ command: 'vorlix', options: { fs_type: 'LittleFS' } });
  assert.equal(results(vorlix.events).fs_type, 'LittleFS');
  const privkey = '00112233445566778899AABBCCDDEEFF';
  const sigfox = await job({ command: 'sigfox', options: { privkey } });
  assert.equal(endOf(sigfox).status, 0, sigfox.raw);
  assert.ok(!sigfox.raw.includes(privkey));
  const bad = await job({ command: 'lpwan', options: { region: 'eu868' } });
  assert.equal(endOf(bad).status, 2);
  assert.equal(endOf(bad).error.class, 'input');
});

// The configuration block's commands in the virtual module's log, from line `from` on: its
// reads, the writes that erase and program it, and any separate erase.
function blockCommands(log, from) {
  const lines = fs.readFileSync(log, 'utf8').split('\n').slice(from);
  return {
    reads: lines.filter((l) => /^READ_FLASH(_SLOW)? 0x003FF000 /.test(l)).length,
    writes: lines.filter((l) => /^FLASH_(DEFL_)?BEGIN .* 0x003FF000$/.test(l)).length,
    erases: lines.filter((l) => /^ERASE_/.test(l)).length,
  };
}

test('settings: every field in one read, several groups saved in one write, read back', async () => {
  const log = path.join(folder, 'settings-sim.log');
  const own = await startSim(folder, ['--log', log]);
  try {
    const lines = () => fs.readFileSync(log, 'utf8').split('\n').length - 1;
    const password = 'settings-pa55-never-in-an-event';
    const token = 'settings-token-never-in-an-event';
    const key = '00112233445566778899AABBCCDDEEFF';
    const changes = { ssid: 'line-9', pwd: password, region: 'US915', id: '0A0B0C0D',
      pac: '0102030405060708', pubkey: key, token, auto_start: true, carrier: 'carrier-x', apn: 'apn.example',
      type: 'cat-m1', cid: '7', band: '20', lte_reset: false, fs_type: 'LittleFS' };
    const expected = { wifi_ssid: 'line-9', wifi_pwd: '********', lora_region: 'US915',
      sid: '0A0B0C0D', pac: '0102030405060708', pubkey_set: 'yes', privkey_set: 'no',
      token: '********', auto_start: 'yes', carrier: 'carrier-x', apn: 'apn.example',
      lte_type: 'cat-m1', cid: '7', band: '20', lte_reset: 'no', fs_type: 'LittleFS',
      wifi_on_boot: 'ON' };

    let from = lines();
    const save = await job({ command: 'settings', options: changes }, own);
    assert.equal(endOf(save).status, 0, save.raw);
    assert.deepEqual(blockCommands(log, from), { reads: 2, writes: 1, erases: 0 },
      'one read, one write of the sector, and the read back');
    for (const [name, value] of Object.entries(expected)) {
      assert.equal(results(save.events)[name], value, name);
    }

    from = lines();
    const read = await job({ command: 'settings' }, own);
    assert.equal(endOf(read).status, 0, read.raw);
    assert.deepEqual(blockCommands(log, from), { reads: 1, writes: 0, erases: 0 });
    const fields = results(read.events);
    for (const [name, value] of Object.entries(expected)) assert.equal(fields[name], value, name);
    assert.match(fields.smac, /^[0-9A-F]{16}$/);
    for (const run of [save, read]) {
      for (const secret of [password, token, key]) assert.ok(!run.raw.includes(secret), 'a secret in an event');
    }
    const detail = await api(gui, 'GET', `/api/jobs/${read.started.json.id}`);
    assert.deepEqual([...detail.json.secrets].sort(), ['token', 'wifi_pwd']);
    const secret = await request(gui, 'GET', `/api/jobs/${read.started.json.id}/secret?field=token`,
      { headers: pageHeaders(gui) });
    assert.equal(JSON.parse(secret.body).value, token);

    // The command line reads what the one write left, group by group.
    const cli = async (args) => {
      await own.reset();
      return updaterCli(['--ftdi', '-p', own.pty, ...args], { XDG_STATE_HOME: state });
    };
    const wifi = await cli(['wifi']);
    assert.match(wifi.stdout, /WIFI_SSID=line-9/);
    assert.match(wifi.stdout, new RegExp(`WIFI_PWD=${password}`));
    assert.match((await cli(['lpwan'])).stdout, /SID: 0A0B0C0D[\s\S]*LORA REGION=US915/);
    assert.match((await cli(['quoxel'])).stdout, new RegExp(`TOKEN=${token}`));
    assert.match((await cli(['vorlix'])).stdout, /fs_type=LittleFS/);

    // A bad value in one group writes nothing of the others.
    from = lines();
    const bad = await job({ command: 'settings', options: { ssid: 'not-saved', pac: 'zz' } }, own);
    assert.equal(endOf(bad).status, 2, bad.raw);
    assert.equal(endOf(bad).error.class, 'input');
    assert.equal(blockCommands(log, from).writes, 0);
    assert.equal(results((await job({ command: 'settings' }, own)).events).wifi_ssid, 'line-9');
    const both = await job({ command: 'settings', options: { region: 'EU868', erase_region: true } }, own);
    assert.equal(endOf(both).status, 2, both.raw);
    assert.equal((await api(gui, 'POST', '/api/jobs', { command: 'settings', port: own.port,
      options: { pwd_file: '-' } })).status, 400);
  } finally {
    await own.stop();
  }
});

test('backups download as the command line writes them, named by the MAC', async () => {
  const cb = await job({ command: 'cb' });
  assert.equal(endOf(cb).status, 0, cb.raw);
  const file = await download(cb.started.json.id);
  assert.equal(file.status, 200);
  assert.equal(file.headers['content-disposition'], `attachment; filename="${mac}.cb"`);
  const mine = path.join(folder, 'line.cb');
  const line = await cli(['cb', '-b', '-f', mine]);
  assert.equal(line.status, 0, line.stderr);
  assert.ok(file.body.equals(fs.readFileSync(mine)), 'the download differs from `updater cb`');
  assert.ok(!cb.raw.includes(file.body.toString('utf8').trim().slice(0, 40)), 'backup contents in an event');

  for (const [command, options, name] of [['nvs', {}, `${mac}.nvs`], ['ota', {}, `${mac}.ota`],
    ['copy', { partition: 'otadata' }, `${mac}-otadata.bin`]]) {
    const run = await job({ command, options });
    assert.equal(endOf(run).status, 0, run.raw);
    const got = await download(run.started.json.id);
    assert.equal(got.status, 200, command);
    assert.equal(got.headers['content-disposition'], `attachment; filename="${name}"`);
    assert.ok(got.body.length > 0);
  }
  const failed = await job({ command: 'wifi', options: { ssid: 'x'.repeat(100) } });
  assert.notEqual(endOf(failed).status, 0);
  assert.equal((await download(failed.started.json.id)).status, 404, 'no backup, no download');
});

test('restore from an upload and from a chosen journal copy', async () => {
  const before = await job({ command: 'cb' });
  const saved = (await download(before.started.json.id)).body;
  assert.equal(endOf(await job({ command: 'wifi', options: { ssid: 'changed-later' } })).status, 0);

  const restore = await job({ command: 'cb', options: { restore: true, upload: await upload(saved) } });
  assert.equal(endOf(restore).status, 0, restore.raw);
  assert.equal(results((await job({ command: 'wifi' })).events).wifi_ssid, 'line-7');

  const journal = await api(gui, 'GET', `/api/journal?mac=${mac}`);
  assert.equal(journal.status, 200);
  assert.ok(journal.json.copies.length >= 2, journal.body);
  const copies = journal.json.copies;
  assert.deepEqual([...copies].sort().reverse(), copies, 'newest first');
  // The copy saved before the restore holds "changed-later".
  const fromJournal = await job({ command: 'cb', mac, options: { restore: true, journal: copies[0] } });
  assert.equal(endOf(fromJournal).status, 0, fromJournal.raw);
  assert.equal(results((await job({ command: 'wifi' })).events).wifi_ssid, 'changed-later');
  const missing = await api(gui, 'POST', '/api/jobs', { command: 'cb', port: sim.port, mode: 'ftdi', mac,
    options: { restore: true, journal: '19700101T000000Z.cb' } });
  assert.equal(missing.status, 404);
});

test('erase_fs, erase_all and exit', async () => {
  for (const command of ['erase_fs', 'erase_all', 'exit']) {
    const run = await job({ command });
    assert.equal(endOf(run).status, 0, `${command}: ${run.raw}`);
  }
  const flash = fs.readFileSync(sim.flash);
  // The configuration block is kept through erase_all; everything else reads blank.
  assert.equal(flash.subarray(0x1000, 0x9000).every((b) => b === 0xff), true);
});

test('a flash on several ports is one job with a schema 2 stream and a summary', async () => {
  const second = await startSim(folder);
  try {
    await sim.reset();
    await second.reset();
    const id = await upload(fs.readFileSync(pkg));
    const run = await runJob(gui, { command: 'flash', ports: [sim.port, second.port], mode: 'ftdi',
      options: { package: id } });
    assert.equal(run.started.status, 202, run.started.body);
    assert.equal(schemaFaults(run.events), '', run.raw);
    const summary = run.events[run.events.length - 1];
    assert.equal(summary.event, 'summary');
    assert.equal(summary.ok, 2, run.raw);
  } finally {
    await second.stop();
  }
});

// Under wine a signal from outside does not reach the program as a console event; the Windows
// console events have their own tests (docs/windows.md).
test('Ctrl-C ends a running job as an interrupted run, then the server', { skip: UNDER_WINE }, async () => {
  const slow = await startSim(folder, ['--timing', 'real']);
  const other = await startGui([], { XDG_STATE_HOME: serverPath(state) });
  try {
    await signIn(other);
    await slow.reset();
    const put = await request(other, 'POST', '/api/uploads', {
      headers: { ...pageHeaders(other), 'Content-Type': 'application/octet-stream' }, body: fs.readFileSync(pkg) });
    const started = await api(other, 'POST', '/api/jobs', { command: 'flash', port: slow.port, mode: 'ftdi',
      options: { package: JSON.parse(put.body).upload } });
    assert.equal(started.status, 202, started.body);
    const stream = eventStream(other, started.json.id);
    // Once it writes, stop the server.
    for (let i = 0; i < 200; i++) {
      const detail = await api(other, 'GET', `/api/jobs/${started.json.id}`);
      if (detail.json.event_list.some((e) => e.event === 'progress' && e.phase === 'write')) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    other.child.kill('SIGINT');
    const events = (await stream).events;
    assert.equal(schemaFaults(events), '');
    const end = events[events.length - 1];
    assert.equal(end.status, 130);
    assert.equal(end.error.class, 'interrupted');
    assert.equal(await exitOf(other.child), 130);
    assert.ok(!fs.existsSync(path.dirname(other.signIn)), 'the private folder is removed');
  } finally {
    if (other.child.exitCode === null) other.child.kill('SIGKILL');
    await slow.stop();
  }
});
