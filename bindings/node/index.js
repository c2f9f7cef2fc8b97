'use strict';
/* quiltra for Node.js: compose images (overlay, blend, concat, grid,
   resize, text, composite, crop, probe) with the quiltra library, off the
   event loop.

     const quiltra = require('quiltra');
     await quiltra.overlay('photo.jpg', 'logo.png', { output: 'out.png', x: 20, y: 20, opacity: 0.8 });
     const jpeg = await quiltra.overlay(uploadBuffer, logo, { format: 'jpeg', quality: 85 });

   Every operation returns a Promise and runs as one AsyncWorker on
   libuv's thread pool. Arguments are checked here, before anything is
   read: a wrong type is a TypeError, a wrong value a RangeError, both with
   code 'E_ARGUMENT'. The options are the library's own table
   (quiltra_option_at), one camelCase key per field and alias, and every
   value goes through quiltra_option_set, so it is read and refused
   exactly as the quiltra tool and the Python binding read and refuse it.
   index.d.ts documents each operation and key. */

const path = require('node:path');
const { fileURLToPath } = require('node:url');

const BINDING_VERSION = '0.2.0'; // the header's QUILTRA_VERSION_STRING

function loadAddon() {
  const candidates = [];
  if (process.env.QUILTRA_NODE_ADDON) candidates.push(['QUILTRA_NODE_ADDON', process.env.QUILTRA_NODE_ADDON]);
  candidates.push(['built by npm install', path.join(__dirname, 'build', 'Release', 'quiltra.node')]);
  candidates.push(['installed by cmake --install', path.join(__dirname, 'quiltra.node')]);
  const tried = [];
  for (const [where, file] of candidates) {
    try {
      return require(path.resolve(file));
    } catch (e) {
      tried.push(`  ${where}: ${file} (${String(e.message).split('\n')[0]})`);
    }
  }
  throw new Error('cannot load the quiltra addon; looked at:\n' + tried.join('\n'));
}

const addon = loadAddon();

/* Same major version, and at least the binding's: newer minor versions of
   the library only append options and functions. */
function compatible(have, want) {
  const h = have.split('.').map(Number), w = want.split('.').map(Number);
  if (h.length < 3 || h.some((n) => !Number.isInteger(n))) return false;
  if (h[0] !== w[0]) return false;
  for (let i = 1; i < 3; i++) if (h[i] !== w[i]) return h[i] > w[i];
  return true;
}
if (!compatible(addon.version(), BINDING_VERSION)) {
  throw new Error(`quiltra library version ${addon.version()}; this binding needs ${BINDING_VERSION} ` +
                  `or a later ${BINDING_VERSION.split('.')[0]}.x`);
}

// --------------------------------------------------------------------------
// Errors made here carry the same code and errno fields as the library's.

function argumentError(Kind, message) {
  const e = new Kind(message);
  e.code = 'E_ARGUMENT';
  e.errno = 0;
  return e;
}

function describe(v) {
  if (v === null || v === undefined) return String(v);
  if (Array.isArray(v)) return 'an array';
  if (typeof v === 'object') {
    const name = v.constructor && v.constructor.name;
    return name && name !== 'Object' ? `a ${name}` : 'an object';
  }
  return typeof v === 'string' ? `the string '${v}'` : `${typeof v} ${String(v)}`;
}

// --------------------------------------------------------------------------
// The option table.

const OPERATIONS = { overlay: 1, blend: 2, concat: 4, grid: 8, resize: 16, text: 32, composite: 64, crop: 128 }; // QUILTRA_OP_*

const camel = (name) => name.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());

const TABLE = Object.freeze(addon.optionTable().map((row) => {
  const aliases = row.aliases.split(' ').filter(Boolean);
  return Object.freeze({
    key: camel(row.name),
    name: row.name,
    aliases: Object.freeze(aliases.map(camel)),
    type: row.type,
    operations: Object.freeze(Object.keys(OPERATIONS).filter((op) => row.operations & OPERATIONS[op])),
    bits: row.operations,
    min: row.min,
    max: row.max,
    choices: Object.freeze(row.choices.map((c) => Object.freeze({ name: c.name, value: c.value }))),
    group: row.group,
    summary: row.summary,
  });
}));

