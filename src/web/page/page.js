// The page of `updater gui`: the port and the module on the side, and the work in tabs. Every
// action is a job of the server, run by the same engine as the command line.
import { Refusal, follow, forget, get, getText, post, resultsOf, runJob, upload } from './api.js';
import { LABELS, SECRETS, differences, readBackup } from './block.js';
import { errorBox, jobError } from './errors.js';
import { PARTITIONS, planFor, readPackage } from './package.js';
import { startLine } from './line.js';

const $ = (id) => document.getElementById(id);
const PORT_REFRESH_MS = 3000;
// USB-serial chips modules are built with (and the PIC boards): the likely module.
const LIKELY_USB = /VID:PID=(04D8|10C4|0403|1A86|303A):/i;

const state = {
  session: null,
  ports: [],
  module: null,          // { chip, mac, smac, flashSize, port }
  settings: null,        // the fields as last read
  busy: false,
  packageUpload: null,   // { id, file, pkg }
};

function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === false || value === null || value === undefined) continue;
    if (name === 'className') node.className = value;
    else node.setAttribute(name, value === true ? '' : value);
  }
  node.append(...children.filter((c) => c !== null && c !== undefined));
  return node;
}

function sizeText(bytes) {
  if (bytes === null || bytes === undefined) return '';
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1).replace(/\.0$/, '')} KiB`;
  return `${(bytes / 1024 / 1024).toFixed(2).replace(/\.?0+$/, '')} MiB`;
}

const hexAddress = (n) => `0x${n.toString(16).padStart(6, '0')}`;

function notice(text) {
  const box = $('notice');
  box.textContent = text;
  box.hidden = !text;
}

function show(target, ...nodes) {
  $(target).replaceChildren(...nodes);
}

function problem(target, error, title) {
  const described = error instanceof Refusal || error instanceof Error
    ? { class: null, message: error.message } : error;
  show(target, errorBox(described, title));
}

// True (and said) while another action works on the module.
function busy() {
  if (state.busy) notice('Another action is still working on the module: wait until it ends.');
  else notice('');
  return state.busy;
}

// ---- Ports ----------------------------------------------------------------------------------

function rememberPort(port) {
  try { localStorage.setItem('updater.port', JSON.stringify(port)); } catch { /* private mode */ }
}

function rememberedPort() {
  try { return JSON.parse(localStorage.getItem('updater.port') || 'null'); } catch { return null; }
}

function portLabel(port) {
  const usb = (port.hwid.match(/VID:PID=([0-9A-F]{4}:[0-9A-F]{4})/i) || [])[1];
  const what = [port.description !== 'n/a' ? port.description : null, port.hwid !== 'n/a' ? port.hwid : null]
    .filter(Boolean).join(' · ');
  return { usb, what };
}

function renderPorts() {
  const list = $('ports');
  const chosen = chosenPort();
  const remembered = rememberedPort();
  // A port the keyboard is on keeps the focus when the list changes under it.
  const focused = list.contains(document.activeElement) ? document.activeElement.value : null;
  state.portsShown = true;
  list.replaceChildren();
  if (state.ports.length === 0) {
    list.append(el('p', { className: 'muted' }, 'No serial port found. Plug the module in, or name its port below.'));
  }
  state.ports.forEach((port, index) => {
    const id = `port-${index}`;
    const { what } = portLabel(port);
    const likely = LIKELY_USB.test(port.hwid);
    const input = el('input', { type: 'radio', name: 'port', id, value: port.device });
    input.dataset.mode = 'auto';
    list.append(el('div', { className: 'port' }, input,
      el('label', { for: id },
        el('strong', {}, port.device),
        el('span', { className: 'badge' }, port.mode === 'pic' ? 'PIC' : 'FTDI'),
        likely ? el('span', { className: 'badge likely' }, 'likely a module') : null,
        el('br'), el('span', { className: 'what' }, what || 'no USB identity'))));
  });
  // Keep the choice; else the last port used, else the likely module.
  const pick = (device) => list.querySelector(`input[value="${CSS.escape(device)}"]`);
  let selected = null;
  if (chosen && chosen.mode === 'auto') selected = pick(chosen.port);
  if (!selected && !chosen && remembered && remembered.mode === 'auto') selected = pick(remembered.port);
  if (!selected && !chosen) {
    const likely = state.ports.find((p) => LIKELY_USB.test(p.hwid));
    if (likely) selected = pick(likely.device);
  }
  if (selected) selected.checked = true;
  if (focused !== null && pick(focused)) pick(focused).focus();
  renderLinePorts();
}

async function refreshPorts() {
  try {
    const answer = await get('/api/ports');
    const before = JSON.stringify(state.ports);
    state.ports = answer.ports;
    if (JSON.stringify(state.ports) !== before || !state.portsShown) renderPorts();
  } catch (error) {
    if (error instanceof Refusal && error.status === 401) notice('Signed out: open the sign-in file that `updater gui` printed.');
  }
}

// The port the actions use: { port, mode } or null.
function chosenPort() {
  const checked = document.querySelector('input[name=port]:checked');
  if (!checked) return null;
  if (checked.id === 'port-other') {
    const path = $('port-path').value.trim();
    return path ? { port: path, mode: $('port-mode').value } : null;
  }
  return { port: checked.value, mode: 'auto' };
}

function jobRequest(command, options = {}) {
  const port = chosenPort();
  if (!port) throw new Error('Choose the module\'s port first (Port, on the left).');
  rememberPort(port);
  return { command, port: port.port, mode: port.mode, speed: Number($('speed').value), options };
}

// ---- Module ---------------------------------------------------------------------------------

async function connect() {
  const button = $('connect');
  button.disabled = true;
  show('module-error');
  $('module-info').hidden = true;
  try {
    const request = jobRequest('identify');
    button.textContent = 'Connecting…';
    const run = await runJob(request);
    if (run.status !== 0) {
      show('module-error', errorBox(jobError(run.events, run.status), 'No contact'));
      return;
    }
    const connected = run.events.find((e) => e.event === 'connected') || {};
    const module = { chip: connected.chip, mac: connected.mac, smac: resultsOf(run.events).smac,
      flashSize: connected.flash_size, port: request.port };
    state.module = module;
    $('info-chip').textContent = module.chip || '';
    $('info-wmac').textContent = module.mac || '';
    $('info-smac').textContent = module.smac || '';
    $('info-flash').textContent = module.flashSize ? sizeText(module.flashSize) : '';
    $('module-info').hidden = false;
    showPackage();
    loadJournal();
  } catch (error) {
    problem('module-error', error, 'No contact');
  } finally {
    button.disabled = false;
    button.textContent = 'Connect';
  }
}

// ---- Tabs -----------------------------------------------------------------------------------

function selectTab(tab) {
  for (const other of document.querySelectorAll('[role=tab]')) {
    const selected = other === tab;
    other.setAttribute('aria-selected', String(selected));
    $(other.getAttribute('aria-controls')).hidden = !selected;
  }
}

function setUpTabs() {
  const tabs = [...document.querySelectorAll('[role=tab]')];
  for (const tab of tabs) {
    tab.addEventListener('click', () => selectTab(tab));
    tab.addEventListener('keydown', (event) => {
      const step = { ArrowRight: 1, ArrowLeft: -1 }[event.key];
      if (!step) return;
      const next = tabs[(tabs.indexOf(tab) + step + tabs.length) % tabs.length];
      next.focus();
      selectTab(next);
    });
  }
}

// ---- Confirmation ---------------------------------------------------------------------------

// Asks; resolves true for the confirming button. `body` is text or nodes.
function confirmAction(title, body, action) {
  const dialog = $('confirm');
  $('confirm-title').textContent = title;
  $('confirm-text').replaceChildren(...(Array.isArray(body) ? body : [el('p', {}, body)]));
  $('confirm-ok').textContent = action;
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.showModal();
    dialog.querySelector('button[value=cancel]').focus();
  });
}

// ---- Flash ----------------------------------------------------------------------------------

function flashKind() {
  return document.querySelector('input[name=flash-kind]:checked').value;
}

function updateFlashButton() {
  const ready = flashKind() === 'package'
    ? state.packageUpload !== null
    : $('image-file').files.length > 0 && $('image-target').value.trim() !== '';
  $('flash-start').disabled = !ready || state.busy;
}

async function choosePackage(file) {
  if (!file) return;
  if (state.packageUpload) forget(state.packageUpload.id);
  state.packageUpload = null;
  updateFlashButton();
  show('package-info', el('p', { className: 'muted' }, `Reading ${file.name}…`));
  let pkg = null;
  try {
    pkg = await readPackage(file);
  } catch {
    pkg = { members: [], documents: {}, unreadable: true };
  }
  if (pkg.members !== null && Object.keys(pkg.documents).length === 0) {
    show('package-info', errorBox({ class: 'package', message: `${file.name} is no firmware package: it holds no script document` }, 'Not a package'));
    return;
  }
  try {
    show('package-info', el('p', { className: 'muted' }, `Uploading ${file.name} (${sizeText(file.size)})…`));
    const id = await upload(file);
    state.packageUpload = { id, file, pkg };
    showPackage();
  } catch (error) {
    problem('package-info', error, 'The upload failed');
  }
  updateFlashButton();
}

function showPackage() {
  const chosen = state.packageUpload;
  if (!chosen) return;
  const { file, pkg } = chosen;
  const parts = [el('p', {}, el('strong', {}, file.name), ` · ${sizeText(file.size)} · uploaded`)];
  if (pkg.members === null) {
    parts.push(el('p', { className: 'muted' }, `This page cannot open ${pkg.compression} archives; the flash checks the package and shows what it writes.`));
    show('package-info', ...parts);
    return;
  }
  const documents = Object.keys(pkg.documents);
  const images = pkg.members.filter((m) => !documents.includes(m.name));
  const holds = el('table', { className: 'contents' },
    el('caption', { className: 'sr' }, 'What the package holds'),
    el('thead', {}, el('tr', {}, el('th', { scope: 'col' }, 'Member'), el('th', { scope: 'col' }, 'Kind'), el('th', { scope: 'col' }, 'Size'))),
    el('tbody', {}, ...documents.map((name) => el('tr', {}, el('td', {}, name),
      el('td', {}, pkg.documents[name] === undefined ? 'script document (not valid JSON)' : `script document${pkg.documents[name] && pkg.documents[name].version !== undefined ? `, version ${JSON.stringify(pkg.documents[name].version)}` : ''}`),
      el('td', { className: 'num' }, sizeText(pkg.sizes.get(name))))),
    ...images.map((m) => el('tr', {}, el('td', {}, m.name), el('td', {}, 'image'), el('td', { className: 'num' }, sizeText(m.size))))));
  parts.push(el('h3', {}, 'The package holds'), holds);
  const module = state.module;
  if (!module || !module.flashSize) {
    parts.push(el('p', { className: 'muted' }, 'Connect the module to see what the package writes on it.'));
  } else {
    const plan = planFor(pkg, module.flashSize, $('secureboot').checked);
    parts.push(el('h3', {}, `What it writes on this module (${sizeText(module.flashSize)} of flash)`));
    if (plan.refusal) {
      parts.push(errorBox({ class: 'package', message: plan.refusal }, 'This package does not fit'));
    } else {
      parts.push(el('p', {}, `Document ${plan.document}${plan.version !== null ? `, version ${JSON.stringify(plan.version)}` : ''}:`));
      parts.push(el('ol', {}, ...plan.steps.map((step) => el('li', {},
        step.kind === 'erase'
          ? `Erase ${step.target}${step.address !== null ? ` (at ${hexAddress(step.address)})` : ''}`
          : `${step.kind === 'write' ? 'Write' : 'Overwrite'} ${step.image}${step.bytes !== null ? ` (${sizeText(step.bytes)})` : ' (not in the package)'} to ${step.target}${step.address !== null ? ` at ${hexAddress(step.address)}` : ''}`))));
      parts.push(el('p', { className: 'muted' }, 'The configuration block (settings) is kept; regions the module already holds are skipped.'));
    }
  }
  show('package-info', ...parts);
}

// Progress rows, one per phase and target, and the overall share of the bytes.
function flashProgress(expectedWrites) {
  const rows = new Map();
  const tbody = $('flash-steps');
  tbody.replaceChildren();
  const names = { erase: 'Erase', write: 'Write', read: 'Read', verify: 'Verify' };
  const overall = () => {
    let done = 0;
    let total = 0;
    for (const row of rows.values()) { done += row.done; total += row.total; }
    for (const [target, bytes] of expectedWrites) if (!rows.has(`write:${target}`)) total += bytes;
    return total ? Math.floor((100 * done) / total) : 0;
  };
  return {
    update(event) {
      const key = `${event.phase}:${event.target}`;
      let row = rows.get(key);
      if (!row) {
        const bar = el('progress', { max: '100', value: '0', 'aria-label': `${names[event.phase] || event.phase} ${event.target}` });
        const percent = el('output', {}, '0 %');
        tbody.append(el('tr', {}, el('td', {}, names[event.phase] || event.phase), el('td', {}, event.target), el('td', {}, bar), el('td', { className: 'num' }, percent)));
        row = { bar, percent, done: 0, total: 0 };
        rows.set(key, row);
      }
      row.done = event.done;
      row.total = event.total;
      const share = event.total ? Math.floor((100 * event.done) / event.total) : 100;
      row.bar.value = share;
      row.percent.textContent = `${share} %`;
      $('flash-phase').textContent = `${names[event.phase] || event.phase} ${event.target}…`;
      this.overall(overall());
    },
    overall(share) {
      $('flash-overall').value = share;
      $('flash-percent').textContent = `${share} %`;
    },
  };
}

async function startFlash() {
  if (busy()) return;
  const kind = flashKind();
  let request;
  let imageUpload = null;
  state.busy = true;
  updateFlashButton();
  $('flash-run').hidden = false;
  show('flash-steps');
  show('flash-skipped');
  show('flash-result');
  $('flash-overall').value = 0;
  $('flash-percent').textContent = '0 %';
  $('flash-phase').textContent = kind === 'image' ? 'Uploading the image…' : 'Connecting…';
  $('flash-run').scrollIntoView({ block: 'nearest' });
  try {
    if (kind === 'package') {
      request = jobRequest('flash', { package: state.packageUpload.id, secureboot: $('secureboot').checked });
    } else {
      const target = $('image-target').value.trim();
      request = jobRequest('flash', { partition: target, secureboot: $('secureboot').checked });
      imageUpload = await upload($('image-file').files[0]);
      request.options.image = imageUpload;
      $('flash-phase').textContent = 'Connecting…';
    }
  } catch (error) {
    $('flash-phase').textContent = 'Not started';
    problem('flash-result', error, 'Not started');
    state.busy = false;
    updateFlashButton();
    return;
  }
  const expected = new Map();
  if (kind === 'package' && state.packageUpload.pkg.members && state.module) {
    const plan = planFor(state.packageUpload.pkg, state.module.flashSize, $('secureboot').checked);
    for (const step of plan.steps || []) if (step.kind !== 'erase' && step.bytes) expected.set(step.target, step.bytes);
  }
  try {
    const job = await post('/api/jobs', request);
    await watchFlash(job.id, expected);
  } catch (error) {
    $('flash-phase').textContent = 'Not started';
    problem('flash-result', error, 'Not started');
  } finally {
    if (imageUpload) forget(imageUpload);
    state.busy = false;
    updateFlashButton();
  }
}

// Follows a flash job from its first event to its end: progress, skipped regions, the result.
async function watchFlash(id, expected = new Map()) {
  const progress = flashProgress(expected);
  progress.overall(0);
  const run = await follow(id, (event) => {
    if (event.event === 'progress') progress.update(event);
    else if (event.event === 'connected') $('flash-phase').textContent = `Connected to ${event.chip}`;
    else if (event.event === 'skipped') $('flash-skipped').append(el('li', {}, event.message));
    else if (event.event === 'warning') $('flash-skipped').append(el('li', {}, `Warning: ${event.message}`));
  });
  if (run.status === 0) {
    progress.overall(100);
    $('flash-phase').textContent = 'Done';
    const written = run.events.filter((e) => e.event === 'result' && e.address !== undefined && e.bytes !== undefined);
    const boot = resultsOf(run.events).boot_partition;
    show('flash-result', el('div', { className: 'done', role: 'status' },
      el('p', { className: 'ok' }, 'Flashed.'),
      el('ul', {}, ...written.map((r) => el('li', {}, `${r.target}: ${sizeText(r.bytes)} at ${hexAddress(r.address)}`)),
        boot ? el('li', {}, `Boots ${boot}`) : null)));
  } else {
    $('flash-phase').textContent = 'Failed';
    show('flash-result', errorBox(jobError(run.events, run.status), 'The flash failed'));
  }
}

// A flash on one port that still runs from before the page was opened (the tab was closed).
async function reattachFlash(job) {
  selectTab($('tab-flash'));
  state.busy = true;
  updateFlashButton();
  $('flash-run').hidden = false;
  $('flash-phase').textContent = `Still running on ${job.ports[0]}…`;
  try {
    await watchFlash(job.id);
  } finally {
    state.busy = false;
    updateFlashButton();
  }
}

function setUpFlash() {
  for (const radio of document.querySelectorAll('input[name=flash-kind]')) {
    radio.addEventListener('change', () => {
      $('flash-package-part').hidden = flashKind() !== 'package';
      $('flash-image-part').hidden = flashKind() !== 'image';
      updateFlashButton();
    });
  }
  $('package-file').addEventListener('change', () => choosePackage($('package-file').files[0]));
  $('image-file').addEventListener('change', updateFlashButton);
  $('image-target').addEventListener('input', updateFlashButton);
  $('secureboot').addEventListener('change', showPackage);
  $('flash-start').addEventListener('click', startFlash);
  // A package dropped anywhere on the page.
  const drop = $('drop');
  document.addEventListener('dragover', (event) => { event.preventDefault(); drop.classList.add('over'); });
  document.addEventListener('dragleave', () => drop.classList.remove('over'));
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    const file = event.dataTransfer && event.dataTransfer.files[0];
    if (file) {
      selectTab($('tab-flash'));
      document.querySelector('input[name=flash-kind][value=package]').checked = true;
      $('flash-package-part').hidden = false;
      $('flash-image-part').hidden = true;
      choosePackage(file);
    }
  });
  const names = $('partition-names');
  for (const name of Object.keys(PARTITIONS)) names.append(el('option', { value: name }));
}

// ---- Settings -------------------------------------------------------------------------------

// The command each form field is set with, and the name of its option there.
const SETTERS = {
  wifi_ssid: ['wifi', 'ssid'], wifi_pwd: ['wifi', 'pwd'],
  lora_region: ['lpwan', 'region'],
  sid: ['sigfox', 'id'], pac: ['sigfox', 'pac'], privkey: ['sigfox', 'privkey'], pubkey: ['sigfox', 'pubkey'],
  device_token: ['quoxel', 'token'], mqtt: ['quoxel', 'mqtt'], userid: ['quoxel', 'uid'],
  nwprefs: ['quoxel', 'nwprefs'], extraprefs: ['quoxel', 'extraprefs'], auto_start: ['quoxel', 'auto_start'],
  carrier: ['quoxel', 'carrier'], apn: ['quoxel', 'apn'], lte_type: ['quoxel', 'type'],
  cid: ['quoxel', 'cid'], band: ['quoxel', 'band'], lte_reset: ['quoxel', 'lte_reset'],
  fs_type: ['vorlix', 'fs_type'],
};

function formInputs() {
  return [...$('settings-form').querySelectorAll('[data-field]')];
}

function fillForm(fields) {
  for (const input of formInputs()) {
    const name = input.dataset.field;
    let value = fields[name];
    if (name === 'privkey' || name === 'pubkey') {
      input.placeholder = value === null ? 'not set' : 'set (never shown)';
      value = '';
    } else if (input.tagName === 'SELECT') {
      value = value === null ? 'unset' : value;
    } else {
      input.placeholder = value === null ? 'not set' : '';
      value = value ?? '';
    }
    input.value = value;
    input.dataset.initial = value;
    input.classList.remove('changed');
  }
  for (const button of document.querySelectorAll('.reveal')) {
    $(button.dataset.for).type = 'password';
    button.textContent = 'Show';
  }
  $('f-wifi_on_boot').textContent = fields.wifi_on_boot ?? 'not set';
  $('f-smac').textContent = fields.smac ?? 'not set';
  $('settings-form').hidden = false;
}

function changedFields() {
  return formInputs().filter((input) => input.value !== input.dataset.initial);
}

function markChanges() {
  for (const input of formInputs()) input.classList.toggle('changed', input.value !== input.dataset.initial);
  $('settings-save').disabled = changedFields().length === 0 || state.busy;
}

// One read of the whole block (the `cb` backup), its fields decoded here.
async function readSettings() {
  const run = await runJob(jobRequest('cb'));
  if (run.status !== 0) throw Object.assign(new Error('read'), { job: jobError(run.events, run.status) });
  const connected = run.events.find((e) => e.event === 'connected');
  const text = await getText(`/api/jobs/${run.id}/download`);
  const fields = readBackup(text);
  state.settings = fields;
  if (connected && (!state.module || state.module.mac !== connected.mac)) {
    state.module = { ...(state.module || {}), mac: connected.mac, chip: connected.chip, flashSize: connected.flash_size };
  }
  return fields;
}

function settingsTrouble(error, title) {
  show('settings-status');
  $('settings-status').append(error.job ? errorBox(error.job, title) : errorBox({ message: error.message }, title));
}

async function onReadSettings() {
  if (busy()) return;
  state.busy = true;
  $('settings-read').disabled = true;
  $('settings-status').textContent = 'Reading the configuration block…';
  try {
    fillForm(await readSettings());
    $('settings-status').textContent = `Read from the module ${state.module ? state.module.mac : ''}.`;
    loadJournal();
  } catch (error) {
    settingsTrouble(error, 'The settings could not be read');
  } finally {
    state.busy = false;
    $('settings-read').disabled = false;
    markChanges();
  }
}

function optionValue(name, value) {
  if (name === 'auto_start' || name === 'lte_reset') return value === 'yes';
  return value;
}

async function onSaveSettings() {
  const changed = changedFields();
  if (changed.length === 0 || busy()) return;
  // Every changed field goes to the one settings job: one read of the block, the changes of
  // every group applied to it, one journaled write.
  const options = {};
  for (const input of changed) {
    const name = input.dataset.field;
    const option = SETTERS[name][1];
    if (name === 'lora_region' && input.value === 'NONE') options.erase_region = true;
    else options[option] = optionValue(name, input.value);
  }
  state.busy = true;
  $('settings-save').disabled = true;
  $('settings-read').disabled = true;
  const asked = Object.fromEntries(changed.map((input) => [input.dataset.field, input.value]));
  try {
    $('settings-status').textContent = 'Writing the changed settings (one block write)…';
    const run = await runJob(jobRequest('settings', options));
    if (run.status !== 0) throw Object.assign(new Error('settings'), { job: jobError(run.events, run.status) });
    $('settings-status').textContent = 'Reading back…';
    const fields = await readSettings();
    fillForm(fields);
    const lines = Object.entries(asked).map(([name, value]) => {
      const back = fields[name];
      const secret = SECRETS.has(name);
      const expected = name === 'lora_region' && ['IN865', 'CN470', 'EU433'].includes(value) ? 'NONE' : value;
      const same = name === 'privkey' || name === 'pubkey' ? back === value.toUpperCase() : (back ?? '') === expected;
      return el('li', { className: same ? '' : 'bad' },
        `${LABELS[name]}: ${secret ? (same ? 'written' : 'reads back differently') : `reads back ${back === null ? 'not set' : JSON.stringify(back)}`}`);
    });
    show('settings-status', el('div', { className: 'done' }, el('p', { className: 'ok' }, 'Saved. The module now holds:'), el('ul', {}, ...lines)));
    loadJournal();
  } catch (error) {
    settingsTrouble(error, 'Not saved');
  } finally {
    state.busy = false;
    $('settings-read').disabled = false;
    markChanges();
  }
}

function journalTime(name) {
  const match = name.match(/^(\d{4}-\d\d-\d\d)T(\d\d)-(\d\d)-(\d\d)(?:\.\d+)?Z/);
  if (!match) return name;
  const when = new Date(`${match[1]}T${match[2]}:${match[3]}:${match[4]}Z`);
  return `${when.toLocaleString()} (${match[1]} ${match[2]}:${match[3]}:${match[4]} UTC)`;
}

async function loadJournal() {
  if (!state.module || !state.module.mac) return;
  const mac = state.module.mac;
  try {
    const answer = await get(`/api/journal?mac=${encodeURIComponent(mac)}`);
    const list = $('journal-list');
    list.replaceChildren();
    if (answer.copies.length === 0) list.append(el('li', { className: 'muted' }, 'No copies yet.'));
    for (const name of answer.copies) {
      const button = el('button', { type: 'button' }, 'Restore…');
      button.addEventListener('click', () => restoreCopy(mac, name));
      list.append(el('li', {}, el('span', {}, journalTime(name)), button));
    }
    $('journal').hidden = false;
  } catch {
    $('journal').hidden = true;
  }
}

function describeChange({ name, from, to }) {
  if (SECRETS.has(name)) return `${LABELS[name]} changes`;
  const shown = (v) => (v === null ? 'not set' : JSON.stringify(v));
  return `${LABELS[name]}: ${shown(from)} → ${shown(to)}`;
}

async function restoreCopy(mac, name) {
  if (busy()) return;
  try {
    const copy = await get(`/api/journal/copy?mac=${encodeURIComponent(mac)}&name=${encodeURIComponent(name)}`);
    const saved = readBackup(copy.base64);
    // Compared with what the module holds now, not with an older reading.
    $('settings-status').textContent = 'Reading the block to compare…';
    fillForm(await readSettings());
    $('settings-status').textContent = '';
    const changes = differences(state.settings, saved).filter((c) => c.name !== 'force_update');
    const body = changes.length === 0
      ? [el('p', {}, 'The copy holds the same settings as the module; restoring it changes nothing you can see.')]
      : [el('p', {}, `Restoring the copy of ${journalTime(name)} onto ${mac} changes:`), el('ul', {}, ...changes.map((c) => el('li', {}, describeChange(c))))];
    if (!(await confirmAction('Restore this copy?', body, 'Restore'))) return;
    state.busy = true;
    $('settings-status').textContent = 'Restoring…';
    const run = await runJob({ ...jobRequest('cb', { restore: true, journal: name }), mac });
    if (run.status !== 0) throw Object.assign(new Error('restore'), { job: jobError(run.events, run.status) });
    state.busy = false;
    fillForm(await readSettings());
    $('settings-status').textContent = `Restored the copy of ${journalTime(name)}; the form shows what the module now holds.`;
    loadJournal();
  } catch (error) {
    settingsTrouble(error, 'Not restored');
  } finally {
    state.busy = false;
    markChanges();
  }
}

function setUpSettings() {
  $('settings-read').addEventListener('click', onReadSettings);
  $('settings-save').addEventListener('click', onSaveSettings);
  $('settings-form').addEventListener('input', markChanges);
  $('settings-form').addEventListener('change', markChanges);
  $('settings-form').addEventListener('submit', (event) => { event.preventDefault(); onSaveSettings(); });
  for (const button of document.querySelectorAll('.reveal')) {
    button.addEventListener('click', () => {
      const input = $(button.dataset.for);
      const hidden = input.type === 'password';
      input.type = hidden ? 'text' : 'password';
      button.textContent = hidden ? 'Hide' : 'Show';
    });
  }
}

// ---- Backups --------------------------------------------------------------------------------

const BACKUP_NAMES = { cb: 'configuration block', nvs: 'NVS', ota: 'boot record', copy: 'partition' };

function download(url) {
  const link = el('a', { href: url, download: '' });
  document.body.append(link);
  link.click();
  link.remove();
}

async function backUp(command) {
  if (busy()) return;
  const status = 'backup-status';
  try {
    const options = command === 'copy' ? { partition: $('backup-partition').value.trim() } : {};
    if (command === 'copy' && !options.partition) throw new Error('Name the partition to back up.');
    const request = jobRequest(command, options);
    state.busy = true;
    show(status, el('p', {}, `Reading the ${BACKUP_NAMES[command]}…`));
    const run = await runJob(request);
    if (run.status !== 0) {
      show(status, errorBox(jobError(run.events, run.status), 'No backup'));
      return;
    }
    const url = `/api/jobs/${run.id}/download`;
    download(url);
    const size = resultsOf(run.events).size;
    show(status, el('div', { className: 'done' }, el('p', {}, `The ${BACKUP_NAMES[command]} backup (${sizeText(size)}) is downloading. `,
      el('a', { href: url, download: '' }, 'Download it again'))));
  } catch (error) {
    problem(status, error, 'No backup');
  } finally {
    state.busy = false;
  }
}

async function restoreFile() {
  if (busy()) return;
  const status = 'restore-status';
  const command = $('restore-kind').value;
  const file = $('restore-file').files[0];
  try {
    const options = { restore: true };
    if (command === 'copy') {
      options.partition = $('restore-partition').value.trim();
      if (!options.partition) throw new Error('Name the partition to restore.');
    }
    if (!file) throw new Error('Choose the backup file to restore.');
    const port = chosenPort();
    if (!port) throw new Error('Choose the module\'s port first (Port, on the left).');
    const what = command === 'copy' ? `the partition ${options.partition}` : `the ${BACKUP_NAMES[command]}`;
    const lost = command === 'cb'
      ? 'Every setting on the module (Wi-Fi, cloud service, LTE, LPWAN region, Sigfox credentials) is replaced by the file\'s. The module\'s present block is kept in this computer\'s journal first.'
      : `What ${what} holds now is replaced by the file's contents.`;
    if (!(await confirmAction(`Restore ${what}?`, [el('p', {}, `Write ${file.name} to ${what} of the module on ${port.port}?`), el('p', {}, lost)], 'Restore'))) return;
    state.busy = true;
    show(status, el('p', {}, `Uploading ${file.name}…`));
    options.upload = await upload(file);
    show(status, el('p', {}, `Restoring ${what}…`));
    const run = await runJob(jobRequest(command, options));
    forget(options.upload);
    show(status, run.status === 0
      ? el('div', { className: 'done' }, el('p', { className: 'ok' }, `Restored ${what} from ${file.name}.`))
      : errorBox(jobError(run.events, run.status), 'Not restored'));
  } catch (error) {
    problem(status, error, 'Not restored');
  } finally {
    state.busy = false;
  }
}

