'use strict';
/* Many calls at once: each one its own worker on libuv's thread pool,
   each with the bytes of the C call, and the event loop free meanwhile.

   That the loop keeps running is shown without any clock: one call of the
   64 writes into a FIFO, which the library opens for writing, blocking
   until a reader comes. The reader is started by a timer, so that call
   can only finish once the timer has fired; a binding that ran calls on
   the JS thread would never get there (and the test would time out). */
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { quiltra, ready, sample, scratch, reference, pixels } = require('./helpers');

const names = ['day.jpg', 'night.jpg', 'badge.png', 'banner.png', 'tiles.bmp'];

/* The 64 jobs: six operations over Buffers, raw pixels and paths. */
function jobs(buffers) {
  const list = [];
  for (let i = 0; i < 64; i++) {
    const a = names[i % 5], b = names[(i + 2) % 5];
    switch (i % 6) {
      case 0:
        list.push({ run: (o) => quiltra.overlay(buffers[a], buffers[b], { x: i, y: 3, opacity: 0.7, format: 'png', ...o }),
                    ref: ['overlay', { params: [i, 3, 0.7], inputs: [sample(a), sample(b)], format: 2 }] });
        break;
      case 1:
        list.push({ run: (o) => quiltra.blend(sample(a), buffers[b], { alpha: 0.25, format: 'bmp', ...o }),
                    ref: ['blend', { params: [0.25], inputs: [sample(a), sample(b)], format: 3 }] });
        break;
      case 2:
        list.push({ run: (o) => quiltra.grid([buffers[a], buffers[b], sample(a)], { columns: 2, cell: 40 + i, filter: 'area', format: 'jpeg', ...o }),
                    ref: ['grid', { params: [2, 40 + i], options: { filter: 'area' }, inputs: [sample(a), sample(b), sample(a)], format: 1 }] });
        break;
      case 3:
        list.push({ run: (o) => quiltra.composite(buffers[a], [{ image: sample(b), x: i, blendMode: 'multiply', opacity: 0.5 },
                                                               { image: buffers[b], tile: true, mode: 'screen' }], { format: 'png', ...o }),
                    ref: ['composite', { inputs: [sample(a), sample(b), sample(b)], layers: [[i, 0, 0, 14, 0.5, 0], [0, 0, 0, 15, 1, 1]], format: 2 }] });
        break;
      case 4:
        list.push({ run: (o) => quiltra.crop(buffers[a], { x: i % 7, y: 1, width: 20, extendLeft: i, format: 'bmp', ...o }),
                    ref: ['crop', { params: [i % 7, 1, 20, 0], options: { extend_left: i }, inputs: [sample(a)], format: 3 }] });
        break;
      default:
        list.push({ run: (o) => quiltra.resize(buffers[a], { width: 30 + i, format: 'png', ...o }),
                    ref: ['resize', { params: [30 + i, 0], inputs: [sample(a)], format: 2 }] });
    }
  }
  return list;
}

function haveMkfifo() {
  try {
    execFileSync('mkfifo', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

test('64 calls in flight: the right bytes, and the event loop keeps running', ready.skip ? ready : { skip: !haveMkfifo() && 'mkfifo (coreutils) is missing' }, async (t) => {
  const dir = scratch();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const buffers = Object.fromEntries(names.map((n) => [n, fs.readFileSync(sample(n))]));
  const list = jobs(buffers);
  const wants = list.map((j) => reference(...j.ref).ok);

  const fifo = path.join(dir, 'gate.png');
  execFileSync('mkfifo', [fifo]);
  const gateWant = reference('overlay', { params: [5, 5, 0.5], inputs: [sample('day.jpg'), sample('badge.png')], format: 2 }).ok;
  let timerFired = false, reader = null;
  const gate = quiltra.overlay(sample('day.jpg'), sample('badge.png'), { x: 5, y: 5, opacity: 0.5, output: fifo, format: 'png' })
    .then(() => {
      assert.ok(timerFired, 'the gated call finished before the timer fired');
    });
  const calls = list.map((j) => j.run());
  let ticks = 0;
  const tick = () => { ticks++; };
  const interval = setInterval(tick, 0);
  setTimeout(() => {
    timerFired = true;
    // The reader: a child process (its pipes are not on the thread pool).
    reader = new Promise((resolve, reject) => {
      const cat = spawn('cat', [fifo]);
      const parts = [];
      cat.stdout.on('data', (d) => parts.push(d));
      cat.on('error', reject);
      cat.on('close', () => resolve(Buffer.concat(parts)));
    });
  }, 0);
  try {
    const results = await Promise.all(calls);
    results.forEach((got, i) => assert.deepEqual(got, wants[i], `call ${i}`));
    await gate;
    assert.deepEqual(await reader, gateWant);
    assert.ok(ticks > 0);
  } finally {
    clearInterval(interval);
  }
  // And again with a progress callback on each: every step goes through
  // the JS thread, with 64 calls waiting their turn.
  let steps = 0;
  const again = await Promise.all(list.map((j) => j.run({ progress: () => { steps++; } })));
  again.forEach((got, i) => assert.deepEqual(got, wants[i], `call ${i} with progress`));
  assert.equal(steps, list.reduce((n, j) => n + j.ref[1].inputs.length + 1, 0));
});

test('raw pixels read in place by many calls at once', ready, async () => {
  const w = 64, h = 48, data = pixels(w, h, 7);
  const one = await quiltra.resize({ data, width: w, height: h }, { width: 20, filter: 'area', format: 'png' });
  const all = await Promise.all(Array.from({ length: 32 }, () =>
    quiltra.resize({ data, width: w, height: h }, { width: 20, filter: 'area', format: 'png' })));
  for (const got of all) assert.deepEqual(got, one);
});