// key (camelCase name or alias) -> row; pointer fields are set in code only.
const KEYS = new Map();
for (const row of TABLE) {
  if (row.type === 'pointer') continue;
  KEYS.set(row.key, row);
  for (const alias of row.aliases) KEYS.set(alias, row);
}

// The keys of each operation that are its own arguments, not table fields.
const COMMON = ['output', 'format', 'signal', 'progress'];
const OWN = {
  overlay: new Set([...COMMON, 'x', 'y', 'opacity']),
  blend: new Set([...COMMON, 'alpha']),
  concat: new Set([...COMMON, 'vertical', 'layout', 'captions']),
  grid: new Set([...COMMON, 'columns', 'cell', 'layout', 'captions']),
  resize: new Set([...COMMON, 'width', 'height']),
  text: new Set([...COMMON, 'x', 'y', 'opacity']),
  composite: new Set(COMMON),
  crop: new Set([...COMMON, 'x', 'y', 'width', 'height']),
};

/* The binding's defaults where they differ from the library's zero, as
   Python's: limits like Pillow's on every input and on the canvas, so that
   a small upload cannot make a service allocate gigabytes. 0 lifts either. */
const DEFAULTS = { max_pixels: 178956970, max_canvas_pixels: 2 ** 28 };
const DEFAULT_PAIRS = Object.fromEntries(Object.keys(OPERATIONS).map((op) => [op,
  TABLE.filter((r) => r.name in DEFAULTS && r.bits & OPERATIONS[op]).map((r) => [r.name, String(DEFAULTS[r.name])])]));

/* The option value text (see the header's "Value texts") of one value;
   the library reads and range-checks it. */
function valueText(row, value, key) {
  switch (row.type) {
    case 'flag':
      if (typeof value === 'boolean') return value ? '1' : '0';
      if (typeof value === 'number' || typeof value === 'string') return String(value);
      break;
    case 'choice':
      if (typeof value === 'string') return value;
      if (typeof value === 'number') return integerText(value, key);
      break;
    case 'colour':
      if (typeof value === 'string') return value;
      if (Array.isArray(value)) {
        if (value.length !== 3 && value.length !== 4) {
          throw argumentError(RangeError, `${key}: expected [r, g, b] or [r, g, b, a], not ${value.length} values`);
        }
        return value.map((c, i) => {
          if (typeof c !== 'number') throw argumentError(TypeError, `${key}[${i}]: expected a number, not ${describe(c)}`);
          return integerText(c, `${key}[${i}]`);
        }).join(',');
      }
      if (typeof value === 'number') {
        if (!Number.isInteger(value) || value < 0 || value > 0xffffffff) {
          throw argumentError(RangeError, `${key}: ${value} is not a 0xRRGGBBAA value`);
        }
        return '#' + value.toString(16).padStart(8, '0');
      }
      break;
    case 'int':
    case 'uint64':
      if (typeof value === 'number') return integerText(value, key);
      if (typeof value === 'bigint') return value.toString();
      throw argumentError(TypeError, `${key}: expected an integer, not ${describe(value)}`);
    case 'text':
      if (typeof value === 'string') return noNul(value, key);
      throw argumentError(TypeError, `${key}: expected a string, not ${describe(value)}`);
  }
  throw argumentError(TypeError, `${key}: expected ${expected(row)}, not ${describe(value)}`);
}

function expected(row) {
  switch (row.type) {
    case 'flag': return 'a boolean';
    case 'choice': return `one of ${row.choices.map((c) => `'${c.name}'`).join(', ')} or its number`;
    case 'colour': return "a colour ('#rrggbb', a CSS name, [r, g, b, a] or 0xRRGGBBAA)";
  }
  return 'a value';
}

function noNul(text, key) {
  if (text.includes('\0')) throw argumentError(TypeError, `${key}: the text holds a null byte`);
  return text;
}

function integerText(v, key) {
  if (!Number.isInteger(v)) throw argumentError(RangeError, `${key}: ${v} is not an integer`);
  return Object.is(v, -0) ? '0' : String(v);
}

/* The [name, text] pairs of one call's options, and the font's bytes
   when font is given as bytes. A key the operation does not read is a
   TypeError, as the tool refuses a flag its command does not take. */
