// The page of `updater gui` in headless Chromium against virtual modules, used as a person
// uses it: pick the port, flash, change a setting, download a backup, run a production line,
// and once by keyboard alone. What the page did is checked with the command line.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { demoPackage, downloaded, exitOf, openPage, screenshot, startBrowser, startGui, startSim,
  tempFolder, updaterCli } from './helpers.mjs';

let folder;
let state;
let downloads;
let pkg;
let sim;
let gui;
let chromium;
let page;
let problems;

before(async () => {
  folder = tempFolder('page');
  state = path.join(folder, 'state');
  downloads = path.join(folder, 'downloads');
  fs.mkdirSync(downloads);
  pkg = demoPackage(folder);
  sim = await startSim(folder);
  gui = await startGui([], { XDG_STATE_HOME: state });
  chromium = await startBrowser();
  ({ page, problems } = await openPage(chromium.browser, gui, downloads));
});

after(async () => {
  if (chromium) await chromium.close();
  if (gui) await gui.stop();
  if (sim) await sim.stop();
});

// The command line on a module, with the same journal as the page's server.
function cli(target, args) {
  return updaterCli(['--ftdi', '-p', target.port, ...args], { XDG_STATE_HOME: state });
}

const text = (selector) => page.$eval(selector, (e) => e.innerText);

async function tab(name) {
  await page.click(`#tab-${name}`);
  await page.waitForSelector(`#view-${name}:not([hidden])`);
}

function noProblems() {
  assert.deepEqual(problems.splice(0), [], 'the browser reported errors');
}

test('pick the virtual port and connect: chip, both MACs, flash size', async () => {
  await page.type('#port-path', sim.port);
  assert.equal(await page.$eval('#port-other', (e) => e.checked), true);
  await page.click('#connect');
  await page.waitForSelector('#module-info:not([hidden])', { timeout: 30000 });
  const facts = await text('#module-info');
  assert.match(facts, /ESP32/);
  assert.match(facts, /Wi-Fi MAC\s+240AC4[0-9A-F]{6}/);
  assert.match(facts, /LPWAN MAC\s+[0-9A-F]{16}/);
  assert.match(facts, /4 MiB/);
  noProblems();
});

test('flash the demo package: contents shown first, progress to 100 %, the command line\'s flash', async () => {
  await tab('flash');
  const chooser = await page.$('#package-file');
  await chooser.uploadFile(pkg);
  await page.waitForFunction(() => !document.getElementById('flash-start').disabled, { timeout: 20000 });
  const info = await text('#package-info');
  assert.match(info, /script_4MB/);
  assert.match(info, /version "1\.0\.0"/);
  assert.match(info, /Write app\.bin \(.+\) to ota_0 at 0x1a0000/);
  assert.match(info, /Erase nvs/);
  await page.click('#flash-start');
  await page.waitForFunction(() => /Done|Failed/.test(document.getElementById('flash-phase').textContent),
    { timeout: 60000 });
  assert.equal(await text('#flash-phase'), 'Done', await text('#flash-result'));
  assert.equal(await page.$eval('#flash-overall', (e) => e.value), 100);
  assert.equal(await text('#flash-percent'), '100 %');
  const steps = await text('#flash-steps');
  assert.match(steps, /Write\s+ota_0\s+100 %/);
  assert.match(await text('#flash-result'), /Boots ota_0/);
  await screenshot(page, 'flash');

  // The same package through the command line on a second module: the same flash.
  const other = await startSim(folder);
  try {
    const line = updaterCli(['--ftdi', '-p', other.port, 'flash', '-t', pkg],
      { XDG_STATE_HOME: path.join(folder, 'other-state') });
    assert.equal(line.status, 0, line.stderr);
  } finally {
    await other.stop();
  }
  assert.ok(fs.readFileSync(other.flash).equals(fs.readFileSync(sim.flash)),
    'the page\'s flash differs from the command line\'s');
  noProblems();
});

