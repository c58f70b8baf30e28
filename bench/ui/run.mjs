// node bench/ui/run.mjs — the vault view's cost in the real webview, for
// vaults of 500, 2,000 and 10,000 entries (cheap KDF, so unlocking is quick).
//
// For each size the program starts on a fresh data folder holding the
// generated vault, the vault is unlocked through the unlock card, and three
// actions are timed inside the page (median of RUNS), each as the handler's
// own work plus the style and layout it forces, and as the time until the
// next frame has been produced:
//   full render   a click on "全部" (sidebar, list and detail rebuilt)
//   keystroke     one input event in the search field (filter and render)
//   select        a click on a list row (list and detail rebuilt)
// Then the growth factor from the smallest to the largest vault.
//
// Then, for the largest vault, unlock → list against the peers on the same
// file, in the same run: STARTS fresh starts of the program, each unlocking
// once after the start has settled (no task over 30 ms for half a second)
// and the password typed as a person types it (one input event every
// KEY_MS, default 110 ms; the click 250 ms after the last; PASTE=1 puts it
// in at once, as a paste or a password manager would), timed on the page's clock from the click on 解锁 to the list showing
// "N 条" and the next frame; between the starts `keepassxc-cli ls -R` and
// pykeepass listing every entry, each timed from outside as a whole process.
// With BALANCED=1 the same for a copy of the file at 均衡 (a real Argon2id
// of 256 MiB), the whole unlock against `keepassxc-cli ls -R` on it.
//
// Last, STARTS fresh starts with EDITS edits of the selected entry through
// the editor (a suffix typed to its title at KEY_MS a key), each saved: the
// longest task on the page's thread from the click on the entry's edit
// button until the save flag shows saved
// (PerformanceObserver('longtask') where the webview has it, else a
// message-loop gap probe), the first edit after the unlock apart, and the
// longest gap of each step (opening the editor and typing, the click on 保存
// with the frame after it, the save's own work); the click on 保存's own
// task; the save's time from that click until then; and the page faults of
// the page's web process in an edit; then pykeepass saving the same file
// (the vault as the program last saved it), its open excluded. With TRACE=1 each edit's gaps over 30 ms
// are printed with the page's marks and the frames that fall in them; with
// GC=1 each edit's collections of the JavaScript heap (JSC_logGC), with their
// pauses and when they ended.
//
// PARTS=lock: STARTS fresh starts with the largest vault, each with one
// edit saved through the editor and, while that save is pending (its
// write pass has started, LOCK_AFTER ms after the click on 保存, default
// 0,100,250 in turn), a click on the lock button as its own task: the time
// from that task's due moment until the unlock view shows instead of the
// vault and the next frame is out, and until the lock is over (the card's
// notice). Against the same on the build before the lock hid the vault
// first: run it with KESTRELANE_BIN of that build.
//
// PARTS=frame gives the floor under all of this: with the largest vault
// open, a full-window overlay recoloured inside an animation frame, timed
// until the next task (the repaint of the whole window, nothing else
// changed), with the web process's page faults per frame, and this
// machine's cost of a first touch of a fresh page (node touching a new
// 64 MiB buffer).
//
// Environment: SIZES (comma list, default 500,2000,10000), RUNS (default 9),
// STARTS (default 7), EDITS (default 5), PARTS (comma list of view, unlock,
// save, lock, frame; default view, unlock, save), LOCK_AFTER, BALANCED (0/1), TRACE (0/1), GC (0/1),
// KEY_MS, PASTE (0/1), KESTRELANE_BIN (default
// build/kestrelane-vault). Prints `uptime` before and after.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launch, ROOT_DIR } from '../harness.mjs';
import { PYTHON, pykeepassSaveMs } from '../peers.mjs';

const SIZES = (process.env.SIZES ?? '500,2000,10000').split(',').map(Number);
const RUNS = Number(process.env.RUNS ?? 9);
const STARTS = Number(process.env.STARTS ?? 7);
const EDITS = Number(process.env.EDITS ?? 5);
const PARTS = new Set((process.env.PARTS ?? 'view,unlock,save').split(','));
const GC = process.env.GC === '1';
const BALANCED = process.env.BALANCED === '1';
const TRACE = process.env.TRACE === '1';
const PASSWORD = 'bench-ui-password';
const KEY_MS = Number(process.env.KEY_MS ?? 110);
const PASTE = process.env.PASTE === '1';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs) => `${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)}`;
const uptime = () => execFileSync('uptime').toString().trim();

