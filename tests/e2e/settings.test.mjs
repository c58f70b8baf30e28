// The settings panel and the move dialog in the real program under Xvfb, by
// real input (xdotool on the page's elements, the real GTK folder chooser):
// every setting reaches config.json and the host's running services and
// survives a restart; the backup folder's health; rebuilds with the other
// presets and a new master password checked with keepassxc-cli; the vault
// moved to another disk and back with its history versions. Screenshots go to
// build/e2e-settings-*.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFile, mkdir, mkdtemp, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { dialogWindow, launch, until } from './lib.mjs';
import { mountHeld } from './fixtures/holdfs.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// ASCII only: xdotool types other characters through a remapped key, which the
// input-source switch of the password fields can swallow.
const PASSWORD = 'Initial master pw 42!';
const NEW_PASSWORD = 'New master battery 7#';

const invoke = (app, cmd, args = {}) =>
  app.eval(`window.__KESTRELANE__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`);

async function xenv(app) {
  const [display, xauth] = (await readFile(path.join(path.dirname(app.home), 'display'), 'utf8')).split('\n');
  return { ...process.env, DISPLAY: display, XAUTHORITY: xauth };
}

const xdo = (env, ...args) => execFileSync('xdotool', args, { env, timeout: 15000 }).toString();

const readConfig = async (home) => JSON.parse(await readFile(path.join(home, 'config.json'), 'utf8'));

/** The program on `home` with the development vault open and the settings panel shown. */
async function start(home, password = PASSWORD) {
  const app = await launch({ env: { VAULT_HOME: home, VAULT_DEV: 'unlocked,settings', VAULT_DEV_PASSWORD: password } });
  app.vaultHome = home;
  try {
    await until('the settings panel over an open vault', () => app.eval(
      `document.querySelector('#pane-settings').classList.contains('is-active') && !document.querySelector('#set-kdf-change').disabled`,
    ).catch(() => false), 90000);
    app.env = await xenv(app);
    await calibrate(app);
  } catch (err) {
    await app.stop();
    throw err;
  }
  return app;
}

// Where the page's viewport lies on the screen: the pointer is moved to a
// known place and the page says where it saw it.
async function calibrate(app) {
  await app.eval(`(window.__e2eMouse = null, document.addEventListener('mousemove', (e) => { window.__e2eMouse = [e.clientX, e.clientY]; }, true), 1)`);
  const [vx, vy] = await app.eval('[window.screenX, window.screenY]');
  const probe = [vx + 200, vy + 260];
  for (let i = 0; i < 3; i++) {
    xdo(app.env, 'mousemove', String(probe[0] + i), String(probe[1]));
    await sleep(150);
  }
  const seen = await until('the pointer in the page', () => app.eval('window.__e2eMouse'));
  app.offset = [probe[0] + 2 - seen[0], probe[1] - seen[1]];
}

async function centre(app, selector) {
  const r = await app.eval(`(() => {
    const el = [...document.querySelectorAll(${JSON.stringify(selector)})].at(-1);
    if (!el) return null;
    el.scrollIntoView({ block: 'nearest' });
    const b = el.getBoundingClientRect();
    return [b.x + b.width / 2, b.y + b.height / 2];
  })()`);
  assert.ok(r, `no element ${selector}`);
  return [Math.round(r[0] + app.offset[0]), Math.round(r[1] + app.offset[1])];
}

async function click(app, selector) {
  const [x, y] = await centre(app, selector);
  xdo(app.env, 'mousemove', String(x), String(y), 'click', '1');
  await sleep(120);
}

/** A select through its real popup: opened by a click, moved with the arrow keys. */
async function choose(app, selector, value) {
  const [from, to] = await app.eval(`(() => {
    const s = document.querySelector(${JSON.stringify(selector)});
    return [s.selectedIndex, [...s.options].findIndex((o) => o.value === ${JSON.stringify(String(value))})];
  })()`);
  assert.ok(to >= 0, `${selector} has no option ${value}`);
  await click(app, selector);
  await sleep(400);
  const steps = to - from;
  for (let i = 0; i < Math.abs(steps); i++) xdo(app.env, 'key', steps > 0 ? 'Down' : 'Up');
  xdo(app.env, 'key', 'Return');
  await until(`${selector} = ${value}`, () => app.eval(`document.querySelector(${JSON.stringify(selector)}).value === ${JSON.stringify(String(value))}`));
}

async function typeInto(app, selector, text) {
  await click(app, selector);
  xdo(app.env, 'type', '--delay', '15', text);
}

/**
 * Puts a path into the GTK dialog's focused field, replacing what it holds.
 * xdotool types a character outside the keymap (the paths' Chinese names) by
 * remapping a spare key for it, which the dialog can read too late under
 * load and so see another character; a paste of the whole path cannot.
 */
function pasteIntoDialog(env, text) {
  execFileSync('xclip', ['-selection', 'clipboard', '-i'], { env, input: text, timeout: 15000, stdio: ['pipe', 'ignore', 'ignore'] });
  xdo(env, 'key', 'ctrl+a');
  xdo(env, 'key', 'ctrl+v');
}

/** Answers the GTK folder chooser the page opened: the location bar takes the path. */
async function answerFolderDialog(app, title, dir) {
  const win = await until(`the dialog "${title}"`, () => dialogWindow(app.env, title), 15000, 200);
  await sleep(300);
  xdo(app.env, 'windowfocus', '--sync', win);
  xdo(app.env, 'key', 'ctrl+l');
  await sleep(200);
  pasteIntoDialog(app.env, dir);
  await sleep(400);
  xdo(app.env, 'key', 'Return');
  await until('the dialog to close', () => !dialogWindow(app.env, title), 15000, 200);
}

const toastText = (app) => app.eval(`document.querySelector('#toast.on')?.textContent ?? ''`);
async function waitToast(app, expected, ms = 30000) {
  const test = typeof expected === 'string' ? (t) => t === expected : (t) => expected.test(t);
  return until(`the toast ${expected}`, async () => {
    const t = await toastText(app);
    return test(t) ? t : false;
  }, ms, 100);
}