test('settings: one read fills the form, Save writes the SSID, the command line reads it back', async () => {
  await tab('settings');
  await page.click('#settings-read');
  await page.waitForSelector('#settings-form:not([hidden])', { timeout: 30000 });
  assert.equal(await page.$eval('#f-wifi_ssid', (e) => e.placeholder), 'not set');
  await page.type('#f-wifi_ssid', 'line-7');
  await page.type('#f-wifi_pwd', 'pa55-word');
  await page.click('#settings-save');
  await page.waitForFunction(() => /Saved|Not saved/.test(document.getElementById('settings-status').textContent),
    { timeout: 30000 });
  const status = await text('#settings-status');
  assert.match(status, /Wi-Fi SSID: reads back "line-7"/, status);
  assert.match(status, /Wi-Fi password: written/);
  assert.ok(!status.includes('pa55-word'), 'the password is shown');
  // The password is masked until asked for.
  assert.equal(await page.$eval('#f-wifi_pwd', (e) => e.type), 'password');
  await page.click('.reveal[data-for=f-wifi_pwd]');
  assert.equal(await page.$eval('#f-wifi_pwd', (e) => e.type), 'text');
  assert.equal(await page.$eval('#f-wifi_pwd', (e) => e.value), 'pa55-word');

  const line = cli(sim, ['wifi']);
  assert.equal(line.status, 0, line.stderr);
  assert.match(line.stdout, /^WIFI_SSID=line-7$/m);
  assert.match(line.stdout, /^WIFI_PWD=pa55-word$/m);
  await screenshot(page, 'settings');
  noProblems();
});

test('a journal copy is restored after a confirmation that names what changes', async () => {
  // A second change leaves the block holding "line-7" in the journal.
  await page.$eval('#f-wifi_ssid', (e) => { e.value = ''; });
  await page.type('#f-wifi_ssid', 'line-8');
  await page.click('#settings-save');
  await page.waitForFunction(() => /reads back "line-8"/.test(document.getElementById('settings-status').textContent),
    { timeout: 30000 });
  await page.waitForSelector('#journal-list li button');
  await page.click('#journal-list li button');
  await page.waitForSelector('#confirm[open]');
  const asked = await text('#confirm-text');
  assert.match(asked, /Wi-Fi SSID: "line-8" → "line-7"/, asked);
  assert.ok(!asked.includes('pa55-word'));
  await page.click('#confirm-ok');
  await page.waitForFunction(() => /Restored the copy/.test(document.getElementById('settings-status').textContent),
    { timeout: 30000 });
  assert.equal(await page.$eval('#f-wifi_ssid', (e) => e.value), 'line-7');
  assert.match(cli(sim, ['wifi']).stdout, /^WIFI_SSID=line-7$/m);
  noProblems();

  // A copy holds the password: the page's script alone reads one, and only a listed one.
  const mac = await text('#info-wmac');
  const answers = await page.evaluate(async (module) => {
    const { copies } = await (await fetch(`/api/journal?mac=${module}`)).json();
    const at = (name, headers = { 'X-Updater-Gui': '1' }) =>
      fetch(`/api/journal/copy?mac=${module}&name=${encodeURIComponent(name)}`, { headers }).then((r) => r.status);
    return [await at(copies[0]), await at(copies[0], {}), await at('../other.cb'), await at('20990101T000000Z.cb')];
  }, mac);
  assert.deepEqual(answers, [200, 403, 404, 404]);
  // The browser reports the refusals asked for above, each as an answer and in the console.
  const refused = (p) => p.includes('/api/journal/copy');
  for (let wait = 0; wait < 50 && problems.filter(refused).length < 6; wait += 1) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const others = problems.splice(0).filter((p) => !refused(p));
  assert.deepEqual(others, []);
});

test('settings of several groups: each written by its own command, all read back by the command line', async () => {
  await tab('settings');
  await page.select('#f-lora_region', 'EU868');
  await page.type('#f-mqtt', 'mqtt.line.example');
  await page.select('#f-fs_type', 'LittleFS');
  await page.$eval('#f-cid', (e) => { e.value = ''; });
  await page.type('#f-cid', '7');
  await page.$eval('#f-sid', (e) => { e.value = ''; });
  await page.type('#f-sid', '0A1B2C3D');
  await page.click('#settings-save');
  await page.waitForFunction(() => /Saved|Not saved/.test(document.getElementById('settings-status').textContent),
    { timeout: 60000 });
  const status = await text('#settings-status');
  for (const line of [/LoRa region: reads back "EU868"/, /Cloud server: reads back "mqtt\.line\.example"/,
    /File-system type: reads back "LittleFS"/, /LTE CID: reads back "7"/, /Sigfox ID: reads back "0A1B2C3D"/]) {
    assert.match(status, line);
  }
  assert.match(cli(sim, ['lpwan']).stdout, /^LORA REGION=EU868$/m);
  assert.match(cli(sim, ['lpwan']).stdout, /^SID: 0A1B2C3D$/m);
  assert.match(cli(sim, ['quoxel']).stdout, /^SERVER=mqtt\.line\.example$/m);
  assert.match(cli(sim, ['vorlix']).stdout, /^fs_type=LittleFS$/m);
  assert.match(cli(sim, ['wifi']).stdout, /^WIFI_SSID=line-7$/m, 'a field not changed stays');
  noProblems();
});

