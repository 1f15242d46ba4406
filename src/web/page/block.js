// Reads a configuration block backup (the `cb` file: the 4096 bytes in base64) into the fields
// the settings form shows, by the layout the tool and the firmware share (docs/config-block.md).
// Texts read as the tool reads them: at most width-1 bytes up to the first zero byte, and
// bytes that are not UTF-8 (erased flash included) read as not set (null).

const REGIONS = { 5: 'EU868', 8: 'US915', 1: 'AU915', 0: 'AS923' };

// [name, offset, width, kind]
const LAYOUT = [
  ['smac', 0, 8, 'hex'],
  ['sid', 8, 4, 'hex'],
  ['pac', 12, 8, 'hex'],
  ['privkey', 20, 16, 'key'],
  ['pubkey', 36, 16, 'key'],
  ['lora_region', 52, 1, 'region'],
  ['wifi_on_boot', 53, 1, 'on_boot'],
  ['wifi_ssid', 54, 33, 'text'],
  ['wifi_pwd', 87, 65, 'text'],
  ['device_token', 162, 40, 'text'],
  ['mqtt', 202, 40, 'text'],
  ['userid', 242, 100, 'text'],
  ['nwprefs', 342, 55, 'text'],
  ['extraprefs', 397, 100, 'text'],
  ['force_update', 497, 1, 'flag'],
  ['auto_start', 498, 1, 'flag'],
  ['fs_type', 533, 1, 'fs_type'],
  ['carrier', 634, 129, 'text'],
  ['apn', 763, 129, 'text'],
  ['lte_type', 892, 17, 'text'],
  ['cid', 909, 1, 'number'],
  ['band', 910, 1, 'number'],
  ['lte_reset', 911, 1, 'flag'],
];

// What a person calls each field, and which hold secrets.
export const LABELS = {
  smac: 'LPWAN MAC', sid: 'Sigfox ID', pac: 'Sigfox PAC', privkey: 'Sigfox private key',
  pubkey: 'Sigfox public key', lora_region: 'LoRa region', wifi_on_boot: 'Wi-Fi on boot',
  wifi_ssid: 'Wi-Fi SSID', wifi_pwd: 'Wi-Fi password', device_token: 'Device token',
  mqtt: 'Cloud server', userid: 'User id', nwprefs: 'Network preferences',
  extraprefs: 'Extra preferences', force_update: 'Apply on next boot', auto_start: 'Start on boot',
  fs_type: 'File-system type', carrier: 'LTE carrier', apn: 'LTE APN', lte_type: 'LTE type',
  cid: 'LTE CID', band: 'LTE band', lte_reset: 'Reset the modem',
};
export const SECRETS = new Set(['wifi_pwd', 'device_token', 'privkey', 'pubkey']);

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('').toUpperCase();

function text(bytes) {
  let end = bytes.indexOf(0);
  if (end < 0 || end > bytes.length - 1) end = bytes.length - 1;
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(0, end));
  } catch {
    return null;
  }
}

function read(kind, bytes) {
  const byte = bytes[0];
  switch (kind) {
    case 'hex': return hex(bytes);
    case 'key': return bytes.every((b) => b === 0xff) ? null : hex(bytes);
    case 'text': return text(bytes);
    case 'region': return REGIONS[byte] ?? 'NONE';
    case 'on_boot': return byte === 0xba || byte === 0xfe ? 'OFF' : 'ON';
    case 'flag': return byte === 1 ? 'yes' : byte === 0 ? 'no' : null;
    case 'fs_type': return byte === 0 ? 'FatFS' : byte === 1 ? 'LittleFS' : null;
    case 'number': return String(byte);
    default: return null;
  }
}

export function decodeBase64(textForm) {
  const clean = textForm.replace(/[^A-Za-z0-9+/=]/g, '');
  const binary = atob(clean);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The fields of a block: name -> text (null: not set). A block shorter than a field leaves it
// not set.
export function readBlock(bytes) {
  const fields = {};
  for (const [name, offset, width, kind] of LAYOUT) {
    fields[name] = offset + width <= bytes.length ? read(kind, bytes.subarray(offset, offset + width)) : null;
  }
  return fields;
}

export function readBackup(textForm) {
  return readBlock(decodeBase64(textForm));
}

// The fields whose values differ between two readings: [{ name, from, to }].
export function differences(before, after) {
  return Object.keys(LABELS)
    .filter((name) => before[name] !== after[name])
    .map((name) => ({ name, from: before[name], to: after[name] }));
}
