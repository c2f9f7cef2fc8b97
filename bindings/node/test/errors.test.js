'use strict';
/* The errors table: the library's failures come back as the C call's
   message, code and errno; the binding's own refusals are TypeError or
   RangeError with code 'E_ARGUMENT', before anything is read. */
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { quiltra, ready, sample, scratch, reference, rejectsLike, pixels } = require('./helpers');

test('library failures: the C call\'s message, code and errno', ready, async (t) => {
  const dir = scratch();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const gif = path.join(dir, 'a.gif');
  fs.writeFileSync(gif, 'GIF89a\x01\x00\x01\x00\x00\x00\x00;');
  const cut = path.join(dir, 'cut.png');
  fs.writeFileSync(cut, fs.readFileSync(sample('badge.png')).subarray(0, 60));
  const raw = path.join(dir, 'short.rgba');
  fs.writeFileSync(raw, pixels(4, 4).subarray(0, 40));
  const day = sample('day.jpg'), badge = sample('badge.png');
  // [what, Node call, reference call, error class]
  const cases = [
    ['missing file', () => quiltra.overlay(path.join(dir, 'none.jpg'), badge, { format: 'png' }),
     ['overlay', { params: [0, 0, 1], inputs: [path.join(dir, 'none.jpg'), badge], format: 2 }]],
    ['a directory', () => quiltra.blend(day, dir, { format: 'png' }),
     ['blend', { params: [0.5], inputs: [day, dir], format: 2 }]],
    ['not an image format', () => quiltra.concat([day, gif]), ['concat', { inputs: [day, gif] }]],
    ['a cut PNG', () => quiltra.resize(cut, { width: 9 }), ['resize', { params: [9], inputs: [cut] }]],
    ['no columns', () => quiltra.grid([day], { columns: 0 }), ['grid', { params: [0, 256], inputs: [day] }], RangeError],
    ['no cell', () => quiltra.grid([day], { cell: 0 }), ['grid', { params: [4, 0], inputs: [day] }], RangeError],
    ['no images', () => quiltra.concat([]), ['concat', { inputs: [] }], RangeError],
    ['a negative side', () => quiltra.resize(day, { width: -1 }), ['resize', { params: [-1], inputs: [day] }], RangeError],
    ['no side', () => quiltra.resize(day), ['resize', { inputs: [day] }], RangeError],
    // maxCanvasPixels 0 lifts the binding's default limit, to meet C's zero.
    ['a canvas beyond int', () => quiltra.overlay(day, badge, { x: 2147483000, maxCanvasPixels: 0, format: 'png' }),
     ['overlay', { params: [2147483000, 0, 1], inputs: [day, badge], format: 2 }]],
    ['an unwritable output', () => quiltra.overlay(day, badge, { output: path.join(dir, 'no', 'out.png') }),
     null, Error, { message: `overlay: cannot write ${path.join(dir, 'no', 'out.png')}`, code: 6, errno: 2 }],
    ['RGBA to a file', () => quiltra.overlay(day, badge, { output: path.join(dir, 'x.png'), format: 'rgba' }),
     null, RangeError, { message: 'overlay: RGBA output is memory only', code: 1, errno: 0 }],
    ['raw data too short', () => quiltra.overlay({ data: pixels(4, 4).subarray(0, 40), width: 4, height: 4 }, badge),
     ['overlay', { params: [0, 0, 1], inputs: [{ raw: [4, 4, raw] }, badge] }], RangeError],
    ['raw height 0', () => quiltra.concat([{ data: pixels(4, 1), width: 4, height: 0 }]),
     null, RangeError, { message: 'concat: <memory #0>: raw sides must be >= 1', code: 1, errno: 0 }],
    ['raw stride too small', () => quiltra.concat([{ data: pixels(4, 4), width: 4, height: 4, stride: 8 }]),
     null, RangeError, { message: 'concat: <memory #0>: raw stride must be 0 or >= 4 * width', code: 1, errno: 0 }],
    ['an empty Buffer', () => quiltra.probe(Buffer.alloc(0)), null, Error, { message: 'cannot read <memory #0>', code: 2, errno: 0 }],
    ['bytes of no format', () => quiltra.overlay(day, Buffer.from('II*\x00....')),
     null, Error, { message: 'unsupported image format: <memory #1>', code: 3, errno: 0 }],
    ['a missing file probed', () => quiltra.probe(path.join(dir, 'none.png')), ['probe', { inputs: [path.join(dir, 'none.png')] }]],
    ['a missing font', () => quiltra.text(day, 'hi', { font: path.join(dir, 'none.ttf') }),
     ['text', { params: [0, 0, 1], options: { font: path.join(dir, 'none.ttf') }, inputs: [day], words: 'hi' }]],
    ['a font that is no font', () => quiltra.grid([day], { caption: '%n', font: gif }),
     ['grid', { params: [4, 256], options: { caption: '%n', font: gif }, inputs: [day] }]],
    ['no font bytes', () => quiltra.text(day, 'hi', { font: Buffer.from('GIF89a') }),
     null, Error, { message: 'text: bad font <font data> (not a TrueType or OpenType font)', code: 4, errno: 0 }],
    ['text too long', () => quiltra.text(day, 'x'.repeat(4097)),
     ['text', { params: [0, 0, 1], inputs: [day], words: 'x'.repeat(4097) }], RangeError],
    ['a canvas beyond the limit', () => quiltra.grid([{ data: Buffer.alloc(4), width: 1, height: 1 }], { columns: 20000, cell: 1000, format: 'rgba' }),
     null, Error, { message: 'grid: the canvas would be 20000000000 pixels, above max_canvas_pixels (268435456)', code: 8, errno: 0 }],
    ['a missing layer', () => quiltra.composite(day, [badge, { image: path.join(dir, 'none.png'), x: 3 }]),
     ['composite', { inputs: [day, badge, path.join(dir, 'none.png')], layers: [[0, 0, 0, 0, 1, 0], [3, 0, 0, 0, 1, 0]] }]],
    ['a missing base', () => quiltra.composite(path.join(dir, 'none.jpg'), [badge]),
     ['composite', { inputs: [path.join(dir, 'none.jpg'), badge], layers: [[0, 0, 0, 0, 1, 0]] }]],
    ['a layer\'s mode out of range', () => quiltra.composite(day, [badge, { image: badge, blendMode: 25 }]),
     ['composite', { inputs: [day, badge, badge], layers: [[0, 0, 0, 0, 1, 0], [0, 0, 0, 25, 1, 0]] }], RangeError],
    ['a layer\'s anchor out of range', () => quiltra.composite(day, [{ image: badge, anchor: -1 }]),
     ['composite', { inputs: [day, badge], layers: [[0, 0, -1, 0, 1, 0]] }], RangeError],
    ['a crop outside the image', () => quiltra.crop(day, { x: 200, width: 100 }),
     ['crop', { params: [200, 0, 100, 0], inputs: [day] }], RangeError],
    ['a negative crop', () => quiltra.crop(day, { y: -1 }), ['crop', { params: [0, -1, 0, 0], inputs: [day] }], RangeError],
    ['a crop of a cut PNG', () => quiltra.crop(cut, { width: 2, height: 2 }), ['crop', { params: [0, 0, 2, 2], inputs: [cut] }]],
    ['cover without a height', () => quiltra.resize(day, { width: 50, fit: 'cover' }),
     ['resize', { params: [50, 0], options: { fit: 'cover' }, inputs: [day] }], RangeError],
  ];
  for (const [what, run, ref, Kind = Error, fixed] of cases) {
    const want = fixed || reference(...ref);
    assert.ok(!want.ok, `${what}: the reference succeeded`);
    await t.test(what, async () => {
      const p = run();
      await assert.rejects(p, Kind);
      await rejectsLike(p, want);
    });
  }
  assert.deepEqual(fs.readdirSync(dir).sort(), ['a.gif', 'cut.png', 'short.rgba']);
});