const text = (app, selector) => app.eval(`document.querySelector(${JSON.stringify(selector)}).textContent`);
const dialogStrips = (app) => app.eval(`[...document.querySelectorAll('body > .mask:not(#editor-mask) .strip')].map((s) => [s.classList[1], s.textContent])`);

async function shot(app, name) {
  xdo(app.env, 'mousemove', '0', '0'); // no tooltip over the picture
  await sleep(350); // transitions settle
  await app.screenshot(`build/e2e-settings-${name}.png`);
}

// Its lines are read by their English labels ("KDF: …"), whatever the run's locale.
function cli(args, password) {
  const r = spawnSync('keepassxc-cli', args, { input: `${password}\n`, timeout: 60000, env: { ...process.env, LC_ALL: 'C' } });
  return { ok: r.status === 0, out: r.stdout.toString(), err: r.stderr.toString() };
}

async function scratch(base = os.tmpdir()) {
  return mkdtemp(path.join(base, 'kestrelane-settings-'));
}

test('every setting reaches config.json and the running services, and survives a restart; the backup folder shows its health', { timeout: 300000 }, async () => {
  const home = await scratch();
  const other = await scratch('/dev/shm'); // another disk here
  const backupDir = path.join(other, '备份');
  await mkdir(backupDir);
  let app = await start(home);
  try {
    await shot(app, 'panel');
    assert.equal(await text(app, '#set-kdf-current'), '当前库：均衡 · 256 MiB');
    assert.equal(await text(app, '#set-backup-state'), '未启用');

    await choose(app, '#set-autolock', 15);
    await until('autoLockMinutes 15 on disk', async () => (await readConfig(home)).autoLockMinutes === 15);
    await until('the auto-lock at 15 minutes', async () => (await invoke(app, 'lock_status')).idleMinutes === 15);

    await click(app, '#set-lockonsleep');
    await until('lockOnSleep off on disk', async () => (await readConfig(home)).lockOnSleep === false);
    const lock = await invoke(app, 'lock_status');
    assert.equal(lock.lockOnSleep, false);
    assert.equal(lock.idleMinutes, 15);
    assert.equal(lock.armed, true);

    await choose(app, '#set-clipclear', 60);
    await until('clipboardClearSeconds 60 on disk', async () => (await readConfig(home)).clipboardClearSeconds === 60);
    await until('the clearing delay 60 s', async () => (await invoke(app, 'clipboard_status')).seconds === 60);

    await choose(app, '#set-keep', 3);
    await until('keepVersions 3 on disk', async () => (await readConfig(home)).keepVersions === 3);
    assert.equal((await invoke(app, 'backup_status')).keepVersions, 3);

    await click(app, '#set-backup-auto');
    await until('backupAuto off on disk', async () => (await readConfig(home)).backupAuto === false);
    assert.equal((await invoke(app, 'backup_status')).auto, false);

    // The folder through the real chooser, on another disk.
    await click(app, '#set-backup-pick');
    await answerFolderDialog(app, '选择备份目录', backupDir);
    await waitToast(app, /^备份目录已设为 /);
    assert.equal((await readConfig(home)).backupDir, backupDir);
    await until('the pill waiting for a first backup', async () => (await text(app, '#set-backup-state')) === '等待首次备份');
    assert.equal(await text(app, '#set-backup-pick'), '更改…');

    await click(app, '#set-backup-now');
    await waitToast(app, /^已备份 .+ 到 …\/备份\/vault\.kdbx$/);
    await until('the pill healthy', async () => (await text(app, '#set-backup-state')) === '正常');
    assert.match(await text(app, '#set-backup-last'), /^今天 \d\d:\d\d$/);
    assert.deepEqual(await readFile(path.join(backupDir, 'vault.kdbx')), await readFile(path.join(home, 'vault.kdbx')));
    await shot(app, 'backup-ok');

    await click(app, '#set-backup-now');
    await waitToast(app, '备份目录里已是最新，没有产生新的历史版本');

    // The folder goes away (a network drive unmounted).
    await rm(backupDir, { recursive: true, force: true });
    await click(app, '#set-backup-now');
    await waitToast(app, `备份失败（库已保存）：备份目录不可用（Synology Drive 客户端可能没运行或没登录）：${backupDir}`);
    await until('the pill failed', async () => (await text(app, '#set-backup-state')) === '上次备份失败');
    assert.equal(await app.eval(`document.querySelector('#set-backup-state').className`), 'pill bad');
    assert.match(await text(app, '#set-backup-last'), /^今天 \d\d:\d\d · 备份目录不可用/);
    assert.equal((await readConfig(home)).lastBackupError, `备份目录不可用（Synology Drive 客户端可能没运行或没登录）：${backupDir}`);
    await shot(app, 'backup-failed');
  } finally {
    await app.stop();
  }

  app = await start(home);
  try {
    const shown = await app.eval(`['#set-autolock', '#set-clipclear', '#set-keep'].map((s) => document.querySelector(s).value)
      .concat(['#set-lockonsleep', '#set-backup-auto'].map((s) => String(document.querySelector(s).checked)))`);
    assert.deepEqual(shown, ['15', '60', '3', 'false', 'false']);
    const lock = await until('the auto-lock armed from the settings', async () => {
      const s = await invoke(app, 'lock_status');
      return s.armed ? s : false;
    });
    assert.equal(lock.idleMinutes, 15);
    assert.equal(lock.lockOnSleep, false);
    assert.equal((await invoke(app, 'clipboard_status')).seconds, 60);
    assert.equal(await text(app, '#set-backup-state'), '上次备份失败');
    assert.equal(await text(app, '#set-version'), `v${await invoke(app, 'app_version')}`);
    await app.eval(`(document.querySelector('#pane-settings').scrollTop = 1e6, 1)`);
    await shot(app, 'vault-and-about');
    await app.eval(`(document.querySelector('#pane-settings').scrollTop = 0, 1)`);

    // With a folder set, the button offers change and clear; clearing saves null.
    await click(app, '#set-backup-pick');
    await until('the folder menu', () => app.eval(`document.querySelectorAll('.ctxmenu button').length === 2`));
    await shot(app, 'backup-menu');
    await click(app, '.ctxmenu button[data-i="1"]');
    await until('backupDir cleared on disk', async () => (await readConfig(home)).backupDir === null);
    await until('the pill off', async () => (await text(app, '#set-backup-state')) === '未启用');
    assert.equal(await text(app, '#set-backup-pick'), '选择…');
  } finally {
    await app.stop();
    await rm(home, { recursive: true, force: true });
    await rm(other, { recursive: true, force: true });
  }
});

