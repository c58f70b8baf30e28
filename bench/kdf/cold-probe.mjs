#!/usr/bin/env node
// Where the cold derivation's time goes in the webview: each step timed in
// a freshly started program, inside the page.
//
//   node bench/kdf/cold-probe.mjs [runs]      (default 3; 均衡, 256 MiB)
//   KESTRELANE_BIN=build-x/kestrelane-vault node bench/kdf/cold-probe.mjs
import { launch } from '../harness.mjs';

const RUNS = Number(process.argv[2] ?? 3);
const KIB = Number(process.env.KDF_KIB ?? 262144);
const PAGES = Math.ceil((KIB * 1024) / 65536) + 256; // what argon2-browser asks for
const MAX = 32767;                                     // its maximum (2 GiB - 64 KiB)

const touch = `const u = new Uint8Array(m.buffer); for (let i = 0; i < u.length; i += 4096) u[i] = 1;`;
const probes = {
  // argon2-browser's memory, created and then written once per 4 KiB page
  'memory(init, max) create': `(() => { const t0 = performance.now(); const m = new WebAssembly.Memory({ initial: ${PAGES}, maximum: ${MAX} }); return performance.now() - t0; })()`,
  'memory(init, max) create+touch': `(() => { const t0 = performance.now(); const m = new WebAssembly.Memory({ initial: ${PAGES}, maximum: ${MAX} }); ${touch} return performance.now() - t0; })()`,
  'memory(init) create+touch': `(() => { const t0 = performance.now(); const m = new WebAssembly.Memory({ initial: ${PAGES} }); ${touch} return performance.now() - t0; })()`,
  'memory(16 MiB, max) grow+touch': `(() => { const t0 = performance.now(); const m = new WebAssembly.Memory({ initial: 256, maximum: ${MAX} }); m.grow(${PAGES - 256}); ${touch} return performance.now() - t0; })()`,
  'ArrayBuffer create+touch': `(() => { const t0 = performance.now(); const m = { buffer: new ArrayBuffer(${PAGES * 65536}) }; ${touch} return performance.now() - t0; })()`,
  'argon2 1 MiB then 256 MiB': `(async () => { const e = new TextEncoder(); const t0 = performance.now();
    await argon2.hash({ pass: e.encode('p'), salt: e.encode('saltsaltsaltsalt'), time: 1, mem: 1024, hashLen: 32, parallelism: 1, type: 2 });
    const t1 = performance.now();
    await argon2.hash({ pass: e.encode('p'), salt: e.encode('saltsaltsaltsalt'), time: 3, mem: ${KIB}, hashLen: 32, parallelism: 4, type: 2 });
    const t2 = performance.now();
    await argon2.hash({ pass: e.encode('p'), salt: e.encode('saltsaltsaltsalt'), time: 3, mem: ${KIB}, hashLen: 32, parallelism: 4, type: 2 });
    return [t1 - t0, t2 - t1, performance.now() - t2].map((x) => Math.round(x)).join(' / '); })()`,
  'argon2 256 MiB x3': `(async () => { const e = new TextEncoder(); const r = [];
    for (let i = 0; i < 3; i++) { const t0 = performance.now();
      await argon2.hash({ pass: e.encode('p'), salt: e.encode('saltsaltsaltsalt'), time: 3, mem: ${KIB}, hashLen: 32, parallelism: 4, type: 2 });
      r.push(Math.round(performance.now() - t0)); }
    return r.join(' / '); })()`,
};

for (const [name, expr] of Object.entries(probes)) {
  if (process.env.PROBES && !process.env.PROBES.split(',').some((p) => name.includes(p))) continue;
  const got = [];
  for (let r = 0; r < RUNS; r++) {
    const app = await launch();
    try {
      await app.waitForLine(/页面加载事件: Finished/);
      await app.eval('1');
      const v = await app.eval(expr);
      got.push(typeof v === 'number' ? v.toFixed(0) : v);
    } finally {
      await app.stop();
    }
  }
  console.log(`${name.padEnd(32)} ${got.join('  |  ')} ms`);
}
