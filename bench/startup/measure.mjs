// Measuring for the start-up benches: one Xvfb for all runs, the PSS of a
// process tree, and one timed start of a subject
// { name, cmd, args, line: RegExp whose group 1 is the in-process ms, env }
// or, in place of `line`, `ready()`: a factory of a line reader that is fed
// (line, ms since spawn) and answers { ms, inProcess } once the subject is
// ready, else null.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const SETTLE_MS = 1500;  // keep sampling memory this long after load finished
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startXvfb() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let buf = '';
    x.stdio[3].on('data', (d) => { buf += d; if (buf.includes('\n')) resolve(':' + buf.trim()); });
    x.on('exit', () => reject(new Error('Xvfb ended')));
  });
  return { x, display };
}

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

export function treePssKiB(root) {
  const kids = children();
  let total = 0;
  const todo = [root];
  while (todo.length) {
    const pid = todo.pop();
    try {
      const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (m) total += Number(m[1]);
    } catch { /* gone */ }
    todo.push(...(kids.get(pid) ?? []));
  }
  return total;
}

export async function runOnce(s, display) {
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'kestrelane-bench-'));
  const env = {
    ...process.env, DISPLAY: display, GDK_BACKEND: 'x11',
    VAULT_HOME: path.join(tmp, 'home'), XDG_CACHE_HOME: path.join(tmp, 'cache'),
    XDG_DATA_HOME: path.join(tmp, 'data'), XDG_CONFIG_HOME: path.join(tmp, 'config'),
  };
  for (const k of ['VAULT_DEV', 'VAULT_PERF_EXIT', 'WEBKIT_INSPECTOR_HTTP_SERVER']) delete env[k];
  Object.assign(env, s.env ?? {});
  const t0 = performance.now();
  const child = spawn(s.cmd, s.args ?? [], { env, detached: true, stdio: ['ignore', 'pipe', 'ignore'] });
  let peak = 0;
  let finishedAt = null;
  let inProcess = null;
  const sampler = setInterval(() => { peak = Math.max(peak, treePssKiB(child.pid)); }, 50);
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${s.name}: not ready in 30 s`)), 30000);
      const read = s.ready ? s.ready() : null;
      readline.createInterface({ input: child.stdout }).on('line', (l) => {
        if (finishedAt !== null) return;
        if (read) {
          const r = read(l, performance.now() - t0);
          if (!r) return;
          finishedAt = r.ms;
          inProcess = r.inProcess;
        } else {
          const m = l.match(s.line);
          if (!m) return;
          finishedAt = performance.now() - t0;
          inProcess = Number(m[1]);
        }
        clearTimeout(timer);
        resolve();
      });
      child.on('exit', () => reject(new Error(`${s.name} ended early`)));
    });
    await sleep(SETTLE_MS);
    peak = Math.max(peak, treePssKiB(child.pid));
  } finally {
    clearInterval(sampler);
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    await sleep(200);
    rmSync(tmp, { recursive: true, force: true });
  }
  return { ms: finishedAt, inProcess, pssMiB: peak / 1024 };
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const STARTED = /^\[boot\] 页面加载事件: Started url=\S+（进程内 (\d+) ms）$/;

/**
 * The program is ready for input at its start-up report's first paint: the
 * page clock starts with the page's load, so the figure is the load-started
 * time plus the report's `firstPaintMs` (on the program's clock, and from
 * spawn with the arrival of the load-started line).
 */
export function programReady() {
  let started = null;
  let inReport = false;
  let body = [];
  return (line, at) => {
    const m = line.match(STARTED);
    if (m && started === null) {
      started = { inProcess: Number(m[1]), at };
      return null;
    }
    if (/^-{64}$/.test(line)) {
      inReport = true;
      body = [];
      return null;
    }
    if (inReport && /^={64}$/.test(line)) {
      inReport = false;
      const report = JSON.parse(body.join('\n'));
      if (typeof report.firstPaintMs !== 'number') throw new Error('the start-up report has no first paint');
      if (started === null) throw new Error('no load-started line before the start-up report');
      return { ms: started.at + report.firstPaintMs, inProcess: started.inProcess + report.firstPaintMs };
    }
    if (inReport) body.push(line);
    return null;
  };
}

/** The same for the bare window run with BARE_PAINT. */
export function bareReady() {
  let started = null;
  return (line, at) => {
    const m = line.match(/^bare: load started \((\d+) ms\)$/);
    if (m && started === null) {
      started = { inProcess: Number(m[1]), at };
      return null;
    }
    const p = line.match(/^bare: first paint page ([\d.]+)$/);
    if (p && started !== null) {
      const page = Number(p[1]);
      return { ms: started.at + page, inProcess: started.inProcess + page };
    }
    return null;
  };
}
