// Bundles the benchmark with esbuild (the sources are TypeScript) and runs it.
import { build } from 'esbuild';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const here = path.dirname(new URL(import.meta.url).pathname);
// A path as given from the working folder (`bench/kdbx/phases.ts` from the
// repository's top, as the usage lines say), else beside this script.
const arg = process.argv[2];
const entry = arg && existsSync(path.resolve(arg)) ? path.resolve(arg) : path.resolve(here, arg ?? 'bench.ts');
// Inside the repository so that the bundle resolves node_modules as the sources do.
const cache = path.resolve(here, '../../node_modules/.cache');
mkdirSync(cache, { recursive: true });
const dir = mkdtempSync(path.join(cache, 'bench-'));
const out = path.join(dir, 'bench.mjs');
await build({
  entryPoints: [entry],
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node20',
  outfile: out,
  packages: 'external',
  logLevel: 'warning',
  banner: { js: "import { createRequire as __cr } from 'node:module'; const require = __cr(import.meta.url);" },
});
try {
  await import(pathToFileURL(out).href);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
