#!/usr/bin/env node
// How long other bridge calls wait while the host makes a vault's Argon2
// memory ready ("argon2_prepare", as the unlock card sends it while the
// password is typed), and how much memory a run of preparations of
// different sizes holds at its worst: the built program under Xvfb, timed
// inside the page.
//
//   node bench/kdf/prepare-stall.mjs [runs]        (default 3)
//   KESTRELANE_BIN=build-x/kestrelane-vault  PREPARE_MIB=512,1024
//
// Per size and run: the page sends "lock_status" (answered on the host's
// main thread) back to back from just before the preparation until the
// memory is ready (the host's resident memory stops growing), and notes
// the longest round trip; "idle" is the same with nothing being prepared.
// The goal: under 50 ms while 1 GiB is prepared. Then eight preparations
// of different sizes in a row, with the host's peak resident memory above
// where it started: the goal is no more than the largest one.
import { readFileSync } from 'node:fs';
import os from 'node:os';
import { launch } from '../harness.mjs';

const RUNS = Number(process.argv[2] ?? 3);
const SIZES = (process.env.PREPARE_MIB ?? '64,256,512,1024').split(',').map(Number);
const SERIES = [64, 96, 128, 160, 192, 224, 256, 200];
const MIB = 1 << 20;

// The call the page makes with the memory it read from a vault's header.
const prepare = (mib) => `window.__KESTRELANE__.invoke('argon2_prepare', { memoryKiB: ${mib * 1024} })`;
const resident = (pid) => Number(readFileSync(`/proc/${pid}/statm`, 'utf8').split(' ')[1]) * 4096;

// Round trips of "lock_status" until `window.__stallStop` is set; the longest.
const PROBE = `(() => {
  window.__stallStop = false;
  window.__stallWorst = 0;
  window.__stallCalls = 0;
  window.__stallDone = (async () => {
    while (!window.__stallStop) {
      const t0 = performance.now();
      await window.__KESTRELANE__.invoke('lock_status', {});
      window.__stallWorst = Math.max(window.__stallWorst, performance.now() - t0);
      window.__stallCalls++;
    }
  })();
  return true;
})()`;
const STOP = `(async () => { window.__stallStop = true; await window.__stallDone;
  return { worst: window.__stallWorst, calls: window.__stallCalls }; })()`;

/** Waits until the host's resident memory has grown by `bytes` (or stopped growing for a second). */
async function untilResident(pid, base, bytes) {
  let last = resident(pid);
  let still = 0;
  for (const t0 = Date.now(); Date.now() - t0 < 30000;) {
    await new Promise((r) => setTimeout(r, 20));
    const now = resident(pid);
    if (now - base >= bytes * 0.98) return;
    still = now === last ? still + 20 : 0;
    if (still >= 1000) return;
    last = now;
  }
}

const app = await launch({ env: { VAULT_HOME: dir } });
try {
  await app.waitForLine(/"checkedAt"/, 60000);
  const pid = await app.programPid();
  console.log(`load now ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores; ${RUNS} runs per size`);
  {
    await app.eval(PROBE);
    await new Promise((r) => setTimeout(r, 1000));
    const idle = await app.eval(STOP);
    console.log(`idle            worst round trip ${idle.worst.toFixed(1)} ms over ${idle.calls} calls`);
  }
  for (const mib of SIZES) {
    const worst = [];
    for (let run = 0; run < RUNS; run++) {
      // Another size first, then dropped: each run starts from nothing held.
      await app.eval(prepare(8));
      await new Promise((r) => setTimeout(r, 500));
      const base = resident(pid);
      await app.eval(PROBE);
      const answer = await app.eval(prepare(mib));
      if (answer.bytes !== mib * MIB) throw new Error(`not prepared: ${JSON.stringify(answer)}`);
      await untilResident(pid, base, mib * MIB);
      const r = await app.eval(STOP);
      worst.push(r.worst);
    }
    console.log(`${String(mib).padStart(5)} MiB  worst round trip ${worst.map((w) => w.toFixed(1)).join(' / ')} ms (max ${Math.max(...worst).toFixed(1)})`);
  }
  await app.eval(prepare(8));
  await new Promise((r) => setTimeout(r, 500));
  const base = resident(pid);
  let peak = base;
  const sampler = setInterval(() => { peak = Math.max(peak, resident(pid)); }, 5);
  for (const mib of SERIES) await app.eval(prepare(mib));
  await untilResident(pid, base, SERIES.at(-1) * MIB);
  await new Promise((r) => setTimeout(r, 2000));
  clearInterval(sampler);
  console.log(`8 sizes in a row (${SERIES.join(', ')} MiB): peak +${((peak - base) / MIB).toFixed(0)} MiB (largest ${Math.max(...SERIES)} MiB)`);
} finally {
  await app.stop();
}
