'use strict';
/* The errors table: the library's failures come back as the C call's
   message, code and errno; the binding's own refusals are TypeError or
   RangeError with code 'E_ARGUMENT', before anything is read. */
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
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
    ['a canvas beyond int', () => quiltra.overlay(day, badge, { x: 2147483000, format: 'png' }),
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
    ['bytes of no format', () => quiltra.overlay(day, Buffer.from('GIF89a....')),
     null, Error, { message: 'unsupported image format: <memory #1>', code: 3, errno: 0 }],
    ['a missing file probed', () => quiltra.probe(path.join(dir, 'none.png')), ['probe', { inputs: [path.join(dir, 'none.png')] }]],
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
    [(o) => quiltra.grid([day], { ...o, colour: 'red' }), TypeError, "grid(): unknown option 'colour'"],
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
     "format: expected one of 'jpeg', 'jpg', 'png', 'bmp', 'rgba', not 'gif'"],
    [(o) => quiltra.concat([day], { ...o, output: 42 }), TypeError, 'output: expected a path (a string or file: URL), not number 42'],
    [(o) => quiltra.concat([day], { ...o, output: 'a\0b.png' }), TypeError, 'output: the path holds a null byte'],
    [(o) => quiltra.concat(['a\0b.png'], o), TypeError, 'images[0]: the path holds a null byte'],
    [(o) => quiltra.concat([new URL('https://example.com/a.png')], o), TypeError, 'images[0]: only file: URLs name a file, not https:'],
    [(o) => quiltra.concat([day], { ...o, signal: {} }), TypeError, 'signal: expected an AbortSignal, not an object'],
    [() => quiltra.concat([day], { progress: 1 }), TypeError, 'progress: expected a function (done, total), not number 1'],
    [() => quiltra.concat([day], 'png'), TypeError, "concat(): options: expected an object, not the string 'png'"],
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