test('download the configuration block: the file `updater cb` writes, named by the MAC', async () => {
  await tab('backups');
  assert.match(await text('#view-backups .warning'), /holds the Wi-Fi password/);
  await page.click('button.backup[data-command=cb]');
  await page.waitForSelector('#backup-status .done, #backup-status .error', { timeout: 30000 });
  const mac = await text('#info-wmac');
  const file = await downloaded(downloads, `${mac}.cb`);
  const own = path.join(folder, 'cli.cb');
  const line = cli(sim, ['cb', '-b', '-f', own]);
  assert.equal(line.status, 0, line.stderr);
  assert.equal(fs.readFileSync(file, 'utf8'), fs.readFileSync(own, 'utf8'));
  await screenshot(page, 'backups');
  noProblems();
});

test('restore a backup by upload, after a confirmation', async () => {
  const mac = await text('#info-wmac');
  const backup = path.join(downloads, `${mac}.cb`);
  assert.equal(cli(sim, ['wifi', '--ssid', 'changed-since']).status, 0);
  await page.select('#restore-kind', 'cb');
  await (await page.$('#restore-file')).uploadFile(backup);
  await page.click('#restore-start');
  await page.waitForSelector('#confirm[open]');
  assert.match(await text('#confirm-text'), new RegExp(`Write ${mac}\\.cb to the configuration block`));
  await page.click('#confirm-ok');
  await page.waitForSelector('#restore-status .done, #restore-status .error', { timeout: 30000 });
  assert.match(await text('#restore-status'), /Restored the configuration block/);
  assert.match(cli(sim, ['wifi']).stdout, /^WIFI_SSID=line-7$/m);
  noProblems();
});

test('flash a single image to a partition', async () => {
  const image = path.join(folder, 'fs-image.bin');
  fs.writeFileSync(image, Buffer.alloc(8192, 0x5a));
  await tab('flash');
  await page.click('input[name=flash-kind][value=image]');
  await (await page.$('#image-file')).uploadFile(image);
  await page.type('#image-target', 'fs');
  await page.click('#flash-start');
  await page.waitForFunction(() => /Done|Failed/.test(document.getElementById('flash-phase').textContent),
    { timeout: 60000 });
  assert.equal(await text('#flash-phase'), 'Done', await text('#flash-result'));
  assert.match(await text('#flash-result'), /^fs: .* at 0x380000$/m);
  const flash = fs.readFileSync(sim.flash);
  assert.ok(flash.subarray(0x380000, 0x380000 + 8192).every((b) => b === 0x5a));
  await page.click('input[name=flash-kind][value=package]');
  noProblems();
});

test('erase asks first, saying what is lost and that the settings copy is kept', async () => {
  await tab('erase');
  await page.click('#erase-all');
  await page.waitForSelector('#confirm[open]');
  const asked = await text('#confirm-text');
  assert.match(asked, /configuration block/);
  assert.match(asked, /copy of the configuration block, saved on this computer/);
  await screenshot(page, 'erase');
  await page.click('#confirm button[value=cancel]');
  await page.waitForSelector('#confirm:not([open])');
  // Cancelled: nothing erased.
  assert.match(cli(sim, ['wifi']).stdout, /^WIFI_SSID=line-7$/m);

  await page.click('#erase-fs');
  await page.waitForSelector('#confirm[open]');
  assert.match(await text('#confirm-text'), /Lost: every file[\s\S]*Kept: the firmware and the settings/);
  await page.click('#confirm-ok');
  await page.waitForSelector('#erase-status .done, #erase-status .error', { timeout: 30000 });
  assert.match(await text('#erase-status'), /Erased/);
  const flash = fs.readFileSync(sim.flash);
  assert.ok(flash.subarray(0x380000, 0x3ff000).every((b) => b === 0xff), 'the file system is not erased');
  assert.match(cli(sim, ['wifi']).stdout, /^WIFI_SSID=line-7$/m);
  noProblems();
});

