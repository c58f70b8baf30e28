// The file dialogs and the reveal while the vault's disk does not answer at
// all (a FUSE mount whose every call waits, looks and reads too: a network
// disk after the laptop left its network), the data folder on a healthy
// disk, by real clicks on the real buttons: each GTK dialog appears at once
// and the window's thread keeps answering while it is up; the idle lock
// comes while a dialog is open and takes the dialog away with the entries;
// 在文件管理器中显示 with no file manager on the session bus says why it
// could not, and freezes nothing. The times measured are printed as
// "[silent] …" lines. Screenshots: build/e2e-silent-*.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { desk, dialogWindow, launch, ROOT_DIR, until } from './lib.mjs';
import { mountHeld } from './fixtures/holdfs.mjs';

const PASSWORD = 'silent-dialogs-pw';
// Far above the second a dialog is given, far below a disk that never answers.
const APPEARS_WITHIN = 2000;
const ANSWERS_WITHIN = 1000;

const state = (app) => app.eval(`(() => {
  const on = (id) => document.getElementById(id)?.classList.contains('is-active') ?? false;
  const hidden = (id) => document.getElementById(id)?.classList.contains('hidden') ?? true;
  return {
    unlock: on('view-unlock'), app: on('view-app'), lockCard: !hidden('lock-card'),
    ready: !document.getElementById('lock-pw').disabled,
    titles: [...document.querySelectorAll('#view-app.is-active #list .item-title')].map((el) => el.textContent),
    toast: document.querySelector('#toast.on')?.textContent ?? '',
  };
})()`);

const shot = (app, step) => app.screenshot(`build/e2e-silent-${step}.png`);

/**
 * How long a command that runs on the window's thread takes to answer, in
 * ms; null when it does not answer within 5 s (the thread is held).
 */
const mainThreadAnswer = (app) => app.eval(`(() => {
  const t = performance.now();
  return Promise.race([
    window.__KESTRELANE__.invoke('lock_status', {}).then(() => Math.round(performance.now() - t)),
    new Promise((r) => setTimeout(() => r(null), 5000)),
  ]);
})()`);

/** Clicks `selector` and waits for the GTK dialog titled `title`: its window and the ms it took. */
async function openDialog(d, selector, title) {
  const t0 = Date.now();
  await d.click(selector);
  const win = await until(`the dialog "${title}"`, () => dialogWindow(d.env, title), 20000, 50);
  return { win, ms: Date.now() - t0 };
}

/** A vault with a cheap key derivation at `file`. */
function makeVault(file) {
  execFileSync('node', [path.join(ROOT_DIR, 'bench/kdf/run.mjs'), path.join(ROOT_DIR, 'bench/ui/make-vault.ts'),
    file, '1', PASSWORD], { stdio: 'inherit' });
}

/**
 * The vault on a mount that goes silent while `control` exists, the data
 * folder on the healthy disk beside it; the program is started on them and
 * `body` runs with it unlocked by hand.
 */
async function withSilentVault(name, env, body) {
  const tmp = await mkdtemp(path.join(os.tmpdir(), `kestrelane-silent-${name}-`));
  const backing = path.join(tmp, 'backing');
  const mount = path.join(tmp, 'mnt');
  const control = path.join(tmp, 'hold');
  const home = path.join(tmp, 'data');
  await Promise.all([mkdir(backing), mkdir(mount), mkdir(home)]);
  makeVault(path.join(backing, 'vault.kdbx'));
  await writeFile(path.join(home, 'config.json'), JSON.stringify({
    autoLockMinutes: 5, clipboardClearSeconds: 30, kdfPreset: '均衡', backupAuto: false, keepVersions: 10, lockOnSleep: true,
    lastOpenedVault: path.join(mount, 'vault.kdbx'),
  }));
  const unmount = await mountHeld(backing, control, mount, { HOLDFS_SILENT: '1' });
  let app;
  try {
    app = await launch({ env: { VAULT_HOME: home, ...env } });
    await app.waitForLine(/"checkedAt"/, 60000);
    const d = await desk(app);
    await until('the unlock card ready', async () => {
      const s = await state(app);
      return s.unlock && s.lockCard && s.ready;
    }, 30000);
    await d.click('#lock-pw');
    await d.type(PASSWORD);
    await d.key('Return');
    await until('the vault view', async () => (await state(app)).app, 60000);
    await body({ app, d, silence: () => writeFile(control, ''), tmp });
  } finally {
    // The disk answers again first, so that nothing stays held in it.
    await rm(control, { force: true });
    await app?.stop();
    await unmount();
    await rm(tmp, { recursive: true, force: true });
  }
}

async function openSettings(app, d) {
  await d.click('#btn-settings');
  await until('the settings pane', () => app.eval(`document.getElementById('pane-settings').classList.contains('is-active')`), 20000);
}

/** Escape in the dialog's own window: it goes, and the page is told nothing was chosen. */
async function cancel(d, win, title) {
  d.xdo('windowfocus', '--sync', win);
  d.xdo('key', 'Escape');
  await until(`the dialog "${title}" gone`, () => !dialogWindow(d.env, title), 10000, 100);
}

