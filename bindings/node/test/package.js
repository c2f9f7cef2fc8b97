'use strict';
/* The package as users get it (CTest's node_package): the copy that
   cmake --install puts beside the library, and the tarball of npm pack
   installed offline, with an empty npm cache, into an application that
   finds the installed library with pkg-config. Each loads the installed
   library, not the build's, and gives the bytes of the build's addon. */
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { quiltra, ready, sample, scratch } = require('./helpers');

const env = process.env;
const here = path.resolve(__dirname, '..');
const need = ['QUILTRA_TEST_CMAKE', 'QUILTRA_TEST_BUILD', 'QUILTRA_TEST_NPM', 'QUILTRA_TEST_NODE_DIR'].filter((k) => !env[k]);
const setUp = ready.skip ? ready : need.length ? { skip: `${need.join(', ')} are set by CTest` }
  : !fs.existsSync(path.join(here, 'node_modules', 'cmake-js')) ? { skip: 'npm ci in bindings/node first (the tarball bundles cmake-js)' }
  : {};

/* A child process's environment with nothing pointing at the build. */
function cleanEnv(extra) {
  const e = { ...env, ...extra };
  delete e.QUILTRA_NODE_ADDON;
  delete e.LD_LIBRARY_PATH;
  return e;
}

// Run in a child: the overlay bytes (hex) and the library file it loaded.
const probeScript = `
const q = require(process.argv[1]);
q.overlay(process.argv[2], process.argv[3], { x: 4, y: 6, opacity: 0.5, format: 'png' }).then((b) => {
  const maps = require('fs').readFileSync('/proc/self/maps', 'utf8');
  const lib = (maps.match(/\\S*libquiltra\\.so\\S*/) || [''])[0];
  process.stdout.write(JSON.stringify({ version: q.libraryVersion(), lib, bytes: b.toString('hex') }));
});`;

function runChild(cwd, moduleName, extraEnv) {
  const out = execFileSync(process.execPath, ['-e', probeScript, moduleName, sample('day.jpg'), sample('badge.png')],
                           { cwd, env: cleanEnv(extraEnv), encoding: 'utf8' });
  return JSON.parse(out);
}

test('cmake --install and npm install of the tarball', setUp, async (t) => {
  const dir = scratch();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const prefix = path.join(dir, 'prefix');
  execFileSync(env.QUILTRA_TEST_CMAKE, ['--install', env.QUILTRA_TEST_BUILD, '--prefix', prefix], { stdio: 'ignore' });
  const want = (await quiltra.overlay(sample('day.jpg'), sample('badge.png'), { x: 4, y: 6, opacity: 0.5, format: 'png' })).toString('hex');
  const pc = execFileSync('find', [prefix, '-name', 'quiltra.pc'], { encoding: 'utf8' }).trim();
  const realPrefix = fs.realpathSync(prefix);

  await t.test('the package cmake --install put beside the library', () => {
    const got = runChild(dir, path.join(prefix, env.QUILTRA_TEST_NODE_DIR, 'quiltra'));
    assert.equal(got.version, quiltra.libraryVersion());
    assert.ok(fs.realpathSync(got.lib).startsWith(realPrefix + path.sep), got.lib);
    assert.equal(got.bytes, want);
  });

  await t.test('npm pack, then npm install --offline of the tarball', () => {
    execFileSync(env.QUILTRA_TEST_NPM, ['pack', '--pack-destination', dir], { cwd: here, stdio: 'ignore' });
    const tarball = path.join(dir, fs.readdirSync(dir).find((f) => f.endsWith('.tgz')));
    const files = execFileSync('tar', ['tzf', tarball], { encoding: 'utf8' }).split('\n');
    assert.ok(files.includes('package/index.js') && files.includes('package/index.d.ts'));
    assert.ok(files.includes('package/node_modules/node-addon-api/napi.h'), 'node-addon-api is bundled');
    assert.ok(!files.some((f) => f.startsWith('package/test/') || f.startsWith('package/build/')));
    const app = path.join(dir, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), '{"name": "app", "version": "1.0.0", "private": true}\n');
    execFileSync(env.QUILTRA_TEST_NPM, ['install', '--offline', '--no-audit', '--no-fund', tarball], {
      cwd: app, stdio: 'ignore',
      env: cleanEnv({ PKG_CONFIG_PATH: path.dirname(pc), npm_config_cache: path.join(dir, 'npm-cache') }),
    });
    const got = runChild(app, 'quiltra');
    assert.ok(fs.realpathSync(got.lib).startsWith(realPrefix + path.sep), got.lib);
    assert.equal(got.bytes, want);
  });
});
