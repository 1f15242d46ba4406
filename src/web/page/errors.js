// How a failed job is told: the tool's message and hint (the --json error), and what to try
// next for its error class. A module that does not answer gets the connection hints.

const NEXT = {
  input: ['Check the values and the file you gave: the message names what was refused.'],
  port: [
    'Check that the module is plugged in and pick its port again: the list refreshes every few seconds.',
    'On Linux, your user needs the serial group (dialout on Debian and Ubuntu; log in again after joining), and the brltty package can take USB-serial adapters away.',
    'Another program may hold the port: close serial monitors and other flashers.',
  ],
  connection: [
    'Hold the BOOT button, press and release EN (reset), release BOOT, then try again.',
    'Choose a lower speed, such as 460800 or 115200 baud: some adapters and long cables do not carry 921600.',
    'Try another USB cable: some carry power only, and a poor cable drops data.',
    'Check the mode: FTDI for a plain USB-serial adapter, PIC for a board with a PIC bridge.',
  ],
  module: [
    'Power the module off and on, then connect again.',
    'Check that it is an ESP32 module with 4 MB or 8 MB of flash.',
  ],
  flash: [
    'Flash again: a rewrite usually fixes a bad write.',
    'If it fails again, erase the whole flash, then flash again; the flash chip may be worn.',
  ],
  package: [
    'Check that the package is meant for this module (its flash size, secure boot or not).',
    'A single image is flashed as "A single image" with its partition.',
  ],
  interrupted: ['The run was stopped before its end; the configuration block was kept safe. Start it again.'],
};

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// A box for a job's error ({ class, message, hint }) or a refused request (a message).
export function errorBox(error, title = 'It did not work') {
  const box = element('div', 'error');
  box.setAttribute('role', 'alert');
  // The message as the command line prints it, without its "Exception: " and with the hint
  // on a line of its own.
  const [message] = String(error.message).replace(/^Exception: /, '').split(/\s+Hint: /);
  box.append(element('p', 'message', `${title}: ${message}`));
  if (error.hint) box.append(element('p', 'hint-text', `Hint: ${error.hint}`));
  const next = NEXT[error.class];
  if (next) {
    box.append(element('p', null, 'What to try next:'));
    const list = element('ul');
    for (const line of next) list.append(element('li', null, line));
    box.append(list);
  }
  return box;
}

export function jobError(events, status) {
  const end = events.filter((e) => e.event === 'end').pop();
  if (end && end.error) return end.error;
  return { class: null, message: `the run ended with status ${status}` };
}