test('production line: 4 modules, a power cut on one, Retry completes it', async () => {
  const line = [await startSim(folder), await startSim(folder),
    await startSim(folder, ['--fault', 'power-loss:FLASH_DEFL_DATA:2']), await startSim(folder)];
  try {
    await tab('line');
    await page.type('#line-other', line.map((s) => s.port).join('\n'));
    await (await page.$('#line-package')).uploadFile(pkg);
    await page.click('#line-start');
    await page.waitForFunction(() => /done, \d+ failed/.test(document.getElementById('line-summary').textContent),
      { timeout: 90000 });
    assert.equal(await text('#line-summary'), '3 done, 1 failed.');
    const rows = await page.$$eval('#line-rows tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText)));
    assert.equal(rows.length, 4);
    for (const [index, row] of rows.entries()) {
      assert.equal(row[0], line[index].port);
      assert.match(row[3], /^240AC4[0-9A-F]{6}$/);
      if (index === 2) {
        assert.match(row[4], /^failed/);
        assert.notEqual(row[2].trim(), '100 %', 'a module cut off half way shows less than all of it');
      }
      else assert.deepEqual([row[1], row[2].trim(), row[4]], ['finished', '100 %', 'done']);
    }
    assert.equal(await page.$eval('#line-retry', (e) => e.hidden), false);
    await screenshot(page, 'production');

    await line[2].reset();  // the power comes back
    await page.click('#line-retry');
    await page.waitForFunction(() => document.getElementById('line-summary').textContent === '4 done, 0 failed.',
      { timeout: 90000 });
    const retried = await page.$$eval('#line-rows tr', (trs) => trs.map((tr) => tr.cells[4].innerText));
    assert.deepEqual(retried, ['done', 'done', 'done', 'done']);
    assert.equal(await page.$eval('#line-retry', (e) => e.hidden), true);

    // The record: a line per module and run, as a table and as a download.
    await page.waitForSelector('#record:not([hidden])');
    const record = await page.$$eval('#record-rows tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText)));
    assert.equal(record.length, 5);
    assert.deepEqual(record.map((r) => r[3]).sort(), ['failed', 'ok', 'ok', 'ok', 'ok']);
    assert.equal(record.filter((r) => r[1] === line[2].port).length, 2);
    await page.$eval('#record', (e) => e.scrollIntoView());
    await screenshot(page, 'production-record');
    await page.click('#record-download');
    const file = await downloaded(downloads, 'production.jsonl');
    const lines = fs.readFileSync(file, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.equal(lines.length, 5);
    for (const sim2 of line) {
      assert.ok(fs.readFileSync(sim2.flash).subarray(0x1a0000, 0x1a0000 + 4096)
        .equals(fs.readFileSync(sim.flash).subarray(0x1a0000, 0x1a0000 + 4096)));
    }
  } finally {
    for (const s of line) await s.stop();
  }
  noProblems();
});

test('errors: a module that does not answer gets the connection hints', async () => {
  // A module on a line without reset wiring, running its application: it never answers.
  const silent = await startSim(folder, ['--boot', 'app'], { pty: true });
  await page.$eval('#port-path', (e) => { e.value = ''; });
  await page.type('#port-path', silent.port);
  await page.click('#connect');
  await page.waitForSelector('#module-error .error', { timeout: 60000 });
  const told = await text('#module-error');
  assert.match(told, /What to try next/);
  assert.match(told, /BOOT button/);
  assert.match(told, /lower speed/);
  assert.match(told, /cable/);
  await silent.stop();
  // The good port again: the error goes, the module is shown.
  await page.$eval('#port-path', (e) => { e.value = ''; });
  await page.type('#port-path', sim.port);
  await page.click('#connect');
  await page.waitForSelector('#module-info:not([hidden])', { timeout: 30000 });
  assert.equal(await text('#module-error'), '');
  noProblems();
});

test('a package dropped onto the page is uploaded and shown', async () => {
  await tab('settings');
  const bytes = fs.readFileSync(pkg).toString('base64');
  await page.evaluate((data) => {
    const binary = atob(data);
    const file = new File([Uint8Array.from(binary, (c) => c.charCodeAt(0))], 'dropped.tar.gz');
    const transfer = new DataTransfer();
    transfer.items.add(file);
    for (const type of ['dragover', 'drop']) {
      document.body.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }
  }, bytes);
  await page.waitForSelector('#view-flash:not([hidden])');
  await page.waitForFunction(() => /dropped\.tar\.gz · .* · uploaded/.test(document.getElementById('package-info').textContent),
    { timeout: 20000 });
  assert.equal(await page.$eval('#flash-start', (e) => e.disabled), false);
  assert.match(await text('#package-info'), /Write app\.bin/);
  noProblems();
});

test('a flash still running is followed again when the page is opened again', async () => {
  const slow = await startSim(folder, ['--fault', 'stall:FLASH_DEFL_DATA:3:1500']);
  const context = await chromium.browser.createBrowserContext();
  try {
    const first = await openPage(context, gui);
    await first.page.type('#port-path', slow.port);
    await (await first.page.$('#package-file')).uploadFile(pkg);
    await first.page.waitForFunction(() => !document.getElementById('flash-start').disabled, { timeout: 20000 });
    await first.page.click('#flash-start');
    await first.page.waitForSelector('#flash-steps tr', { timeout: 20000 });
    assert.deepEqual(first.problems, []);
    await first.page.close();  // the tab is closed; the flash goes on
    const again = await openPage(context, gui);
    await again.page.waitForSelector('#flash-run:not([hidden])', { timeout: 5000 });
    await again.page.waitForFunction(() => /Done|Failed/.test(document.getElementById('flash-phase').textContent),
      { timeout: 60000 });
    assert.equal(await again.page.$eval('#flash-phase', (e) => e.textContent), 'Done');
    assert.equal(await again.page.$eval('#flash-percent', (e) => e.textContent), '100 %');
    assert.match(await again.page.$eval('#flash-steps', (e) => e.innerText), /Write\s+ota_0\s+100 %/);
    assert.deepEqual(again.problems, []);
  } finally {
    await context.close();
    await slow.stop();
  }
});

test('by keyboard alone: Tab and Enter flash the demo package', async () => {
  const context = await chromium.browser.createBrowserContext();
  const fresh = await openPage(context, gui);
  const kb = fresh.page;
  // Moves the focus with Tab until it is on the element; fails after a bounded number of steps.
  async function tabTo(selector) {
    for (let step = 0; step < 60; step += 1) {
      if (await kb.evaluate((s) => document.activeElement && document.activeElement.matches(s), selector)) return;
      await kb.keyboard.press('Tab');
    }
    assert.fail(`Tab never reached ${selector}`);
  }
  try {
    await tabTo('#port-path');
    await kb.keyboard.type(sim.port);
    await tabTo('#tab-flash');
    await kb.keyboard.press('Enter');
    await tabTo('#package-file');
    // The chooser is caught only once puppeteer has asked the browser to hand it over.
    const choosing = kb.waitForFileChooser({ timeout: 10000 });
    await new Promise((resolve) => setTimeout(resolve, 300));
    await kb.keyboard.press('Enter');
    const chooser = await choosing;
    await chooser.accept([pkg]);
    await kb.waitForFunction(() => !document.getElementById('flash-start').disabled, { timeout: 20000 });
    await tabTo('#flash-start');
    await kb.keyboard.press('Enter');
    await kb.waitForFunction(() => /Done|Failed/.test(document.getElementById('flash-phase').textContent),
      { timeout: 60000 });
    assert.equal(await kb.$eval('#flash-phase', (e) => e.textContent), 'Done');
    assert.equal(await kb.$eval('#flash-percent', (e) => e.textContent), '100 %');
    assert.deepEqual(fresh.problems, []);
  } finally {
    await context.close();
  }
});

test('a narrow window: nothing wider than the window', async () => {
  await page.setViewport({ width: 420, height: 800 });
  for (const name of ['flash', 'settings', 'line']) {
    await tab(name);
    const [wide, width, over] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth,
      [...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > window.innerWidth)
        .map((e) => `${e.tagName.toLowerCase()}#${e.id}.${e.className}`).slice(0, 5)]);
    assert.ok(wide <= width, `${name}: ${wide} px wide in a ${width} px window: ${over}`);
  }
  await tab('flash');
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, 'narrow');
  await page.setViewport({ width: 1280, height: 800 });
  noProblems();
});