/** A vault made by keepassxc-cli with a umask that leaves it to its owner (0600). */
function keepassxcVault(file, password) {
  const r = spawnSync('sh', ['-c', 'umask 077 && exec keepassxc-cli db-create -p "$1"', 'sh', file],
    { input: `${password}\n${password}\n`, timeout: 60000 });
  assert.equal(r.status, 0, `keepassxc-cli db-create: ${r.stderr}`);
}

const modeOf = async (file) => (await stat(file)).mode & 0o777;

test('a vault another program made 0600 stays 0600 through a save; the mirror leaves the other vault of that name in the backup folder alone and says what to do', { timeout: 240000 }, async () => {
  const home = await scratch();
  const backupDir = await scratch();
  const file = path.join(home, 'vault.kdbx');
  const theirs = path.join(backupDir, 'vault.kdbx');
  keepassxcVault(file, PASSWORD);
  keepassxcVault(theirs, 'their own master password');
  const theirBytes = await readFile(theirs);
  assert.equal(await modeOf(file), 0o600);
  const app = await start(home);
  try {
    await click(app, '#set-backup-pick');
    await answerFolderDialog(app, '选择备份目录', backupDir);
    const refusal = `备份目录里已有同名文件 ${theirs}，它不是这个库的备份，没有覆盖。请换一个备份目录，或把那个文件移走。`;
    // Said as the folder is chosen, with nothing written there.
    await waitToast(app, refusal);
    await until('the pill failed at once', async () => (await text(app, '#set-backup-state')) === '上次备份失败');
    assert.deepEqual(await readdir(backupDir), ['vault.kdbx']);
    assert.deepEqual(await readFile(theirs), theirBytes);
    await until('the toast gone', async () => (await toastText(app)) === '', 15000);

    await click(app, '#set-backup-now');
    await waitToast(app, `备份失败（库已保存）：${refusal}`);
    await until('the pill failed', async () => (await text(app, '#set-backup-state')) === '上次备份失败');
    assert.equal(await text(app, '#set-backup-last'), `从未成功 · ${refusal}`);
    await until('the toast gone', async () => (await toastText(app)) === '', 15000);
    await shot(app, 'backup-foreign');

    // A save by real input: the vault renamed in the panel.
    const before = await readFile(file);
    await click(app, '#set-rename-vault');
    await until('the rename dialog', () => app.eval(`!!document.querySelector('#prompt-inp')`));
    await click(app, '#prompt-inp');
    xdo(app.env, 'key', 'ctrl+a');
    xdo(app.env, 'type', '--delay', '15', 'Renamed here');
    await click(app, 'body > .mask:not(#editor-mask) [data-role="ok"]');
    await waitToast(app, '库名已改为“Renamed here”');
    await until('the vault saved', async () => !(await readFile(file)).equals(before));
    await until('the saved state', () => app.eval(`document.getElementById('save-flag').className.includes('is-saved')`));

    assert.equal(await modeOf(file), 0o600);
    const versions = (await readdir(home)).filter((n) => /^vault\.kdbx\.\d{8}-\d{4}\.bak$/.test(n));
    assert.equal(versions.length, 1);
    assert.equal(await modeOf(path.join(home, versions[0])), 0o600);
    assert.match(cli(['db-info', file], PASSWORD).out, /Name: Renamed here/);

    // The mirror after the save left the other vault as it was, too.
    assert.deepEqual(await readFile(theirs), theirBytes);
    assert.deepEqual(await readdir(backupDir), ['vault.kdbx']);
    assert.equal((await readConfig(home)).lastBackupError, refusal);
  } finally {
    await app.stop();
    await rm(home, { recursive: true, force: true });
    await rm(backupDir, { recursive: true, force: true });
  }
});

