// The avatar job through sharp: every a*.jpg of DIR covered to a 128 x 128
// JPEG (quality 80) in OUT, JOBS files at once, each with one libvips
// thread. sharp is found through NODE_PATH (bench/avatars.sh sets it to a
// scratch folder outside the repository where sharp was installed).
//
//   node avatars_sharp.js DIR OUT [JOBS]
const fs = require('fs');
const path = require('path');
const sharp = require('sharp');

const [dir, out, jobsText] = process.argv.slice(2);
const jobs = Number(jobsText || 1);
sharp.concurrency(1);
sharp.cache(false);
const names = fs.readdirSync(dir).filter((n) => n.startsWith('a') && n.endsWith('.jpg')).sort();
let next = 0;
async function worker() {
  while (next < names.length) {
    const n = names[next++];
    await sharp(path.join(dir, n))
      .resize(128, 128, { fit: 'cover', position: 'centre' })
      .jpeg({ quality: 80 })
      .toFile(path.join(out, n));
  }
}
const t0 = process.hrtime.bigint();
Promise.all(Array.from({ length: jobs }, worker)).then(() => {
  console.log(`${names.length} files in ${(Number(process.hrtime.bigint() - t0) / 1e6).toFixed(1)} ms`);
});
