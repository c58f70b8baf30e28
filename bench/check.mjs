// Keeps the benches building without running any of them (a test of
// `make test`; the native ones are CMake targets of every build): each node
// script passes `node --check`, each script and TypeScript source bundles
// as its runner bundles it (every import found, every named export there),
// and each shell script passes `bash -n`.
//
//   node bench/check.mjs
import { build } from 'esbuild';
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import path from 'node:path';

const HERE = path.dirname(new URL(import.meta.url).pathname);

function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? filesUnder(p) : [p];
  });
}

const files = filesUnder(HERE).sort();
const failures = [];
let passed = 0;
const judge = (file, what, error) => {
  if (error) failures.push(`${path.relative(HERE, file)}: ${what}: ${error}`);
  else passed++;
};

const run = (cmd, args) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  return r.status === 0 ? null : (r.stderr || r.stdout || `exit ${r.status}`).trim();
};

for (const file of files) {
  if (file.endsWith('.mjs')) judge(file, 'node --check', run(process.execPath, ['--check', file]));
  if (file.endsWith('.sh')) judge(file, 'bash -n', run('bash', ['-n', file]));
  if (file.endsWith('.mjs') || file.endsWith('.ts')) {
    let error = null;
    try {
      await build({
        entryPoints: [file],
        bundle: true,
        write: false,
        platform: 'node',
        format: 'esm',
        target: 'node20',
        packages: 'external',
        logLevel: 'silent',
      });
    } catch (err) {
      error = (err.errors ?? []).map((e) => `${e.location ? `${e.location.file}:${e.location.line}: ` : ''}${e.text}`).join('; ') || String(err);
    }
    judge(file, 'bundle', error);
  }
}

for (const line of failures) console.error(line);
console.log(`bench: ${passed} passed, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
