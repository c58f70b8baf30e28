#!/usr/bin/env node
// Start-up bench: milliseconds from process start to the page's "Finished"
// load line, and the peak memory (PSS) of the host and all its WebKit
// processes together; median of several runs under one Xvfb, compared with
// a bare WebKitGTK window showing a one-line page (built here from bare.c)
// and with the program itself serving a one-line page ("shell only", built
// under bench/startup/build/). Then the time from process start to the
// unlock view being ready for input (the start-up report's first paint)
// against the bare window's first paint of its page. Prints figures only.
//
//   node bench/startup/run.mjs [runs]     (default 5)
//   KESTRELANE_BIN=build-x/kestrelane-vault node bench/startup/run.mjs
import { execFileSync } from 'node:child_process';
import { mkdirSync, existsSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bareReady, median, programReady, runOnce, startXvfb } from './measure.mjs';

const HERE = path.dirname(new URL(import.meta.url).pathname);
const ROOT = path.resolve(HERE, '../..');
const BIN = path.resolve(ROOT, process.env.KESTRELANE_BIN ?? 'build/kestrelane-vault');
const RUNS = Number(process.argv[2] ?? 5);

// ---- the bare reference window -------------------------------------------
const bareDir = path.join(HERE, 'build');
const bare = path.join(bareDir, 'bare');
mkdirSync(bareDir, { recursive: true });
if (!existsSync(bare) || statSync(bare).mtimeMs < statSync(path.join(HERE, 'bare.c')).mtimeMs) {
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1']).toString().trim().split(/\s+/);
  execFileSync('cc', ['-O2', '-o', bare, path.join(HERE, 'bare.c'), ...flags], { stdio: 'inherit' });
}
// The program once more with a one-line page in place of the real one, so
// the shell's own cost shows apart from the page's weight.
const onePage = path.join(bareDir, 'onepage');
const shellOnly = path.join(bareDir, 'host/kestrelane-vault');
mkdirSync(onePage, { recursive: true });
writeFileSync(path.join(onePage, 'index.html'), '<!doctype html><meta charset="utf-8"><p>Hello</p>\n');
execFileSync('cmake', ['-S', ROOT, '-B', path.join(bareDir, 'host'), '-DCMAKE_BUILD_TYPE=RelWithDebInfo', `-DPAGE_DIR=${onePage}`], { stdio: 'ignore' });
execFileSync('cmake', ['--build', path.join(bareDir, 'host'), '--target', 'kestrelane-vault', '-j', String(os.cpus().length)], { stdio: 'ignore' });
if (!existsSync(BIN)) {
  console.error(`no program at ${BIN}: run make build first`);
  process.exit(2);
}

const { x, display } = await startXvfb();
try {
  const subjects = [
    { name: 'kestrelane', cmd: BIN, line: /^\[boot\] 页面加载事件: Finished url=\S+（进程内 (\d+) ms）$/ },
    { name: 'bare webkit', cmd: bare, line: /^bare: load finished \((\d+) ms\)$/ },
    { name: 'shell only', cmd: shellOnly, line: /^\[boot\] 页面加载事件: Finished url=\S+（进程内 (\d+) ms）$/ },
    // ready for input: the unlock view painted, against the bare page painted
    { name: 'unlock ready', cmd: BIN, ready: programReady },
    { name: 'bare painted', cmd: bare, ready: bareReady, env: { BARE_PAINT: '1' } },
  ];
  const results = Object.fromEntries(subjects.map((s) => [s.name, []]));
  for (const s of subjects) await runOnce(s, display);  // warm the file cache once
  for (let i = 0; i < RUNS; i++) {
    for (const s of subjects) {
      const r = await runOnce(s, display);
      results[s.name].push(r);
      console.log(`run ${i + 1} ${s.name.padEnd(12)} ${r.ms.toFixed(0).padStart(5)} ms to ${s.ready ? 'ready' : 'finished'} (in-process ${r.inProcess} ms), peak PSS ${r.pssMiB.toFixed(1)} MiB`);
    }
  }
  const summary = {};
  for (const s of subjects) {
    const rs = results[s.name];
    summary[s.name] = { ms: median(rs.map((r) => r.ms)), inProcess: median(rs.map((r) => r.inProcess)), pss: median(rs.map((r) => r.pssMiB)) };
  }
  console.log(`\nmedian of ${RUNS} runs (time from spawn; in-process time from the program's own clock;`);
  console.log('"unlock ready" and "bare painted": process start to the second animation frame after the page is ready)');
  for (const [name, m] of Object.entries(summary)) {
    console.log(`${name.padEnd(12)} ${m.ms.toFixed(0).padStart(5)} ms (in-process ${m.inProcess} ms)   peak PSS ${m.pss.toFixed(1)} MiB`);
  }
  const ratio = (name, base) => {
    const k = summary[name];
    const b = summary[base];
    console.log(`${name.padEnd(12)} / ${base}: time ${(k.ms / b.ms).toFixed(2)}x   in-process ${(k.inProcess / b.inProcess).toFixed(2)}x   memory ${(k.pss / b.pss).toFixed(2)}x`);
  };
  ratio('kestrelane', 'bare webkit');
  ratio('shell only', 'bare webkit');
  ratio('unlock ready', 'bare painted');
} finally {
  x.kill('SIGTERM');
}
