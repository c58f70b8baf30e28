// The engine's XML read in JavaScriptCore outside the page: a small runner
// linked against the webview's own engine (libjavascriptcoregtk) reads the
// 8.9 MB document of the 10,000-entry bench vault four times in each of
// RUNS fresh processes. The first read is the one an unlock pays (code not
// yet compiled, a heap that holds nothing else). Seconds per round instead
// of the webview's minutes, so a change to the reader can be tried quickly;
// confirm in the page with webview.mjs and ui/run.mjs.
// The reader takes the document's bytes and decodes the text it keeps with
// TextDecoder, which the bare engine lacks: the prelude's stand-in is a
// plain decoder in script, counting its calls and bytes. Its cost is not
// WebKit's (about 1 µs per call there and 80 MB/s for a 16-bit text), so
// figures with decoding in them are for comparing changes to the reader
// only; the decoder's real share is measured in the page (ui/run.mjs).
//   node bench/kdf/run.mjs bench/kdbx/jsc.ts      # RUNS=8 ENTRIES=10000
//   PROFILE=1 …   JavaScriptCore's sampling profiler: hottest functions and bytecodes
//   GCLOG=1 …     its collector log
//   MINIFY=0 …    the bundle unminified (the profile's function names)
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync, readdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { build } from 'esbuild';
import { Credentials, Kdbx, ProtectedValue } from '../../src/engine/index';
import { Keystream } from '../../src/engine/crypto';
import { writeXml } from '../../src/engine/xml-write';

const RUNS = Number(process.env.RUNS ?? 8);
const ENTRIES = Number(process.env.ENTRIES ?? 10000);
const here = path.resolve('bench/kdbx');
const dir = mkdtempSync(path.join(os.tmpdir(), 'kdbx-jsc-'));
const KEY = 'new Uint8Array(32).fill(7), new Uint8Array(12).fill(3)';

// The bench vault's content (ui/vault-content.ts) as the engine writes it.
const db = Kdbx.create(new Credentials('bench'), 'bench');
const groups = ['服务器', '办公', '数据库', '云服务', 'Personal', 'Finance', 'Travel', 'Games'].map((n) => db.createGroup(db.root, n));
const words = ['跳板机', '邮箱', 'GitLab', '报表库', 'VPN', '路由器', 'Jenkins', '工资条', 'Wiki', '监控'];
for (let i = 0; i < ENTRIES; i++) {
  const e = db.createEntry(groups[i % groups.length]!);
  e.setField('Title', `${words[i % words.length]} ${i} 号`);
  e.setField('UserName', `user${i}@example.org`);
  e.setField('Password', ProtectedValue.fromText(`Fake!${(i * 7919).toString(36)}-${i}`));
  e.setField('URL', `https://host${i % 97}.example.org/login`);
  e.setField('Notes', i % 3 === 0 ? `第一行 ${i}\n第二行 more text for the notes field` : '');
}
const stream = () => Keystream.chacha20(new Uint8Array(32).fill(7), new Uint8Array(12).fill(3));
const doc = writeXml(db, { versionMajor: 4, versionMinor: 1, pool: [], stream: stream() });

