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

const pascal = (name) => name.split('_').map((w) => w[0].toUpperCase() + w.slice(1)).join('');

/* The quoted names of a type alias of index.d.ts. */
function aliasNames(text, name) {
  const m = new RegExp(`export type ${name} =([^;]*);`).exec(text);
  return m ? [...m[1].matchAll(/'([^']*)'/g)].map((k) => k[1]) : null;
}

/* What the declarations must hold follows from the library's table (and
   the binding's own keys, quiltra.ownKeys): a new option of the library
   fails here with the one edit of index.d.ts it needs. */
test('the declared options are the table\'s keys of each operation', ready, () => {
  const text = fs.readFileSync(path.join(here, 'index.d.ts'), 'utf8');
  const problems = [];
  for (const [op, own] of Object.entries(quiltra.ownKeys)) {
    const name = `${pascal(op)}Options`;
    const declared = new Set(interfaceKeys(text, name));
    const rows = quiltra.options.filter((r) => r.type !== 'pointer' && r.operations.includes(op));
    const wanted = new Set([...own, ...rows.flatMap((r) => [r.key, ...r.aliases])]);
    for (const row of rows) {
      const type = row.type === 'choice' ? `${pascal(row.name)} | null`
        : { flag: 'Flag | null', colour: 'Colour | null', int: 'number | null', uint64: 'number | bigint | null',
            text: 'string | null' }[row.type];
      for (const key of [row.key, ...row.aliases]) {
        if (!declared.has(key)) {
          const what = key === row.key ? row.summary : `Alias of ${row.key}.`;
          problems.push(`index.d.ts: ${name} lacks ${key} (${row.name}): add  /** ${what} */ ${key}?: ${type};`);
        }
      }
    }
    for (const key of own) if (!declared.has(key)) problems.push(`index.d.ts: ${name} lacks the binding's own key ${key}`);
    for (const key of declared) {
      if (!wanted.has(key)) problems.push(`index.d.ts: ${name} declares ${key}, which ${op} does not read`);
    }
  }
  for (const row of quiltra.options.filter((r) => r.type === 'choice')) {
    // The union type its key is declared with lists exactly its choices.
    const declaredType = new RegExp(`^ {2}${row.key}\\?: (\\w+) \\| null;`, 'm').exec(text);
    const alias = declaredType ? declaredType[1] : pascal(row.name), names = aliasNames(text, alias);
    const want = row.choices.map((c) => c.name);
    if (!names) problems.push(`index.d.ts: no type ${alias} for ${row.name}: add export type ${alias} = '${want.join("' | '")}' | number;`);
    else if (names.join() !== want.join()) problems.push(`index.d.ts: type ${alias} should be '${want.join("' | '")}' | number`);
    for (const c of row.choices) {
      const constant = `${row.name}_${c.name}`.toUpperCase().replace(/-/g, '_');
      if (!new RegExp(`export const ${constant}: number;`).test(text)) {
        problems.push(`index.d.ts: add export const ${constant}: number;`);
      }
      assert.equal(quiltra[constant], c.value, constant);
    }
  }
  assert.deepEqual(problems, []);
});

test('every format of the header is a ProbeFormat of index.d.ts', (t) => {
  const header = path.join(here, '..', '..', 'include', 'quiltra.h');
  if (!fs.existsSync(header)) return t.skip('no include/quiltra.h here (not the source tree)');
  const formats = [...fs.readFileSync(header, 'utf8').matchAll(/^#define QUILTRA_FORMAT_(\w+) \d+/gm)]
    .map((m) => m[1].toLowerCase());
  assert.ok(formats.includes('png'));
  const declared = aliasNames(fs.readFileSync(path.join(here, 'index.d.ts'), 'utf8'), 'ProbeFormat');
  assert.deepEqual(formats.filter((f) => !declared.includes(f)), [], "index.d.ts's ProbeFormat lacks these names");
});
