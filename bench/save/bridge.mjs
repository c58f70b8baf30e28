// A 10 MiB vault save end to end, page to disk: the real program under
// Xvfb, the page's invoke("vault_save") with the bytes as an ArrayBuffer
// (what the program sends) and, for comparison, as 10 MiB of base64 text,
// against the host's own vault_save of the same bytes in-process
// (save_bench), which is the disk work alone. Also the read back through
// the bridge, as bytes ("binary") and as base64.
//
//   node bench/save/bridge.mjs [ROUNDS] [MiB]      (KESTRELANE_BIN, BUILD)
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launch, ROOT_DIR } from '../harness.mjs';

const rounds = Number(process.argv[2] ?? 7);
const mib = Number(process.argv[3] ?? 10);
const build = process.env.BUILD ?? 'build';
const median = (v) => { const s = [...v].sort((a, b) => a - b); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };
const spread = (v) => `${Math.min(...v).toFixed(0)}–${Math.max(...v).toFixed(0)}`;

const work = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-bridge-bench-'));
const vault = path.join(work, 'vaults', 'vault.kdbx');
const app = await launch({ env: { VAULT_HOME: path.join(work, 'data') } });
let save, read, saveB, readB;
try {
  await app.waitForLine(/页面加载事件: Finished/);
  // The bytes and their base64 are made once in the page; each round
  // changes one character (still valid base64) so every save writes.
  await app.eval(`(() => {
    const n = ${mib} * 1048576;
    const bytes = new Uint8Array(n);
    for (let i = 0; i < n; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
    let s = '';
    for (let i = 0; i < n; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    window.__b64 = btoa(s);
    window.__bytes = bytes;
    return window.__b64.length;
  })()`);
  const timings = await app.eval(`(async () => {
    const inv = window.__KESTRELANE__.invoke;
    const save = [], read = [], saveB = [], readB = [];
    const letters = 'ABCDEFGH';
    for (let r = 0; r < ${rounds} + 1; r++) {
      const data = letters[r % letters.length] + window.__b64.slice(1);
      const t0 = performance.now();
      await inv('vault_save', { data, path: ${JSON.stringify(vault)} });
      const t1 = performance.now();
      const back = await inv('vault_read', { path: ${JSON.stringify(vault)} });
      const t2 = performance.now();
      if (back !== data) throw new Error('read back differs');
      const copy = window.__bytes.slice();
      copy[0] = r;
      const t3 = performance.now();
      await inv('vault_save', { data: copy.buffer, path: ${JSON.stringify(vault)} });
      const t4 = performance.now();
      const backB = new Uint8Array(await inv('vault_read', { path: ${JSON.stringify(vault)}, binary: true }));
      const t5 = performance.now();
      if (backB.length !== copy.length || backB[0] !== r || backB[12345] !== copy[12345]) throw new Error('bytes read back differ');
      if (r > 0) { save.push(t1 - t0); read.push(t2 - t1); saveB.push(t4 - t3); readB.push(t5 - t4); }  // the first warms up
    }
    return { save, read, saveB, readB };
  })()`);
  ({ save, read, saveB, readB } = timings);
} finally {
  await app.stop();
  await rm(work, { recursive: true, force: true });
}

// The same save without the bridge: save_bench's in-process vault_save
// (history version, pruning, atomic write; no backup), same size.
const out = execFileSync('bash', [path.join(ROOT_DIR, 'bench/save/run.sh'), build, String(rounds)],
  { cwd: ROOT_DIR, env: { ...process.env, SAVE_SIZES: String(mib), SAVE_BACKUP: '0' } }).toString();
const row = out.split('\n').find((l) => new RegExp(`^\\s*${mib} MiB`).test(l));
const disk = Number(row.trim().split(/\s+/)[2]);

console.log(`${mib} MiB, medians of ${rounds} rounds (spread in brackets)`);
console.log(`  disk work            vault_save  ${disk.toFixed(1)} ms (in-process, same bytes)`);
console.log(`  page → disk, bytes   vault_save  ${median(saveB).toFixed(1)} ms [${spread(saveB)}]  ratio ${(median(saveB) / disk).toFixed(2)}`);
console.log(`  page → disk, base64  vault_save  ${median(save).toFixed(1)} ms [${spread(save)}]  ratio ${(median(save) / disk).toFixed(2)}`);
console.log(`  disk → page, bytes   vault_read  ${median(readB).toFixed(1)} ms [${spread(readB)}]`);
console.log(`  disk → page, base64  vault_read  ${median(read).toFixed(1)} ms [${spread(read)}]`);