function optionPairs(op, options) {
  const bit = OPERATIONS[op], own = OWN[op];
  const pairs = [], given = new Map();
  let fontData;
  for (const key of Object.keys(options)) {
    if (own.has(key)) continue;
    const row = KEYS.get(key);
    if (row === undefined) {
      const hint = key.includes('_') && KEYS.has(camel(key)) ? ` (the keys are camelCase: ${camel(key)})` : '';
      throw argumentError(TypeError, `${op}(): unknown option '${key}'${hint}`);
    }
    if (!(row.bits & bit)) throw argumentError(TypeError, `${op}(): option '${key}' is not read by ${op}`);
    if (given.has(row.name)) {
      throw argumentError(TypeError, `${op}(): ${row.key} given twice (as '${given.get(row.name)}' and '${key}')`);
    }
    given.set(row.name, key);
    let value = options[key];
    if (value === undefined || value === null) continue;
    if (row.name === 'font') {
      // A font file's path (or file: URL), or the font's bytes.
      if (value instanceof URL) value = filePath(value, key);
      else if (typeof value !== 'string') {
        fontData = bytes(value);
        if (fontData === null) throw argumentError(TypeError, `${key}: expected a path or the font's bytes, not ${describe(value)}`);
        continue;
      }
    }
    pairs.push([row.name, valueText(row, value, key)]);
  }
  // null and undefined mean the default here too, as Python's None.
  for (const [name, text] of DEFAULT_PAIRS[op]) if (!pairs.some((p) => p[0] === name)) pairs.push([name, text]);
  return { pairs, given, fontData };
}

/* captions: one string (or null) per image, for concat and grid. */
function captionList(captions, count) {
  if (captions === undefined || captions === null) return undefined;
  if (!Array.isArray(captions)) throw argumentError(TypeError, `captions: expected an array, not ${describe(captions)}`);
  if (captions.length !== count) throw argumentError(RangeError, `captions: ${captions.length} captions for ${count} images`);
  return captions.map((c, i) => {
    if (c === null || c === undefined) return null;
    if (typeof c !== 'string') throw argumentError(TypeError, `captions[${i}]: expected a string or null, not ${describe(c)}`);
    return noNul(c, `captions[${i}]`);
  });
}

// --------------------------------------------------------------------------
// Arguments.

function int32(v, what, fallback) {
  if (v === undefined || v === null) return fallback;
  if (typeof v !== 'number') throw argumentError(TypeError, `${what}: expected an integer, not ${describe(v)}`);
  if (!Number.isInteger(v)) throw argumentError(RangeError, `${what}: ${v} is not an integer`);
  if (v < -2147483648 || v > 2147483647) throw argumentError(RangeError, `${what}: ${v} does not fit a 32-bit int`);
  return v;
}

/* A weight from 0 to 1, checked as the tool and Python check it: finite
   values only (the library leaves NaN unsettled, and an infinite one is a
   typo) and nothing outside the range (50 is far more likely meant as
   50 % than as "clamp to 1"). */
function weight(v, what, fallback) {
  if (v === undefined || v === null) return fallback;
  if (typeof v !== 'number') throw argumentError(TypeError, `${what}: expected a number, not ${describe(v)}`);
  if (!Number.isFinite(v)) throw argumentError(RangeError, `${what}: ${v} is not a finite number`);
  if (!(v >= 0 && v <= 1)) {
    throw argumentError(RangeError, `${what}: ${v} is outside 0..1 (a weight: 0.5 is half, not 50)`);
  }
  return v;
}

function boolean(v, what) {
  if (v === undefined || v === null) return false;
  if (typeof v !== 'boolean') throw argumentError(TypeError, `${what}: expected a boolean, not ${describe(v)}`);
  return v;
}

function bytes(v) {
  if (v instanceof Uint8Array) return v;
  if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  if (v instanceof ArrayBuffer || (typeof SharedArrayBuffer === 'function' && v instanceof SharedArrayBuffer)) {
    return new Uint8Array(v);
  }
  return null;
}

function filePath(p, what) {
  if (p instanceof URL) {
    if (p.protocol !== 'file:') throw argumentError(TypeError, `${what}: only file: URLs name a file, not ${p.protocol}`);
    p = fileURLToPath(p);
  }
  if (p.includes('\0')) throw argumentError(TypeError, `${what}: the path holds a null byte`);
  return p;
}

