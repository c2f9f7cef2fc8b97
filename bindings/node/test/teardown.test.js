'use strict';
/* A worker thread terminated with calls in flight: calls waiting for
   their progress answer, calls still queued and calls finishing while
   the thread's environment goes away. Nothing may hang or end the
   process, and the main thread's calls go on. Where in a call each
   termination lands varies from run to run; every landing must be
   survived. */
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { quiltra, ready, sample, reference } = require('./helpers');

const child = `
const { parentPort, workerData } = require('node:worker_threads');
const quiltra = require(workerData.binding);
const images = [workerData.day, workerData.night, workerData.badge, workerData.day, workerData.night];
let steps = 0;
for (let i = 0; i < 6; i++) {
  const progress = workerData.progress ? () => { parentPort.postMessage(steps++); } : undefined;
  quiltra.grid(images, { cell: 48, format: 'png', progress }).catch(() => {});
}
if (!workerData.progress) parentPort.postMessage(0);
`;

test('terminating a worker thread under running calls', ready, async () => {
  const data = { binding: require.resolve('..'), day: sample('day.jpg'), night: sample('night.jpg'), badge: sample('badge.png') };
  for (let round = 0; round < 12; round++) {
    const progress = round % 3 !== 2;
    const worker = new Worker(child, { eval: true, workerData: { ...data, progress } });
    await new Promise((resolve, reject) => {
      // Terminated after a few progress steps, or as soon as the calls are queued.
      worker.on('message', (step) => { if (!progress || step === round % 4) worker.terminate(); });
      worker.on('error', reject);
      worker.on('exit', resolve);
    });
  }
  const want = reference('overlay', { params: [1, 2, 0.5], inputs: [sample('day.jpg'), sample('badge.png')], format: 2 }).ok;
  assert.deepEqual(await quiltra.overlay(sample('day.jpg'), sample('badge.png'), { x: 1, y: 2, opacity: 0.5, format: 'png' }), want);
});
