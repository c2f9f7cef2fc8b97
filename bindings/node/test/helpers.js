'use strict';
/* What the binding's tests share: the package, the C reference call
   (test/reference.c, built by CMake) and small fixtures made here.

   CTest sets QUILTRA_NODE_ADDON (the addon of that build),
   QUILTRA_NODE_REFERENCE and QUILTRA_SAMPLES. Run by hand, the addon is
   looked up as index.js does and the reference beside the tree's build;
   without them the tests skip, saying why. */
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..', '..');
const samples = process.env.QUILTRA_SAMPLES || path.join(root, 'samples');
const referenceTool = process.env.QUILTRA_NODE_REFERENCE ||
  path.join(root, 'build', 'bindings', 'node', 'quiltra_node_reference');

let quiltra = null, why = '';
try {
  quiltra = require('..');
} catch (e) {
  why = `the addon cannot be loaded: ${e.message.split('\n')[0]}`;
}
if (quiltra && !fs.existsSync(referenceTool)) why = `the C reference ${referenceTool} is not built`;

/* Options for test(): skip with the reason when the pieces are missing. */
const ready = why ? { skip: why } : {};

const sample = (name) => path.join(samples, name);

function scratch() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'quiltra-node-'));
}

/* One value as the C reference's option text: what index.js hands
   quiltra_option_set for it (the tests pick plain values). */
function text(v) {
  if (typeof v === 'boolean') return v ? '1' : '0';
  if (Array.isArray(v)) return v.join(',');
  return String(v);
}

/* The bytes (or failure) of the C call: op with params, options as
   {snake_name: value}, inputs as paths or {raw: [w, h, file]}, and
   composite's layers as [x, y, anchor, mode, opacity, tile] numbers (their
   images are the inputs after the base). */
function reference(op, { params = [], options = {}, inputs, format = 0, words, captions, layers }) {
  const dir = scratch();
  const result = path.join(dir, 'result');
  const p = [0, 0, 0, 0].map((z, i) => (params[i] === undefined ? z : params[i]));
  const args = [op, String(format), ...p.map(String), result];
  for (const [k, v] of Object.entries(options)) args.push(`${k}=${text(v)}`);
  if (words !== undefined) args.push(`@text=${words}`);
  for (const c of captions || []) args.push(c === null ? '@nocaption' : `@caption=${c}`);
  for (const l of layers || []) args.push(`@layer=${l.join(',')}`);
  args.push('--');
  for (const i of inputs) args.push(typeof i === 'string' ? i : `raw:${i.raw[0]}:${i.raw[1]}:${i.raw[2]}`);
  let status = 0;
  try {
    execFileSync(referenceTool, args, { stdio: ['ignore', 'ignore', 'inherit'] });
  } catch (e) {
    status = e.status;
  }
  const bytes = fs.readFileSync(result);
  fs.rmSync(dir, { recursive: true, force: true });
  if (status === 0) return { ok: bytes };
  if (status !== 1) throw new Error(`reference exited with ${status}`);
  const m = /^(\d+) (\d+) ([^]*)$/.exec(bytes.toString('latin1'));
  return { code: Number(m[1]), errno: Number(m[2]), message: Buffer.from(m[3], 'latin1').toString() };
}

const CODES = ['OK', 'E_ARGUMENT', 'E_READ', 'E_FORMAT', 'E_DECODE', 'E_MEMORY', 'E_WRITE', 'E_CANCELLED', 'E_LIMIT'];

/* The promise rejects with exactly the C call's failure. */
async function rejectsLike(promise, want) {
  await assert.rejects(promise, (e) => {
    assert.equal(e.message, want.message);
    assert.equal(e.code, CODES[want.code]);
    assert.equal(e.errno, want.errno);
    return true;
  });
}

/* Raw RGBA pixels of w x h, each channel a function of its place. */
function pixels(w, h, seed = 1) {
  const data = Buffer.alloc(4 * w * h);
  for (let i = 0; i < data.length; i++) data[i] = (i * 37 + seed * 101 + (i >> 7)) & 255;
  return data;
}

/* A JPEG with an EXIF orientation: APP1 "Exif" with one IFD0 entry
   (0x0112, SHORT, value), inserted after the sample's SOI. */
function withOrientation(jpeg, value) {
  const tiff = Buffer.from([0x4d, 0x4d, 0, 0x2a, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                            0, value, 0, 0, 0, 0, 0, 0, 0, 0]);
  const body = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
  const head = Buffer.from([0xff, 0xe1, (body.length + 2) >> 8, (body.length + 2) & 255]);
  return Buffer.concat([jpeg.subarray(0, 2), head, body, jpeg.subarray(2)]);
}

/* Files of dir, hidden ones included (a temporary file left behind). */
const listing = (dir) => fs.readdirSync(dir).sort();

module.exports = { quiltra, ready, sample, scratch, reference, rejectsLike, pixels, withOrientation, listing, CODES };
