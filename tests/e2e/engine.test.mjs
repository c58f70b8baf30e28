// The KDBX engine in the real page: an AES-KDF derivation leaves the page's
// thread free and stops when cancelled; parameters out of bounds are
// refused at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './lib.mjs';

// A KDBX 3.1 vault with `rounds` AES-KDF rounds, made in the page.
const vault3 = (rounds) => `(() => {
  const E = globalThis.KdbxEngine;
  const db = E.Kdbx.create(new E.Credentials('pw'), 'e2e');
  const h = db.header;
  h.versionMajor = 3; h.versionMinor = 1; h.kdfParameters = undefined;
  h.transformRounds = ${rounds}n; h.crsAlgorithm = E.CrsAlgorithm.Salsa20;
  return db;
})()`;

test('the KDBX engine in the real page', async (t) => {
  const app = await launch();
  try {
    await app.waitForLine(/页面加载事件: Finished/);

    await t.test('a long AES-KDF keeps timers firing and stops at once when cancelled', async () => {
      const r = await app.eval(`(async () => {
        const db = ${vault3(0xffffffff)};
        const ac = new AbortController();
        let ticks = 0;
        const timer = setInterval(() => ticks++, 20);
        const saving = db.save({ signal: ac.signal }).then(() => 'saved', (e) => e.code);
        await new Promise((r) => setTimeout(r, 1500));
        const ticksBefore = ticks;
        const t0 = performance.now();
        ac.abort();
        const outcome = await saving;
        clearInterval(timer);
        return { outcome, ticksBefore, stopMs: performance.now() - t0 };
      })()`);
      assert.equal(r.outcome, 'Cancelled');
      // A loop that never yields lets no timer fire at all and runs for minutes
      // after the abort; the margins leave room for a loaded machine.
      assert.ok(r.ticksBefore >= 3, `timers fired ${r.ticksBefore} times in 1500 ms`);
      assert.ok(r.stopMs < 3000, `stopped after ${r.stopMs} ms`);
    });

    await t.test('a small AES-KDF vault is written and read back', async () => {
      const name = await app.eval(`(async () => {
        const E = globalThis.KdbxEngine;
        const bytes = await (${vault3(1000)}).save();
        return (await E.Kdbx.load(bytes, new E.Credentials('pw'))).meta.name;
      })()`);
      assert.equal(name, 'e2e');
    });

    await t.test('rounds beyond 2^32 − 1 are refused before deriving', async () => {
      const r = await app.eval(`(${vault3(4294967396)}).save().then(() => 'saved', (e) => e.message)`);
      assert.equal(r, 'Error UnsupportedParameters: rounds = 4294967396 (1..4294967295)');
    });
  } finally {
    await app.stop();
  }
});