test('the default limits, as Python\'s: a decompression bomb is refused from its header', ready, async () => {
  // A 16384 x 16384 one-bit PNG of 33 KB would decode into 1 GiB.
  const side = 16384;
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b) => { let c = 0xffffffff; for (const x of b) c = crcTable[(c ^ x) & 255] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const chunk = (kind, data) => {
    const body = Buffer.concat([Buffer.from(kind, 'latin1'), data]);
    const len = Buffer.alloc(4), sum = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr.set([1, 0, 0, 0, 0], 8);
  const bomb = Buffer.concat([Buffer.from('\x89PNG\r\n\x1a\n', 'latin1'), chunk('IHDR', ihdr),
                              chunk('IDAT', zlib.deflateSync(Buffer.alloc((1 + side / 8) * side), { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
  assert.ok(bomb.length < 70000);
  await assert.rejects(quiltra.resize(bomb, { width: 100, height: 100, format: 'png' }), (e) => {
    assert.equal(e.message, 'resize: <memory #0> is 268435456 pixels, above max_pixels (178956970)');
    assert.equal(e.code, 'E_LIMIT');
    return true;
  });
  await assert.rejects(quiltra.resize(bomb, { width: 100, maxPixels: 1 << 20 }), /above max_pixels \(1048576\)/);
  await assert.rejects(quiltra.resize(bomb, { width: 100, maxPixels: null }), /above max_pixels \(178956970\)/);
});

test('argument mistakes: TypeError or RangeError before anything is read', ready, async (t) => {
  const day = sample('day.jpg');
  const weightHint = 'is outside 0..1 (a weight: 0.5 is half, not 50)';
  // [Node call with the given options, error class, message]
  const cases = [
    [(o) => quiltra.overlay(undefined, day, o), TypeError, 'base: expected a path, a Buffer or {data, width, height}, not undefined'],
    [(o) => quiltra.overlay(day, 42, o), TypeError, 'top: expected a path, a Buffer or {data, width, height}, not number 42'],
    [(o) => quiltra.overlay(day, day, { ...o, opacity: 50 }), RangeError, `opacity: 50 ${weightHint}`],
    [(o) => quiltra.overlay(day, day, { ...o, opacity: -0.01 }), RangeError, `opacity: -0.01 ${weightHint}`],
    [(o) => quiltra.blend(day, day, { ...o, alpha: 2 }), RangeError, `alpha: 2 ${weightHint}`],
    [(o) => quiltra.blend(day, day, { ...o, alpha: NaN }), RangeError, 'alpha: NaN is not a finite number'],
    [(o) => quiltra.blend(day, day, { ...o, alpha: '0.5' }), TypeError, "alpha: expected a number, not the string '0.5'"],
    [(o) => quiltra.overlay(day, day, { ...o, x: 1.5 }), RangeError, 'x: 1.5 is not an integer'],
    [(o) => quiltra.overlay(day, day, { ...o, y: 2 ** 31 }), RangeError, 'y: 2147483648 does not fit a 32-bit int'],
    [(o) => quiltra.grid([day], { ...o, columns: '3' }), TypeError, "columns: expected an integer, not the string '3'"],
    [(o) => quiltra.grid([day], { ...o, shade: 'red' }), TypeError, "grid(): unknown option 'shade'"],
    [(o) => quiltra.grid([day], { ...o, jpeg_quality: 80 }), TypeError,
     "grid(): unknown option 'jpeg_quality' (the keys are camelCase: jpegQuality)"],
    [(o) => quiltra.grid([day], { ...o, clip: true }), TypeError, "grid(): option 'clip' is not read by grid"],
    [(o) => quiltra.overlay(day, day, { ...o, gap: 2 }), TypeError, "overlay(): option 'gap' is not read by overlay"],
    [(o) => quiltra.grid([day], { ...o, quality: 80, jpegQuality: 70 }), TypeError,
     "grid(): jpegQuality given twice (as 'quality' and 'jpegQuality')"],
    [(o) => quiltra.grid([day], { ...o, gap: -1 }), RangeError, "gap: '-1' is not an integer from 0 to 2147483647"],
    [(o) => quiltra.grid([day], { ...o, gap: '3' }), TypeError, "gap: expected an integer, not the string '3'"],
    [(o) => quiltra.grid([day], { ...o, gap: 2.5 }), RangeError, 'gap: 2.5 is not an integer'],
    [(o) => quiltra.grid([day], { ...o, jpegQuality: 101 }), RangeError, "jpeg_quality: '101' is not an integer from 0 to 100"],
    [(o) => quiltra.grid([day], { ...o, filter: 'bicubic' }), RangeError, "filter: 'bicubic' is not one of nearest, area, lanczos3"],
    [(o) => quiltra.grid([day], { ...o, filter: 7 }), RangeError, "filter: '7' is not one of nearest, area, lanczos3"],
    [(o) => quiltra.grid([day], { ...o, background: 'whiteish' }), RangeError,
     "background: 'whiteish' is not a colour (#rrggbb, #rrggbbaa, #rgb, #rgba, r,g,b[,a] with each 0..255, or a CSS colour name)"],
    [(o) => quiltra.grid([day], { ...o, background: [256, 0, 0] }), RangeError,
     "background: '256,0,0' is not a colour (#rrggbb, #rrggbbaa, #rgb, #rgba, r,g,b[,a] with each 0..255, or a CSS colour name)"],
    [(o) => quiltra.grid([day], { ...o, background: 2 ** 32 }), RangeError, 'background: 4294967296 is not a 0xRRGGBBAA value'],
    [(o) => quiltra.grid([day], { ...o, background: [1, 2] }), RangeError, 'background: expected [r, g, b] or [r, g, b, a], not 2 values'],
    [(o) => quiltra.grid([day], { ...o, flatten: 'maybe' }), RangeError,
     "flatten: 'maybe' is not a flag (1, 0, true, false, yes, no, on, off)"],
    [(o) => quiltra.grid([day], { ...o, flatten: {} }), TypeError, 'flatten: expected a boolean, not an object'],
    [(o) => quiltra.grid([day], { ...o, cell: [8, 8], cellWidth: 4 }), TypeError,
     'grid(): cell as [width, height] and cellWidth/cellHeight given together'],
    [(o) => quiltra.grid(day, o), TypeError, `images: expected an array of images, not the string '${day}'`],
    [(o) => quiltra.concat([day, null], o), TypeError, 'images[1]: expected a path, a Buffer or {data, width, height}, not null'],
    [(o) => quiltra.concat([{ data: 'abc', width: 1, height: 1 }], o), TypeError,
     "images[0].data: expected a Buffer or typed array, not the string 'abc'"],
    [(o) => quiltra.concat([{ data: Buffer.alloc(4), width: 0, height: 1 }], o), RangeError, 'images[0].width: 0 is not >= 1'],
    [(o) => quiltra.concat([day], { ...o, vertical: 1 }), TypeError, 'vertical: expected a boolean, not number 1'],
    [(o) => quiltra.concat([day], { ...o, format: 'gif' }), RangeError,
     "format: expected one of 'jpeg', 'jpg', 'png', 'bmp', 'webp', 'rgba', not 'gif'"],
    [(o) => quiltra.concat([day], { ...o, output: 42 }), TypeError, 'output: expected a path (a string or file: URL), not number 42'],
    [(o) => quiltra.concat([day], { ...o, output: 'a\0b.png' }), TypeError, 'output: the path holds a null byte'],
    [(o) => quiltra.concat(['a\0b.png'], o), TypeError, 'images[0]: the path holds a null byte'],
    [(o) => quiltra.concat([new URL('https://example.com/a.png')], o), TypeError, 'images[0]: only file: URLs name a file, not https:'],
    [(o) => quiltra.concat([day], { ...o, signal: {} }), TypeError, 'signal: expected an AbortSignal, not an object'],
    [() => quiltra.concat([day], { progress: 1 }), TypeError, 'progress: expected a function (done, total), not number 1'],
    [() => quiltra.concat([day], 'png'), TypeError, "concat(): options: expected an object, not the string 'png'"],
    [(o) => quiltra.text(day, 42, o), TypeError, 'text: expected a string, not number 42'],
    [(o) => quiltra.text(day, 'a\0b', o), TypeError, 'text: the text holds a null byte'],
    [(o) => quiltra.text(day, 'a', { ...o, gap: 1 }), TypeError, "text(): option 'gap' is not read by text"],
    [(o) => quiltra.text(day, 'a', { ...o, fontSize: 2000 }), RangeError, "font_size: '2000' is not an integer from 0 to 1024"],
    [(o) => quiltra.text(day, 'a', { ...o, font: 42 }), TypeError, "font: expected a path or the font's bytes, not number 42"],
    [(o) => quiltra.grid([day], { ...o, caption: 5 }), TypeError, 'caption: expected a string, not number 5'],
    [(o) => quiltra.grid([day], { ...o, captions: ['a', 'b'] }), RangeError, 'captions: 2 captions for 1 images'],
    [(o) => quiltra.concat([day], { ...o, captions: [7] }), TypeError, 'captions[0]: expected a string or null, not number 7'],
    [(o) => quiltra.resize(day, { ...o, captions: ['a'] }), TypeError, "resize(): unknown option 'captions'"],
    [(o) => quiltra.resize(day, { ...o, width: 5, maxPixels: '9' }), TypeError, "maxPixels: expected an integer, not the string '9'"],
    [(o) => quiltra.composite(day, day, o), TypeError, `layers: expected an array of layers, not the string '${day}'`],
    [(o) => quiltra.composite(day, [{ image: day, z: 1 }], o), TypeError, "layers[0]: unknown key 'z'"],
    [(o) => quiltra.composite(day, [day, { x: 1 }], o), TypeError, 'layers[1]: no image'],
    [(o) => quiltra.composite(day, [{ image: 42 }], o), TypeError,
     'layers[0].image: expected a path, a Buffer or {data, width, height}, not number 42'],
    [(o) => quiltra.composite(day, [{ image: day, blendMode: 'burn' }], o), RangeError,
     "layers[0].blendMode: 'burn' is not one of over, clear, source, in, out, atop, dest, dest-over, dest-in, dest-out, dest-atop, xor, add, saturate, multiply, screen, overlay, darken, lighten, colour-dodge, color-dodge, colour-burn, color-burn, hard-light, soft-light, difference, exclusion"],
    [(o) => quiltra.composite(day, [{ image: day, mode: true }], o), TypeError, 'layers[0].mode: expected a name or a number, not boolean true'],
    [(o) => quiltra.composite(day, [{ image: day, blendMode: 'add', mode: 'add' }], o), TypeError,
     "layers[0]: blendMode given twice (as 'blendMode' and 'mode')"],
    [(o) => quiltra.composite(day, [{ image: day, anchor: 'middle' }], o), RangeError,
     "layers[0].anchor: 'middle' is not one of top-left, top, top-right, left, centre, center, right, bottom-left, bottom, bottom-right"],
    [(o) => quiltra.composite(day, [{ image: day, opacity: 2 }], o), RangeError, `layers[0].opacity: 2 ${weightHint}`],
    [(o) => quiltra.composite(day, [{ image: day, x: 0.5 }], o), RangeError, 'layers[0].x: 0.5 is not an integer'],
    [(o) => quiltra.composite(day, [{ image: day, tile: 1 }], o), TypeError, 'layers[0].tile: expected a boolean, not number 1'],
    [(o) => quiltra.composite(day, [day], { ...o, x: 1 }), TypeError, "composite(): unknown option 'x'"],
    [(o) => quiltra.composite(day, [day], { ...o, gap: 1 }), TypeError, "composite(): option 'gap' is not read by composite"],
    [(o) => quiltra.crop(day, { ...o, width: 1.5 }), RangeError, 'width: 1.5 is not an integer'],
    [(o) => quiltra.crop(day, { ...o, extendTop: -1 }), RangeError, "extend_top: '-1' is not an integer from 0 to 2147483647"],
    [(o) => quiltra.crop(day, { ...o, fit: 'cover' }), TypeError, "crop(): option 'fit' is not read by crop"],
    [(o) => quiltra.overlay(day, day, { ...o, blendMode: 'burn' }), RangeError, "blend_mode: 'burn' is not one of over, clear, source, in, out, atop, dest, dest-over, dest-in, dest-out, dest-atop, xor, add, saturate, multiply, screen, overlay, darken, lighten, colour-dodge, color-dodge, colour-burn, color-burn, hard-light, soft-light, difference, exclusion"],
    [(o) => quiltra.overlay(day, day, { ...o, blendMode: 'add', mode: 'add' }), TypeError,
     "overlay(): blendMode given twice (as 'blendMode' and 'mode')"],
    [(o) => quiltra.resize(day, { ...o, width: 9, fit: 3 }), RangeError, "fit: '3' is not one of contain, cover, fill"],
  ];
  for (const [run, Kind, message] of cases) {
    await t.test(message, async () => {
      let called = 0;
      await assert.rejects(run({ progress: () => { called++; } }), (e) => {
        assert.ok(e instanceof Kind, `${e.constructor.name}: ${e.message}`);
        assert.equal(e.message, message);
        assert.equal(e.code, 'E_ARGUMENT');
        assert.equal(e.errno, 0);
        return true;
      });
      assert.equal(called, 0, 'the call started');
    });
  }
});

test('option texts refused with the same words as the C call', ready, async () => {
  // The library refuses option texts itself; the reference sets the same
  // text with quiltra_option_set.
  for (const [key, name, value] of [['gap', 'gap', -1], ['filter', 'filter', 'bicubic'], ['threads', 'threads', 2 ** 31]]) {
    const want = reference('grid', { params: [4, 8], options: { [name]: value }, inputs: [sample('day.jpg')] });
    await rejectsLike(quiltra.grid([sample('day.jpg')], { [key]: value }), want);
  }
});
