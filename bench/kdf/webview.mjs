#!/usr/bin/env node
// Key derivation of each preset in the real webview (the built program under
// Xvfb, evaluated through WebKit's remote inspector) against Debian's native
// `argon2` command with the same parameters, in the same run.
//
//   node bench/kdf/webview.mjs [cold runs] [warm runs]     (default 3 3)
//   KESTRELANE_BIN=build-x/kestrelane-vault node bench/kdf/webview.mjs
//   KDF_IMPLS=page,page-simd,hash-wasm  KDF_PRESETS=均衡  (subsets)
//   HASH_WASM_DIR=/path/to/node_modules/hash-wasm  (for the hash-wasm row)
//
// Every cold figure is the first derivation of a freshly started program
// (module instantiation and memory growth included); warm is the median of
// the derivations that follow in the same page. Times are taken inside the
// page with performance.now(), so the inspector's round trips do not count.
// Each row also checks that the page's output equals the native one.
//
// Implementations (KDF_IMPLS; default host, the path the program uses):
//   host       the bridge command "argon2_derive" as the page's host adapter
//              calls it (Argon2 in the host, bytes as base64 both ways)
//   host-prepared  the same after what the unlock card does while it waits:
//              "argon2_prepare" with the preset's memory (as the page reads
//              it from the vault's header), then PREPARED_WAIT_MS (default 1500) of
//              "typing"; the wait is not counted
//   page       the global `argon2` of /vendor/argon2-bundled.min.js, called
//              with the parameters the page's adapter passes
//   page-simd  the same script, given the package's SIMD build of the module
//              (argon2-browser/dist/argon2-simd.wasm) before its first call
//   hash-wasm  hash-wasm's Argon2 (dist/argon2.umd.min.js), evaluated into
//              the page; only when the package is found
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { launch, ROOT_DIR } from '../harness.mjs';

const COLD_RUNS = Number(process.argv[2] ?? 3);
const WARM_RUNS = Number(process.argv[3] ?? 3);
const NATIVE_RUNS = Number(process.env.NATIVE_RUNS ?? 5);

const PRESETS = [
  { name: '流畅', mib: 128 },
  { name: '均衡', mib: 256 },
  { name: '安全', mib: 512 },
].filter((p) => !process.env.KDF_PRESETS || process.env.KDF_PRESETS.split(',').includes(p.name));
const T = 3;
const P = 4;
const SALT = 'kestrelane-bench-salt-32-bytes!!'; // 32 bytes, as the presets' salt
const PASS = 'composite-key-stand-in';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const spread = (xs) => `${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)}`;

function nativeHex(kib) {
  return execFileSync('argon2', [SALT, '-id', '-t', String(T), '-k', String(kib), '-p', String(P), '-l', '32', '-r'], { input: PASS })
    .toString().trim();
}
function nativeMs(kib) {
  const start = performance.now();
  nativeHex(kib);
  return performance.now() - start;
}

// ---- what is evaluated in the page -------------------------------------------
const simdB64 = readFileSync(path.join(ROOT_DIR, 'node_modules/argon2-browser/dist/argon2-simd.wasm')).toString('base64');
const hashWasmDir = process.env.HASH_WASM_DIR ?? path.join(ROOT_DIR, 'node_modules/hash-wasm');
const hashWasmFile = path.join(hashWasmDir, 'dist/argon2.umd.min.js');

// The page's adapter: argon2.hash with the header's values (memory in KiB).
const derivePage = (kib) => `(async () => {
  const enc = new TextEncoder();
  const t0 = performance.now();
  const out = await argon2.hash({ pass: enc.encode(${JSON.stringify(PASS)}), salt: enc.encode(${JSON.stringify(SALT)}),
    time: ${T}, mem: ${kib}, hashLen: 32, parallelism: ${P}, type: 2 });
  const ms = performance.now() - t0;
  return { ms, hex: Array.from(out.hash, (b) => b.toString(16).padStart(2, '0')).join('') };
})()`;

const deriveHashWasm = (kib) => `(async () => {
  const enc = new TextEncoder();
  const t0 = performance.now();
  const out = await hashwasm.argon2id({ password: enc.encode(${JSON.stringify(PASS)}), salt: enc.encode(${JSON.stringify(SALT)}),
    iterations: ${T}, memorySize: ${kib}, hashLength: 32, parallelism: ${P}, outputType: 'binary' });
  const ms = performance.now() - t0;
  return { ms, hex: Array.from(out, (b) => b.toString(16).padStart(2, '0')).join('') };
})()`;

// The host adapter's call: base64 in, base64 out, timed around the round trip.
const deriveHost = (kib) => `(async () => {
  const b64 = (t) => btoa(t);
  const t0 = performance.now();
  const r = await window.__KESTRELANE__.invoke('argon2_derive', { password: b64(${JSON.stringify(PASS)}), salt: b64(${JSON.stringify(SALT)}),
    memoryKiB: ${kib}, iterations: ${T}, parallelism: ${P}, type: 'id', version: 19, length: 32 });
  const raw = atob(r.key);
  const key = Uint8Array.from(raw, (c) => c.charCodeAt(0));
  const ms = performance.now() - t0;
  return { ms, hex: Array.from(key, (b) => b.toString(16).padStart(2, '0')).join('') };
})()`;

const PREPARED_WAIT_MS = Number(process.env.PREPARED_WAIT_MS ?? 1500);

