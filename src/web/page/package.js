// A look inside a firmware package before it is flashed: its members, its script documents and
// what the document for a module's flash size asks for. Only for showing: the flash itself
// checks the package whole, on the server, before anything is written.

// The built-in partition table (docs/package-format.md); a document's "partitions" change it.
export const PARTITIONS = {
  secureboot: [0x0, 0x8000], bootloader: [0x1000, 0x7000], partitions: [0x8000, 0x1000],
  nvs: [0x9000, 0x7000], factory: [0x10000, 0x180000], otadata: [0x190000, 0x1000],
  ota_0: [0x1a0000, 0x180000], fs: [0x380000, 0x7f000], config: [0x3ff000, 0x1000],
  fs1: [0x400000, 0x400000], all: [0x0, 0x800000],
};
const ALIASES = { cb: 'config', ota: 'otadata' };
const DOCUMENTS = ['script_8MB', 'script_8MB_enc', 'script_4MB', 'script_4MB_enc', 'script2', 'script'];

function field(bytes, from, length) {
  let end = from;
  while (end < from + length && bytes[end] !== 0) end += 1;
  return new TextDecoder().decode(bytes.subarray(from, end));
}

function octal(bytes, from, length) {
  const digits = field(bytes, from, length).trim();
  return digits ? parseInt(digits, 8) : 0;
}

// The members of a tar archive: name -> bytes (regular files; a later member of a name wins).
function untar(bytes) {
  const members = new Map();
  let at = 0;
  let longName = null;
  while (at + 512 <= bytes.length) {
    const header = bytes.subarray(at, at + 512);
    if (header.every((b) => b === 0)) break;
    const size = octal(header, 124, 12);
    const type = String.fromCharCode(header[156] || 0x30);
    let name = field(header, 0, 100);
    if (field(header, 257, 5) === 'ustar') {
      const prefix = field(header, 345, 155);
      if (prefix) name = `${prefix}/${name}`;
    }
    const body = bytes.subarray(at + 512, at + 512 + size);
    if (type === 'L') {
      longName = field(body, 0, body.length);
    } else {
      if (longName !== null) name = longName;
      longName = null;
      if (type === '0' || type === '\0' || type === '7') members.set(name, body);
    }
    at += 512 + Math.ceil(size / 512) * 512;
  }
  return members;
}

async function archiveBytes(file) {
  const head = new Uint8Array(await file.slice(0, 6).arrayBuffer());
  if (head[0] === 0x1f && head[1] === 0x8b) {
    const stream = file.stream().pipeThrough(new DecompressionStream('gzip'));
    return { bytes: new Uint8Array(await new Response(stream).arrayBuffer()), compression: 'gzip' };
  }
  if (head[0] === 0x42 && head[1] === 0x5a && head[2] === 0x68) return { compression: 'bzip2' };
  if (head[0] === 0xfd && head[1] === 0x37 && head[2] === 0x7a) return { compression: 'xz' };
  return { bytes: new Uint8Array(await file.arrayBuffer()), compression: 'none' };
}

function parseDocument(bytes) {
  try {
    return JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  } catch {
    return undefined;
  }
}

// { compression, members: [{ name, size }], documents: { name: parsed or undefined } }, or
// { compression, members: null } when the browser cannot open this compression.
export async function readPackage(file) {
  const { bytes, compression } = await archiveBytes(file);
  if (!bytes) return { compression, members: null, documents: {} };
  const members = untar(bytes);
  const documents = {};
  for (const name of DOCUMENTS) {
    if (members.has(name)) documents[name] = parseDocument(members.get(name));
  }
  const list = [...members.entries()].map(([name, body]) => ({ name, size: body.length }));
  return { compression, members: list, documents, sizes: new Map(list.map((m) => [m.name, m.size])) };
}

// What the package does on a module of this flash size: the document it uses, its version and
// its instructions with their places, as the loader picks them.
export function planFor(pkg, flashSize, secureboot) {
  const mb = flashSize === 8 * 1024 * 1024 ? 8 : flashSize === 4 * 1024 * 1024 ? 4 : null;
  if (!mb) return { refusal: 'This module\'s flash is neither 4 MB nor 8 MB: no package fits it.' };
  const wanted = `script_${mb}MB${secureboot ? '_enc' : ''}`;
  let document = null;
  let name = null;
  for (const candidate of [wanted, 'script2']) {
    const parsed = pkg.documents[candidate];
    if (parsed !== undefined && parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) {
      document = parsed;
      name = candidate;
      break;
    }
  }
  const table = { ...PARTITIONS };
  let script = null;
  let version = null;
  if (document && document.version !== undefined && document.version !== null) {
    version = document.version;
    if (document.partitions && typeof document.partitions === 'object') {
      for (const [part, [start, size]] of Object.entries(document.partitions)) {
        table[part] = [parseInt(start, 16), parseInt(size, 16)];
      }
    }
    if (Array.isArray(document.script)) script = document.script;
  }
  if (!script && Array.isArray(pkg.documents.script)) {
    script = pkg.documents.script;
    name = 'script';
  }
  if (!script) {
    return { refusal: `The package has no script for this module: it needs ${wanted}, or a usable script2 or script.` };
  }
  const steps = script.map((instruction) => {
    const [command, target, argument] = Array.isArray(instruction) ? instruction : [];
    const partName = table[target] ? target : ALIASES[target] || target;
    const place = table[partName] ? table[partName][0] : /^0x[0-9a-f]+$/i.test(target || '') ? parseInt(target, 16) : null;
    if (command === 'e') return { kind: 'erase', target, address: place };
    return { kind: command === 'o' ? 'overwrite' : 'write', target, image: argument, address: place,
      bytes: pkg.sizes.get(argument) ?? null };
  });
  return { document: name, version, steps, table };
}
