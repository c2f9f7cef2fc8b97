'use strict';
/* index.d.ts: an example compiles with tsc --strict (and the wrong uses in
   it do not), and each operation's options interface holds exactly the
   keys the library's table gives that operation. */
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { quiltra, ready } = require('./helpers');

const here = path.resolve(__dirname, '..');

/* The registry's typescript from npm ci, else Debian's node-typescript. */
function tsc() {
  const local = path.join(here, 'node_modules', 'typescript', 'bin', 'tsc');
  if (fs.existsSync(local)) return [process.execPath, local];
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (dir && fs.existsSync(path.join(dir, 'tsc'))) return [path.join(dir, 'tsc')];
  }
  return null;
}

const compiler = tsc();
const haveNodeTypes = fs.existsSync(path.join(here, 'node_modules', '@types', 'node')) ||
  fs.existsSync('/usr/share/nodejs/@types/node') || fs.existsSync('/usr/lib/nodejs/@types/node');
const canCompile = !compiler ? { skip: 'no TypeScript compiler (npm ci in bindings/node, or Debian node-typescript)' }
  : !haveNodeTypes ? { skip: 'no @types/node (npm ci in bindings/node)' } : {};

test('the example compiles with --strict, and its wrong uses do not', canCompile, () => {
  const [cmd, ...pre] = compiler;
  try {
    execFileSync(cmd, [...pre, '--strict', '--noEmit', '--module', 'commonjs', '--target', 'es2020', '--types', 'node',
                       path.join(__dirname, 'example.ts')], { cwd: here, encoding: 'utf8', stdio: 'pipe' });
  } catch (e) {
    assert.fail(`tsc failed:\n${e.stdout}${e.stderr}`);
  }
});

function interfaceKeys(text, name) {
  const m = new RegExp(`export interface ${name}(?: extends ([\\w, ]+))? \\{([^]*?)\\n\\}`).exec(text);
  assert.ok(m, name);
  const keys = [...m[2].matchAll(/^ {2}(\w+)\?:/gm)].map((k) => k[1]);
  const bases = m[1] ? m[1].split(',').map((b) => b.trim()) : [];
  return [...bases.flatMap((b) => interfaceKeys(text, b)), ...keys];
}

test('the declared options are the table\'s keys of each operation', ready, () => {
  const text = fs.readFileSync(path.join(here, 'index.d.ts'), 'utf8');
  const own = {
    overlay: ['x', 'y', 'opacity'], blend: ['alpha'], concat: ['vertical', 'layout', 'captions'],
    grid: ['columns', 'cell', 'layout', 'captions'], resize: ['width', 'height'], text: ['x', 'y', 'opacity'],
  };
  for (const op of Object.keys(own)) {
    const declared = interfaceKeys(text, `${op[0].toUpperCase()}${op.slice(1)}Options`)
      .filter((k) => !['output', 'format', 'signal', 'progress', ...own[op]].includes(k));
    const table = quiltra.options.filter((r) => r.type !== 'pointer' && r.operations.includes(op))
      .flatMap((r) => [r.key, ...r.aliases]);
    assert.deepEqual([...declared].sort(), [...table].sort(), op);
  }
  for (const row of quiltra.options) {
    for (const c of row.choices) {
      const name = `${row.name}_${c.name}`.toUpperCase().replace(/-/g, '_');
      assert.match(text, new RegExp(`export const ${name}: number;`), name);
      assert.equal(quiltra[name], c.value);
    }
  }
});
