// The production line: one package on several modules at once, a row per module as it goes,
// the summary, Retry for the modules that failed, and the record lines the runs appended.
import { Refusal, forget, getText, post, follow, upload } from './api.js';
import { planFor, readPackage } from './package.js';

const $ = (id) => document.getElementById(id);
const PHASES = { erase: 'erasing', write: 'writing', read: 'reading', verify: 'verifying' };

export function startLine({ el, state, lineTargets, mode, speed, packageFile }) {
  const rows = new Map();  // port -> row
  let failed = [];
  let uploaded = null;     // { file, id }
  let running = false;

  function row(port) {
    if (rows.has(port)) return rows.get(port);
    const cells = { phase: el('td', {}, 'waiting'), bar: el('progress', { max: '100', value: '0', 'aria-label': `Progress of ${port}` }),
      percent: el('output', {}, '0 %'), mac: el('td', {}), result: el('td', {}) };
    const line = el('tr', {}, el('td', {}, port), cells.phase, el('td', {}, cells.bar, ' ', cells.percent), cells.mac, cells.result);
    $('line-rows').append(line);
    const entry = { ...cells, line, sizes: new Map() };
    rows.set(port, entry);
    return entry;
  }

  function reset(port) {
    const r = row(port);
    r.phase.textContent = 'waiting';
    r.bar.value = 0;
    r.percent.textContent = '0 %';
    r.result.replaceChildren();
    r.result.className = '';
    r.sizes.clear();
    r.expected = null;
  }

  function onEvent(event) {
    if (event.event === 'summary') return;  // the rows make the summary, retries included
    if (!event.port) return;
    const r = row(event.port);
    if (event.event === 'start') r.phase.textContent = 'connecting';
    else if (event.event === 'connected') {
      r.mac.textContent = event.mac;
      r.phase.textContent = 'connected';
      // What the package writes on this module, so that the bar does not fill before the end.
      r.expected = new Map();
      if (uploaded && uploaded.pkg && uploaded.pkg.members) {
        for (const step of planFor(uploaded.pkg, event.flash_size, false).steps || []) {
          if (step.kind !== 'erase' && step.bytes) r.expected.set(step.target, step.bytes);
        }
      }
    } else if (event.event === 'progress') {
      r.phase.textContent = `${PHASES[event.phase] || event.phase} ${event.target}`;
      r.sizes.set(`${event.phase}:${event.target}`, [event.done, event.total]);
      let done = 0;
      let total = 0;
      for (const [d, t] of r.sizes.values()) { done += d; total += t; }
      for (const [target, bytes] of r.expected || []) if (!r.sizes.has(`write:${target}`)) total += bytes;
      const share = total ? Math.floor((100 * done) / total) : 0;
      r.bar.value = share;
      r.percent.textContent = `${share} %`;
    } else if (event.event === 'end') {
      if (event.status === 0) {
        r.phase.textContent = 'finished';
        r.bar.value = 100;
        r.percent.textContent = '100 %';
        r.result.textContent = 'done';
        r.result.className = 'ok';
      } else {
        r.phase.textContent = 'stopped';
        r.result.className = 'bad';
        const message = event.error ? String(event.error.message).replace(/^Exception: /, '').split(/\s+Hint: /)[0] : `status ${event.status}`;
        r.result.replaceChildren(el('span', {}, 'failed'), el('br'), el('small', {}, message),
          event.error && event.error.hint ? el('br') : null, event.error && event.error.hint ? el('small', {}, `Hint: ${event.error.hint}`) : null);
      }
    }
  }

  async function showRecord() {
    let text = '';
    try { text = await getText('/api/record'); } catch { return; }
    const lines = text.split('\n').filter(Boolean).map((line) => { try { return JSON.parse(line); } catch { return null; } }).filter(Boolean);
    $('record-rows').replaceChildren(...lines.map((r) => el('tr', {},
      el('td', {}, r.time ?? ''), el('td', {}, r.port ?? ''), el('td', {}, r.mac ?? ''),
      el('td', { className: r.outcome === 'ok' ? 'ok' : 'bad' }, r.outcome ?? ''), el('td', {}, r.error_class ?? ''),
      el('td', { className: 'num' }, r.seconds !== undefined && r.seconds !== null ? Number(r.seconds).toFixed(1) : ''),
      el('td', {}, r.package_sha256 ? r.package_sha256.slice(0, 12) + '…' : ''))));
    $('record').hidden = lines.length === 0;
  }

  async function packageId() {
    const file = packageFile();
    if (!file) throw new Error('Choose the firmware package first.');
    if (uploaded && uploaded.file === file) return uploaded.id;
    if (uploaded) forget(uploaded.id);
    $('line-summary').textContent = `Uploading ${file.name}…`;
    uploaded = { file, id: await upload(file), pkg: await readPackage(file).catch(() => null) };
    return uploaded.id;
  }

  async function run(ports, portMode) {
    if (running) return;
    running = true;
    $('line-start').disabled = true;
    $('line-retry').hidden = true;
    try {
      const request = { command: 'flash', ports, mode: portMode, speed: speed() };
      if (!state.session.production) request.options = { package: await packageId() };
      for (const port of ports) reset(port);
      $('line-summary').textContent = `Flashing ${ports.length} module${ports.length === 1 ? '' : 's'}…`;
      const job = await post('/api/jobs', request);
      await watch(job.id, ports);
    } catch (error) {
      $('line-summary').textContent = error instanceof Refusal || error instanceof Error ? `Not started: ${error.message}` : 'Not started';
    } finally {
      running = false;
      $('line-start').disabled = false;
    }
  }

  // Follows a production job from its first event: the rows, the summary, Retry, the record.
  async function watch(id, ports) {
    // One port is a run of schema 1: its events name no port.
    const named = (event) => (ports.length === 1 && !event.port && event.event !== 'summary' ? { ...event, port: ports[0] } : event);
    const { events } = await follow(id, (event) => onEvent(named(event)));
    const ends = events.map(named).filter((e) => e.event === 'end' && e.port);
    failed = ends.filter((e) => e.status !== 0).map((e) => e.port);
    const results = [...rows.values()].map((r) => r.result.className);
    const ok = results.filter((c) => c === 'ok').length;
    $('line-summary').textContent = `${ok} done, ${results.length - ok} failed.`;
    $('line-retry').hidden = failed.length === 0;
    $('line-retry').textContent = `Retry the ${failed.length} failed`;
    await showRecord();
  }

  let retryMode = 'auto';
  $('line-start').addEventListener('click', () => {
    let ports;
    let portMode = 'auto';
    if (state.session.production) {
      const match = state.session.production.match.map((m) => `VID:PID=${m.toUpperCase()}`);
      ports = state.ports.filter((p) => match.some((m) => p.hwid.toUpperCase().includes(m))).map((p) => p.device);
      if (ports.length === 0) {
        $('line-summary').textContent = `No port of USB identity ${state.session.production.match.join(' or ')} is plugged in.`;
        return;
      }
    } else {
      const { listed, others } = lineTargets();
      ports = [...listed, ...others];
      // One mode for the run: the one chosen for named ports, else each port's own.
      if (others.length) portMode = mode();
      if (ports.length === 0) {
        $('line-summary').textContent = 'Tick the modules\' ports, or name them.';
        return;
      }
    }
    $('line-rows').replaceChildren();
    rows.clear();
    retryMode = portMode;
    run(ports, portMode);
  });
  $('line-retry').addEventListener('click', () => run(failed, retryMode));
  showRecord();

  return {
    // A production job still running from before the page was opened.
    async attach(job) {
      document.getElementById('tab-line').click();
      running = true;
      $('line-start').disabled = true;
      const listed = new Set(state.ports.map((p) => p.device));
      retryMode = job.ports.every((p) => listed.has(p)) ? 'auto' : mode();
      $('line-summary').textContent = `Still flashing ${job.ports.length} modules…`;
      try {
        await watch(job.id, job.ports);
      } finally {
        running = false;
        $('line-start').disabled = false;
      }
    },
  };
}