function setUpBackups() {
  for (const button of document.querySelectorAll('button.backup')) {
    button.addEventListener('click', () => backUp(button.dataset.command));
  }
  $('restore-kind').addEventListener('change', () => { $('restore-partition').hidden = $('restore-kind').value !== 'copy'; });
  $('restore-start').addEventListener('click', restoreFile);
}

// ---- Erase ----------------------------------------------------------------------------------

const ERASES = {
  erase_fs: {
    title: 'Erase the file system?',
    lost: 'Lost: every file the firmware stored in the file-system partition.',
    kept: 'Kept: the firmware and the settings (the configuration block is not touched, and this computer\'s copy of it stays).',
    action: 'Erase the file system',
  },
  erase_all: {
    title: 'Erase the whole flash?',
    lost: 'Lost: the firmware, the file system, NVS and the configuration block with the Wi-Fi settings and the radio keys. The module does not start until it is flashed again.',
    kept: 'Kept: a copy of the configuration block, saved on this computer before the erase; restore it from Settings, "Saved copies on this computer".',
    action: 'Erase everything',
  },
};

async function erase(command) {
  if (busy()) return;
  const text = ERASES[command];
  try {
    const port = chosenPort();
    if (!port) throw new Error('Choose the module\'s port first (Port, on the left).');
    if (!(await confirmAction(text.title, [el('p', {}, `Module on ${port.port}.`), el('p', {}, text.lost), el('p', {}, text.kept)], text.action))) return;
    state.busy = true;
    show('erase-status', el('p', {}, 'Erasing…'));
    const run = await runJob(jobRequest(command));
    show('erase-status', run.status === 0
      ? el('div', { className: 'done' }, el('p', { className: 'ok' }, 'Erased.'))
      : errorBox(jobError(run.events, run.status), 'Not erased'));
    if (run.status === 0) loadJournal();
  } catch (error) {
    problem('erase-status', error, 'Not erased');
  } finally {
    state.busy = false;
  }
}

