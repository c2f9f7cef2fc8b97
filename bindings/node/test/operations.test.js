'use strict';
/* Every operation gives exactly the bytes of the C call, whether its
   inputs are paths, Buffers or raw pixels and whether it writes a file
   or returns a Buffer. */
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { quiltra, ready, sample, scratch, reference, pixels, withOrientation } = require('./helpers');

const FORMAT = { jpeg: 1, png: 2, bmp: 3, rgba: 4 };

/* Each case: the Node call (op, image arguments, options) and the same
   call for the reference (params and options by the library's names). */
const CASES = [
  { op: 'overlay', images: ['day.jpg', 'badge.png'], js: { x: 16, y: 40, opacity: 0.85, format: 'png' },
    params: [16, 40, 0.85], c: {} },
  { op: 'overlay', images: ['day.jpg', 'banner.png'], format: 'jpeg',
    js: { x: 20, y: 10, opacity: 0.6, anchor: 'bottom-right', clip: true, quality: 80, format: 'jpg' },
    params: [20, 10, 0.6], c: { anchor: 'bottom-right', clip: 1, jpeg_quality: 80 } },
  { op: 'overlay', images: ['badge.png', 'tiles.bmp'], js: { x: -5, y: 3, flatten: true, background: 'white', format: 'bmp' },
    params: [-5, 3, 1], c: { flatten: 1, background: 'white' } },
  { op: 'blend', images: ['day.jpg', 'night.jpg'], js: { alpha: 0.6, format: 'png', pngEffort: 12 },
    params: [0.6], c: { png_effort: 12 } },
  { op: 'blend', images: ['badge.png', 'day.jpg'], js: { format: 'bmp', background: [10, 20, 30, 40] },
    params: [0.5], c: { background: '10,20,30,40' } },
  { op: 'concat', images: ['day.jpg', 'badge.png', 'banner.png', 'tiles.bmp'], list: true,
    js: { vertical: true, gap: 4, margin: 2, align: 'centre', background: 0xffffffff, format: 'png' },
    params: [1], c: { gap: 4, margin: 2, align: 'centre', background: '#ffffffff' } },
  { op: 'concat', images: ['tiles.bmp', 'badge.png'], list: true, js: { format: 'jpeg', threads: 3 },
    params: [0], c: { threads: 3 } },
  { op: 'grid', images: ['day.jpg', 'night.jpg', 'badge.png', 'banner.png', 'tiles.bmp'], list: true,
    js: { columns: 3, cell: 64, filter: 'area', gap: 2, margin: 3, format: 'jpeg', jpegQuality: 75 },
    params: [3, 64], c: { filter: 'area', gap: 2, margin: 3, jpeg_quality: 75 } },
  { op: 'grid', images: ['day.jpg', 'badge.png', 'tiles.bmp'], list: true,
    js: { columns: 2, cell: [80, 40], anchor: 'top-left', enlarge: true, filter: 'lanczos3', format: 'png' },
    params: [2, 0], c: { cell_width: 80, cell_height: 40, anchor: 'top-left', enlarge: 1, filter: 'lanczos3' } },
  { op: 'resize', images: ['day.jpg'], js: { width: 100, height: 100, pad: true, filter: 'lanczos3', format: 'png' },
    params: [100, 100], c: { pad: 1, filter: 'lanczos3' } },
  { op: 'resize', images: ['night.jpg'], js: { width: 90, filter: 'area', background: '#123', format: 'rgba' },
    params: [90, 0], c: { filter: 'area', background: '#123' } },
  { op: 'text', images: ['day.jpg'], words: 'Hello, quiltra \u2713\nsecond line',
    js: { x: 10, y: 8, opacity: 0.75, captionColour: 'white', fontSize: 20, anchor: 'bottom-right', format: 'png' },
    params: [10, 8, 0.75], c: { caption_colour: 'white', font_size: 20, anchor: 'bottom-right' } },
  { op: 'text', images: ['badge.png'], words: 'q', js: { textColor: [200, 0, 0, 128], format: 'jpeg', quality: 70 },
    params: [0, 0, 1], c: { caption_colour: '200,0,0,128', jpeg_quality: 70 } },
  { op: 'grid', images: ['day.jpg', 'badge.png', 'tiles.bmp'], list: true,
    js: { columns: 2, cell: 60, caption: '%n: %f %wx%h', fontSize: 11, captionColor: '#ff0', background: 'navy', format: 'png' },
    params: [2, 60], c: { caption: '%n: %f %wx%h', font_size: 11, caption_colour: '#ff0', background: 'navy' } },
  { op: 'grid', images: ['night.jpg', 'badge.png'], list: true,
    js: { columns: 2, cell: 50, caption: '%n %wx%h', format: 'bmp' }, params: [2, 50], c: { caption: '%n %wx%h' } },
  { op: 'concat', images: ['day.jpg', 'badge.png', 'banner.png'], list: true,
    js: { captions: ['first', null, 'the third and a much longer caption'], gap: 5, format: 'png' },
    captions: ['first', null, 'the third and a much longer caption'], params: [0], c: { gap: 5 } },
  { op: 'overlay', images: ['day.jpg', 'badge.png'], js: { x: 7, y: 9, opacity: 0.9, blendMode: 'difference', tile: true, format: 'png' },
    params: [7, 9, 0.9], c: { blend_mode: 'difference', tile: 1 } },
  { op: 'overlay', images: ['night.jpg', 'banner.png'], js: { mode: 'soft-light', anchor: 'centre', format: 'bmp' },
    params: [0, 0, 1], c: { blend_mode: 'soft-light', anchor: 'centre' } },
  { op: 'resize', images: ['day.jpg'], js: { width: 60, height: 90, fit: 'cover', filter: 'area', extendTop: 4, extendLeft: 2, background: 'red', format: 'png' },
    params: [60, 90], c: { fit: 'cover', filter: 'area', extend_top: 4, extend_left: 2, background: 'red' } },
  { op: 'grid', images: ['day.jpg', 'badge.png', 'tiles.bmp'], list: true, js: { columns: 3, cell: 40, fit: 'fill', format: 'jpeg' },
    params: [3, 40], c: { fit: 'fill' } },
  { op: 'resize', images: ['day.jpg'], js: { width: 50, filter: 'area', shrinkOnLoad: true, format: 'png' },
    params: [50, 0], c: { filter: 'area', shrink_on_load: 1 } },
  { op: 'grid', images: ['day.jpg', 'night.jpg'], list: true, js: { columns: 2, cell: 30, filter: 'lanczos3', shrinkOnLoad: true, format: 'png' },
    params: [2, 30], c: { filter: 'lanczos3', shrink_on_load: 1 } },
  // Layers as objects (blendMode or its alias mode, anchor by name) and a
  // bare image; the reference gets the same numbers.
  { op: 'composite', images: ['day.jpg', 'badge.png', 'tiles.bmp', 'banner.png'],
    layers: [{ x: 5, y: 7, blendMode: 'multiply', opacity: 0.7 }, { x: 3, anchor: 'bottom-right', mode: 'screen', tile: true }, null],
    cLayers: [[5, 7, 0, 14, 0.7, 0], [3, 0, 9, 15, 1, 1], [0, 0, 0, 0, 1, 0]], js: { format: 'png' }, c: {} },
  { op: 'composite', images: ['badge.png', 'day.jpg', 'night.jpg'],
    layers: [{ x: 40, y: -10, opacity: 0.5, blendMode: 14 }, { anchor: 7, x: 2, y: 2, blendMode: 'dest-over' }],
    cLayers: [[40, -10, 0, 14, 0.5, 0], [2, 2, 7, 7, 1, 0]],
    js: { clip: true, flatten: true, background: '#336699', format: 'jpeg', quality: 85 }, c: { clip: 1, flatten: 1, background: '#336699', jpeg_quality: 85 } },
  { op: 'composite', images: ['tiles.bmp'], layers: [], cLayers: [], js: { format: 'png' }, c: {} },
  { op: 'crop', images: ['day.jpg'], js: { x: 10, y: 20, width: 100, height: 50, format: 'png' }, params: [10, 20, 100, 50], c: {} },
  { op: 'crop', images: ['badge.png'], js: { x: 3, y: 1, extendTop: 2, extendRight: 3, extendBottom: 4, extendLeft: 5, background: [9, 8, 7], format: 'bmp' },
    params: [3, 1, 0, 0], c: { extend_top: 2, extend_right: 3, extend_bottom: 4, extend_left: 5, background: '9,8,7' } },
  { op: 'crop', images: ['night.jpg'], js: { width: 31, height: 17, orient: true, format: 'rgba' }, params: [0, 0, 31, 17], c: { orient: 1 } },
];

