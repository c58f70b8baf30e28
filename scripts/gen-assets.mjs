// Turns the built page folder into a C++ source holding the embedded asset
// table, every file brotli-compressed. Rewrites the output only when it
// changes, so an unchanged page does not relink the host.
import { readdir, readFile, writeFile, stat } from 'node:fs/promises';
import { brotliCompressSync, constants } from 'node:zlib';
import path from 'node:path';

const [pageDir, outFile] = process.argv.slice(2);
if (!pageDir || !outFile) {
  console.error('usage: gen-assets.mjs PAGE_DIR OUT.cpp');
  process.exit(2);
}

async function walk(dir) {
  const found = [];
  for (const d of await readdir(dir, { withFileTypes: true })) {
    const p = path.join(dir, d.name);
    if (d.isDirectory()) found.push(...await walk(p));
    else found.push(p);
  }
  return found;
}

const files = (await walk(pageDir)).sort();
let body = '// Generated from the built page. Do not edit.\n#include "shell/assets.h"\n\nnamespace assets {\nnamespace {\n';
const rows = [];
for (const [i, f] of files.entries()) {
  const raw = await readFile(f);
  const packed = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length } });
  const key = '/' + path.relative(pageDir, f).split(path.sep).join('/');
  body += `const unsigned char a${i}[] = {`;
  for (let j = 0; j < packed.length; j++) body += (j % 40 === 0 ? '\n' : '') + packed[j] + ',';
  body += '};\n';
  rows.push(`  {${JSON.stringify(key)}, a${i}, ${packed.length}, ${raw.length}},`);
}
body += '}  // namespace\n\nconst std::vector<Asset>& table() {\n  static const std::vector<Asset> t = {\n' + rows.join('\n') + '\n  };\n  return t;\n}\n\n}  // namespace assets\n';

let old = '';
try { old = await readFile(outFile, 'utf8'); } catch {}
if (old !== body) await writeFile(outFile, body);