// ---- Production line ------------------------------------------------------------------------

function renderLinePorts() {
  const locked = state.session && state.session.production;
  if (locked) {
    const match = locked.match.map((m) => `VID:PID=${m.toUpperCase()}`);
    const plugged = state.ports.filter((p) => match.some((m) => p.hwid.toUpperCase().includes(m)));
    $('line-locked').textContent = `Flashes ${locked.package} on every port of USB identity ${locked.match.join(' or ')}: ` +
      (plugged.length ? `${plugged.length} plugged in (${plugged.map((p) => p.device).join(', ')}).` : 'none plugged in yet.');
  }
  const list = $('line-ports');
  const ticked = new Set([...list.querySelectorAll('input:checked')].map((i) => i.value));
  list.replaceChildren();
  if (state.ports.length === 0) list.append(el('p', { className: 'muted' }, 'No serial port found; name the ports below.'));
  state.ports.forEach((port, index) => {
    const id = `line-port-${index}`;
    const { what } = portLabel(port);
    list.append(el('div', { className: 'port' },
      el('input', { type: 'checkbox', id, value: port.device, checked: ticked.has(port.device) }),
      el('label', { for: id }, el('strong', {}, port.device), el('span', { className: 'badge' }, port.mode === 'pic' ? 'PIC' : 'FTDI'),
        el('br'), el('span', { className: 'what' }, what || 'no USB identity'))));
  });
}