/* The Node call of a case with the given inputs. */
function call(c, inputs, extra = {}) {
  const options = { ...c.js, ...extra };
  if (c.list) return quiltra[c.op](inputs, options);
  if (c.op === 'composite') {
    const layers = c.layers.map((l, i) => (l === null ? inputs[i + 1] : { ...l, image: inputs[i + 1] }));
    return quiltra.composite(inputs[0], layers, options);
  }
  if (c.op === 'crop') return quiltra.crop(inputs[0], options);
  if (c.op === 'text') return quiltra.text(inputs[0], c.words, options);
  return quiltra[c.op](...inputs, options);
}

const formatOf = (c) => FORMAT[{ jpg: 'jpeg' }[c.js.format] || c.js.format] || 0;

function bytesOf(result) {
  return result && result.data ? result.data : result;
}

for (const c of CASES) {
  const name = `${c.op} ${c.images.join(' ')} ${JSON.stringify(c.js)}`;
  test(name, ready, async () => {
    const paths = c.images.map(sample);
    const want = reference(c.op, { params: c.params, options: c.c, inputs: paths, format: formatOf(c), words: c.words, captions: c.captions,
                            layers: c.cLayers });
    assert.ok(want.ok, want.message);
    const fromPaths = await call(c, paths);
    const fromUrls = await call(c, paths.map((p) => pathToFileURL(p)));
    for (const got of [fromPaths, fromUrls]) assert.deepEqual(bytesOf(got), want.ok);
    // %f is the file name, "" for an input in memory: Buffers give other captions.
    if (!(c.c.caption || '').includes('%f')) {
      assert.deepEqual(bytesOf(await call(c, paths.map((p) => fs.readFileSync(p)))), want.ok);
    }
    if (c.js.format === 'rgba') {
      assert.equal(fromPaths.data.length, 4 * fromPaths.width * fromPaths.height);
      return;
    }
    const dir = scratch();
    try {
      const out = path.join(dir, 'out.img');
      assert.equal(await call(c, paths, { output: out }), undefined);
      assert.deepEqual(fs.readFileSync(out), want.ok);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

test('the format falls back as in C: the output extension, then an input', ready, async () => {
  const dir = scratch();
  try {
    const jpegOut = path.join(dir, 'a.jpeg');
    await quiltra.overlay(sample('badge.png'), sample('tiles.bmp'), { output: jpegOut });
    assert.deepEqual(fs.readFileSync(jpegOut), reference('overlay', { params: [0, 0, 1], inputs: [sample('badge.png'), sample('tiles.bmp')], format: 1 }).ok);
    // In memory without format: the base's format (JPEG), as the C call
    // gives; a file without a known extension keeps the top's (BMP).
    const mem = await quiltra.overlay(sample('day.jpg'), sample('tiles.bmp'));
    assert.deepEqual(mem, reference('overlay', { params: [0, 0, 1], inputs: [sample('day.jpg'), sample('tiles.bmp')] }).ok);
    assert.deepEqual([...mem.subarray(0, 2)], [0xff, 0xd8]);
    const plain = path.join(dir, 'stamped');
    await quiltra.overlay(sample('day.jpg'), sample('tiles.bmp'), { output: plain });
    assert.equal(fs.readFileSync(plain).subarray(0, 2).toString('latin1'), 'BM');
    // composite as overlay: a file the last layer's format, memory the
    // base's; crop its input's.
    const layered = [sample('day.jpg'), sample('badge.png'), sample('tiles.bmp')];
    const ref = reference('composite', { inputs: layered, layers: [[0, 0, 0, 0, 1, 0], [0, 0, 0, 0, 1, 0]] }).ok;
    assert.deepEqual(await quiltra.composite(layered[0], layered.slice(1)), ref);
    assert.deepEqual([...ref.subarray(0, 2)], [0xff, 0xd8]);
    await quiltra.composite(layered[0], layered.slice(1), { output: plain });
    assert.equal(fs.readFileSync(plain).subarray(0, 2).toString('latin1'), 'BM');
    const cut = await quiltra.crop(sample('badge.png'), { width: 5, height: 5 });
    assert.deepEqual(cut, reference('crop', { params: [0, 0, 5, 5], inputs: [sample('badge.png')] }).ok);
    assert.equal(cut.subarray(1, 4).toString('latin1'), 'PNG');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

/* Every format of the header the library writes is a format: name with
   the C call's bytes, and a Format of index.d.ts; one it only reads is
   refused before the call, as the library refuses its number. */
test('every format of the header as format:, as the C call takes it', ready, async (t) => {
  const header = path.join(__dirname, '..', '..', '..', 'include', 'quiltra.h');
  if (!fs.existsSync(header)) return t.skip('no include/quiltra.h here (not the source tree)');
  const formats = [...fs.readFileSync(header, 'utf8').matchAll(/^#define QUILTRA_FORMAT_(\w+) (\d+)/gm)];
  assert.ok(formats.length >= 4);
  const declared = /export type Format = ([^;]*);/.exec(fs.readFileSync(path.join(__dirname, '..', 'index.d.ts'), 'utf8'))[1];
  for (const [, upper, number] of formats) {
    const name = upper.toLowerCase();
    const want = reference('resize', { params: [40, 0], inputs: [sample('badge.png')], format: Number(number) });
    const call = quiltra.resize(sample('badge.png'), { width: 40, format: name });
    if (!want.ok) {
      assert.equal(want.code, 1, `${name}: ${want.message}`);
      await assert.rejects(call, (e) => e instanceof RangeError && e.code === 'E_ARGUMENT' && e.message.includes(`'${name}'`));
      assert.ok(!declared.includes(`'${name}'`), `index.d.ts's Format has '${name}', which is not written`);
      continue;
    }
    assert.deepEqual(bytesOf(await call), want.ok, name);
    assert.ok(declared.includes(`'${name}'`), `index.d.ts's Format lacks '${name}'`);
  }
});

test('raw pixels in, packed or with a stride, and raw pixels out', ready, async () => {
  const dir = scratch();
  try {
    const w = 37, h = 23, data = pixels(w, h);
    const file = path.join(dir, 'pixels.rgba');
    fs.writeFileSync(file, data);
    const want = reference('grid', { params: [2, 16], options: { filter: 'area' }, inputs: [{ raw: [w, h, file] }, sample('badge.png')], format: 2 }).ok;
    // The same pixels with 12 padding bytes after each row, read in place.
    const stride = 4 * w + 12, padded = Buffer.alloc(stride * h, 0xee);
    for (let y = 0; y < h; y++) data.copy(padded, y * stride, y * 4 * w, (y + 1) * 4 * w);
    for (const raw of [{ data, width: w, height: h }, { data: padded, width: w, height: h, stride },
                       { data: new Uint8ClampedArray(data), width: w, height: h }]) {
      const got = await quiltra.grid([raw, sample('badge.png')], { columns: 2, cell: 16, filter: 'area', format: 'png' });
      assert.deepEqual(got, want);
    }
    // Raw out: rows of 4 * width bytes, exactly the C call's block.
    const out = await quiltra.concat([{ data, width: w, height: h }], { format: 'rgba' });
    assert.deepEqual({ width: out.width, height: out.height }, { width: w, height: h });
    assert.deepEqual(out.data, data);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('layout: where each input landed, and the skipped one with its error', ready, async () => {
  const images = [sample('day.jpg'), '/nonexistent/gone.png', sample('badge.png')];
  const { result, placements } = await quiltra.grid(images, { columns: 2, cell: 32, skipUnreadable: true, layout: true, format: 'png' });
  assert.deepEqual(result, reference('grid', { params: [2, 32], options: { skip_unreadable: 1 }, inputs: images, format: 2 }).ok);
  assert.equal(placements.length, 3);
  assert.deepEqual(placements.map((p) => p.error === null), [true, false, true]);
  assert.equal(placements[1].error.message, 'cannot read /nonexistent/gone.png');
  assert.equal(placements[1].error.code, 'E_READ');
  assert.deepEqual({ ...placements[1], error: null },
                   { x: 0, y: 0, width: 0, height: 0, error: null, caption: { x: 0, y: 0, width: 0, height: 0 } });
  assert.ok(placements[0].width === 32 || placements[0].height === 32);
  const strip = await quiltra.concat([sample('badge.png'), sample('tiles.bmp')], { gap: 3, layout: true });
  assert.equal(strip.placements[1].x, strip.placements[0].width + 3);
  assert.deepEqual(strip.placements[0].caption, { x: 0, y: 0, width: 0, height: 0 });
  // With captions, each placement carries its caption's box: under its picture.
  const captioned = await quiltra.grid([sample('badge.png'), sample('tiles.bmp')], { cell: 40, caption: '%n', layout: true });
  for (const p of captioned.placements) {
    assert.ok(p.caption.height > 0 && p.caption.y >= p.y + p.height, JSON.stringify(p));
  }
});

test('probe: size, format, orientation and upright size, from a path or bytes', ready, async () => {
  for (const name of ['day.jpg', 'badge.png', 'tiles.bmp']) {
    const [w, h, f, o, uw, uh] = reference('probe', { inputs: [sample(name)] }).ok.toString().split(' ').map(Number);
    const want = { width: w, height: h, format: ['', 'jpeg', 'png', 'bmp'][f], orientation: o, uprightWidth: uw, uprightHeight: uh };
    assert.deepEqual(await quiltra.probe(sample(name)), want);
    assert.deepEqual(await quiltra.probe(fs.readFileSync(sample(name))), want);
  }
  const turned = withOrientation(fs.readFileSync(sample('day.jpg')), 6);
  const info = await quiltra.probe(turned);
  assert.equal(info.orientation, 6);
  assert.deepEqual([info.uprightWidth, info.uprightHeight], [info.height, info.width]);
  // orient turns it upright in an operation, as in C.
  const dir = scratch();
  try {
    const file = path.join(dir, 'turned.jpg');
    fs.writeFileSync(file, turned);
    const want = reference('resize', { params: [50, 50], options: { orient: 1 }, inputs: [file], format: 2 }).ok;
    assert.deepEqual(await quiltra.resize(turned, { width: 50, height: 50, orient: true, format: 'png' }), want);
    assert.deepEqual(await quiltra.probe({ data: pixels(3, 2), width: 3, height: 2 }),
                     { width: 3, height: 2, format: 'rgba', orientation: 1, uprightWidth: 3, uprightHeight: 2 });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('progress: (0, total) first, one call per input, on the JS thread', ready, async () => {
  const seen = [];
  const images = [sample('day.jpg'), sample('night.jpg'), sample('badge.png')];
  const got = await quiltra.grid(images, { cell: 32, format: 'png', progress: (done, total) => { seen.push([done, total]); } });
  assert.deepEqual(seen, [[0, 3], [1, 3], [2, 3], [3, 3]]);
  assert.deepEqual(got, reference('grid', { params: [4, 32], inputs: images, format: 2 }).ok);
  const pairSeen = [];
  await quiltra.overlay(images[0], images[2], { format: 'png', progress: (d, t) => { pairSeen.push([d, t]); } });
  assert.deepEqual(pairSeen, [[0, 2], [1, 2], [2, 2]]);
  // composite counts the base and each layer.
  const layerSeen = [];
  await quiltra.composite(images[0], images.slice(1), { format: 'png', progress: (d, t) => { layerSeen.push([d, t]); } });
  assert.deepEqual(layerSeen, [[0, 3], [1, 3], [2, 3], [3, 3]]);
});
