#!/usr/bin/env node
// What the page costs at start-up: the program built once per variant of its
// built page (scripts deferred, style sheet or vendor scripts left out, source
// maps dropped, a one-line page in Latin or Chinese), each timed from spawn to
// its "Finished" load line with the peak PSS of its process tree, against
// bare WebKitGTK windows (bare.c) showing a Latin and a Chinese line.
// Runs interleave the subjects so load changes hit all alike; medians.
//
//   node bench/startup/variants.mjs [runs]            (default 5)
//   PAGE=build-x/page VARIANTS=full,defer node bench/startup/variants.mjs
//   SKIP_BUILD=1 ...   (reuse the variant programs built by an earlier run)
//   HOST_SRC=/tmp/scratch ...  (variant programs built from that copy's host)
//   EXTRA_BINS="name=path,..."  (more builds of the program, e.g. a scratch copy)
//   BARE_NO_COMPOSITING=1  (also the bare windows with compositing off)
//   NO_BARE=1, BASE="name"  (leave the bare windows out; subject of the ratios)
//
// The variant hosts are built under bench/startup/build/variants/ from the
// current host sources, one cmake folder re-pointed at each page folder.
import { execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync, existsSync, statSync, writeFileSync, copyFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { median, runOnce, startXvfb } from './measure.mjs';

const HERE = path.dirname(new URL(import.meta.url).pathname);
const ROOT = path.resolve(HERE, '../..');
const PAGE = path.resolve(ROOT, process.env.PAGE ?? 'build/page');
const RUNS = Number(process.argv[2] ?? 5);
// HOST_SRC: build the variant programs from another copy of the sources
// (a scratch copy with a host change under test); they go to their own folder.
const SRC = path.resolve(process.env.HOST_SRC ?? ROOT);
const OUT = path.join(HERE, SRC === ROOT ? 'build/variants' : `build/variants-${path.basename(SRC)}`);

// ---- page variants: each a function of the built document -------------------
const VENDOR = /<script (?:defer )?src="(\/vendor\/[^"]+)"><\/script>\n?/g;
const VARIANTS = {
  full: (html) => html,
  // defer keeps the two vendor scripts in document order, before the module
  defer: (html) => html.replace(VENDOR, '<script defer src="$1"></script>\n'),
  'no-vendor': (html) => html.replace(VENDOR, ''),
  'no-css': (html) => html.replace(/<link rel="stylesheet"[^>]*>\n?/, ''),
  'no-module': (html) => html.replace(/<script type="module"[^>]*><\/script>\n?/, ''),
  'no-maps': (html, dir) => {
    for (const f of walk(dir).filter((f) => f.endsWith('.map'))) rmSync(f);
    for (const f of walk(dir).filter((f) => f.endsWith('.js'))) {
      writeFileSync(f, readFileSync(f, 'utf8').replace(/\n?\/\/# sourceMappingURL=\S+\s*$/, '\n'));
    }
    return html;
  },
  'no-img': (html) => html.replace(/<img src="\/app-icon\.jpg"[^>]*>/g, ''),
  'head-only': (html) => html.replace(/<body>[\s\S]*<\/body>/, '<body></body>'),
  // pieces of the body, to find what the body's memory is
  'no-sprite': (html) => html.replace(/<svg class="sprite"[\s\S]*?<\/svg>\n?/, ''),
  'no-app-view': (html) => html.replace(/<section id="view-app"[\s\S]*?\n<\/section>\n/, ''),
  'no-editor+toast': (html) => html.replace(/<div id="editor-mask"[\s\S]*?\n<\/div>\n/, '').replace(/<div id="toast"[^>]*><\/div>\n?/, ''),
  'no-lock-bar': (html) => html.replace(/<div id="(lock|new)-bar" class="bar is-idle"><i><\/i><\/div>\n?/g, ''),
  // the icon: a 1024 by 1024 JPEG shown at 48 by 48
  'img-async': (html) => html.replace(/<img src="\/app-icon\.jpg"/g, '<img decoding="async" src="/app-icon.jpg"'),
  'img-lazy': (html) => html.replace(/<img src="\/app-icon\.jpg"/g, '<img loading="lazy" src="/app-icon.jpg"'),
  'icon-96px': (html, dir) => {
    execFileSync('convert', [path.join(dir, 'app-icon.jpg'), '-resize', '96x96', '-quality', '92', path.join(dir, 'app-icon.jpg')]);
    return html;
  },
  // one font weight only (the style sheet uses 400, 500 and 600)
  'one-weight': (html) => html.replace('</head>', '<style>*{font-weight:400!important}</style>\n</head>'),
  'defer+icon-96px': (html, dir) => VARIANTS['icon-96px'](VARIANTS.defer(html), dir),
  'defer+no-img': (html) => VARIANTS['no-img'](VARIANTS.defer(html)),
  'one-line latin': () => '<!doctype html><meta charset="utf-8"><p>Hello</p>\n',
  'one-line chinese': () => '<!doctype html><meta charset="utf-8"><p>你好</p>\n',
};

function walk(dir) {
  const found = [];
  for (const d of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, d.name);
    if (d.isDirectory()) found.push(...walk(p));
    else found.push(p);
  }
  return found;
}

const wanted = process.env.VARIANTS?.split(',') ?? Object.keys(VARIANTS);
if (!existsSync(path.join(PAGE, 'index.html'))) {
  console.error(`no built page at ${PAGE}: run make build (or set PAGE)`);
  process.exit(2);
}
mkdirSync(OUT, { recursive: true });
const hostDir = path.join(OUT, 'host');
const subjects = [];
for (const name of wanted) {
  if (!VARIANTS[name]) { console.error(`unknown variant ${name}`); process.exit(2); }
  const slug = name.replace(/[^a-z0-9+]+/gi, '-');
  const bin = path.join(OUT, `kestrelane-${slug}`);
  const line = /^\[boot\] 页面加载事件: Finished url=\S+（进程内 (\d+) ms）$/;
  if (process.env.SKIP_BUILD && existsSync(bin)) {
    subjects.push({ name, cmd: bin, args: [], line });
    continue;
  }
  const pageDir = path.join(OUT, `page-${slug}`);
  rmSync(pageDir, { recursive: true, force: true });
  if (name.startsWith('one-line')) {
    mkdirSync(pageDir, { recursive: true });
  } else {
    cpSync(PAGE, pageDir, { recursive: true });
  }
  const docFile = path.join(pageDir, 'index.html');
  const doc = existsSync(docFile) ? readFileSync(docFile, 'utf8') : '';
  writeFileSync(docFile, VARIANTS[name](doc, pageDir));
  execFileSync('cmake', ['-S', SRC, '-B', hostDir, '-DCMAKE_BUILD_TYPE=RelWithDebInfo', `-DPAGE_DIR=${pageDir}`], { stdio: 'ignore' });
  execFileSync('cmake', ['--build', hostDir, '--target', 'kestrelane-vault', '-j', String(Math.max(2, os.cpus().length / 2))], { stdio: 'ignore' });
  copyFileSync(path.join(hostDir, 'kestrelane-vault'), bin);
  execFileSync('chmod', ['+x', bin]);
  subjects.push({ name, cmd: bin, args: [], line });
}

// Other builds of the program to compare, e.g. from a scratch copy:
// EXTRA_BINS="policy never=/tmp/x/build/kestrelane-vault"
for (const extra of process.env.EXTRA_BINS?.split(',').filter(Boolean) ?? []) {
  const [name, bin] = extra.split('=');
  subjects.push({ name, cmd: path.resolve(bin), args: [], line: /^\[boot\] 页面加载事件: Finished url=\S+（进程内 (\d+) ms）$/ });
}

const barePage = path.join(OUT, 'bare-page');
if (!existsSync(barePage) || statSync(barePage).mtimeMs < statSync(path.join(HERE, 'bare.c')).mtimeMs) {
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1']).toString().trim().split(/\s+/);
  execFileSync('cc', ['-O2', '-o', barePage, path.join(HERE, 'bare.c'), ...flags], { stdio: 'inherit' });
}
const bareLine = /^bare: load finished \((\d+) ms\)$/;
if (!process.env.NO_BARE) {
  subjects.push({ name: 'bare latin', cmd: barePage, args: ['<p>Hello</p>'], line: bareLine });
  subjects.push({ name: 'bare chinese', cmd: barePage, args: ['<meta charset="utf-8"><p>你好</p>'], line: bareLine });
  // The same with WebKit's compositing (GPU path) off, as a program built
  // with the hardware acceleration policy "never" runs.
  if (process.env.BARE_NO_COMPOSITING) {
    for (const [n, html] of [['bare latin nc', '<p>Hello</p>'], ['bare chinese nc', '<meta charset="utf-8"><p>你好</p>']]) {
      subjects.push({ name: n, cmd: barePage, args: [html], line: bareLine, env: { WEBKIT_DISABLE_COMPOSITING_MODE: '1' } });
    }
  }
}

const { x, display } = await startXvfb();
try {
  for (const s of subjects) await runOnce(s, display); // file cache
  const res = Object.fromEntries(subjects.map((s) => [s.name, []]));
  for (let i = 0; i < RUNS; i++) {
    for (const s of subjects) res[s.name].push(await runOnce(s, display));
    process.stderr.write(`run ${i + 1}/${RUNS} done, load ${os.loadavg()[0].toFixed(1)}\n`);
  }
  const base = process.env.BASE ?? (res['bare latin'] ? 'bare latin' : subjects[0].name);
  const b = { ms: median(res[base].map((r) => r.ms)), pss: median(res[base].map((r) => r.pssMiB)) };
  console.log(`median of ${RUNS} runs; spread is min–max; ratios against "${base}"; load now ${os.loadavg()[0].toFixed(1)}`);
  for (const s of subjects) {
    const rs = res[s.name];
    const ms = rs.map((r) => r.ms);
    const pss = rs.map((r) => r.pssMiB);
    const inp = rs.map((r) => r.inProcess);
    console.log(`${s.name.padEnd(17)} ${median(ms).toFixed(0).padStart(5)} ms (${Math.min(...ms).toFixed(0)}–${Math.max(...ms).toFixed(0)}, in-process ${median(inp)})  `
      + `PSS ${median(pss).toFixed(1).padStart(6)} MiB (${Math.min(...pss).toFixed(0)}–${Math.max(...pss).toFixed(0)})  `
      + `time ${(median(ms) / b.ms).toFixed(2)}x  memory ${(median(pss) / b.pss).toFixed(2)}x`);
  }
} finally {
  x.kill('SIGTERM');
}