test('rebuilds with the other presets and a new master password; keepassxc-cli opens the file with the new one only', { timeout: 420000 }, async () => {
  const home = await scratch();
  const app = await start(home);
  const file = path.join(home, 'vault.kdbx');
  const kdfOf = (password) => {
    const r = cli(['db-info', file], password);
    assert.ok(r.ok, `keepassxc-cli db-info: ${r.err}`);
    return /KDF: (.*)/.exec(r.out)[1];
  };
  try {
    assert.match(kdfOf(PASSWORD), /Argon2id.*262144 KB/);

    for (const [preset, kib, mib] of [['流畅', 131072, 128], ['安全', 524288, 512]]) {
      await click(app, '#set-kdf-change');
      await until('the preset dialog', () => app.eval(`!!document.querySelector('#secret-pw')`));
      await click(app, `.seg-btn[data-value="${preset}"]`);
      await typeInto(app, '#secret-pw', PASSWORD);
      if (preset === '流畅') await shot(app, 'kdf-dialog');
      await click(app, 'body > .mask:not(#editor-mask) [data-role="ok"]');
      await until('the rebuild running', () => app.eval(`document.querySelector('#set-kdf-change').textContent === '重建中…'`), 10000, 50);
      assert.equal(await app.eval(`document.querySelector('#set-change-pw').disabled`), true);
      if (preset === '流畅') await shot(app, 'rebuilding');
      await waitToast(app, `已按“${preset}”档重建库`, 120000);
      assert.equal(await text(app, '#set-kdf-current'), `当前库：${preset} · ${mib} MiB`);
      assert.match(kdfOf(PASSWORD), new RegExp(`Argon2id.*${kib} KB`));
      assert.equal(await app.eval(`document.querySelector('#set-kdf-change').textContent`), '更改…');
    }

    // A wrong password changes nothing.
    const before = await readFile(file);
    await click(app, '#set-kdf-change');
    await until('the preset dialog', () => app.eval(`!!document.querySelector('#secret-pw')`));
    await click(app, '.seg-btn[data-value="均衡"]');
    await typeInto(app, '#secret-pw', 'not the password');
    await click(app, 'body > .mask:not(#editor-mask) [data-role="ok"]');
    // Said under the field, the dialog kept with its choice; nothing written.
    await until('the refusal in the dialog', () => app.eval(
      `document.querySelector('body > .mask:not(#editor-mask) [data-role="err"]')?.textContent === '主密码不正确'`), 120000);
    assert.equal(await app.eval(`document.querySelector('body > .mask:not(#editor-mask) .seg-btn.on').dataset.value`), '均衡');
    assert.deepEqual(await readFile(file), before);
    await click(app, 'body > .mask:not(#editor-mask) [data-role="cancel"]');
    await until('the preset dialog closed', async () => !(await app.eval(`!!document.querySelector('#secret-pw')`)));

    // A weak new password is warned about; cancelling changes nothing.
    await click(app, '#set-change-pw');
    await until('the password dialog', () => app.eval(`!!document.querySelector('#secret-again')`));
    await typeInto(app, '#secret-old', PASSWORD);
    await typeInto(app, '#secret-next', 'short');
    await typeInto(app, '#secret-again', 'short');
    await click(app, 'body > .mask:not(#editor-mask) [data-role="ok"]');
    await until('the weak-password warning', () => app.eval(`[...document.querySelectorAll('body > .mask:not(#editor-mask) h2')].some((h) => h.textContent === '主密码偏弱')`));
    await shot(app, 'weak-password');
    await click(app, 'body > .mask:not(#editor-mask) [data-role="cancel"]');
    await sleep(300);
    assert.deepEqual(await readFile(file), before);

    // Back in the password dialog with what was typed: a stronger one goes in there.
    assert.equal(await app.eval(`document.querySelector('body > .mask:not(#editor-mask) h2').textContent`), '修改主密码');
    for (const id of ['#secret-next', '#secret-again']) {
      await click(app, id);
      xdo(app.env, 'key', '--clearmodifiers', 'ctrl+a');
      xdo(app.env, 'type', '--delay', '15', NEW_PASSWORD);
    }
    assert.deepEqual(await app.eval(`['old', 'next', 'again'].map((id) => document.getElementById('secret-' + id).value)`),
      [PASSWORD, NEW_PASSWORD, NEW_PASSWORD]);
    await shot(app, 'password-dialog');
    await click(app, 'body > .mask:not(#editor-mask) [data-role="ok"]');
    await waitToast(app, '主密码已更改', 120000);
    assert.ok(cli(['ls', file], NEW_PASSWORD).ok, 'the new password opens the file');
    const old = cli(['ls', file], PASSWORD);
    assert.equal(old.ok, false, 'the old password no longer opens it');
    assert.match(kdfOf(NEW_PASSWORD), /Argon2id.*524288 KB/);
    // The history version from before the change still opens with the old one.
    const versions = (await readdir(home)).filter((n) => n.endsWith('.bak'));
    assert.ok(versions.length > 0);
    assert.ok(versions.some((n) => cli(['ls', path.join(home, n)], PASSWORD).ok));
    // The auto-lock is armed again after the rebuilds.
    assert.equal((await invoke(app, 'lock_status')).armed, true);

    // A lock asked for in the middle of a rebuild (the menu's Ctrl+L) waits
    // for it: the file ends rebuilt and verified, then the vault locks.
    await click(app, '#set-kdf-change');
    await until('the preset dialog', () => app.eval(`!!document.querySelector('#secret-pw')`));
    await click(app, '.seg-btn[data-value="均衡"]');
    await typeInto(app, '#secret-pw', NEW_PASSWORD);
    await click(app, 'body > .mask:not(#editor-mask) [data-role="ok"]');
    await until('the rebuild running', () => app.eval(`document.querySelector('#set-kdf-change').textContent === '重建中…'`), 10000, 50);
    const win = xdo(app.env, 'getwindowfocus').trim();
    xdo(app.env, 'windowfocus', '--sync', win, 'key', '--clearmodifiers', 'ctrl+l');
    // The vault leaves the screen at once; the lock is over once the card takes a password again.
    await until('the unlock view', () => app.eval(`document.querySelector('#view-unlock').classList.contains('is-active')`), 10000, 50);
    await until('the lock to be over', () => app.eval(`!document.querySelector('#lock-pw').disabled`), 120000);
    assert.equal(await app.eval(`document.querySelector('#set-kdf-change').textContent`), '更改…');
    assert.match(kdfOf(NEW_PASSWORD), /Argon2id.*262144 KB/);
    assert.equal((await invoke(app, 'lock_status')).armed, false);
  } finally {
    await app.stop();
    await rm(home, { recursive: true, force: true });
  }
});