// launch() from the bench harness: a run that dies (an exception, Ctrl-C,
// a kill) still ends the program, its web processes and Xvfb.
async function start(home) {
  const app = await launch({ env: { VAULT_HOME: home, ...(GC ? { JSC_logGC: 1 } : {}) } });
  return { app, stop: () => app.stop() };
}

// The minor page faults so far of the program's web process that holds the
// page (of its WebKit helpers under it, the one with the most memory).
function pageFaults(app) {
  const stat = (pid) => readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const children = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
    } catch {
      return [];
    }
  };
  let best = null;
  for (const queue = [String(app.child.pid)]; queue.length;) {
    const pid = queue.shift();
    queue.push(...children(pid));
    try {
      if (!readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces')) continue;
      const fields = stat(pid);
      const [rss, faults] = [Number(fields[21]), Number(fields[7])];
      if (!best || rss > best.rss) best = { rss, faults };
    } catch { /* ended meanwhile */ }
  }
  return best?.faults ?? NaN;
}

// This machine's cost of touching a fresh page for the first time (the kernel
// maps and zeroes it), in µs: node writing one byte into each page of a new
// 64 MiB buffer, the best of three.
function freshPageMicros() {
  let best = Infinity;
  for (let k = 0; k < 3; k++) {
    const n = 64 << 20;
    const b = new Uint8Array(new ArrayBuffer(n));
    const t0 = performance.now();
    for (let i = 0; i < n; i += 4096) b[i] = 1;
    best = Math.min(best, ((performance.now() - t0) * 1000) / (n / 4096));
  }
  return best;
}

// Each collection of the JavaScript heap the web process logs (JSC_logGC):
// the node clock when its line came, the heap after it, its pause and cycle.
function collections(app) {
  const seen = [];
  app.child.stderr.on('data', (d) => {
    for (const l of String(d).split('\n')) {
      const m = l.match(/=> (\d+)kb, p=([\d.]+)ms.*cycle ([\d.]+)ms END/);
      if (m) seen.push({ at: Date.now(), heapKb: Number(m[1]), pauseMs: Number(m[2]), cycleMs: Number(m[3]) });
    }
  });
  return seen;
}

async function pollUntil(fn, what, ms = 60000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const v = await fn();
    if (v) return v;
    await sleep(150);
  }
  throw new Error(`timed out waiting for ${what}`);
}

function makeVault(file, n, kdf) {
  execFileSync('node', [path.join(ROOT_DIR, 'bench/kdf/run.mjs'), path.join(ROOT_DIR, 'bench/ui/make-vault.ts'),
    file, String(n), PASSWORD, ...(kdf ? [kdf] : [])], { stdio: 'inherit' });
}

// Runs in the page: times `act` RUNS times, each once to the end of the forced
// layout and once to the next frame; answers both medians in ms.
const MEASURE = `(window.__benchMeasure = async (act, runs) => {
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const list = document.getElementById('list');
  const sync = [], painted = [];
  for (let i = 0; i < runs; i++) {
    await frame();
    const t0 = performance.now();
    act(i);
    void list.scrollHeight; // style and layout of what the handler built
    const t1 = performance.now();
    await frame();
    const t2 = performance.now();
    sync.push(t1 - t0);
    painted.push(t2 - t0);
  }
  return [median(sync), median(painted)];
}, 1)`;

