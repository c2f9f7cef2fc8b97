'use strict';
/* Cancelling: by the progress callback, by an AbortSignal (before the
   call or while it runs), or by an exception from progress. A cancelled
   call writes nothing and leaves an existing output as it was. */
const test = require('node:test');
const assert = require('node:assert/strict');
const { getEventListeners } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { quiltra, ready, sample, scratch, listing } = require('./helpers');

const images = [sample('day.jpg'), sample('night.jpg'), sample('badge.png')];

function isCancelled(op) {
  return (e) => {
    assert.equal(e.name, 'AbortError');
    assert.equal(e.code, 'E_CANCELLED');
    assert.equal(e.errno, 0);
    assert.equal(e.message, `${op}: cancelled`);
    return true;
  };
}

test('progress returning true cancels at that step; nothing is written', ready, async (t) => {
  const dir = scratch();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const out = path.join(dir, 'sheet.png');
  for (let step = 0; step <= images.length; step++) {
    const seen = [];
    const progress = (done, total) => { seen.push(done); return done === step; };
    await assert.rejects(quiltra.grid(images, { output: out, cell: 32, progress }), isCancelled('grid'));
    assert.deepEqual(seen, [...Array(step + 1).keys()]);
    assert.deepEqual(listing(dir), []);
    await assert.rejects(quiltra.grid(images, { cell: 32, progress }), isCancelled('grid'));
  }
  // An existing output keeps its bytes.
  fs.writeFileSync(out, 'before');
  await assert.rejects(quiltra.overlay(images[0], images[2], { output: out, progress: (d) => d === 2 }), isCancelled('overlay'));
  assert.equal(fs.readFileSync(out, 'utf8'), 'before');
  assert.deepEqual(listing(dir), ['sheet.png']);
});

test('an AbortSignal aborted during the call cancels it', ready, async (t) => {
  const dir = scratch();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const out = path.join(dir, 'strip.jpg');
  const controller = new AbortController();
  const reason = new Error('the client went away');
  // Aborted from the JS thread while the call waits between two inputs:
  // the library sees it at its next step.
  const progress = (done) => { if (done === 1) controller.abort(reason); };
  await assert.rejects(quiltra.concat(images, { output: out, signal: controller.signal, progress }), (e) => {
    isCancelled('concat')(e);
    assert.equal(e.cause, reason);
    return true;
  });
  assert.deepEqual(listing(dir), []);
  assert.equal(getEventListeners(controller.signal, 'abort').length, 0);
});

test('an AbortSignal aborted before the call: rejected at once, nothing read', ready, async (t) => {
  const dir = scratch();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const signal = AbortSignal.abort();
  let called = 0;
  for (const run of [
    () => quiltra.resize(images[0], { width: 8, output: path.join(dir, 'a.png'), signal, progress: () => { called++; } }),
    () => quiltra.blend(images[0], images[1], { signal }),
  ]) {
    await assert.rejects(run(), (e) => {
      assert.equal(e.name, 'AbortError');
      assert.equal(e.code, 'E_CANCELLED');
      assert.equal(e.cause, signal.reason);
      return true;
    });
  }
  assert.equal(called, 0);
  assert.deepEqual(listing(dir), []);
});

test('a signal that never aborts changes nothing and is let go', ready, async () => {
  const controller = new AbortController();
  const want = await quiltra.grid(images, { cell: 24, format: 'png' });
  assert.deepEqual(await quiltra.grid(images, { cell: 24, format: 'png', signal: controller.signal }), want);
  assert.equal(getEventListeners(controller.signal, 'abort').length, 0);
  controller.abort();  // after the call: nothing left to cancel
});

test('an exception from progress cancels the call and is what it rejects with', ready, async (t) => {
  const dir = scratch();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const boom = new TypeError('boom');
  let after = 0;
  const progress = (done) => {
    if (done === 1) throw boom;
    if (done > 1) after++;
  };
  await assert.rejects(quiltra.concat(images, { output: path.join(dir, 'x.png'), progress }), (e) => e === boom);
  assert.equal(after, 0);
  assert.deepEqual(listing(dir), []);
});
