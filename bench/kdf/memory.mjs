#!/usr/bin/env node
// The host's Argon2 (src-host/desktop/kdf.cpp) by how its block memory is had, in
// fresh processes, against the native `argon2` command in the same run:
// is a warm buffer kept between derivations worth its memory?
//
//   node bench/kdf/memory.mjs [starts] [runs per start]    (default 5 3)
//   MODES=mapped,warm  BUILDS=avx2,sse2  KDF_PRESETS=均衡   (subsets)
//
// Built against the host's build (make build): kdf.cpp and the Argon2
// builds come from build/.
//
// Per preset and mode: cold = the first derivation of a fresh process,
// next = the median of the ones after it in that process.
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';

const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const STARTS = Number(process.argv[2] ?? 5);
const RUNS = Number(process.argv[3] ?? 3);
const OUT = path.join(ROOT, 'build', 'bench', 'bench_kdf_memory');
const SALT = 'kestrelane-bench-salt-32-bytes!!';
const PASS = 'composite-key-stand-in';

// A target of every build (make build); brought up to date here.
execFileSync('cmake', ['--build', path.join(ROOT, 'build'), '--target', 'bench_kdf_memory'], { stdio: 'inherit' });

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const nativeMs = (kib) => {
  const t0 = performance.now();
  execFileSync('argon2', [SALT, '-id', '-t', '3', '-k', String(kib), '-p', '4', '-l', '32', '-r'], { input: PASS });
  return performance.now() - t0;
};

console.log(`Argon2id t=3 p=4, host derivation by memory source; ${STARTS} fresh processes × ${RUNS} runs; load ${os.loadavg()[0].toFixed(1)}`);
const PRESETS = [['流畅', 128], ['均衡', 256], ['安全', 512]]
  .filter(([name]) => !process.env.KDF_PRESETS || process.env.KDF_PRESETS.split(',').includes(name));
const modes = (process.env.MODES ?? 'malloc,mapped,warm,touched,prewarm').split(',');
// Each row is a mode, or mode/build when BUILDS names some.
const rows = process.env.BUILDS
  ? modes.flatMap((m) => process.env.BUILDS.split(',').map((b) => ({ label: `${m}/${b}`, args: [m, b] })))
  : modes.map((m) => ({ label: m, args: [m] }));
for (const [name, mib] of PRESETS) {
  const kib = mib * 1024;
  const got = Object.fromEntries(rows.map((r) => [r.label, { cold: [], next: [] }]));
  const nat = [];
  for (let s = 0; s < STARTS; s++) {
    for (const r of rows) {
      const [mode, ...build] = r.args;
      const ms = execFileSync(OUT, [mode, String(kib), String(RUNS), ...build]).toString().trim().split('\n').map(Number);
      got[r.label].cold.push(ms[0]);
      got[r.label].next.push(...ms.slice(1));
    }
    nat.push(nativeMs(kib));
  }
  const n = median(nat);
  const cell = (xs) => `${median(xs).toFixed(0).padStart(5)} ms ${(median(xs) / n).toFixed(2)}`;
  console.log(`${name} ${String(mib).padStart(3)} MiB  native ${n.toFixed(0)} ms  (load ${os.loadavg()[0].toFixed(1)})`);
  const width = Math.max(...rows.map((r) => r.label.length));
  for (const r of rows) console.log(`  ${r.label.padEnd(width)} cold ${cell(got[r.label].cold)}   next ${cell(got[r.label].next)}`);
}