// Runs in the page: the longest task between start() and stop(), by the
// webview's long-task entries when it has them, else by the largest gap
// between the turns of a message loop (a task holding the thread delays the
// next turn by its length).
const PROBE = `(window.__benchProbe = (() => {
  const native = typeof PerformanceObserver === 'function' && (PerformanceObserver.supportedEntryTypes ?? []).includes('longtask');
  let max = 0, on = false, last = 0, observer = null;
  // Every gap over 15 ms; with tracing on also every page mark and every frame, on the page's clock.
  let trace = null;
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    const t = performance.now();
    max = Math.max(max, t - last);
    if (trace && t - last > 15) trace.gaps.push([last, t]);
    last = t;
    if (on) channel.port2.postMessage(0);
  };
  const frames = () => {
    if (!trace) return;
    trace.frames.push(performance.now());
    requestAnimationFrame(frames);
  };
  return {
    native,
    start(tracing = false) {
      max = 0;
      trace = { gaps: [], marks: [], frames: [] };
      if (tracing) {
        window.__kestrelaneMark = (name) => trace.marks.push([name, performance.now()]);
        requestAnimationFrame(frames);
      }
      if (native) {
        observer = new PerformanceObserver((list) => { for (const e of list.getEntries()) max = Math.max(max, e.duration); });
        observer.observe({ entryTypes: ['longtask'] });
      } else {
        on = true;
        last = performance.now();
        channel.port2.postMessage(0);
      }
    },
    stop() {
      on = false;
      observer?.disconnect();
      if (trace.marks.length) delete window.__kestrelaneMark;
      return max;
    },
    /** What the last traced run saw, relative to \`t0\`. */
    traced(t0) {
      const r = trace && {
        gaps: trace.gaps.map(([a, b]) => [a - t0, b - t0]),
        marks: trace.marks.map(([n, t]) => [n, t - t0]),
        frames: trace.frames.map((t) => t - t0),
      };
      trace = null;
      return r;
    },
    // Resolves once no task has been longer than \`limit\` ms for \`quiet\` ms (at most \`ms\`).
    async settle(limit = 30, quiet = 500, ms = 8000) {
      const t0 = performance.now();
      let calm = performance.now(), prev = performance.now();
      await new Promise((resolve) => {
        const tick = () => {
          const t = performance.now();
          if (t - prev > limit) calm = t;
          prev = t;
          if (t - calm >= quiet || t - t0 > ms) resolve();
          else setTimeout(tick, 0);
        };
        setTimeout(tick, 0);
      });
      return performance.now() - t0;
    },
  };
})(), 1)`;

// Runs in the page before the click: the page's clock from the click on the
// unlock button to the list showing the count, and to the frame after it.
// The page's own marks (`__kestrelaneMark`) are collected too, with the
// click, the count shown, the frame and the task after it, relative to the click.
const UNLOCK_TIMER = (n) => `(window.__benchUnlock = new Promise((resolve) => {
  let t0 = null;
  const marks = [];
  window.__kestrelaneMark = (name) => { if (t0 !== null) marks.push([name, performance.now() - t0]); };
  document.getElementById('lock-submit').addEventListener('click', () => { t0 = performance.now(); marks.push(['click', 0]); }, { capture: true, once: true });
  const count = document.getElementById('list-count');
  const view = document.getElementById('view-app');
  const observer = new MutationObserver(() => {
    if (t0 === null || count.textContent !== '${n} 条' || !view.classList.contains('is-active')) return;
    observer.disconnect();
    const shown = performance.now() - t0;
    marks.push(['count shown', shown]);
    requestAnimationFrame(() => {
      marks.push(['frame', performance.now() - t0]);
      const frameAt = marks.length;
      setTimeout(() => {
        // The list's full sort runs in the first task after the frame, before
        // this one: the frame was shown when that task began, at its mark.
        const after = marks.slice(frameAt);
        const painted = after.length ? after[0][1] : performance.now() - t0;
        marks.push(['task after the frame', performance.now() - t0]);
        delete window.__kestrelaneMark;
        resolve({ shown, painted, marks });
      }, 0);
    });
  });
  observer.observe(count, { childList: true, characterData: true, subtree: true });
  observer.observe(view, { attributes: true, attributeFilter: ['class'] });
}), 1)`;

const ACTIONS = {
  full: `(i) => document.querySelector('#cats .cat[data-group="全部"]').click()`,
  // Alternating between two first letters: each keystroke is a broad filter
  // over every entry, the costly case.
  keystroke: `(i) => { const s = document.getElementById('search'); s.value = i % 2 ? 'u' : 'h'; s.dispatchEvent(new Event('input', { bubbles: true })); }`,
  narrow: `(i) => { const s = document.getElementById('search'); s.value = i % 2 ? 'user12' : 'user13'; s.dispatchEvent(new Event('input', { bubbles: true })); }`,
  select: `(i) => document.querySelectorAll('#list .item')[1 + (i % 2)].click()`,
};