test('locked production mode: the page offers only Start and Retry', async () => {
  const locked = await startGui(['--production', pkg, '--match', '0403:6001'],
    { XDG_STATE_HOME: path.join(folder, 'locked-state') });
  const context = await chromium.browser.createBrowserContext();
  try {
    const opened = await openPage(context, locked);
    const shown = await opened.page.evaluate(() => [...document.querySelectorAll('button')]
      .filter((b) => b.offsetParent !== null).map((b) => b.textContent.trim()));
    assert.deepEqual(shown, ['Start']);
    assert.match(await opened.page.$eval('#line-locked', (e) => e.textContent),
      /firmware-1\.0\.0\.tar\.gz on every port of USB identity 0403:6001: none plugged in/);
    await screenshot(opened.page, 'locked');
    assert.deepEqual(opened.problems, []);
  } finally {
    await context.close();
    await locked.stop();
  }
});

test('Quit asks, then the server ends with status 0', async () => {
  await page.click('#quit');
  await page.waitForSelector('#confirm[open]');
  await page.click('#confirm-ok');
  await page.waitForFunction(() => /The server has stopped/.test(document.getElementById('notice').textContent),
    { timeout: 20000 });
  assert.equal(await exitOf(gui.child, 30000), 0);
  noProblems();
});