test('the vault\'s disk silent: 导出… and 切换… in 设置 and 切换密码库… on the lock card open their dialogs at once, and the window answers while they are up', { timeout: 300000 }, async () => {
  await withSilentVault('dialogs', { VAULT_AUTOLOCK_SECONDS: '0' }, async ({ app, d, silence }) => {
    await openSettings(app, d);
    await silence();

    const exported = await openDialog(d, '#set-export', '导出库文件');
    const whileExport = await mainThreadAnswer(app);
    await shot(app, 'export');
    console.log(`[silent] 导出… (设置): the dialog after ${exported.ms} ms; the window's thread answered in ${whileExport} ms`);
    assert.ok(exported.ms < APPEARS_WITHIN, `the dialog took ${exported.ms} ms`);
    assert.ok(whileExport !== null && whileExport < ANSWERS_WITHIN, `the window's thread answered in ${whileExport} ms`);
    await cancel(d, exported.win, '导出库文件');
    assert.equal((await state(app)).toast, '');

    // Again: the look at the silent folder is still out, and is not waited for.
    const again = await openDialog(d, '#set-export', '导出库文件');
    console.log(`[silent] 导出… (设置) again: the dialog after ${again.ms} ms`);
    assert.ok(again.ms < APPEARS_WITHIN, `the dialog took ${again.ms} ms`);
    await cancel(d, again.win, '导出库文件');

    const switched = await openDialog(d, '#set-open-other', '切换密码库');
    console.log(`[silent] 切换… (设置): the dialog after ${switched.ms} ms`);
    assert.ok(switched.ms < APPEARS_WITHIN, `the dialog took ${switched.ms} ms`);
    await cancel(d, switched.win, '切换密码库');

    // The lock card's menu.
    await d.click('#set-close');
    await d.key('ctrl+l');
    await until('the lock card', async () => {
      const s = await state(app);
      return s.unlock && s.lockCard && s.titles.length === 0 ? s : null;
    }, 20000);
    await until('the vault row usable', () => app.eval(`!document.getElementById('lock-vault').disabled`), 20000);
    await d.click('#lock-vault');
    await until('the vault menu', () => app.eval(`document.querySelector('.ctxmenu button[data-i="0"]')?.textContent === '切换密码库…'`), 10000);
    const fromCard = await openDialog(d, '.ctxmenu button[data-i="0"]', '切换密码库');
    const whileCard = await mainThreadAnswer(app);
    await shot(app, 'switch-card');
    console.log(`[silent] 切换密码库… (lock card): the dialog after ${fromCard.ms} ms; the window's thread answered in ${whileCard} ms`);
    assert.ok(fromCard.ms < APPEARS_WITHIN, `the dialog took ${fromCard.ms} ms`);
    assert.ok(whileCard !== null && whileCard < ANSWERS_WITHIN, `the window's thread answered in ${whileCard} ms`);
    await cancel(d, fromCard.win, '切换密码库');
  });
});

test('the vault\'s disk silent: the idle lock comes while 导出… has its dialog open, and takes the dialog away with the entries', { timeout: 300000 }, async () => {
  const IDLE = 10;
  await withSilentVault('idle', { VAULT_AUTOLOCK_SECONDS: String(IDLE) }, async ({ app, d, silence }) => {
    await openSettings(app, d);
    await silence();
    const { ms } = await openDialog(d, '#set-export', '导出库文件');
    const opened = Date.now();
    assert.ok(ms < APPEARS_WITHIN, `the dialog took ${ms} ms`);
    // No input from here on.
    const s = await until('the idle lock', async () => {
      const now = await state(app);
      return now.unlock && now.lockCard ? now : null;
    }, (IDLE + 20) * 1000, 250);
    console.log(`[silent] the idle lock ${Date.now() - opened} ms after the dialog opened (idle time ${IDLE} s)`);
    await shot(app, 'idle-lock');
    assert.deepEqual(s.titles, []);
    await until('the dialog gone with the lock', () => !dialogWindow(d.env, '导出库文件'), 5000, 100);
    const answer = await mainThreadAnswer(app);
    assert.ok(answer !== null && answer < ANSWERS_WITHIN, `the window's thread answered in ${answer} ms`);
  });
});

/** A session bus of this run's own, with no file manager on it: its address, and its end. */
async function sessionBus(dir) {
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1', `--address=unix:path=${path.join(dir, 'bus')}`],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await new Promise((resolve, reject) => {
    readline.createInterface({ input: bus.stdout }).once('line', resolve);
    bus.once('exit', () => reject(new Error('dbus-daemon ended')));
  });
  return { address, stop: () => bus.kill() };
}

test('the vault\'s disk silent and no file manager on the session bus: 在文件管理器中显示 says why at once, and the window answers meanwhile', { timeout: 300000 }, async () => {
  const busDir = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-silent-bus-'));
  const bus = await sessionBus(busDir);
  try {
    await withSilentVault('reveal', { VAULT_AUTOLOCK_SECONDS: '0', DBUS_SESSION_BUS_ADDRESS: bus.address }, async ({ app, d, silence }) => {
      await openSettings(app, d);
      await silence();
      const t0 = Date.now();
      await d.click('#set-reveal');
      const answer = await mainThreadAnswer(app);
      const said = await until('the reveal\'s answer', async () => {
        const t = (await state(app)).toast;
        return t.startsWith('无法在文件管理器中显示：') ? t : null;
      }, 20000, 100);
      const ms = Date.now() - t0;
      await shot(app, 'reveal');
      console.log(`[silent] 在文件管理器中显示: answered after ${ms} ms (${said}); the window's thread answered in ${answer} ms`);
      assert.ok(answer !== null && answer < ANSWERS_WITHIN, `the window's thread answered in ${answer} ms`);
      assert.ok(ms < APPEARS_WITHIN, `the reveal took ${ms} ms`);
      assert.match(said, /系统里没有能打开它的程序/);
    });
  } finally {
    bus.stop();
    await rm(busDir, { recursive: true, force: true });
  }
});