/** Starts the program on `home`, waits for the start to settle, unlocks; answers the page's figures. */
async function unlockOnce(home, n, settle = true) {
  const p = await start(home);
  const { app } = p;
  try {
    // The start-up self-check flips the views while it measures; its report ends the start.
    await app.waitForLine(/"checkedAt"/, 60000);
    await pollUntil(() => app.eval(`!document.getElementById('lock-card').classList.contains('hidden') && !document.getElementById('lock-pw').disabled`), 'the unlock card');
    await app.eval(PROBE);
    if (settle) await app.eval('window.__benchProbe.settle()');
    await app.eval(UNLOCK_TIMER(n));
    // The page prepares while the password is typed (the derivation's memory, the file, the reader's code).
    await app.eval(`(async () => {
      const pw = document.getElementById('lock-pw');
      pw.focus();
      for (const ch of ${JSON.stringify(PASTE ? [PASSWORD] : [...PASSWORD])}) {
        pw.value += ch;
        pw.dispatchEvent(new InputEvent('input', { bubbles: true, data: ch, inputType: ${JSON.stringify(PASTE ? 'insertFromPaste' : 'insertText')} }));
        await new Promise((r) => setTimeout(r, ${PASTE ? 0 : KEY_MS}));
      }
      await new Promise((r) => setTimeout(r, ${PASTE ? 0 : 250}));
      return 1;
    })()`);
    await app.eval(`(document.getElementById('lock-submit').click(), 1)`);
    const r = await app.eval(`Promise.race([window.__benchUnlock, new Promise((r) => setTimeout(() => r(null), 120000))])`);
    if (!r) throw new Error(`no list of ${n} entries: ${await app.eval(`document.getElementById('lock-msg').textContent`)}`);
    return { ...r, p };
  } catch (err) {
    await p.stop();
    throw err;
  }
}