try {
  const runner = path.join(dir, 'jsc-runner');
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'javascriptcoregtk-4.1']).toString().trim().split(/\s+/);
  execFileSync('gcc', ['-O2', '-o', runner, path.join(here, 'jsc-runner.c'), ...flags]);
  const entry = path.join(dir, 'entry.ts');
  const engine = path.resolve('src/engine');
  writeFileSync(entry, `import { readXml } from '${engine}/xml-read';\nimport { Keystream } from '${engine}/crypto';\n(globalThis as any).X = { readXml, Keystream };\n`);
  const bundle = path.join(dir, 'reader.js');
  // As the page gets it: one minified script.
  await build({ entryPoints: [entry], bundle: true, format: 'iife', target: 'es2022', minify: process.env.MINIFY !== '0', outfile: bundle, logLevel: 'warning', nodePaths: [path.resolve('node_modules')] });
  // What the bare engine lacks (the decoder: valid UTF-8 only, as the bench document is).
  const prelude = `var performance = { now: () => Date.now() };
class TextEncoder { encode(s) { const u = unescape(encodeURIComponent(s)); const b = new Uint8Array(u.length); for (let i = 0; i < u.length; i++) b[i] = u.charCodeAt(i); return b; } }
var decoded = { calls: 0, bytes: 0 };
class TextDecoder { decode(b) {
  decoded.calls++; decoded.bytes += b.length;
  const u = []; let n = 0;
  for (let i = 0; i < b.length;) {
    const c = b[i];
    let cp = c < 0x80 ? (i += 1, c) : c < 0xe0 ? ((c & 31) << 6 | b[i + 1] & 63, i += 2, (c & 31) << 6 | b[i - 1] & 63) : c < 0xf0 ? (i += 3, (c & 15) << 12 | (b[i - 2] & 63) << 6 | b[i - 1] & 63) : (i += 4, (c & 7) << 18 | (b[i - 3] & 63) << 12 | (b[i - 2] & 63) << 6 | b[i - 1] & 63);
    if (cp > 0xffff) { cp -= 0x10000; u[n++] = 0xd800 | cp >> 10; u[n++] = 0xdc00 | cp & 1023; } else u[n++] = cp;
  }
  let s = ''; for (let i = 0; i < n; i += 4096) s += String.fromCharCode.apply(null, n <= 4096 ? u : u.slice(i, i + 4096));
  return s;
} }
var crypto = { getRandomValues: (a) => { for (let i = 0; i < a.length; i++) a[i] = (Math.random() * 256) | 0; return a; } };
`;
  const script = path.join(dir, 'run.js');
  writeFileSync(script, `${prelude}${readFileSync(bundle, 'utf8')}
const DOC = new TextEncoder().encode(${JSON.stringify(doc)});
const out = [];
for (let i = 0; i < 4; i++) { decoded.calls = decoded.bytes = 0; const t = Date.now(); X.readXml(DOC, X.Keystream.chacha20(${KEY}), []); out.push(Date.now() - t); }
print('decoder calls ' + decoded.calls + ', bytes ' + decoded.bytes);
print(out.join(' '));
`);
  const profiles = path.join(dir, 'profiles');
  mkdirSync(profiles);
  const env = {
    ...process.env,
    ...(process.env.PROFILE ? { JSC_useSamplingProfiler: 'true', JSC_samplingProfilerPath: profiles } : {}),
    ...(process.env.GCLOG ? { JSC_logGC: 'true' } : {}),
  };
  console.log('uptime before:', execFileSync('uptime').toString().trim());
  const first: number[] = [];
  const later: number[] = [];
  for (let r = 0; r < RUNS; r++) {
    const res = execFileSync(runner, [script], { env, maxBuffer: 1 << 26, stdio: ['ignore', 'pipe', process.env.GCLOG ? 'inherit' : 'pipe'] });
    const lines = res.toString().trim().split('\n');
    const reads = lines.pop()!.split(' ').map(Number);
    if (r === 0) console.log(`  ${lines.pop()} per read`);
    first.push(reads[0]!);
    later.push(...reads.slice(1));
    console.log(`  run ${r + 1}: ${reads.join(' ')}`);
  }
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
  console.log(`${ENTRIES} entries, ${(doc.length / 1e6).toFixed(1)} M characters; readXml in ${RUNS} fresh JavaScriptCore processes, ms:`);
  console.log(`  first read   median ${median(first)}  (${Math.min(...first)}–${Math.max(...first)})`);
  console.log(`  reads 2–4    median ${median(later)}  (${Math.min(...later)}–${Math.max(...later)})`);
  for (const f of readdirSync(profiles)) console.log(readFileSync(path.join(profiles, f), 'utf8').split('\n').slice(0, 40).join('\n'));
  console.log('uptime after:', execFileSync('uptime').toString().trim());
} finally {
  rmSync(dir, { recursive: true, force: true });
}