const IMPLS = {
  host: { prepare: null, derive: deriveHost },
  'host-prepared': {
    prepare: (kib) => `(async () => {
      const r = await window.__KESTRELANE__.invoke('argon2_prepare', { memoryKiB: ${kib} });
      if (r.bytes !== ${kib * 1024}) throw new Error('not prepared: ' + JSON.stringify(r));
      await new Promise((done) => setTimeout(done, ${PREPARED_WAIT_MS}));
      return ${PREPARED_WAIT_MS}; })()`,
    derive: deriveHost,
  },
  page: { prepare: null, derive: derivePage },
  'page-simd': {
    // The bundle asks this global for its module bytes on its first call.
    prepare: `(() => { const s = atob(${JSON.stringify(simdB64)}); const b = new Uint8Array(s.length);
      for (let i = 0; i < s.length; i++) b[i] = s.charCodeAt(i);
      window.loadArgon2WasmBinary = () => Promise.resolve(b); return b.length; })()`,
    derive: derivePage,
  },
  // A remedy under test: at idle after start, one pass over the preset's
  // memory (t=1) instantiates the module, sizes its memory and faults it in,
  // so the unlock that follows runs warm.
  'page-prewarm': {
    prepare: (kib) => `(async () => { const e = new TextEncoder(); const t0 = performance.now();
      await argon2.hash({ pass: e.encode('warm-up'), salt: e.encode('warm-up-salt-16b'), time: 1, mem: ${kib}, hashLen: 32, parallelism: ${P}, type: 2 });
      return performance.now() - t0; })()`,
    derive: derivePage,
  },
  // The cheap half of that: a 1 MiB derivation at start instantiates and
  // compiles the module, but leaves the memory to grow on the unlock.
  'page-warm1m': {
    prepare: () => `(async () => { const e = new TextEncoder(); const t0 = performance.now();
      await argon2.hash({ pass: e.encode('warm-up'), salt: e.encode('warm-up-salt-16b'), time: 1, mem: 1024, hashLen: 32, parallelism: 1, type: 2 });
      return performance.now() - t0; })()`,
    derive: derivePage,
  },
  'hash-wasm': existsSync(hashWasmFile)
    ? {
      // A function body run with this = window, so the UMD wrapper sets the global.
      prepare: `(function () { ${readFileSync(hashWasmFile, 'utf8')}\n; return typeof hashwasm; }).call(window)`,
      derive: deriveHashWasm,
    }
    : null,
};
const implNames = (process.env.KDF_IMPLS?.split(',') ?? ['host']).filter((n) => {
  if (IMPLS[n]) return true;
  if (n in IMPLS) console.log(`(${n} skipped: ${hashWasmFile} not found; set HASH_WASM_DIR)`);
  else console.log(`(unknown implementation ${n})`);
  return false;
});

async function freshPage() {
  const app = await launch();
  await app.waitForLine(/页面加载事件: Finished/);
  // The inspector attaches to the page target; a no-op proves it is reachable.
  await app.eval('1');
  return app;
}

// ---- the run ---------------------------------------------------------------------
console.log(`Argon2id t=${T} p=${P} 32-byte output, in the webview of ${process.env.KESTRELANE_BIN ?? 'build/kestrelane-vault'}, vs native argon2`);
console.log(`cold: ${COLD_RUNS} fresh starts each; warm: median of ${WARM_RUNS} after each cold one; native: median of ${NATIVE_RUNS}; load now ${(await import('node:os')).loadavg()[0].toFixed(1)}`);
const rows = [];
for (const preset of PRESETS) {
  const kib = preset.mib * 1024;
  const expect = nativeHex(kib);
  for (const impl of implNames) {
    const cold = [];
    const warm = [];
    const prepMs = [];
    const bad = [];
    for (let r = 0; r < COLD_RUNS; r++) {
      const app = await freshPage();
      try {
        const prep = IMPLS[impl].prepare;
        if (prep) {
          const v = await app.eval(typeof prep === 'function' ? prep(kib) : prep);
          if (typeof prep === 'function') prepMs.push(v);
        }
        const c = await app.eval(IMPLS[impl].derive(kib));
        cold.push(c.ms);
        if (c.hex !== expect) bad.push(`start ${r + 1} cold: ${c.hex}`);
        for (let w = 0; w < WARM_RUNS; w++) {
          const x = await app.eval(IMPLS[impl].derive(kib));
          warm.push(x.ms);
          if (x.hex !== expect) bad.push(`start ${r + 1} warm ${w + 1}: ${x.hex}`);
        }
      } finally {
        await app.stop();
      }
    }
    // Native runs interleaved with the page's, so load changes hit both.
    const nat = [];
    for (let i = 0; i < NATIVE_RUNS; i++) nat.push(nativeMs(kib));
    const row = { preset: preset.name, mib: preset.mib, impl, cold, warm, nat, bad };
    rows.push(row);
    const c = median(cold);
    const w = warm.length ? median(warm) : NaN;
    const n = median(nat);
    console.log(`${preset.name} ${String(preset.mib).padStart(3)} MiB  ${impl.padEnd(9)}  cold ${c.toFixed(0).padStart(5)} ms (${spread(cold)})  warm ${w.toFixed(0).padStart(5)} ms (${warm.length ? spread(warm) : '-'})  native ${n.toFixed(0).padStart(4)} ms (${spread(nat)})  cold/native ${(c / n).toFixed(2)}  warm/native ${(w / n).toFixed(2)}  ${bad.length ? 'HASH DIFFERS' : 'same hash'}${prepMs.length ? `  (warm-up before it ${median(prepMs).toFixed(0)} ms)` : ''}`);
    for (const b of bad) console.log(`  differs from native ${expect}: ${b}`);
  }
}
console.log('\nnative runs the four lanes on four threads; every implementation in the page runs them one after another on the page\'s thread');
