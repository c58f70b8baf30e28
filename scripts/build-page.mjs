// Builds the page into one folder that the host embeds: the document, the
// hashed script chunks with their source maps, the style sheet, the icon and
// the two vendor scripts.
import { build } from 'esbuild';
import { mkdir, readFile, writeFile, copyFile, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const out = path.resolve(process.argv[2] ?? path.join(root, 'build/page'));

await rm(out, { recursive: true, force: true });
await mkdir(path.join(out, 'vendor'), { recursive: true });

const page = await build({
  absWorkingDir: root,
  entryPoints: { index: 'src/main.ts' },
  bundle: true,
  format: 'esm',
  splitting: true,
  minify: true,
  sourcemap: true,
  target: 'es2022',
  outdir: out,
  entryNames: 'assets/[name]-[hash]',
  chunkNames: 'assets/[name]-[hash]',
  assetNames: 'assets/[name]-[hash]',
  metafile: true,
  legalComments: 'none',
  logLevel: 'warning',
});

// The engine is its own classic script defining one global, so that only the
// page's engine adapter touches it and "engine not loaded" is a real state.
if (existsSync(path.join(root, 'src/engine/index.ts'))) {
  await build({
    absWorkingDir: root,
    entryPoints: ['src/engine/index.ts'],
    bundle: true,
    format: 'iife',
    globalName: 'KdbxEngine',
    minify: true,
    target: 'es2022',
    outfile: path.join(out, 'vendor/kdbx-engine.js'),
    legalComments: 'none',
    logLevel: 'warning',
  });
}
await copyFile(path.join(root, 'node_modules/argon2-browser/dist/argon2-bundled.min.js'),
  path.join(out, 'vendor/argon2-bundled.min.js'));
if (existsSync(path.join(root, 'public/app-icon.jpg'))) {
  await copyFile(path.join(root, 'public/app-icon.jpg'), path.join(out, 'app-icon.jpg'));
}

// The document names the source entry and style sheet; point them at the
// hashed outputs.
const outputs = Object.entries(page.metafile.outputs);
const entryJs = outputs.find(([, o]) => o.entryPoint === 'src/main.ts')?.[0];
const entryCss = outputs.find(([f, o]) => f.endsWith('.css') && o.entryPoint === undefined && f.includes('/index-'))?.[0]
  ?? outputs.find(([f]) => f.endsWith('.css'))?.[0];
const rel = (f) => '/' + path.relative(out, path.resolve(root, f)).split(path.sep).join('/');
let html = await readFile(path.join(root, 'index.html'), 'utf8');
html = html.replace('/src/main.ts', rel(entryJs));
if (entryCss) html = html.replace('/src/styles/index.css', rel(entryCss));
// Only the scripts carry source maps; the style sheet ships without one.
for (const [f] of outputs.filter(([f]) => f.endsWith('.css'))) {
  const css = path.resolve(root, f);
  await rm(css + '.map', { force: true });
  const text = await readFile(css, 'utf8');
  await writeFile(css, text.replace(/\n?\/\*# sourceMappingURL=[^*]*\*\/\s*$/, '\n'));
}
// The maker's site is one setting (site.json); the document names it through
// placeholders so that no address is written twice.
const site = JSON.parse(await readFile(path.join(root, 'site.json'), 'utf8'));
html = html.replace(/\{\{site\.(\w+)(\|bare)?\}\}/g, (m, key, bare) => {
  if (typeof site[key] !== 'string') throw new Error(`index.html names an unknown site setting: ${m}`);
  return bare ? site[key].replace(/^[a-z]+:\/\//i, '') : site[key];
});
await writeFile(path.join(out, 'index.html'), html);
console.log(`page built into ${path.relative(root, out)}`);