test('a move after another program\'s write asks as a save does: 取消 leaves the vault where it is, 保留两份 keeps their content and moves', { timeout: 300000 }, async () => {
  const home = await scratch();
  const shm = await scratch('/dev/shm');
  const app = await start(home);
  const file = path.join(home, 'vault.kdbx');
  const target = path.join(shm, '目标');
  await mkdir(target);
  const CHANGED = '库文件已被其他程序修改';
  const top = 'body > .mask:not(#editor-mask):last-of-type';
  const topTitle = () => app.eval(`[...document.querySelectorAll('body > .mask:not(#editor-mask) h2')].pop()?.textContent ?? null`);
  const answerTop = async (label) => {
    const index = await app.eval(`[...document.querySelectorAll('${top} .modal-foot button')].findIndex((b) => b.textContent === ${JSON.stringify(label)})`);
    assert.ok(index >= 0, `no button ${label}`);
    await click(app, `${top} .modal-foot button:nth-child(${index + 1})`);
  };
  const moveTo = async (dir) => {
    await click(app, '#set-move');
    await until('the move dialog', () => app.eval(`!!document.querySelector('[data-role="pick"]')`));
    await click(app, '[data-role="pick"]');
    await answerFolderDialog(app, '选择目标文件夹', dir);
    await until(`the dialog showing ${dir}`, () => app.eval(`document.querySelector('.mv-val')?.textContent === ${JSON.stringify(dir)}`));
    await sleep(200);
    await click(app, 'body > .mask:not(#editor-mask) [data-role="ok"]');
    await until('the question', async () => (await topTitle()) === CHANGED, 30000);
  };
  try {
    const added = cli(['add', '-q', file, 'Theirs'], PASSWORD);
    assert.ok(added.ok, added.err);
    const theirs = await readFile(file);

    await moveTo(target);
    const body = await app.eval(`document.querySelector('${top} .block-v').textContent`);
    assert.match(body, /库文件没有移动，还在原位置，磁盘上的文件也原样未动。/);
    assert.match(body, /然后重新移动。/);
    await shot(app, 'move-theirs-question');
    await answerTop('取消');
    await until('the failure', () => app.eval(`document.querySelector('body > .mask:not(#editor-mask) [data-role="foot"] [data-role="cancel"]')?.textContent === '关闭'`));
    assert.deepEqual(await dialogStrips(app), [['danger', '库文件已被其他程序修改，没有移动。库文件还在原位置。']]);
    await shot(app, 'move-theirs-stopped');
    assert.deepEqual(await readFile(file), theirs);
    assert.equal(existsSync(path.join(target, 'vault.kdbx')), false);
    assert.equal(await app.eval(`document.getElementById('save-flag').classList.contains('is-error')`), false);
    await click(app, 'body > .mask:not(#editor-mask) [data-role="foot"] [data-role="cancel"]');
    await until('the dialog gone', () => app.eval(`!document.querySelector('body > .mask:not(#editor-mask)')`));

    await moveTo(target);
    await answerTop('保留两份');
    await waitToast(app, /^已移动到 …\/目标\/vault\.kdbx/, 60000);
    const kept = (await readdir(home)).filter((n) => /^vault-其他程序的版本-\d{8}-\d{6}\.kdbx$/.test(n));
    assert.equal(kept.length, 1, (await readdir(home)).join(', '));
    assert.deepEqual(await readFile(path.join(home, kept[0])), theirs);
    assert.equal(existsSync(file), false);
    const moved = cli(['ls', '-R', '-f', path.join(target, 'vault.kdbx')], PASSWORD);
    assert.ok(moved.ok && !moved.out.includes('Theirs'), moved.out + moved.err);
    assert.equal(await text(app, '#set-theirs'), `保留两份时另存的其他程序写的内容：${path.join(home, kept[0])}。可以用“切换密码库…”打开`);
    await shot(app, 'move-theirs-moved');
  } finally {
    await app.stop();
    await rm(home, { recursive: true, force: true });
    await rm(shm, { recursive: true, force: true });
  }
});

