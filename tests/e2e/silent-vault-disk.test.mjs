// The vault on a disk that stops answering altogether (a held FUSE mount
// whose looks wait too) while the data folder and the places exported to
// stay healthy, in the real program under zh_CN.UTF-8: the settings answer
// from the data folder at start, with no words about a disk that answers;
// an export into a folder that answers (a new file, or over yesterday's
// copy, also after an export onto the silent disk was sent) answers at
// once; the export sent onto the silent disk lands when it answers, and the
// program lives on. Screenshots: build/e2e-silent-*.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { desk, launch, ROOT_DIR, until } from './lib.mjs';
import { mountHeld } from './fixtures/holdfs.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const PASSWORD = 'silent-disk-pw';
// A bound well inside the page's own 10 s: what answers, answers at once.
const PROMPT_MS = 3000;

const card = (app) => app.eval(`(() => {
  const on = (id) => document.getElementById(id)?.classList.contains('is-active') ?? false;
  return {
    unlock: on('view-unlock'), app: on('view-app'),
    ready: !document.getElementById('lock-pw').disabled,
    lockMsg: document.getElementById('lock-msg')?.textContent ?? '',
    text: document.body.innerText,
  };
})()`);

/** A command through the page's bridge, timed. */
async function timed(app, cmd, args) {
  const t0 = Date.now();
  const r = await app.evalResult(`window.__KESTRELANE__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`);
  return { ...r, ms: Date.now() - t0 };
}

/** The vault (cheap key derivation) on a held, silent mount; the data folder and an export folder beside it on the real disk. */
async function onSilentMount(body) {
  const tmp = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-silent-'));
  const backing = path.join(tmp, 'backing');
  const mount = path.join(tmp, 'mnt');
  const control = path.join(tmp, 'hold');
  const home = path.join(tmp, 'home');
  const healthy = path.join(tmp, 'healthy');
  for (const d of [backing, mount, home, healthy]) await mkdir(d);
  execFileSync('node', [path.join(ROOT_DIR, 'bench/kdf/run.mjs'), path.join(ROOT_DIR, 'bench/ui/make-vault.ts'),
    path.join(backing, 'vault.kdbx'), '1', PASSWORD], { stdio: 'inherit' });
  const vault = path.join(mount, 'vault.kdbx');
  await writeFile(path.join(home, 'config.json'), JSON.stringify({
    autoLockMinutes: 5, clipboardClearSeconds: 30, kdfPreset: '均衡', backupDir: null, backupAuto: true,
    keepVersions: 10, lockOnSleep: true, lastOpenedVault: vault, lastBackupAt: null, lastBackupError: null, window: null,
  }, null, 2));
  const unmount = await mountHeld(backing, control, mount, { HOLDFS_SILENT: '1' });
  // The disk falls silent: once the kernel's cached looks have run out.
  const silence = async () => {
    await writeFile(control, '');
    await sleep(1500);
  };
  try {
    await body({ tmp, home, healthy, backing, mount, vault, control, silence });
  } finally {
    await unmount();
    await rm(tmp, { recursive: true, force: true });
  }
}

test('a start with the vault\'s disk silent: the settings answer from the data folder, and no words name it silent', { timeout: 180000 }, async () => {
  await onSilentMount(async ({ home, silence, control }) => {
    await silence();
    const app = await launch({ env: { VAULT_HOME: home } });
    try {
      await app.waitForLine(/"checkedAt"/, 60000);
      const settings = await timed(app, 'settings_get', {});
      assert.ok(settings.ok, settings.error);
      assert.ok(settings.ms < PROMPT_MS, `settings_get took ${settings.ms} ms`);
      // Past the page's bound: the card speaks of the vault's disk alone.
      const s = await until('the card on the silent disk', async () => {
        const now = await card(app);
        return now.lockMsg.includes('磁盘没有回应') ? now : null;
      }, 30000);
      await app.screenshot('build/e2e-silent-start.png');
      assert.doesNotMatch(s.text, /读取设置/);
      assert.ok(!app.lines.some((l) => l.includes('读取设置')), 'a line says the settings could not be read');
      const again = await timed(app, 'settings_update', { patch: { keepVersions: 3 } });
      assert.ok(again.ok && again.ms < PROMPT_MS, `settings_update: ${again.error ?? ''} ${again.ms} ms`);
    } finally {
      // The disk answers again before the program is asked to end.
      await rm(control, { force: true });
      await app.stop();
    }
  });
});

test('exports while the vault\'s disk is silent: into a folder that answers they answer at once, the one onto the silent disk lands when it answers', { timeout: 240000 }, async () => {
  await onSilentMount(async ({ home, healthy, backing, silence, control }) => {
    const app = await launch({ env: { VAULT_HOME: home } });
    try {
      await app.waitForLine(/"checkedAt"/, 60000);
      const d = await desk(app);
      await until('the unlock card ready', async () => {
        const s = await card(app);
        return s.unlock && s.ready;
      }, 60000);
      await d.click('#lock-pw');
      await d.type(PASSWORD);
      await d.key('Return');
      await until('the vault view', async () => (await card(app)).app, 60000);

      const yesterday = path.join(healthy, 'yesterday.kdbx');
      await writeFile(yesterday, 'an earlier export');
      await silence();
      const bytes = Buffer.from('export bytes').toString('base64');
      for (const [name, to] of [['a new file', path.join(healthy, 'new.kdbx')], ['over yesterday\'s', yesterday]]) {
        const r = await timed(app, 'vault_write', { data: bytes, path: to, expected: null });
        assert.ok(r.ok, `${name}: ${r.error}`);
        assert.ok(r.ms < PROMPT_MS, `${name} took ${r.ms} ms`);
        assert.equal(readFileSync(to, 'utf8'), 'export bytes');
      }
      // One onto the silent disk first: it waits there, and the next into a healthy folder does not.
      const onto = path.join(path.dirname(backing), 'mnt', 'copy.kdbx');
      await app.eval(`(window.__stuck = window.__KESTRELANE__.invoke('vault_write', ${JSON.stringify({ data: bytes, path: onto, expected: null })})
        .then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) })), 1)`);
      await sleep(300);
      const after = await timed(app, 'vault_write', { data: bytes, path: path.join(healthy, 'after.kdbx'), expected: null });
      assert.ok(after.ok && after.ms < PROMPT_MS, `after one onto the silent disk: ${after.error ?? ''} ${after.ms} ms`);
      await app.screenshot('build/e2e-silent-exports.png');

      await rm(control, { force: true });
      const stuck = await until('the late export', () => app.eval('window.__stuck'), 30000);
      assert.ok(stuck.ok, stuck.e);
      assert.ok(existsSync(path.join(backing, 'copy.kdbx')));
      assert.equal((await timed(app, 'app_version', {})).ok, true);
    } finally {
      await rm(control, { force: true });
      await app.stop();
    }
  });
});
