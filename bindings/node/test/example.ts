// Compiled by types.test.js with tsc --strict --noEmit: the declarations
// take the README's uses, give each call its result type, and refuse
// what the binding refuses by type (the @ts-expect-error lines).
import quiltra = require('..');
import { readFileSync } from 'node:fs';

async function main(upload: Buffer, signal: AbortSignal): Promise<void> {
  const logo = readFileSync('logo.png');
  const jpeg: Buffer = await quiltra.overlay(upload, logo, {
    anchor: 'bottom-right', x: 20, y: 20, opacity: 0.6, clip: true, format: 'jpeg', quality: 82, signal,
  });
  const nothing: void = await quiltra.overlay('photo.jpg', new URL('file:///logo.png'), { output: 'out.png' });
  const raw: quiltra.RawResult = await quiltra.blend(jpeg, { data: new Uint8Array(16), width: 2, height: 2 },
                                                     { alpha: 0.25, format: 'rgba' });
  const sheet: Buffer = await quiltra.grid(['a.jpg', upload], {
    columns: 6, cell: [300, 200], filter: 'area', orient: true, gap: 8, margin: 8, background: '#222',
    threads: quiltra.THREADS_AUTO, progress: (done, total) => done > total,
  });
  const { result, placements } = await quiltra.concat([upload, 'b.png'], { layout: true, skipUnreadable: true, vertical: true });
  const bytes: Buffer = result;
  for (const p of placements) if (p.error) console.log(p.error.code, p.error.errno, p.error.message);
  const thumb: Buffer = await quiltra.resize(upload, { width: 200, height: 200, pad: true, filter: quiltra.FILTER_LANCZOS3 });
  const stamped: Buffer = await quiltra.text(upload, '\u00a9 2027 quiltra', {
    anchor: 'bottom-right', x: 12, y: 8, opacity: 0.7, fontSize: 28, textColor: 'white', font: logo, maxPixels: 0,
  });
  const captioned = await quiltra.grid(['a.jpg', 'b.jpg'], { caption: '%f', captions: ['a', null], layout: true, format: 'png' });
  for (const p of captioned.placements) console.log(p.caption.width, stamped.length);
  const layered: Buffer = await quiltra.composite(upload, [
    { image: logo, anchor: 'bottom-right', x: 8, y: 8, blendMode: 'multiply', opacity: 0.5 },
    { image: 'pattern.png', tile: true, mode: quiltra.BLEND_MODE_SCREEN }, 'stamp.png',
  ], { clip: true, format: 'png' });
  const cut: quiltra.RawResult = await quiltra.crop(upload, { x: 10, y: 10, width: 64, extendLeft: 4, format: 'rgba' });
  const cover: Buffer = await quiltra.resize(upload, { width: 90, height: 60, fit: 'cover', extendBottom: 20 });
  const modes: string = [layered.length, cut.width, cover.length, quiltra.ownKeys.crop.length].join();
  const info: quiltra.ProbeInfo = await quiltra.probe(upload);
  const side: number = info.uprightWidth + raw.width + sheet.length + bytes.length + thumb.length;
  const maybe: string | undefined = process.argv[2];
  const either: Buffer | quiltra.RawResult | void = await quiltra.resize(upload, { width: 9, output: maybe });
  console.log(modes, nothing, side, either, quiltra.options.map((o) => o.key), quiltra.libraryVersion());

  // @ts-expect-error: overlay does not read gap
  await quiltra.overlay(upload, logo, { gap: 3 });
  // @ts-expect-error: nor beside a key it reads
  await quiltra.overlay(upload, logo, { x: 1, gap: 3 });
  // @ts-expect-error: a weight is a number
  await quiltra.blend(upload, logo, { alpha: '0.5' });
  // @ts-expect-error: not an output format
  await quiltra.concat([upload], { format: 'tga' });
  // @ts-expect-error: a file output resolves with nothing
  const wrong: Buffer = await quiltra.grid([upload], { output: 'sheet.png' });
  // @ts-expect-error: text takes no filter
  await quiltra.text(upload, 'hi', { filter: 'area' });
  // @ts-expect-error: the words are a string
  await quiltra.text(upload, 42);
  // @ts-expect-error: not a filter name
  await quiltra.resize(upload, { filter: 'bicubic' });
  // @ts-expect-error: not a blend mode
  await quiltra.composite(upload, [{ image: logo, blendMode: 'burn' }]);
  // @ts-expect-error: a layer needs its image
  await quiltra.composite(upload, [{ x: 3 }]);
  // @ts-expect-error: composite takes no x of its own
  await quiltra.composite(upload, [logo], { x: 3 });
  // @ts-expect-error: crop does not fit
  await quiltra.crop(upload, { fit: 'cover' });
  console.log(wrong);
}

main(Buffer.alloc(0), new AbortController().signal).catch((e: quiltra.QuiltraError) => console.error(e.code, e.message));