test('the move dialog shows each folder state, rolls back a failed move, and moves the vault to another disk and back with its versions', { timeout: 300000 }, async () => {
  const home = await scratch();
  const shm = await scratch('/dev/shm');
  const app = await start(home);
  const file = path.join(home, 'vault.kdbx');
  const planted = ['vault.kdbx.20250101-1200.bak', 'vault.kdbx.20250101-1201.bak', 'vault.kdbx.20250102-0930.bak'];
  for (const name of planted.slice(1)) await copyFile(file, path.join(home, name));
  // One large old version (moved last), so the running state lasts long enough to be seen.
  await writeFile(path.join(home, planted[0]), Buffer.alloc(96 * 1024 * 1024, 7));
  const versionsIn = async (dir) => (await readdir(dir)).filter((n) => /^vault\.kdbx\.\d{8}-\d{4}(-\d+)?\.bak$/.test(n)).sort();

  const conflictDir = path.join(shm, 'conflict');
  await mkdir(conflictDir);
  await writeFile(path.join(conflictDir, 'vault.kdbx'), 'someone else');
  const cloudDir = path.join(shm, 'Library', 'CloudStorage', 'Drive');
  await mkdir(cloudDir, { recursive: true });
  // Named with the words of other failures: the dialog words a failure by
  // its kind, and a folder's name is only shown.
  const blockedDir = path.join(shm, 'blocked 校验 没能退回原处');
  await mkdir(blockedDir);
  await writeFile(path.join(blockedDir, planted[1]), 'not a version of this vault');
  const target = path.join(shm, '目标');
  await mkdir(target);

  const openMove = async () => {
    await click(app, '#set-move');
    await until('the move dialog', () => app.eval(`!!document.querySelector('[data-role="pick"]')`));
  };
  const pick = async (dir) => {
    await click(app, '[data-role="pick"]');
    await answerFolderDialog(app, '选择目标文件夹', dir);
    await until(`the dialog showing ${dir}`, () => app.eval(`document.querySelector('.mv-val')?.textContent === ${JSON.stringify(dir)}`));
    await sleep(200);
  };
  const okDisabled = () => app.eval(`document.querySelector('body > .mask:not(#editor-mask) [data-role="ok"]').disabled`);

  try {
    await openMove();
    assert.equal(await text(app, '.mv-path'), file);
    assert.equal(await okDisabled(), true);
    await shot(app, 'move-choose');

    await pick(home);
    assert.deepEqual(await dialogStrips(app), [['danger', '库文件已经在这个文件夹里。请选择其他文件夹。']]);
    assert.equal(await okDisabled(), true);
    await shot(app, 'move-same-dir');

    await pick(conflictDir);
    assert.deepEqual(await dialogStrips(app), [['danger', '这个文件夹里已有同名文件 vault.kdbx。请选择其他文件夹，或先重命名该文件。']]);
    await shot(app, 'move-conflict');

    await pick('/proc/sys');
    assert.deepEqual(await dialogStrips(app), [['danger', '这个文件夹不能写入。请选择其他文件夹。']]);
    await shot(app, 'move-readonly');

    await pick(cloudDir);
    assert.deepEqual(await dialogStrips(app), [
      ['info', '目标位置位于另一个磁盘，移动可能需要较长时间。'],
      ['warn', '这个文件夹在云盘同步范围内，移动后库文件会被同步到云端。'],
    ]);
    assert.equal(await okDisabled(), false);
    await shot(app, 'move-cloud');

    // A folder already holding a file named like one of the versions: the
    // vault goes first, the version fails, everything comes back.
    await pick(blockedDir);
    assert.equal(await okDisabled(), false);
    await click(app, 'body > .mask:not(#editor-mask) [data-role="ok"]');
    await until('the failure', () => app.eval(`document.querySelector('body > .mask:not(#editor-mask) [data-role="foot"] [data-role="cancel"]')?.textContent === '关闭'`));
    assert.deepEqual(await dialogStrips(app), [['danger', '移动没有完成。库文件还在原位置。']]);
    assert.match(await app.eval(`document.querySelector('body > .mask:not(#editor-mask) [data-role="body"]').title`), /(File exists|文件已存在) \(os error 17\)/);
    await shot(app, 'move-failed');
    assert.ok(existsSync(file), 'the vault is back in its folder');
    assert.equal(existsSync(path.join(blockedDir, 'vault.kdbx')), false);
    assert.equal(await readFile(path.join(blockedDir, planted[1]), 'utf8'), 'not a version of this vault');
    // Return on the focused "关闭" closes; it never runs the move again.
    await app.eval(`(window.__e2eMoves = 0, window.__e2eMoveCount = new MutationObserver(() => {
      if (document.querySelector('.mv-step.is-now')) window.__e2eMoves += 1;
    }), window.__e2eMoveCount.observe(document.body, { subtree: true, childList: true }), 1)`);
    assert.equal(await app.eval(`document.activeElement?.textContent`), '关闭');
    // The folder choosers had the keyboard; it goes back to the main window.
    xdo(app.env, 'windowfocus', '--sync', xdo(app.env, 'search', '--onlyvisible', '--name', 'Kestrelane').trim().split('\n')[0]);
    await until('the keyboard in the page', () => app.eval('document.hasFocus()'));
    xdo(app.env, 'key', 'Return');
    await until('the dialog gone', () => app.eval(`!document.querySelector('[data-role="pick"]') && !document.querySelector('.mv-steps')
      && !document.querySelector('body > .mask:not(#editor-mask) [data-role="foot"]')`));
    await sleep(500);
    assert.equal(await app.eval('(window.__e2eMoveCount.disconnect(), window.__e2eMoves)'), 0);
    assert.ok(existsSync(file), 'the vault is still in its folder');
    assert.equal(existsSync(path.join(blockedDir, 'vault.kdbx')), false);

    // To another disk with the versions, counted as they go.
    await openMove();
    await pick(target);
    assert.deepEqual(await dialogStrips(app), [['info', '目标位置位于另一个磁盘，移动可能需要较长时间。']]);
    const note = await text(app, '.mv-note');
    assert.match(note, /^会一起移动 vault\.kdbx 与同目录的 \d+ 份历史版本。$/);
    await app.eval(`(window.__e2eSteps = [], new MutationObserver(() => {
      const t = document.querySelector('.mv-step.is-now')?.textContent;
      if (t && window.__e2eSteps.at(-1) !== t) window.__e2eSteps.push(t);
    }).observe(document.body, { subtree: true, childList: true, characterData: true }), 1)`);
    await click(app, 'body > .mask:not(#editor-mask) [data-role="ok"]');
    await until('the running state', () => app.eval(`!!document.querySelector('.mv-step.is-now')`), 10000, 20);
    await app.screenshot('build/e2e-settings-move-running.png');
    await waitToast(app, /^已移动到 …\/目标\/vault\.kdbx · 历史版本 \d+ 份一起移过去$/);
    const moved = await versionsIn(target);
    assert.ok(planted.every((n) => moved.includes(n)), 'the planted versions moved along');
    assert.deepEqual(await versionsIn(home), []);
    assert.equal(existsSync(file), false);
    const steps = await app.eval('window.__e2eSteps');
    // The save runs first, shown as running until it is done.
    assert.deepEqual(steps.slice(0, 2), ['正在保存当前改动', '正在移动库文件与历史版本…']);
    assert.equal(steps.at(-1), `正在移动库文件与历史版本（${moved.length + 1}/${moved.length + 1}）`);
    assert.equal((await readConfig(home)).lastOpenedVault, path.join(target, 'vault.kdbx'));
    assert.equal(await app.eval(`document.querySelector('#set-vault-path').title`), path.join(target, 'vault.kdbx'));
    assert.match(await text(app, '#set-vault-path'), /目标\/vault\.kdbx · /);
    await shot(app, 'moved');
    assert.ok(cli(['ls', path.join(target, 'vault.kdbx')], PASSWORD).ok);

    // And back home: the default location is recorded as none.
    await openMove();
    await pick(home);
    await click(app, 'body > .mask:not(#editor-mask) [data-role="ok"]');
    // Named by the folder: the first move's toast may still be on screen.
    await waitToast(app, new RegExp(`^已移动到 …/${path.basename(home)}/vault\\.kdbx · 历史版本 \\d+ 份一起移过去$`));
    assert.ok(existsSync(file));
    assert.deepEqual(await versionsIn(target), []);
    assert.ok(planted.every((n) => existsSync(path.join(home, n))));
    assert.equal((await readConfig(home)).lastOpenedVault, null);
    assert.ok(cli(['ls', file], PASSWORD).ok);

    // An exported copy through the real save dialog, then a switch to it
    // through the real open dialog: the panel hands back to the unlock card.
    const exported = path.join(shm, '副本.kdbx');
    await click(app, '#set-export');
    const saveWin = await until('the dialog "导出库文件"', () => dialogWindow(app.env, '导出库文件'), 15000, 200);
    await sleep(300);
    xdo(app.env, 'windowfocus', '--sync', saveWin);
    pasteIntoDialog(app.env, exported);
    await sleep(300);
    xdo(app.env, 'key', 'Return');
    await waitToast(app, /^已导出 .+：…\/kestrelane-settings-\w+\/副本\.kdbx$/);
    assert.ok(cli(['ls', exported], PASSWORD).ok, 'the export opens with the password');

    await click(app, '#set-open-other');
    await answerFolderDialog(app, '切换密码库', exported);
    await until('the switch confirmation', () => app.eval(`[...document.querySelectorAll('body > .mask:not(#editor-mask) h2')].some((h) => h.textContent === '切换密码库')`));
    assert.equal(await app.eval(`document.querySelector('body > .mask:not(#editor-mask) .block-v').textContent`),
      `将切换到：\n${exported}\n\n当前库没有要保存的改动，会直接锁定。以后要回到 …/${path.basename(home)}/vault.kdbx 需要重新输入它的主密码。`);
    await shot(app, 'switch-confirm');
    await click(app, 'body > .mask:not(#editor-mask) [data-role="ok"]');
    await until('the unlock view', () => app.eval(`document.querySelector('#view-unlock').classList.contains('is-active')`));
    assert.equal((await readConfig(home)).lastOpenedVault, exported);
  } finally {
    await app.stop();
    await rm(home, { recursive: true, force: true });
    await rm(shm, { recursive: true, force: true });
  }
});