/* One input: a path (string or file: URL), encoded JPEG/PNG/BMP bytes (a
   Buffer, any typed array or ArrayBuffer), or raw RGBA pixels
   {data, width, height, stride}. Bytes are read in place during the
   call. */
function input(src, what) {
  if (typeof src === 'string' || src instanceof URL) return filePath(src, what);
  const encoded = bytes(src);
  if (encoded !== null) return encoded;
  if (src !== null && typeof src === 'object' && 'data' in src) {
    const data = bytes(src.data);
    if (data === null) throw argumentError(TypeError, `${what}.data: expected a Buffer or typed array, not ${describe(src.data)}`);
    const width = int32(src.width, `${what}.width`, undefined);
    const height = int32(src.height, `${what}.height`, undefined);
    if (width === undefined || height === undefined) {
      throw argumentError(TypeError, `${what}: raw pixels need width and height`);
    }
    if (width < 1) throw argumentError(RangeError, `${what}.width: ${width} is not >= 1`);
    return { data, width, height, stride: int32(src.stride, `${what}.stride`, 0) };
  }
  throw argumentError(TypeError, `${what}: expected a path, a Buffer or {data, width, height}, not ${describe(src)}`);
}

function inputList(images, what) {
  if (typeof images === 'string' || images instanceof URL || bytes(images) !== null ||
      images === null || typeof images !== 'object' || typeof images[Symbol.iterator] !== 'function') {
    throw argumentError(TypeError, `${what}: expected an array of images, not ${describe(images)}`);
  }
  const list = [];
  for (const src of images) list.push(input(src, `${what}[${list.length}]`));
  if (list.length > 2147483647) throw argumentError(RangeError, `${what}: too many images`);
  return list;
}

const FORMATS = { jpeg: 1, jpg: 1, png: 2, bmp: 3, rgba: 4, webp: 5 }; // QUILTRA_FORMAT_* the library writes

function output(options) {
  let where = null, format = 0;
  const o = options.output, f = options.format;
  if (o !== undefined && o !== null) {
    if (typeof o !== 'string' && !(o instanceof URL)) {
      throw argumentError(TypeError, `output: expected a path (a string or file: URL), not ${describe(o)}`);
    }
    where = filePath(o, 'output');
  }
  if (f !== undefined && f !== null) {
    if (typeof f !== 'string') throw argumentError(TypeError, `format: expected a string, not ${describe(f)}`);
    format = Object.hasOwn(FORMATS, f.toLowerCase()) ? FORMATS[f.toLowerCase()] : undefined;
    if (format === undefined) {
      throw argumentError(RangeError, `format: expected one of 'jpeg', 'jpg', 'png', 'bmp', 'webp', 'rgba', not '${f}'`);
    }
  }
  return { path: where, format };
}

function objectArg(options, op) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object' || Array.isArray(options)) {
    throw argumentError(TypeError, `${op}(): options: expected an object, not ${describe(options)}`);
  }
  return options;
}

function cancelledError(op, signal) {
  const e = new Error(`${op}: cancelled`);
  e.name = 'AbortError';
  e.code = 'E_CANCELLED';
  e.errno = 0;
  if (signal) e.cause = signal.reason;
  return e;
}

/* Runs one operation on the thread pool with its signal and progress. */
async function start(opNumber, op, inputs, params, pairs, out, options, layout, extra) {
  const { signal, progress } = options;
  let flag;
  if (signal !== undefined && signal !== null) {
    if (typeof signal !== 'object' || typeof signal.aborted !== 'boolean' ||
        typeof signal.addEventListener !== 'function') {
      throw argumentError(TypeError, `signal: expected an AbortSignal, not ${describe(signal)}`);
    }
    if (signal.aborted) throw cancelledError(op, signal);
    flag = new Int32Array(new SharedArrayBuffer(4));
  }
  let hook, raised = null;
  if (progress !== undefined && progress !== null) {
    if (typeof progress !== 'function') {
      throw argumentError(TypeError, `progress: expected a function (done, total), not ${describe(progress)}`);
    }
    // An exception from progress cancels the call and is what it rejects with.
    hook = (done, total) => {
      if (raised) return true;
      try {
        return Boolean(progress(done, total));
      } catch (e) {
        raised = { error: e };
        return true;
      }
    };
  }
  const promise = addon.run(opNumber, inputs, params, pairs, out, flag, hook, layout, extra);
  if (flag === undefined) {
    if (hook === undefined) return promise;
    try {
      return await promise;
    } catch (e) {
      throw raised ? raised.error : e;
    }
  }
  const abort = () => Atomics.store(flag, 0, 1);
  signal.addEventListener('abort', abort, { once: true });
  try {
    return await promise;
  } catch (e) {
    if (raised) throw raised.error;
    if (e.code === 'E_CANCELLED' && signal.aborted) e.cause = signal.reason;
    throw e;
  } finally {
    signal.removeEventListener('abort', abort);
  }
}