function tickMatching() {
  const wanted = $('line-match').value.trim().toUpperCase();
  if (!/^[0-9A-F]{4}:[0-9A-F]{4}$/.test(wanted)) {
    $('line-summary').textContent = 'A USB identity is VID:PID, two groups of four hexadecimal digits, such as 0403:6001.';
    return;
  }
  let count = 0;
  for (const box of $('line-ports').querySelectorAll('input')) {
    const port = state.ports.find((p) => p.device === box.value);
    box.checked = Boolean(port && port.hwid.toUpperCase().includes(`VID:PID=${wanted}`));
    if (box.checked) count += 1;
  }
  $('line-summary').textContent = `${count} port${count === 1 ? '' : 's'} of ${wanted} ticked.`;
}

function lineTargets() {
  const listed = [...$('line-ports').querySelectorAll('input:checked')].map((i) => i.value);
  const others = $('line-other').value.split('\n').map((l) => l.trim()).filter(Boolean);
  return { listed, others };
}

let line = null;

function setUpLine() {
  $('line-match-tick').addEventListener('click', tickMatching);
  line = startLine({
    el, sizeText, state, lineTargets,
    mode: () => $('line-mode').value,
    speed: () => Number($('speed').value),
    packageFile: () => $('line-package').files[0],
  });
}