// ------------------------------------------------------------ a backup folder that answers late

/** A save by real input: the vault renamed in the panel; done once the file on disk changed. */
async function renameVault(app, file, name) {
  const before = await readFile(file);
  await click(app, '#set-rename-vault');
  await until('the rename dialog', () => app.eval(`!!document.querySelector('#prompt-inp')`));
  await click(app, '#prompt-inp');
  xdo(app.env, 'key', 'ctrl+a');
  xdo(app.env, 'type', '--delay', '15', name);
  await click(app, 'body > .mask:not(#editor-mask) [data-role="ok"]');
  await until('the vault saved', async () => !(await readFile(file)).equals(before));
}

/** Chooses another backup folder through the folder button's menu and the GTK chooser. */
async function changeBackupDir(app, dir) {
  await click(app, '#set-backup-pick');
  await until('the folder menu', () => app.eval(`document.querySelectorAll('.ctxmenu button').length === 2`));
  await click(app, '.ctxmenu button[data-i="0"]');
  await answerFolderDialog(app, '选择备份目录', dir);
}

const versionsIn = async (dir) => (await readdir(dir)).filter((n) => /^vault\.kdbx\.\d{8}-\d{4}(-\d+)?\.bak$/.test(n)).sort();

test('a backup folder that answers late keeps only its newest version, recorded; a folder chosen while it hangs gets its copies at once; the vault\'s own folder is refused', { timeout: 300000 }, async () => {
  const home = await scratch();
  const tmp = await scratch();
  const [backing, mount, control, usb] = ['backing', 'mnt', 'hold', '优盘'].map((n) => path.join(tmp, n));
  await mkdir(backing);
  await mkdir(mount);
  await mkdir(usb);
  const file = path.join(home, 'vault.kdbx');
  const unmount = await mountHeld(backing, control, mount);
  try {
    const app = await start(home);
    try {
      await choose(app, '#set-keep', 1);
      await until('keepVersions 1 on disk', async () => (await readConfig(home)).keepVersions === 1);
      await click(app, '#set-backup-pick');
      await answerFolderDialog(app, '选择备份目录', mount);
      await until('the first copy', async () => existsSync(path.join(backing, 'vault.kdbx')));
      await until('the pill healthy', async () => (await text(app, '#set-backup-state')) === '正常');

      // Two saves while the folder holds its writes: their copies queue.
      await writeFile(control, '');
      await renameVault(app, file, 'Held one');
      await renameVault(app, file, 'Held two');
      await until('the folder said not to answer', async () => (await invoke(app, 'backup_status')).lastError?.startsWith('磁盘没有回应') ?? false, 15000);
      await rm(control);
      await until('the copies landed and recorded', async () => {
        const c = await readConfig(home);
        return c.lastBackupError === null && (await readFile(path.join(backing, 'vault.kdbx'))).equals(await readFile(file));
      }, 30000, 200);
      await sleep(500);
      const kept = await versionsIn(backing);
      assert.equal(kept.length, 1, `versions: ${kept.join(' ')}`);
      const record = (await readConfig(home)).backupMirrors.find((r) => r.dir === mount);
      assert.deepEqual(record.versions.map((v) => v.name).sort(), kept);
      await until('the toasts gone', async () => (await toastText(app)) === '', 15000);
      await click(app, '#set-backup-now');
      await waitToast(app, '备份目录里已是最新，没有产生新的历史版本');

      // The folder stops answering, and another one is chosen: it gets the copy at once.
      await writeFile(control, '');
      await renameVault(app, file, 'Held three');
      await until('the folder said not to answer', async () => (await invoke(app, 'backup_status')).lastError?.startsWith('磁盘没有回应') ?? false, 15000);
      await until('the toasts gone', async () => (await toastText(app)) === '', 15000);
      await changeBackupDir(app, usb);
      await waitToast(app, `备份目录已设为 …/${path.basename(tmp)}/优盘`);
      await until('the first copy in the new folder', async () =>
        existsSync(path.join(usb, 'vault.kdbx')) && (await readFile(path.join(usb, 'vault.kdbx'))).equals(await readFile(file)), 4000, 100);
      const saved = Date.now();
      await renameVault(app, file, 'After the change');
      await until('the save copied into the new folder', async () =>
        (await readFile(path.join(usb, 'vault.kdbx'))).equals(await readFile(file)), 4000, 100);
      assert.ok(Date.now() - saved < 5000);
      await until('the pill healthy', async () => (await text(app, '#set-backup-state')) === '正常');
      let status = await invoke(app, 'backup_status');
      assert.equal(status.dir, usb);
      assert.equal(status.lastError, null);
      await shot(app, 'backup-new-folder');

      // The old folder answers at last: it says nothing of the folder chosen now.
      await rm(control);
      await until('the held copy landed', async () => (await readConfig(home)).backupMirrors.some((r) => r.dir === mount && r.versions.length === 1
        && r.sha256 !== record.sha256), 30000, 200);
      status = await invoke(app, 'backup_status');
      assert.equal(status.dir, usb);
      assert.equal(status.lastError, null);

      // The vault's own folder, where the chooser opens, is refused in words.
      await until('the toasts gone', async () => (await toastText(app)) === '', 15000);
      await changeBackupDir(app, home);
      await waitToast(app, `保存备份目录失败：备份目录不能是库文件所在的文件夹：${home}。请换一个文件夹。`);
      assert.equal((await readConfig(home)).backupDir, usb);
      assert.equal(await text(app, '#set-backup-state'), '正常');
    } finally {
      await rm(control, { force: true });
      await app.stop();
    }
  } finally {
    await unmount();
    await rm(home, { recursive: true, force: true });
    await rm(tmp, { recursive: true, force: true });
  }
});