// --------------------------------------------------------------------------
// The operations.

async function overlay(base, top, options) {
  options = objectArg(options, 'overlay');
  const params = [int32(options.x, 'x', 0), int32(options.y, 'y', 0), weight(options.opacity, 'opacity', 1)];
  const { pairs } = optionPairs('overlay', options);
  const inputs = [input(base, 'base'), input(top, 'top')];
  return start(0, 'overlay', inputs, params, pairs, output(options), options, false, undefined);
}

async function blend(a, b, options) {
  options = objectArg(options, 'blend');
  const params = [weight(options.alpha, 'alpha', 0.5)];
  const { pairs } = optionPairs('blend', options);
  const inputs = [input(a, 'a'), input(b, 'b')];
  return start(1, 'blend', inputs, params, pairs, output(options), options, false, undefined);
}

async function concat(images, options) {
  options = objectArg(options, 'concat');
  const params = [boolean(options.vertical, 'vertical') ? 1 : 0];
  const layout = boolean(options.layout, 'layout');
  const { pairs, fontData } = optionPairs('concat', options);
  const inputs = inputList(images, 'images');
  const extra = { captions: captionList(options.captions, inputs.length), fontData };
  return start(2, 'concat', inputs, params, pairs, output(options), options, layout, extra);
}

async function grid(images, options) {
  options = objectArg(options, 'grid');
  const layout = boolean(options.layout, 'layout');
  const { pairs, given, fontData } = optionPairs('grid', options);
  let cell = options.cell;
  if (Array.isArray(cell)) {
    if (cell.length !== 2) throw argumentError(RangeError, `cell: expected a side or [width, height], not ${cell.length} values`);
    if (given.has('cell_width') || given.has('cell_height')) {
      throw argumentError(TypeError, 'grid(): cell as [width, height] and cellWidth/cellHeight given together');
    }
    pairs.push(['cell_width', String(int32(cell[0], 'cell[0]', 0))], ['cell_height', String(int32(cell[1], 'cell[1]', 0))]);
    cell = 0;
  }
  const params = [int32(options.columns, 'columns', 4), int32(cell, 'cell', 256)];
  const inputs = inputList(images, 'images');
  const extra = { captions: captionList(options.captions, inputs.length), fontData };
  return start(3, 'grid', inputs, params, pairs, output(options), options, layout, extra);
}

async function resize(src, options) {
  options = objectArg(options, 'resize');
  const params = [int32(options.width, 'width', 0), int32(options.height, 'height', 0)];
  const { pairs } = optionPairs('resize', options);
  const inputs = [input(src, 'src')];
  return start(4, 'resize', inputs, params, pairs, output(options), options, false, undefined);
}

async function text(base, words, options) {
  options = objectArg(options, 'text');
  if (typeof words !== 'string') throw argumentError(TypeError, `text: expected a string, not ${describe(words)}`);
  const params = [int32(options.x, 'x', 0), int32(options.y, 'y', 0), weight(options.opacity, 'opacity', 1)];
  const { pairs, fontData } = optionPairs('text', options);
  const inputs = [input(base, 'base')];
  const extra = { text: noNul(words, 'text'), fontData };
  return start(6, 'text', inputs, params, pairs, output(options), options, false, extra);
}

/* The number of a choice of the table's row name, given by name (any
   ASCII case) or number; a number out of range is the library's to
   refuse, with its message. */
