'use strict';
/* The Node.js binding against sharp, side by side in one process: the
   overlay job (a photo and a logo, Buffers in, a JPEG Buffer out), the
   contact sheet job and the cost of one call on a 1 x 1 image, each one
   call at a time and with 64 calls in flight.

     node bench/node.js WORKLOADS [ROUNDS]

   WORKLOADS is the folder bench/run.sh makes (quiltra_make_workloads).
   sharp is a peer for this measurement only, never a dependency: install
   it in a scratch folder outside the repository (npm install sharp) and
   name that folder in SHARP_DIR. The binding is ../bindings/node (its
   addon as index.js finds it, or QUILTRA_NODE_ADDON). Rounds alternate
   the two libraries; medians are reported, and the ratios are taken
   within each round. */
const fs = require('node:fs');
const path = require('node:path');
const quiltra = require('../bindings/node');

const [work, roundsText] = process.argv.slice(2);
if (!work) {
  console.error('usage: node bench/node.js WORKLOADS [ROUNDS]');
  process.exit(2);
}
const rounds = Number(roundsText || 7);
let sharp = null;
if (process.env.SHARP_DIR) sharp = require(path.join(process.env.SHARP_DIR, 'node_modules', 'sharp'));

const read = (name) => fs.readFileSync(path.join(work, name));

const now = () => Number(process.hrtime.bigint()) / 1e6;
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

/* Milliseconds per call: n calls one after another. */
async function oneAtATime(job, n) {
  const t = now();
  for (let i = 0; i < n; i++) await job();
  return (now() - t) / n;
}

/* Jobs per second with 64 calls in flight. */
async function inFlight(job, n = 64) {
  const t = now();
  await Promise.all(Array.from({ length: n }, job));
  return n / ((now() - t) / 1000);
}

// The overlay job: W5 (800 x 600 JPEG, 400 x 300 PNG logo with an alpha
// ramp) and W1 (3840 x 2160 JPEG, 1920 x 1080 PNG), at (100, 100), opacity
// 1 (sharp's composite has no opacity), JPEG quality 90 out.
function overlayJobs(base, top) {
  return {
    quiltra: () => quiltra.overlay(base, top, { x: 100, y: 100, format: 'jpeg', quality: 90 }),
    sharp: sharp && (() => sharp(base).composite([{ input: top, left: 100, top: 100 }]).jpeg({ quality: 90 }).toBuffer()),
  };
}

// The sheet job: 16 photos of W4 (about 1920 x 1080) in 4 columns of
// 256-pixel cells, shrunk to fit and centred, PNG out. sharp has no grid:
// each photo is resized to fit (nearest, as quiltra's default) into raw
// pixels, then composited onto a transparent canvas, as its users write it.
function sheetJobs(photos, threads) {
  const cell = 256, columns = 4, rows = Math.ceil(photos.length / columns);
  return {
    quiltra: () => quiltra.grid(photos, { columns, cell, format: 'png', threads }),
    sharp: sharp && (async () => {
      const tiles = await Promise.all(photos.map((p) => sharp(p)
        .resize(cell, cell, { fit: 'inside', withoutEnlargement: true, kernel: 'nearest' })
        .raw().toBuffer({ resolveWithObject: true })));
      const composites = tiles.map(({ data, info }, i) => ({
        input: data, raw: { width: info.width, height: info.height, channels: info.channels },
        left: (i % columns) * cell + ((cell - info.width) >> 1),
        top: Math.floor(i / columns) * cell + ((cell - info.height) >> 1),
      }));
      return sharp({ create: { width: columns * cell, height: rows * cell, channels: 4, background: { r: 0, g: 0, b: 0, alpha: 0 } } })
        .composite(composites).png().toBuffer();
    }),
  };
}

async function measure(name, jobs, calls, flight = true) {
  const q1 = [], s1 = [], r1 = [], q64 = [], s64 = [], r64 = [];
  await jobs.quiltra();
  if (jobs.sharp) await jobs.sharp();
  for (let r = 0; r < rounds; r++) {
    const q = await oneAtATime(jobs.quiltra, calls);
    q1.push(q);
    if (jobs.sharp) {
      const s = await oneAtATime(jobs.sharp, calls);
      s1.push(s);
      r1.push(s / q);
    }
    if (!flight) continue;
    const qf = await inFlight(jobs.quiltra);
    q64.push(qf);
    if (jobs.sharp) {
      const sf = await inFlight(jobs.sharp);
      s64.push(sf);
      r64.push(qf / sf);
    }
  }
  const f = (x, d = 2) => (x === undefined ? '–' : x.toFixed(d));
  console.log(`| ${name} | ${f(median(q1))} | ${s1.length ? f(median(s1)) : '–'} | ${r1.length ? f(median(r1)) : '–'} |` +
              (flight ? ` ${f(median(q64), 0)} | ${s64.length ? f(median(s64), 0) : '–'} | ${r64.length ? f(median(r64)) : '–'} |` : ' | | |'));
}

(async () => {
  const tiny = await quiltra.concat([{ data: Buffer.from([200, 30, 40, 255]), width: 1, height: 1 }], { format: 'png' });
  const w4 = fs.readdirSync(work).filter((f) => /^w4_\d+\.jpg$/.test(f)).sort().slice(0, 16).map((f) => path.join(work, f));
  console.log(`quiltra ${quiltra.libraryVersion()}, sharp ${sharp ? sharp.versions.sharp + ' (libvips ' + sharp.versions.vips + ', concurrency ' + sharp.concurrency() + ')' : 'not loaded (set SHARP_DIR)'}, ` +
              `UV_THREADPOOL_SIZE ${process.env.UV_THREADPOOL_SIZE || 4}, ${rounds} rounds`);
  console.log('| job | quiltra ms/call | sharp ms/call | sharp / quiltra | quiltra jobs/s, 64 in flight | sharp jobs/s | quiltra / sharp |');
  console.log('|---|---|---|---|---|---|---|');
  await measure('tiny: 1×1 PNG over 1×1 PNG, PNG out', {
    quiltra: () => quiltra.overlay(tiny, tiny, { format: 'png' }),
    sharp: sharp && (() => sharp(tiny).composite([{ input: tiny }]).png().toBuffer()),
  }, 200);
  await measure('overlay W5: 800×600 JPEG + 400×300 PNG, JPEG out', overlayJobs(read('w5_base.jpg'), read('w5_top.png')), 20);
  await measure('overlay W1: 3840×2160 JPEG + 1920×1080 PNG, JPEG out', overlayJobs(read('w1_base.jpg'), read('w1_top.png')), 3);
  await measure('sheet: 16 photos of W4, 4 × 256 cells, PNG out', sheetJobs(w4, 0), 2);
  await measure('sheet, quiltra with threads: 4', sheetJobs(w4, 4), 2, false);
})();