/** Another program's edit of `file` in place, to the same size, its time put back to the nanosecond (as `touch -r` does). */
async function editInPlaceKeepingTime(file, from, to) {
  assert.equal(Buffer.byteLength(from), Buffer.byteLength(to));
  const ref = `${file}.times`;
  await writeFile(ref, '');
  execFileSync('touch', ['-r', file, ref]);
  const text = await readFile(file, 'utf8');
  assert.ok(text.includes(from), `${file} has no ${from}`);
  await writeFile(file, text.replace(from, to), { flag: 'r+' });
  execFileSync('touch', ['-r', ref, file]);
  await rm(ref);
}

test('config.json on a mount whose change time is the modification time: another program\'s edit with its time put back is neither written over nor taken for the program\'s own', { timeout: 300000 }, async () => {
  const tmp = await scratch();
  const [backing, mount, control] = ['backing', 'mnt', 'hold'].map((n) => path.join(tmp, n));
  await mkdir(backing);
  await mkdir(mount);
  const file = path.join(backing, 'config.json');
  const unmount = await mountHeld(backing, control, mount, { HOLDFS_CTIME_IS_MTIME: '1' });
  try {
    const app = await start(mount);
    try {
      await choose(app, '#set-autolock', 15);
      await until('autoLockMinutes 15 on disk', async () => (await readConfig(backing)).autoLockMinutes === 15);
      // A look at the settings (as the panel's own) once no step of the
      // times can hide a write, then their edit.
      await sleep(2500);
      assert.equal((await invoke(app, 'settings_get')).autoLockMinutes, 15);
      await editInPlaceKeepingTime(file, '"autoLockMinutes": 15', '"autoLockMinutes": 30');
      // Another setting changed by hand keeps their edit.
      await choose(app, '#set-clipclear', 60);
      await until('clipboardClearSeconds 60 on disk', async () => (await readConfig(backing)).clipboardClearSeconds === 60);
      assert.equal((await readConfig(backing)).autoLockMinutes, 30);
      assert.equal((await invoke(app, 'settings_get')).autoLockMinutes, 30);

      // A patch back to the value the program last saw is written.
      await sleep(2500);
      assert.equal((await invoke(app, 'settings_get')).clipboardClearSeconds, 60);
      await editInPlaceKeepingTime(file, '"clipboardClearSeconds": 60', '"clipboardClearSeconds": 15');
      const answer = await invoke(app, 'settings_update', { patch: { clipboardClearSeconds: 60 } });
      assert.equal(answer.clipboardClearSeconds, 60);
      assert.equal((await readConfig(backing)).clipboardClearSeconds, 60);
    } finally {
      await app.stop();
    }
  } finally {
    await unmount();
    await rm(tmp, { recursive: true, force: true });
  }
});

test('the vault\'s own folder seen through a second mount is refused when chosen, and fails every backup when stored; no copy is reported that is not there', { timeout: 300000 }, async () => {
  const home = await scratch();
  const tmp = await scratch();
  const [mount, control] = ['view', 'hold'].map((n) => path.join(tmp, n));
  await mkdir(mount);
  const file = path.join(home, 'vault.kdbx');
  // The vault's folder again, through a pass-through FUSE mount (as bindfs or sshfs to this machine).
  const unmount = await mountHeld(home, control, mount);
  const refusal = `备份目录不能是库文件所在的文件夹：${mount}。请换一个文件夹。`;
  const probesIn = async (dir) => (await readdir(dir)).filter((n) => n.startsWith('.kestrelane-probe-'));
  try {
    let app = await start(home);
    try {
      assert.ok(existsSync(path.join(mount, 'vault.kdbx')), 'the view shows the vault');
      await click(app, '#set-backup-pick');
      await answerFolderDialog(app, '选择备份目录', mount);
      await waitToast(app, `保存备份目录失败：${refusal}`);
      assert.equal((await readConfig(home)).backupDir, null);
      await shot(app, 'backup-second-view');
    } finally {
      await app.stop();
    }

    // Stored before (an older build took it): every backup fails with those words.
    const config = await readConfig(home);
    await writeFile(path.join(home, 'config.json'), JSON.stringify({ ...config, backupDir: mount }, null, 2));
    app = await start(home);
    try {
      await renameVault(app, file, 'Saved with the view stored');
      await until('the save\'s backup failed in words', async () => (await invoke(app, 'backup_status')).lastError === refusal, 15000);
      await until('the pill not healthy', async () => (await text(app, '#set-backup-state')) !== '正常', 15000);
      await until('the toasts gone', async () => (await toastText(app)) === '', 15000);
      await click(app, '#set-backup-now');
      await waitToast(app, `备份失败（库已保存）：${refusal}`);
      const run = await invoke(app, 'backup_run', { manual: true });
      assert.equal(run.outcome, null);
      assert.equal(run.error, refusal);
      assert.notEqual(await text(app, '#set-backup-state'), '正常');
      assert.deepEqual(await probesIn(home), []);
    } finally {
      await app.stop();
    }
  } finally {
    await unmount();
    await rm(home, { recursive: true, force: true });
    await rm(tmp, { recursive: true, force: true });
  }
});
