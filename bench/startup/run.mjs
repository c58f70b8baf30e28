#!/usr/bin/env node
// Start-up bench: milliseconds from process start to the page's "Finished"
// load line, and the peak memory (PSS) of the host and all its WebKit
// processes together; median of several runs under one Xvfb, compared with
// a bare WebKitGTK window showing a one-line page (built here from bare.c)
// and with the program itself serving a one-line page ("shell only", built
// under bench/startup/build/). Prints figures only.
//
//   node bench/startup/run.mjs [runs]     (default 5)
//   KESTRELANE_BIN=build-x/kestrelane-vault node bench/startup/run.mjs
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync, existsSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const HERE = path.dirname(new URL(import.meta.url).pathname);
const ROOT = path.resolve(HERE, '../..');
const BIN = path.resolve(ROOT, process.env.KESTRELANE_BIN ?? 'build/kestrelane-vault');
const RUNS = Number(process.argv[2] ?? 5);
const SETTLE_MS = 1500;  // keep sampling memory this long after load finished
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

// ---- one Xvfb for all runs -------------------------------------------------
async function startXvfb() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let buf = '';
    x.stdio[3].on('data', (d) => { buf += d; if (buf.includes('\n')) resolve(':' + buf.trim()); });
    x.on('exit', () => reject(new Error('Xvfb ended')));
  });
  return { x, display };
}

// ---- memory of a process tree ----------------------------------------------
function children() {
  const map = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!map.has(ppid)) map.set(ppid, []);
      map.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  return map;
}

function treePssKiB(root) {
  const kids = children();
  let total = 0;
  const todo = [root];
  while (todo.length) {
    const pid = todo.pop();
    try {
      const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (m) total += Number(m[1]);
    } catch { /* gone or not readable */ }
    todo.push(...(kids.get(pid) ?? []));
  }
  return total;
}

// ---- one run ---------------------------------------------------------------
async function runOnce(cmd, finishedLine, display) {
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'kestrelane-bench-'));
  const env = {
    ...process.env, DISPLAY: display, GDK_BACKEND: 'x11',
    VAULT_HOME: path.join(tmp, 'home'), XDG_CACHE_HOME: path.join(tmp, 'cache'),
    XDG_DATA_HOME: path.join(tmp, 'data'), XDG_CONFIG_HOME: path.join(tmp, 'config'),
  };
  for (const k of ['VAULT_DEV', 'VAULT_PERF_EXIT', 'WEBKIT_INSPECTOR_HTTP_SERVER']) delete env[k];
  const t0 = performance.now();
  const child = spawn(cmd, [], { env, detached: true, stdio: ['ignore', 'pipe', 'ignore'] });
  let peak = 0;
  let finishedAt = null;
  let inProcess = null;
  const sampler = setInterval(() => { peak = Math.max(peak, treePssKiB(child.pid)); }, 50);
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${cmd}: no load-finished line in 30 s`)), 30000);
    readline.createInterface({ input: child.stdout }).on('line', (l) => {
      const m = l.match(finishedLine);
      if (m && finishedAt === null) {
        finishedAt = performance.now() - t0;
        inProcess = Number(m[1]);
        clearTimeout(timer);
        resolve();
      }
    });
    child.on('exit', () => reject(new Error(`${cmd} ended early`)));
  });
  await sleep(SETTLE_MS);
  clearInterval(sampler);
  peak = Math.max(peak, treePssKiB(child.pid));
  try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
  await sleep(200);
  rmSync(tmp, { recursive: true, force: true });
  return { ms: finishedAt, inProcess, pssMiB: peak / 1024 };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const { x, display } = await startXvfb();
try {
  const subjects = [
    { name: 'kestrelane', cmd: BIN, line: /^\[boot\] 页面加载事件: Finished url=\S+（进程内 (\d+) ms）$/ },
    { name: 'bare webkit', cmd: bare, line: /^bare: load finished \((\d+) ms\)$/ },
    { name: 'shell only', cmd: shellOnly, line: /^\[boot\] 页面加载事件: Finished url=\S+（进程内 (\d+) ms）$/ },
  ];
  const results = Object.fromEntries(subjects.map((s) => [s.name, []]));
  await runOnce(BIN, subjects[0].line, display);  // warm the file cache once
  await runOnce(bare, subjects[1].line, display);
  await runOnce(shellOnly, subjects[2].line, display);
  for (let i = 0; i < RUNS; i++) {
    for (const s of subjects) {
      const r = await runOnce(s.cmd, s.line, display);
      results[s.name].push(r);
      console.log(`run ${i + 1} ${s.name.padEnd(12)} ${r.ms.toFixed(0).padStart(5)} ms to finished (in-process ${r.inProcess} ms), peak PSS ${r.pssMiB.toFixed(1)} MiB`);
    }
  }
  const summary = {};
  for (const s of subjects) {
    const rs = results[s.name];
    summary[s.name] = { ms: median(rs.map((r) => r.ms)), inProcess: median(rs.map((r) => r.inProcess)), pss: median(rs.map((r) => r.pssMiB)) };
  }
  console.log(`\nmedian of ${RUNS} runs (time from spawn; in-process time from the program's own clock)`);
  for (const [name, m] of Object.entries(summary)) {
    console.log(`${name.padEnd(12)} ${m.ms.toFixed(0).padStart(5)} ms (in-process ${m.inProcess} ms)   peak PSS ${m.pss.toFixed(1)} MiB`);
  }
  const b = summary['bare webkit'];
  for (const name of ['kestrelane', 'shell only']) {
    const k = summary[name];
    console.log(`${name.padEnd(12)} / bare: time ${(k.ms / b.ms).toFixed(2)}x   in-process ${(k.inProcess / b.inProcess).toFixed(2)}x   memory ${(k.pss / b.pss).toFixed(2)}x`);
  }
} finally {
  x.kill('SIGTERM');
}
