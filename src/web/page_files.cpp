// A plain page that lists the ports, identifies a module and shows a job's events: enough to
// use the server by hand. Scripts live in files of their own, so the page's policy can forbid
// inline scripts.
#include "web/page_files.h"

namespace updater::web {

namespace {

constexpr std::string_view INDEX = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>updater</title>
<link rel="stylesheet" href="/page.css">
<script src="/page.js" defer></script>
</head>
<body>
<h1>updater</h1>
<p id="session"></p>
<h2>Ports</h2>
<button id="refresh" type="button">Refresh</button>
<ul id="ports"></ul>
<h2>Events</h2>
<pre id="events"></pre>
<button id="quit" type="button">Quit</button>
</body>
</html>
)";

constexpr std::string_view SCRIPT = R"(// Lists the ports and runs "identify" on the one clicked.
'use strict';
const HEADERS = { 'X-Updater-Gui': '1', 'Content-Type': 'application/json' };
const log = (line) => { document.getElementById('events').textContent += line + '\n'; };

async function refresh() {
  const ports = await (await fetch('/api/ports')).json();
  const list = document.getElementById('ports');
  list.replaceChildren();
  for (const port of ports.ports) {
    const item = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = 'Identify ' + port.device;
    button.addEventListener('click', () => identify(port.device));
    item.append(button, ' ' + port.description + ' ' + port.hwid);
    list.append(item);
  }
}

async function identify(port) {
  const answer = await fetch('/api/jobs', {
    method: 'POST', headers: HEADERS, body: JSON.stringify({ command: 'identify', port }),
  });
  const job = await answer.json();
  if (!answer.ok) { log(job.error); return; }
  const events = new EventSource('/api/jobs/' + job.id + '/events');
  events.onmessage = (e) => log(e.data);
  events.addEventListener('done', () => events.close());
}

async function init() {
  const session = await (await fetch('/api/session')).json();
  document.getElementById('session').textContent =
    'updater ' + session.version + (session.production ? ' (locked production mode)' : '');
  document.getElementById('refresh').addEventListener('click', refresh);
  document.getElementById('quit').addEventListener('click', async () => {
    await fetch('/api/quit', { method: 'POST', headers: HEADERS });
    log('The server has stopped.');
  });
  refresh();
}
init();
)";

constexpr std::string_view STYLE =
    R"(body { font-family: sans-serif; margin: 2em; max-width: 60em; }
pre { background: #f4f4f4; padding: 1em; white-space: pre-wrap; }
)";

}  // namespace

std::optional<PageFile> page_file(std::string_view path) {
    if (path == "/" || path == "/index.html") {
        return PageFile{"text/html; charset=utf-8", INDEX};
    }
    if (path == "/page.js") {
        return PageFile{"text/javascript; charset=utf-8", SCRIPT};
    }
    if (path == "/page.css") {
        return PageFile{"text/css; charset=utf-8", STYLE};
    }
    return std::nullopt;
}

}  // namespace updater::web