// ---- Start ----------------------------------------------------------------------------------

async function start() {
  try {
    state.session = await get('/api/session');
  } catch (error) {
    notice(error instanceof Refusal && error.status === 401
      ? 'Not signed in: open the sign-in file that `updater gui` printed.'
      : `The server does not answer: ${error.message}`);
    return;
  }
  const locked = state.session.production;
  $('session').textContent = `version ${state.session.version}${locked ? ` · locked production mode: ${locked.package} on ${locked.match.join(', ')}` : ''}`;
  setUpTabs();
  if (locked) {
    // Only the production line: the server refuses every other job anyway.
    document.body.classList.add('locked');
    document.querySelector('.tabs').hidden = true;
    $('quit').hidden = true;
    $('port-panel').hidden = true;
    $('module-panel').hidden = true;
    $('line-setup').hidden = true;
    $('line-locked').hidden = false;
    selectTab($('tab-line'));
  }
  setUpFlash();
  setUpSettings();
  setUpBackups();
  setUpLine();
  $('erase-fs').addEventListener('click', () => erase('erase_fs'));
  $('erase-all').addEventListener('click', () => erase('erase_all'));
  $('connect').addEventListener('click', connect);
  $('quit').addEventListener('click', async () => {
    if (!(await confirmAction('Quit updater?', 'Running jobs stop at their next safe point; the page then no longer works.', 'Quit'))) return;
    clearInterval(state.refresher);
    try { await post('/api/quit'); } catch { /* it is gone already */ }
    notice('The server has stopped. You can close this tab.');
  });
  $('port-path').addEventListener('input', () => { $('port-other').checked = $('port-path').value.trim() !== ''; });
  const remembered = rememberedPort();
  if (remembered && remembered.mode !== 'auto') {
    $('port-path').value = remembered.port;
    $('port-mode').value = remembered.mode;
    $('port-other').checked = true;
  }
  await refreshPorts();
  renderPorts();
  state.refresher = setInterval(refreshPorts, PORT_REFRESH_MS);
  // Jobs still running from before (the tab was closed): flashes are followed again, the
  // others named.
  try {
    const { jobs } = await get('/api/jobs');
    const running = jobs.filter((j) => j.running);
    const others = [];
    for (const job of running) {
      if (job.command === 'flash' && job.ports.length > 1) line.attach(job);
      else if (job.command === 'flash' && !locked) reattachFlash(job);
      else others.push(job);
    }
    if (others.length) notice(`Still running: ${others.map((j) => `${j.command} on ${j.ports.join(', ')}`).join('; ')}.`);
  } catch { /* nothing to show */ }
}

start();