async function measureView(n) {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-bench-ui-'));
  try {
    makeVault(path.join(home, 'vault.kdbx'), n);
    const { painted, p } = await unlockOnce(home, n);
    try {
      const { app } = p;
      await app.eval(MEASURE);
      const out = { n, unlockMs: painted };
      for (const [name, act] of Object.entries(ACTIONS)) {
        await app.eval(`(document.getElementById('search').value = '', document.getElementById('search').dispatchEvent(new Event('input', { bubbles: true })), 1)`);
        out[name] = await app.eval(`window.__benchMeasure(${act}, ${RUNS})`);
      }
      return out;
    } finally {
      await p.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
}

/** Wall time of a whole peer process, in ms. */
function timeProcess(cmd, args, input) {
  const t0 = process.hrtime.bigint();
  execFileSync(cmd, args, { input, maxBuffer: 1 << 30, stdio: ['pipe', 'pipe', 'pipe'] });
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

const PYKEEPASS = `
import sys
from pykeepass import PyKeePass
kp = PyKeePass(sys.argv[1], password=sys.argv[2])
out = [e.title or '' for e in kp.entries]
sys.stdout.write('%d\\n' % len(out))`;

const peers = {
  'keepassxc-cli ls -R': (file) => timeProcess('keepassxc-cli', ['ls', '-R', '-q', file], PASSWORD + '\n'),
  pykeepass: (file) => timeProcess(PYTHON, ['-c', PYKEEPASS, file, PASSWORD]),
};

/** STARTS fresh unlocks of `file`, each followed by one run of every peer on the same file. */
async function measureUnlock(n, kdf) {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-bench-unlock-'));
  try {
    const file = path.join(home, 'vault.kdbx');
    makeVault(file, n, kdf);
    const page = [];
    const shownAt = [];
    const phases = [];
    const times = Object.fromEntries(Object.keys(peers).map((k) => [k, []]));
    for (const f of Object.values(peers)) f(file); // warm the file cache and the peers' libraries
    for (let i = 0; i < STARTS; i++) {
      const { shown, painted, marks, p } = await unlockOnce(home, n);
      await p.stop();
      page.push(painted);
      shownAt.push(shown);
      phases.push(marks);
      for (const [name, f] of Object.entries(peers)) times[name].push(f(file));
    }
    return { n, kdf: kdf ?? 'cheap', page, shownAt, phases, times };
  } finally {
    await rm(home, { recursive: true, force: true });
  }
}

/**
 * One traced edit: each gap of the message loop over 30 ms (relative to the
 * click on 保存) with the page's marks and the frames that fall in it.
 */
function printTrace({ trace }) {
  for (const [a, b] of trace.gaps) {
    if (b - a < 30) continue;
    const marks = trace.marks.filter(([, t]) => t >= a && t <= b).map(([n, t]) => `${n}@${t.toFixed(0)}`);
    const frames = trace.frames.filter((t) => t >= a && t <= b).map((t) => t.toFixed(0));
    console.log(`  gap ${(b - a).toFixed(0).padStart(4)} [${a.toFixed(0)}, ${b.toFixed(0)}]  frames ${frames.join(' ') || '-'}  ${marks.join(' ')}`);
  }
}

/**
 * STARTS fresh starts, each unlocking once and then making EDITS edits of the
 * selected entry, each saved: the longest task of each edit (the first after
 * an unlock apart: code run for the first time), the click on 保存's own
 * task, and the save's time from that click until the flag shows saved.
 */
async function measureSave(n) {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-bench-save-'));
  try {
    makeVault(path.join(home, 'vault.kdbx'), n);
    const steps = () => ({ open: [], click: [], save: [] });
    const out = { n, native: false, first: [], longest: [], clicks: [], firstClicks: [], saves: [], faults: [], firstSteps: steps(), steps: steps() };
    for (let s = 0; s < STARTS; s++) {
      const { p } = await unlockOnce(home, n);
      try {
        const { app } = p;
        out.native = await app.eval('window.__benchProbe.native');
        const gcs = GC ? collections(app) : [];
        // Nobody edits within a second of the list showing: what the page does at rest after an unlock comes first.
        await sleep(1500);
        for (let i = 0; i < EDITS; i++) {
          await app.eval('window.__benchProbe.settle(30, 300)');
          const faults0 = pageFaults(app);
          const r = await app.eval(`(async () => {
            const probe = window.__benchProbe;
            const flag = document.getElementById('save-flag');
            const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
            probe.start(${TRACE});
            const note = (name) => window.__kestrelaneMark?.(name);
            note('bench: edit click');
            const pause = (ms) => new Promise((r) => setTimeout(r, ms));
            document.querySelector('#detail [data-act="edit"]').click();
            await frame();
            note('bench: after frame');
            // The suffix of the last edit selected and typed over as a person types:
            // a key every KEY_MS through the editing commands, the first one a pause
            // after the dialog shows, the click on 保存 a pause after the last (each
            // step a task of its own, as by hand). An assignment to value instead
            // costs WebKit 18–30 ms of its own work after it, which no keystroke pays
            // (3–7 ms for a typed character).
            await pause(250);
            const title = document.getElementById('f-title');
            const base = title.value.replace(/ · edit [\\d.]+$/, '');
            title.focus();
            title.setSelectionRange(base.length, title.value.length);
            for (const ch of ' · edit ${s}.${i}') {
              document.execCommand('insertText', false, ch);
              await pause(${KEY_MS});
            }
            note('bench: typed');
            await pause(250 - ${KEY_MS});
            await frame();
            note('bench: after frame 2');
            const saved = new Promise((resolve) => {
              const obs = new MutationObserver(() => {
                if (flag.classList.contains('is-saved') || flag.classList.contains('is-error')) { obs.disconnect(); resolve(flag.classList.contains('is-saved')); }
              });
              obs.observe(flag, { attributes: true, attributeFilter: ['class'] });
            });
            const t0 = performance.now();
            document.getElementById('editor-save').click();
            const clickMs = performance.now() - t0;
            const ok = await saved;
            const saveMs = performance.now() - t0;
            await frame();
            const longest = probe.stop();
            return { ok, saveMs, clickMs, longest, trace: probe.traced(t0), clickAt: performance.timeOrigin + t0 };
          })()`);
          if (!r.ok) throw new Error('the save failed');
          (i === 0 ? out.first : out.longest).push(r.longest);
          (i === 0 ? out.firstClicks : out.clicks).push(r.clickMs);
          out.saves.push(r.saveMs);
          out.faults.push(pageFaults(app) - faults0);
          if (TRACE || GC) console.log(`start ${s} edit ${i}: longest ${r.longest.toFixed(0)}, save ${r.saveMs.toFixed(0)} ms, ${out.faults.at(-1)} page faults`);
          if (TRACE) printTrace(r);
          // Ended this edit's collections, on the clock of its click on 保存 (the node clock stands in for the page's, within a ms or two).
          for (const c of gcs.splice(0)) {
            console.log(`  collection ended at ${(c.at - r.clickAt).toFixed(0)}: heap ${(c.heapKb / 1024).toFixed(0)} MiB, pause ${c.pauseMs.toFixed(1)}, cycle ${c.cycleMs.toFixed(1)}`);
          }
          // Each gap to its step: those ended before the click on 保存 (opening the editor, typing), the one holding
          // the click's task (with the frame after it), those after it (the save).
          const steps = { open: 0, click: 0, save: 0 };
          for (const [a, b] of r.trace.gaps) {
            const step = b <= 0 ? 'open' : a <= r.clickMs ? 'click' : 'save';
            steps[step] = Math.max(steps[step], b - a);
          }
          for (const [k, v] of Object.entries(steps)) (i === 0 ? out.firstSteps : out.steps)[k].push(v);
        }
      } finally {
        await p.stop();
      }
    }
    // The peer on the same file: pykeepass saving the vault as the program
    // last saved it (same entries, same KDF), its open excluded.
    out.pykeepass = pykeepassSaveMs(path.join(home, 'vault.kdbx'), PASSWORD, RUNS);
    return out;
  } finally {
    await rm(home, { recursive: true, force: true });
  }
}

const LOCK_AFTER = (process.env.LOCK_AFTER ?? '0,100,250').split(',').map(Number);

/**
 * STARTS fresh starts, each with one edit saved and a lock clicked while the
 * save is pending: when the vault left the screen, when the lock was over.
 */
async function measureLock(n) {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-bench-lock-'));
  try {
    makeVault(path.join(home, 'vault.kdbx'), n);
    const out = { n, late: [], task: [], gone: [], done: [], pending: 0 };
    for (let s = 0; s < STARTS; s++) {
      const { p } = await unlockOnce(home, n);
      try {
        await sleep(1500);
        await p.app.eval('window.__benchProbe.settle(30, 300)');
        const after = LOCK_AFTER[s % LOCK_AFTER.length];
        const r = await p.app.eval(`(async () => {
          const pause = (ms) => new Promise((r) => setTimeout(r, ms));
          const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          const shown = () => document.getElementById('view-app').classList.contains('is-active');
          document.querySelector('#detail [data-act="edit"]').click();
          await pause(300);
          const title = document.getElementById('f-title');
          title.focus();
          title.setSelectionRange(title.value.length, title.value.length);
          document.execCommand('insertText', false, ' · lock ${s}');
          await pause(200);
          await frame();
          const flag = document.getElementById('save-flag');
          document.getElementById('editor-save').click();
          const due = performance.now() + ${after};
          return await new Promise((resolve) => setTimeout(() => {
            const pending = flag.classList.contains('is-saving');
            const late = performance.now() - due;
            document.getElementById('btn-lock').click();
            const task = performance.now() - due - late;
            // Polled as tasks of their own, between whatever slices the page runs.
            const watch = () => {
              if (shown()) return void setTimeout(watch, 2);
              requestAnimationFrame(() => setTimeout(() => {
                const gone = performance.now() - due;
                const over = () => {
                  const msg = document.getElementById('lock-msg').textContent;
                  if (!document.getElementById('lock-pw').disabled && msg !== '正在写入最后的改动…') resolve({ pending, late, task, gone, done: performance.now() - due });
                  else setTimeout(over, 5);
                };
                over();
              }, 0));
            };
            watch();
          }, ${after}));
        })()`);
        out.late.push(r.late);
        out.task.push(r.task);
        out.gone.push(r.gone);
        out.done.push(r.done);
        if (r.pending) out.pending += 1;
      } finally {
        await p.stop();
      }
    }
    return out;
  } finally {
    await rm(home, { recursive: true, force: true });
  }
}

console.log(`uptime before: ${uptime()}`);
const f = (ms) => ms.toFixed(1).padStart(7);

if (PARTS.has('view')) {
  const results = [];
  for (const n of SIZES) results.push(await measureView(n));
  console.log(`vault view in the real webview, median of ${RUNS}: handler + forced layout / until the next frame (ms)`);
  console.log('entries   full render         keystroke (broad)   keystroke (narrow)  select              unlock→list');
  for (const r of results) {
    console.log(`${String(r.n).padStart(7)}   ${f(r.full[0])} /${f(r.full[1])}   ${f(r.keystroke[0])} /${f(r.keystroke[1])}   ${f(r.narrow[0])} /${f(r.narrow[1])}   ${f(r.select[0])} /${f(r.select[1])}   ${f(r.unlockMs)}`);
  }
  if (results.length > 1) {
    const a = results[0];
    const b = results[results.length - 1];
    const g = (k, i) => (b[k][i] / a[k][i]).toFixed(1);
    console.log(`growth ${a.n} → ${b.n} (${(b.n / a.n).toFixed(0)}× entries): full ${g('full', 0)}× / ${g('full', 1)}×, keystroke ${g('keystroke', 0)}× / ${g('keystroke', 1)}×, narrow ${g('narrow', 0)}× / ${g('narrow', 1)}×, select ${g('select', 0)}× / ${g('select', 1)}×`);
  }
}

/**
 * Each stretch between two marks of the unlock, named by the mark that ends
 * it: the median over the starts, its spread, and the median time of the end.
 */
function printPhases(runs) {
  const rows = new Map();
  for (const marks of runs) {
    for (let i = 1; i < marks.length; i++) {
      const key = `${marks[i - 1][0]} → ${marks[i][0]}`;
      if (!rows.has(key)) rows.set(key, { spans: [], ends: [] });
      rows.get(key).spans.push(marks[i][1] - marks[i - 1][1]);
      rows.get(key).ends.push(marks[i][1]);
    }
  }
  console.log(`  phases (between the page's marks; median (spread), median end), ms:`);
  for (const [key, { spans, ends }] of rows) {
    const seen = spans.length === runs.length ? '' : `   (in ${spans.length} of ${runs.length})`;
    console.log(`    ${key.padEnd(44)} ${spans.length ? median(spans).toFixed(1).padStart(6) : ''}  (${spread(spans)})   at ${f(median(ends))}${seen}`);
  }
}

const largest = Math.max(...SIZES);
if (PARTS.has('unlock')) {
  const runs = [await measureUnlock(largest)];
  if (BALANCED) runs.push(await measureUnlock(largest, '均衡'));
  for (const r of runs) {
    const page = median(r.page);
    console.log(`unlock → list of ${r.n} entries (${r.kdf} KDF), ${STARTS} fresh starts, medians (spread), ms:`);
    console.log(`  page (click → count shown → next frame)  ${f(page)}  (${spread(r.page)})   count shown at ${f(median(r.shownAt))}`);
    for (const [name, xs] of Object.entries(r.times)) {
      console.log(`  ${name.padEnd(39)} ${f(median(xs))}  (${spread(xs)})   page/peer ${(page / median(xs)).toFixed(2)}`);
    }
    printPhases(r.phases);
  }
}

if (PARTS.has('save')) {
  const r = await measureSave(largest);
  const list = (xs) => xs.map((x) => x.toFixed(0)).join(' ');
  console.log(`edit and save at ${r.n} entries, ${STARTS} starts × ${EDITS} edits (${r.native ? 'long-task entries' : 'message-loop gap probe'}), ms:`);
  console.log(`  longest task, first edit after unlock  median ${f(median(r.first))}  max ${f(Math.max(...r.first))}  (${list(r.first)})`);
  if (r.longest.length) console.log(`  longest task, later edits              median ${f(median(r.longest))}  max ${f(Math.max(...r.longest))}  (${list(r.longest)})`);
  const bySteps = (st) => Object.entries(st).map(([k, xs]) => `${k} ${median(xs).toFixed(0)} (max ${Math.max(...xs).toFixed(0)})`).join(', ');
  console.log(`  longest gap by step (open the editor and type / click on 保存 and its frame / the save's own work):`);
  console.log(`    first edit   ${bySteps(r.firstSteps)}`);
  if (r.longest.length) console.log(`    later edits  ${bySteps(r.steps)}`);
  console.log(`  click on 保存 (its own task)  first ${f(median(r.firstClicks))}${r.clicks.length ? `  later ${f(median(r.clicks))}` : ''}`);
  console.log(`  save (保存 → saved)  median ${f(median(r.saves))}  (${spread(r.saves)})`);
  if (r.pykeepass !== undefined) {
    console.log(`  pykeepass's save of the same file (in its process, the open excluded, median of ${RUNS})  ${f(r.pykeepass)}   save/pykeepass ${(median(r.saves) / r.pykeepass).toFixed(2)}`);
  } else {
    console.log('  pykeepass not available or failed: no save peer');
  }
  console.log(`  page faults of the web process in an edit  median ${median(r.faults)}  (${spread(r.faults)}); a fresh page costs ${freshPageMicros().toFixed(1)} µs here`);
}

if (PARTS.has('lock')) {
  const r = await measureLock(largest);
  const list = (xs) => xs.map((x) => x.toFixed(0)).join(' ');
  console.log(`a lock clicked with a save pending at ${r.n} entries, ${STARTS} starts (the save still pending at the click in ${r.pending}), ms from the click's task:`);
  console.log(`  the click's task starts               median ${f(median(r.late))}  max ${f(Math.max(...r.late))}  (${list(r.late)})`);
  console.log(`  the click's own task                   median ${f(median(r.task))}  max ${f(Math.max(...r.task))}  (${list(r.task)})`);
  console.log(`  vault off the screen (next frame out)  median ${f(median(r.gone))}  max ${f(Math.max(...r.gone))}  (${list(r.gone)})`);
  console.log(`  lock over (the card's notice)          median ${f(median(r.done))}  max ${f(Math.max(...r.done))}  (${list(r.done)})`);
}

if (PARTS.has('frame')) {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-bench-frame-'));
  try {
    makeVault(path.join(home, 'vault.kdbx'), largest);
    const { p } = await unlockOnce(home, largest);
    try {
      await sleep(1500);
      const { app } = p;
      const frames = 41;
      const faults0 = pageFaults(app);
      const r = await app.eval(`(async () => {
        const veil = document.createElement('div');
        veil.style.cssText = 'position:fixed;inset:0;pointer-events:none;z-index:2147483647;background:rgba(0,0,0,.01)';
        document.body.append(veil);
        const next = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = r; c.port2.postMessage(0); });
        const pause = (ms) => new Promise((r) => setTimeout(r, ms));
        const xs = [];
        for (let i = 0; i < ${frames}; i++) {
          await pause(30);
          xs.push(await new Promise((resolve) => requestAnimationFrame(async () => {
            const t0 = performance.now();
            veil.style.background = i % 2 ? 'rgba(0,0,0,.01)' : 'rgba(0,0,0,.02)';
            void document.body.offsetHeight;
            await next();
            resolve(performance.now() - t0);
          })));
        }
        veil.remove();
        return { xs, size: innerWidth + ' × ' + innerHeight };
      })()`);
      const perFrame = (pageFaults(app) - faults0) / frames;
      const micros = freshPageMicros();
      console.log(`a frame repainting the whole window (${r.size}) at ${largest} entries, ${frames} frames, ms:`);
      console.log(`  median ${f(median(r.xs))}  (${spread(r.xs)}); page faults of the web process a frame ${perFrame.toFixed(0)}, at ${micros.toFixed(1)} µs a fresh page here ≈ ${((perFrame * micros) / 1000).toFixed(1)} ms`);
    } finally {
      await p.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
}
console.log(`uptime after: ${uptime()}`);
