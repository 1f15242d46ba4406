// The server's API as the page uses it: requests with the page's header, uploads, and jobs
// followed through their event streams.
const PAGE_HEADER = { 'X-Updater-Gui': '1' };

// A request the server refused (its status and its message).
export class Refusal extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

async function answerOf(response) {
  const text = await response.text();
  let body = null;
  try { body = text ? JSON.parse(text) : null; } catch { body = null; }
  if (!response.ok) {
    throw new Refusal(response.status, (body && body.error) || `${response.status} ${response.statusText}`);
  }
  return body;
}

export async function get(url) {
  return answerOf(await fetch(url, { headers: PAGE_HEADER, cache: 'no-store' }));
}

export async function getText(url) {
  const response = await fetch(url, { headers: PAGE_HEADER, cache: 'no-store' });
  if (!response.ok) await answerOf(response);
  return response.text();
}

export async function post(url, body) {
  return answerOf(await fetch(url, {
    method: 'POST',
    headers: { ...PAGE_HEADER, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  }));
}

// Sends a file as it is; the upload's id.
export async function upload(file) {
  const answer = await answerOf(await fetch('/api/uploads', {
    method: 'POST',
    headers: { ...PAGE_HEADER, 'Content-Type': 'application/octet-stream' },
    body: file,
  }));
  return answer.upload;
}

export function forget(uploadId) {
  return fetch(`/api/uploads/${uploadId}`, { method: 'DELETE', headers: PAGE_HEADER }).catch(() => {});
}

// Follows a job's events until it ends: onEvent gets each event; resolves with the exit status
// and every event. The stream reconnects by itself after a break and goes on where it stopped.
export function follow(jobId, onEvent = () => {}) {
  return new Promise((resolve) => {
    const events = [];
    const stream = new EventSource(`/api/jobs/${jobId}/events`);
    stream.onmessage = (message) => {
      let event;
      try { event = JSON.parse(message.data); } catch { return; }
      events.push(event);
      onEvent(event);
    };
    stream.addEventListener('done', (message) => {
      stream.close();
      let status = 2;
      try { status = JSON.parse(message.data).status; } catch { /* keep 2 */ }
      resolve({ status, events });
    });
  });
}

// Starts a job and follows it: { id, status, events }. A refused request throws a Refusal.
export async function runJob(request, onEvent) {
  const job = await post('/api/jobs', request);
  const { status, events } = await follow(job.id, onEvent);
  return { id: job.id, status, events };
}

// The fields of a run's result events, later ones over earlier ones.
export function resultsOf(events) {
  return Object.assign({}, ...events.filter((e) => e.event === 'result'));
}

export function endOf(events) {
  return events.find((e) => e.event === 'end' && e.port === undefined) ||
    events.filter((e) => e.event === 'end').pop();
}
