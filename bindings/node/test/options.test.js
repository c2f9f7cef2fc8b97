'use strict';
/* The keys come from the library's option table: each field and alias in
   camelCase, taken by exactly the operations that read it (the ones the
   tool offers its flag to), every spelling of a value giving the same
   bytes. */
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { quiltra, ready, sample } = require('./helpers');

const OPS = ['overlay', 'blend', 'concat', 'grid', 'resize', 'text'];
const day = sample('day.jpg'), badge = sample('badge.png');

/* A call of op that fails reading its first input once its options are
   accepted: E_READ, never E_ARGUMENT, tells a key was taken. */
function attempt(op, options) {
  const gone = '/nonexistent/quiltra.png';
  if (op === 'concat' || op === 'grid') return quiltra[op]([gone], options);
  if (op === 'resize') return quiltra.resize(gone, { width: 8, ...options });
  if (op === 'text') return quiltra.text(gone, 'words', options);
  return quiltra[op](gone, gone, options);
}

function validValue(row) {
  if (row.type === 'flag') return false;
  if (row.type === 'choice') return row.choices[0].name;
  if (row.type === 'colour') return 'white';
  if (row.type === 'text') return row.name === 'font' ? '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf' : '%n';
  return row.name === 'threads' ? 1 : row.min;
}

test('every field and alias is a camelCase key of the operations that read it', ready, async (t) => {
  const fields = quiltra.options.filter((r) => r.type !== 'pointer');
  assert.ok(fields.length >= 17);
  for (const row of fields) {
    assert.equal(row.key, row.name.replace(/_(.)/g, (_, c) => c.toUpperCase()));
    for (const key of [row.key, ...row.aliases]) {
      for (const op of OPS) {
        await t.test(`${op} ${key}`, async () => {
          await assert.rejects(attempt(op, { [key]: validValue(row) }), (e) => {
            if (row.operations.includes(op)) assert.equal(e.code, 'E_READ', e.message);
            else assert.ok(e instanceof TypeError && e.message === `${op}(): option '${key}' is not read by ${op}`, e.message);
            return true;
          });
        });
      }
    }
  }
});

const withTool = process.env.QUILTRA_TOOL ? ready : { skip: 'QUILTRA_TOOL (the built tool) is set by CTest' };

test('the tool offers each command the same fields', withTool, () => {
  for (const op of OPS) {
    const help = execFileSync(process.env.QUILTRA_TOOL, [op, '--help'], { encoding: 'utf8' });
    const flags = new Set(help.match(/^ {2}(?:-\w, )?--[a-z0-9-]+/gm).map((f) => f.replace(/^.*--/, '')));
    for (const row of quiltra.options) {
      if (row.type === 'pointer' || row.name === 'threads') continue;
      assert.equal(flags.has(row.name.replace(/_/g, '-')), row.operations.includes(op), `${op} --${row.name}`);
    }
  }
});

test('every spelling of a value gives the same bytes', ready, async () => {
  const grid = (o) => quiltra.grid([badge], { columns: 2, cell: 8, format: 'rgba', ...o }).then((r) => r.data);
  const white = await grid({ background: 0xffffffff });
  for (const background of ['white', 'White', '#fff', '#ffffffff', [255, 255, 255], [255, 255, 255, 255], '255,255,255,255']) {
    assert.deepEqual(await grid({ background }), white, JSON.stringify(background));
  }
  const area = await grid({ filter: 'area', anchor: 'bottom-right', cell: 5 });
  for (const o of [{ filter: 1, anchor: 9 }, { filter: quiltra.FILTER_AREA, anchor: quiltra.ANCHOR_BOTTOM_RIGHT }, { filter: 'AREA', anchor: 'Bottom-Right' }]) {
    assert.deepEqual(await grid({ ...o, cell: 5 }), area);
  }
  const flat = await quiltra.concat([badge], { flatten: true, background: 'navy', format: 'png' });
  for (const flatten of ['yes', 'on', 'TRUE', 1, '1']) {
    assert.deepEqual(await quiltra.concat([badge], { flatten, background: 'navy', format: 'png' }), flat, String(flatten));
  }
  assert.deepEqual(await quiltra.concat([badge], { flatten: 0, format: 'png' }), await quiltra.concat([badge], { format: 'png' }));
  const q = await quiltra.resize(day, { width: 40, quality: 55, format: 'jpeg' });
  assert.deepEqual(await quiltra.resize(day, { width: 40, jpegQuality: 55, format: 'jpeg' }), q);
  assert.notDeepEqual(await quiltra.resize(day, { width: 40, format: 'jpeg' }), q);
  // undefined and null are the default, as absent keys.
  assert.deepEqual(await quiltra.resize(day, { width: 40, jpegQuality: undefined, filter: null, format: 'jpeg' }),
                   await quiltra.resize(day, { width: 40, format: 'jpeg' }));
});

test('the same bytes for every thread count', ready, async () => {
  const images = [day, sample('night.jpg'), badge, sample('banner.png'), sample('tiles.bmp')];
  const one = await quiltra.grid(images, { columns: 2, cell: 50, filter: 'lanczos3', format: 'png' });
  for (const threads of [2, 7, quiltra.THREADS_AUTO]) {
    assert.deepEqual(await quiltra.grid(images, { columns: 2, cell: 50, filter: 'lanczos3', format: 'png', threads }), one);
  }
});
