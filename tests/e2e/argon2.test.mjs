// Key derivation by the host through the real bridge: the key is the native
// library's, a refusal comes at once, the window keeps answering other calls
// while a derivation runs, and a new request supersedes a running one; the
// unlock card has the vault's derivation memory made ready while it waits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launch, until } from './lib.mjs';
import { argon2VaultHeader } from './vault-header.mjs';

const PASS = 'composite-key-stand-in';
const SALT = 'kestrelane-e2e-salt-of-32-bytes!';

function nativeHex(type, t, kib, p) {
  return execFileSync('argon2', [SALT, `-${type}`, '-t', String(t), '-k', String(kib), '-p', String(p), '-l', '32', '-r'], { input: PASS })
    .toString().trim();
}

// Script for the page: one derivation through the bridge, answered as hex (or the rejection).
const derive = (type, t, kib, p, pass = PASS) => `window.__KESTRELANE__.invoke('argon2_derive', {
  password: btoa(${JSON.stringify(pass)}), salt: btoa(${JSON.stringify(SALT)}),
  memoryKiB: ${kib}, iterations: ${t}, parallelism: ${p}, type: ${JSON.stringify(type)}, version: 19, length: 32,
}).then((r) => Array.from(atob(r.key), (c) => c.charCodeAt(0).toString(16).padStart(2, '0')).join(''),
        (e) => 'rejected: ' + (typeof e === 'string' ? e : e && e.message))`;

test('argon2_derive in the real program', { skip: !existsSync('/usr/bin/argon2') && 'argon2 command not installed' }, async (t) => {
  const app = await launch();
  try {
    await app.waitForLine(/页面加载事件: Finished/);

    await t.test('keys equal the native command for Argon2d and Argon2id', async () => {
      for (const [type, tc, kib, p] of [['d', 3, 8192, 4], ['id', 3, 8192, 4], ['id', 1, 65536, 2]]) {
        assert.equal(await app.eval(derive(type, tc, kib, p)), nativeHex(type, tc, kib, p), `${type} t=${tc} m=${kib} p=${p}`);
      }
    });

    await t.test('a parameter out of bounds is refused with its message', async () => {
      assert.equal(await app.eval(derive('id', 0, 8192, 4)), 'rejected: 密钥派生参数超出范围：iterations = 0（允许 1–100000）');
    });

    await t.test('while a long derivation runs, other calls are answered and the page keeps ticking', async () => {
      const r = await app.eval(`(async () => {
        const order = [];
        const t0 = performance.now();
        const long = (${derive('id', 8, 131072, 4)}).then((hex) => { order.push('derive'); return hex; });
        // The page's own thread: timers keep firing.
        let ticks = 0;
        const timer = setInterval(() => ticks++, 20);
        await new Promise((r) => setTimeout(r, 100));
        const other = await window.__KESTRELANE__.invoke('lock_status', {});
        order.push('lock_status');
        const ticksAtOther = ticks;
        const hex = await long;
        clearInterval(timer);
        return { order, otherArmed: other.armed, ticksAtOther, ms: performance.now() - t0, hex };
      })()`);
      assert.deepEqual(r.order, ['lock_status', 'derive']);
      assert.equal(r.otherArmed, false);
      assert.ok(r.ticksAtOther >= 2, `timers fired ${r.ticksAtOther} times`);
      assert.equal(r.hex, nativeHex('id', 8, 131072, 4));
    });

    await t.test('a new request supersedes a running one, which is answered 已取消', async () => {
      const r = await app.eval(`(async () => {
        const first = ${derive('id', 20, 262144, 4)};
        await new Promise((r) => setTimeout(r, 150));
        const second = ${derive('d', 1, 1024, 1, 'second')};
        return { first: await first, second: await second };
      })()`);
      assert.equal(r.first, 'rejected: 已取消');
      assert.equal(r.second, execFileSync('argon2', [SALT, '-d', '-t', '1', '-k', '1024', '-p', '1', '-l', '32', '-r'], { input: 'second' }).toString().trim());
    });

    await t.test('nothing of the inputs reaches the logs', () => {
      const all = [...app.lines, ...app.errLines].join('\n');
      for (const secret of [PASS, Buffer.from(PASS).toString('base64'), SALT]) assert.ok(!all.includes(secret));
    });
  } finally {
    await app.stop();
  }
});

async function rssAnonMiB(app) {
  const pid = await app.programPid();
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^RssAnon:\s+(\d+) kB/m)[1]) / 1024;
}

test('the unlock card has the memory of its vault\'s derivation made ready, and only for a vault', async () => {
  const MIB = 512;
  for (const withVault of [true, false]) {
    const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-prepare-'));
    try {
      if (withVault) await writeFile(path.join(home, 'vault.kdbx'), argon2VaultHeader(MIB * 1024 * 1024));
      const app = await launch({ env: { VAULT_HOME: home } });
      try {
        await app.waitForLine(/页面加载事件: Finished/);
        const card = withVault ? '#lock-card' : '#lock-create';
        await until(card, () => app.eval(`!document.querySelector(${JSON.stringify(card)}).classList.contains('hidden')`), 10000, 100);
        let rss = 0;
        const ready = async () => (rss = await rssAnonMiB(app)) >= MIB;
        // Waited for with a vault only; the assertions below judge, naming the figure.
        if (withVault) await until(`${MIB} MiB of derivation memory`, ready, 10000, 100).catch(() => {});
        else await ready();
        await app.screenshot(`build/e2e-argon2-prepare-${withVault ? 'vault' : 'none'}.png`);
        if (withVault) assert.ok(rss >= MIB, `the program holds ${rss.toFixed(0)} MiB, not the vault's ${MIB} MiB`);
        else assert.ok(rss < MIB / 2, `without a vault the program holds ${rss.toFixed(0)} MiB`);
      } finally {
        await app.stop();
      }
    } finally {
      await rm(home, { recursive: true, force: true });
    }
  }
});