function choice(rowName, v, what) {
  if (v === undefined || v === null) return 0;
  if (typeof v === 'number') return int32(v, what, 0);
  if (typeof v !== 'string') throw argumentError(TypeError, `${what}: expected a name or a number, not ${describe(v)}`);
  const row = TABLE.find((r) => r.name === rowName);
  const c = row.choices.find((k) => k.name === v.toLowerCase());
  if (c === undefined) {
    throw argumentError(RangeError, `${what}: '${v}' is not one of ${row.choices.map((k) => k.name).join(', ')}`);
  }
  return c.value;
}

const LAYER_KEYS = new Set(['image', 'x', 'y', 'anchor', 'blendMode', 'mode', 'opacity', 'tile']);

/* One layer of composite: {image, x, y, anchor, blendMode (or mode),
   opacity, tile}, or an image alone (at 0, 0, over, opacity 1). Its image
   joins the inputs; its numbers go as [x, y, anchor, mode, opacity, tile]. */
function layer(item, what, inputs) {
  const isLayer = item !== null && typeof item === 'object' && bytes(item) === null && !(item instanceof URL) &&
    !('data' in item);
  if (!isLayer) {
    inputs.push(input(item, what));
    return [0, 0, 0, 0, 1, 0];
  }
  for (const key of Object.keys(item)) {
    if (!LAYER_KEYS.has(key)) throw argumentError(TypeError, `${what}: unknown key '${key}'`);
  }
  if (item.image === undefined || item.image === null) throw argumentError(TypeError, `${what}: no image`);
  if ('blendMode' in item && 'mode' in item && item.blendMode != null && item.mode != null) {
    throw argumentError(TypeError, `${what}: blendMode given twice (as 'blendMode' and 'mode')`);
  }
  inputs.push(input(item.image, `${what}.image`));
  const mode = item.blendMode != null ? ['blendMode', item.blendMode] : ['mode', item.mode];
  return [int32(item.x, `${what}.x`, 0), int32(item.y, `${what}.y`, 0), choice('anchor', item.anchor, `${what}.anchor`),
          choice('blend_mode', mode[1], `${what}.${mode[0]}`), weight(item.opacity, `${what}.opacity`, 1),
          boolean(item.tile, `${what}.tile`) ? 1 : 0];
}

async function composite(base, layers, options) {
  options = objectArg(options, 'composite');
  const { pairs } = optionPairs('composite', options);
  const inputs = [input(base, 'base')];
  if (typeof layers === 'string' || layers === null || typeof layers !== 'object' ||
      typeof layers[Symbol.iterator] !== 'function' || bytes(layers) !== null) {
    throw argumentError(TypeError, `layers: expected an array of layers, not ${describe(layers)}`);
  }
  const records = [];
  for (const item of layers) records.push(layer(item, `layers[${records.length}]`, inputs));
  if (records.length > 2147483646) throw argumentError(RangeError, 'layers: too many layers');
  return start(7, 'composite', inputs, [], pairs, output(options), options, false, { layers: records });
}

async function crop(src, options) {
  options = objectArg(options, 'crop');
  const params = [int32(options.x, 'x', 0), int32(options.y, 'y', 0), int32(options.width, 'width', 0),
                  int32(options.height, 'height', 0)];
  const { pairs } = optionPairs('crop', options);
  const inputs = [input(src, 'src')];
  return start(8, 'crop', inputs, params, pairs, output(options), options, false, undefined);
}

async function probe(src) {
  return addon.run(5, [input(src, 'src')], [], [], undefined, undefined, undefined, false, undefined);
}

module.exports = {
  overlay, blend, concat, grid, resize, text, composite, crop, probe,
  /** The loaded library's version text. */
  libraryVersion: () => addon.version(),
  version: BINDING_VERSION,
  /** The library's option table, with each field's camelCase key. */
  options: TABLE,
  /** The keys each operation takes beside the table's options. */
  ownKeys: Object.freeze(Object.fromEntries(Object.entries(OWN).map(([op, keys]) => [op, Object.freeze([...keys])]))),
  THREADS_AUTO: -1,
};

// The constants of the choices, as in C: ANCHOR_BOTTOM_RIGHT, FILTER_AREA, ...
for (const row of TABLE) {
  for (const c of row.choices) module.exports[`${row.name}_${c.name}`.toUpperCase().replace(/-/g, '_')] = c.value;
}
