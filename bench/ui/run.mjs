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
// Environment: SIZES (comma list, default 500,2000,10000), RUNS (default 9),
// KESTRELANE_BIN (default build/kestrelane-vault).
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launch, ROOT_DIR } from '../../tests/e2e/lib.mjs';

const SIZES = (process.env.SIZES ?? '500,2000,10000').split(',').map(Number);
const RUNS = Number(process.env.RUNS ?? 9);
const PASSWORD = 'bench-ui-password';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function pollUntil(fn, what, ms = 60000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const v = await fn();
    if (v) return v;
    await sleep(150);
  }
  throw new Error(`timed out waiting for ${what}`);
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

const ACTIONS = {
  full: `(i) => document.querySelector('#cats .cat[data-group="全部"]').click()`,
  // Alternating between two first letters: each keystroke is a broad filter
  // over every entry, the costly case.
  keystroke: `(i) => { const s = document.getElementById('search'); s.value = i % 2 ? 'u' : 'h'; s.dispatchEvent(new Event('input', { bubbles: true })); }`,
  narrow: `(i) => { const s = document.getElementById('search'); s.value = i % 2 ? 'user12' : 'user13'; s.dispatchEvent(new Event('input', { bubbles: true })); }`,
  select: `(i) => document.querySelectorAll('#list .item')[1 + (i % 2)].click()`,
};

async function measureSize(n) {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-bench-ui-'));
  try {
    execFileSync('node', [path.join(ROOT_DIR, 'bench/kdf/run.mjs'), path.join(ROOT_DIR, 'bench/ui/make-vault.ts'),
      path.join(home, 'vault.kdbx'), String(n), PASSWORD], { stdio: 'inherit' });
    const app = await launch({ env: { VAULT_HOME: home } });
    try {
      // The start-up self-check flips the views while it measures; its report ends the start.
      await app.waitForLine(/"checkedAt"/, 60000);
      await pollUntil(() => app.eval(`!document.getElementById('lock-card').classList.contains('hidden') && !document.getElementById('lock-pw').disabled`), 'the unlock card');
      const t0 = Date.now();
      await app.eval(`(document.getElementById('lock-pw').value = ${JSON.stringify(PASSWORD)}, document.getElementById('lock-submit').click(), 1)`);
      await pollUntil(() => app.eval(`document.getElementById('view-app').classList.contains('is-active') && document.getElementById('list-count').textContent === '${n} 条'`), 'the vault view')
        .catch(async (err) => {
          throw new Error(`${err.message}: ${await app.eval(`document.getElementById('lock-msg').textContent`)}`);
        });
      const unlockMs = Date.now() - t0;
      await app.eval(MEASURE);
      const out = { n, unlockMs };
      for (const [name, act] of Object.entries(ACTIONS)) {
        await app.eval(`(document.getElementById('search').value = '', document.getElementById('search').dispatchEvent(new Event('input', { bubbles: true })), 1)`);
        out[name] = await app.eval(`window.__benchMeasure(${act}, ${RUNS})`);
      }
      return out;
    } finally {
      await app.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
}

const results = [];
for (const n of SIZES) results.push(await measureSize(n));

const f = (ms) => ms.toFixed(1).padStart(7);
console.log(`vault view in the real webview, median of ${RUNS}: handler + forced layout / until the next frame (ms)`);
console.log('entries   full render         keystroke (broad)   keystroke (narrow)  select              unlock→list');
for (const r of results) {
  console.log(`${String(r.n).padStart(7)}   ${f(r.full[0])} /${f(r.full[1])}   ${f(r.keystroke[0])} /${f(r.keystroke[1])}   ${f(r.narrow[0])} /${f(r.narrow[1])}   ${f(r.select[0])} /${f(r.select[1])}   ${String(r.unlockMs).padStart(6)}`);
}
if (results.length > 1) {
  const a = results[0];
  const b = results[results.length - 1];
  const g = (k, i) => (b[k][i] / a[k][i]).toFixed(1);
  console.log(`growth ${a.n} → ${b.n} (${(b.n / a.n).toFixed(0)}× entries): full ${g('full', 0)}× / ${g('full', 1)}×, keystroke ${g('keystroke', 0)}× / ${g('keystroke', 1)}×, narrow ${g('narrow', 0)}× / ${g('narrow', 1)}×, select ${g('select', 0)}× / ${g('select', 1)}×`);
}
