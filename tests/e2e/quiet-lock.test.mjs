// What leaving a vault writes, in the real program by real input: a lock of a
// vault with nothing unwritten leaves the file as it is (bytes, time, history
// versions, no recovery copy), so another program's later edit opens without
// a question; a lock with something unwritten writes it once. And a save the
// disk answers only after the page stopped waiting (a FUSE mount that holds
// its writes past the bound) still counts: the flag does not end red, and the
// next save is not taken for another program's; nor is a new master password
// whose rebuild stopped waiting before the disk answered: the page takes the
// file as it landed and says which password it needs. On a mount with
// whole-second times (the same FUSE mount, as sshfs shows times), another
// program's write of the same size within the second of a save is still seen
// by the next save, and on one whose change time is the modification time
// (as rclone shows it) a rewrite with its time put back, however late.
// Screenshots: build/e2e-quiet-*.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { desk, dialogWindow, launch, ROOT_DIR, until } from './lib.mjs';
import { mountHeld } from './fixtures/holdfs.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const PASSWORD = 'quiet-lock-pw';
const WRITING = '正在写入最后的改动…';

const state = (app) => app.eval(`(() => {
  const on = (id) => document.getElementById(id)?.classList.contains('is-active') ?? false;
  const hidden = (id) => document.getElementById(id)?.classList.contains('hidden') ?? true;
  const flag = document.getElementById('save-flag');
  return {
    unlock: on('view-unlock'), app: on('view-app'),
    lockCard: !hidden('lock-card'), editor: !hidden('editor-mask'),
    ready: !document.getElementById('lock-pw').disabled,
    lockMsg: document.getElementById('lock-msg')?.textContent ?? '',
    titles: [...document.querySelectorAll('#list .item-title')].map((el) => el.textContent),
    flag: ['is-saving', 'is-saved', 'is-error'].filter((c) => flag.classList.contains(c)),
    dialog: document.querySelector('body > .mask:not(#editor-mask) h2')?.textContent ?? null,
  };
})()`);

const shot = (app, step) => app.screenshot(`build/e2e-quiet-${step}.png`);

/** A vault with a cheap key derivation at `file`. */
function makeVault(file) {
  execFileSync('node', [path.join(ROOT_DIR, 'bench/kdf/run.mjs'), path.join(ROOT_DIR, 'bench/ui/make-vault.ts'),
    file, '1', PASSWORD], { stdio: 'inherit' });
}

/** The vault's entry titles as keepassxc-cli reads them from the file. */
function titlesOnDisk(file) {
  const out = execFileSync('keepassxc-cli', ['ls', '-R', '-f', '-q', file], { input: `${PASSWORD}\n`, timeout: 60000 }).toString();
  return out.split('\n').filter((l) => l && !l.endsWith('/')).map((l) => l.split('/').at(-1));
}

/** keepassxc-cli adds an entry, as another program (a sync client's) would. */
function theirsAdd(file, title) {
  execFileSync('keepassxc-cli', ['add', '-q', file, title], { input: `${PASSWORD}\n`, timeout: 60000 });
}

/** Every history version and recovery copy under `dir`, by name. */
function copiesUnder(dir) {
  const found = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.bak$|恢复副本/.test(e.name)) found.push(path.relative(dir, p));
    }
  };
  walk(dir);
  return found.sort();
}

/** The file as it stands: its bytes and its modification time. */
function fileNow(file) {
  return { bytes: readFileSync(file).toString('base64'), mtime: statSync(file).mtimeMs };
}

async function start(home, env = {}) {
  const app = await launch({ env: { VAULT_HOME: home, ...env } });
  await app.waitForLine(/"checkedAt"/, 60000);
  await until('the unlock card', async () => (await state(app)).lockCard, 20000);
  return { app, desk: await desk(app) };
}

async function unlockByHand(desk, app) {
  await until('the unlock card ready', async () => {
    const s = await state(app);
    return s.unlock && s.lockCard && s.ready;
  }, 30000);
  await desk.click('#lock-pw');
  await desk.type(PASSWORD);
  await desk.key('Return');
  await until('the vault view', async () => (await state(app)).app, 60000);
}

/** Every text the unlock card's message line shows from now on. */
const watchLockMsg = (app) => app.eval(`(() => {
  const el = document.getElementById('lock-msg');
  window.__said = [el.textContent];
  new MutationObserver(() => window.__said.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  return 1;
})()`);
const lockMsgs = (app) => app.eval('window.__said');

/** The lock is over: the card takes a password again. */
const lockedAndReady = (app) => until('the unlock card after the lock', async () => {
  const s = await state(app);
  return s.unlock && s.lockCard && s.ready ? s : null;
}, 30000);

test('a lock with nothing unwritten leaves the file as it is; another program\'s edit then opens without a question; a draft is written once', { timeout: 300000 }, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-quiet-'));
  const file = path.join(home, 'vault.kdbx');
  makeVault(file);
  try {
    const { app, desk } = await start(home, { VAULT_AUTOLOCK_SECONDS: '8' });
    try {
      await unlockByHand(desk, app);
      // The times of a write would differ from these by far more than the clock's grain.
      await sleep(1200);
      const before = fileNow(file);
      const copies = copiesUnder(home);

      // Ctrl+L, nothing changed.
      await watchLockMsg(app);
      await desk.key('ctrl+l');
      let s = await lockedAndReady(app);
      await shot(app, 'ctrl-l');
      assert.deepEqual(fileNow(file), before, 'the lock rewrote the vault');
      assert.deepEqual(copiesUnder(home), copies);
      assert.ok(!(await lockMsgs(app)).includes(WRITING), (await lockMsgs(app)).join(' | '));
      assert.equal(s.lockMsg, '');

      // Another program changes the file while it is locked: the unlock opens its content, asks nothing.
      theirsAdd(file, 'Theirs meanwhile');
      const theirs = fileNow(file);
      await unlockByHand(desk, app);
      await until('their entry', async () => (await state(app)).titles.includes('Theirs meanwhile'), 20000);
      assert.equal((await state(app)).dialog, null);

      // The idle lock, nothing changed: the file stays theirs, the card says only that it locked.
      await watchLockMsg(app);
      s = await lockedAndReady(app);
      await until('the idle lock\'s notice', async () => (await state(app)).lockMsg !== '', 20000);
      s = await state(app);
      await shot(app, 'idle');
      assert.deepEqual(fileNow(file), theirs, 'the idle lock rewrote the vault');
      assert.deepEqual(copiesUnder(home), copies);
      const said = await lockMsgs(app);
      assert.ok(!said.includes(WRITING), said.join(' | '));
      assert.doesNotMatch(s.lockMsg, /改动|恢复副本|失败/);

      // A draft the idle lock finds is saved and written once.
      await unlockByHand(desk, app);
      await desk.click('#btn-new-entry');
      await until('the editor', async () => (await state(app)).editor, 20000);
      await desk.click('#f-title');
      await desk.type('Idle draft');
      await lockedAndReady(app);
      await until('the draft\'s notice', async () => /编辑器里没保存的改动已经存进库里/.test((await state(app)).lockMsg), 20000);
      const titles = titlesOnDisk(file);
      assert.ok(titles.includes('Idle draft') && titles.includes('Theirs meanwhile'), titles.join(', '));
      assert.equal(copiesUnder(home).filter((n) => /恢复副本/.test(n)).length, 0);
      assert.equal(copiesUnder(home).length, copies.length + 1, copiesUnder(home).join(', '));
    } finally {
      await app.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});

// ------------------------------------------------------------ a disk that answers late

/** A vault on a held mount of its own (its writes wait while `control` exists); the mount and its folder go once `body` is over. */
async function onHeldMount(name, body, env = {}) {
  const tmp = await mkdtemp(path.join(os.tmpdir(), `kestrelane-quiet-${name}-`));
  const backing = path.join(tmp, 'backing');
  const mount = path.join(tmp, 'mnt');
  const control = path.join(tmp, 'hold');
  await mkdir(backing);
  await mkdir(mount);
  const stored = path.join(backing, 'vault.kdbx');
  makeVault(stored);
  const unmount = await mountHeld(backing, control, mount, env);
  try {
    await body({ tmp, backing, mount, control, stored });
  } finally {
    await unmount();
    await rm(tmp, { recursive: true, force: true });
  }
}

async function saveEntry(desk, app, title) {
  await desk.click('#btn-new-entry');
  await until('the editor', async () => (await state(app)).editor, 20000);
  await desk.click('#f-title');
  await desk.type(title);
  await desk.click('#editor-save');
  await until('the editor closed', async () => !(await state(app)).editor, 20000);
}

test('a save the disk answers after the page stopped waiting: the flag does not end red, and the next save is not taken for another program\'s', { timeout: 300000 }, async () => {
  await onHeldMount('late', async ({ mount, control, stored: file }) => {
    const { app, desk } = await start(mount);
    try {
      await unlockByHand(desk, app);
      await writeFile(control, '');
      const held = Date.now();
      await saveEntry(desk, app, 'Late one');
      // The bound passes while the disk holds the write.
      await until('the write given up on for now', async () => (await state(app)).flag.includes('is-error'), 15000, 200);
      await shot(app, 'late-held');
      await sleep(Math.max(0, 13000 - (Date.now() - held)));
      await rm(control);
      await until('the late answer', async () => {
        const s = await state(app);
        return !s.flag.includes('is-error') && !s.flag.includes('is-saving') ? s : null;
      }, 20000, 200);
      assert.ok(titlesOnDisk(file).includes('Late one'));
      await sleep(1000);
      assert.ok(!(await state(app)).flag.includes('is-error'), 'the flag turned red again for a write that landed');

      await saveEntry(desk, app, 'Late two');
      await until('the second save on disk', () => titlesOnDisk(file).includes('Late two'), 20000, 500);
      const s = await state(app);
      await shot(app, 'late-after');
      assert.equal(s.dialog, null, `asked: ${s.dialog}`);
      assert.ok(!s.flag.includes('is-error'));
      assert.deepEqual(titlesOnDisk(file).filter((t) => t.startsWith('Late')), ['Late one', 'Late two']);
    } finally {
      await rm(control, { force: true });
      await app.stop();
    }
  });
});

/** Whether `password` opens the vault file, as keepassxc-cli tells. */
function opensWith(file, password) {
  try {
    execFileSync('keepassxc-cli', ['ls', '-q', file], { input: `${password}\n`, timeout: 60000, stdio: ['pipe', 'ignore', 'ignore'] });
    return true;
  } catch {
    return false;
  }
}

const toastText = (app) => app.eval(`document.querySelector('#toast.on')?.textContent ?? ''`);

test('a new master password whose write the disk answers after the rebuild stopped waiting: the page takes the file as it landed, says so, and the next save needs no question', { timeout: 360000 }, async () => {
  const NEW_PASSWORD = 'New master battery 7#';
  await onHeldMount('rebuild', async ({ mount, control, stored: file }) => {
    const { app, desk } = await start(mount);
    try {
      await unlockByHand(desk, app);
      await desk.click('#btn-settings');
      await until('the settings pane', () => app.eval(`document.getElementById('pane-settings').classList.contains('is-active')`), 20000);
      await writeFile(control, '');
      await desk.click('#set-change-pw');
      await until('the password dialog', () => app.eval(`document.activeElement?.id === 'secret-old'`), 20000);
      await desk.type(PASSWORD);
      await desk.click('#secret-next');
      await desk.type(NEW_PASSWORD);
      await desk.click('#secret-again');
      await desk.type(NEW_PASSWORD);
      await desk.key('Return');

      // The bound passes while the disk holds the write: not called a failure, nothing changes meanwhile.
      const said = await until('the word about the write still out', async () => {
        const t = await toastText(app);
        return t.startsWith('重建后的库还没写完：') ? t : null;
      }, 180000, 200);
      await shot(app, 'rebuild-held');
      assert.match(said, /磁盘没有回应…保存库文件在 120 秒内没有完成/);
      assert.doesNotMatch(said, /重建库失败/);
      await until('the dialog gone', async () => (await state(app)).dialog === null, 10000, 100);
      assert.equal(await app.eval(`document.getElementById('set-change-pw').disabled`), true);
      assert.ok(opensWith(file, PASSWORD), 'the file changed before the disk answered');

      await rm(control);
      await until('the late answer', async () => (await toastText(app)) === '主密码已经改好了：库文件后来写好了，以后请用新的主密码解锁', 30000, 100);
      await shot(app, 'rebuild-landed');
      assert.ok(opensWith(file, NEW_PASSWORD), 'the new password does not open the file');
      assert.ok(!opensWith(file, PASSWORD), 'the old password still opens the file');
      await until('the panel free again', () => app.eval(`!document.getElementById('set-change-pw').disabled`), 20000);

      // The next save is this side's, in the new password, without a question.
      await desk.click('#set-close');
      await until('the vault pane', () => app.eval(`document.getElementById('pane-vault').classList.contains('is-active')`), 20000);
      await saveEntry(desk, app, 'After the rebuild');
      await until('the save on disk', async () => !(await state(app)).flag.includes('is-saving'), 20000, 200);
      const s = await state(app);
      await shot(app, 'rebuild-after');
      assert.equal(s.dialog, null, `asked: ${s.dialog}`);
      assert.ok(!s.flag.includes('is-error'), 'the save after the rebuild failed');
      const out = execFileSync('keepassxc-cli', ['ls', '-R', '-f', '-q', file], { input: `${NEW_PASSWORD}\n`, timeout: 60000 }).toString();
      assert.match(out, /After the rebuild/);
    } finally {
      await rm(control, { force: true });
      await app.stop();
    }
  });
});

test('on a mount with whole-second times, another program\'s write of the same size in the second of a save is seen: the next save asks', { timeout: 300000 }, async () => {
  await onHeldMount('coarse', async ({ mount, stored: file }) => {
    const { app, desk } = await start(mount);
    try {
      await unlockByHand(desk, app);
      const { ino } = statSync(file);
      await saveEntry(desk, app, 'Coarse one');
      // As soon as the save's file is in place, within its second, another
      // program rewrites it in place to the same size (as sshfs shows it,
      // its times stay those of the save).
      await until('the save\'s file in place', () => statSync(file).ino !== ino, 20000, 2);
      const theirs = readFileSync(file);
      theirs[theirs.length >> 1] ^= 0xff;
      await writeFile(file, theirs, { flag: 'r+' });
      assert.equal(statSync(path.join(mount, 'vault.kdbx')).mtime.getMilliseconds(), 0);
      await until('the first save over', async () => (await state(app)).flag.includes('is-saved'), 20000, 100);

      await saveEntry(desk, app, 'Coarse two');
      const s = await until('the question', async () => {
        const now = await state(app);
        return now.dialog ? now : null;
      }, 20000, 200);
      await shot(app, 'coarse-asked');
      assert.equal(s.dialog, '库文件已被其他程序修改');
      assert.deepEqual(readFileSync(file), theirs);
    } finally {
      await app.stop();
    }
  }, { HOLDFS_WHOLE_SECONDS: '1' });
});

test('on a mount whose change time is the modification time, another program\'s rewrite of the same size with its time put back is seen however late: the next save asks', { timeout: 300000 }, async () => {
  await onHeldMount('putback', async ({ tmp, mount, stored: file }) => {
    const { app, desk } = await start(mount);
    try {
      // The unlock's read of a file last written well before it: no step
      // of the times can hide a write from that look.
      await unlockByHand(desk, app);
      // As `rsync --inplace -t` or `touch -r` leave a file: their bytes in
      // place, the old time (to the nanosecond), and on this mount the
      // change time with it.
      await sleep(2500);
      const before = statSync(file, { bigint: true });
      const ref = path.join(tmp, 'times');
      await writeFile(ref, '');
      execFileSync('touch', ['-r', file, ref]);
      const theirs = readFileSync(file);
      theirs[theirs.length >> 1] ^= 0xff;
      await writeFile(file, theirs, { flag: 'r+' });
      execFileSync('touch', ['-r', ref, file]);
      const shown = statSync(path.join(mount, 'vault.kdbx'), { bigint: true });
      assert.equal(shown.mtimeNs, before.mtimeNs);
      assert.equal(shown.ctimeNs, shown.mtimeNs);

      await saveEntry(desk, app, 'Put back');
      const s = await until('the question', async () => {
        const now = await state(app);
        return now.dialog ? now : null;
      }, 20000, 200);
      await shot(app, 'putback-asked');
      assert.equal(s.dialog, '库文件已被其他程序修改');
      assert.deepEqual(readFileSync(file), theirs);
    } finally {
      await app.stop();
    }
  }, { HOLDFS_CTIME_IS_MTIME: '1' });
});

// ------------------------------------------------------------ a vault disk that stops answering

/** A data folder on the healthy disk whose vault is `file` on the held mount. */
async function dataFolderFor(home, file) {
  await mkdir(home);
  await writeFile(path.join(home, 'config.json'), JSON.stringify({
    autoLockMinutes: 5, clipboardClearSeconds: 30, kdfPreset: '均衡', backupAuto: false, keepVersions: 10, lockOnSleep: true,
    lastOpenedVault: file,
  }));
}

/** The program's windows on its display that are on screen (mapped toplevels, not a 1×1 helper nor a tooltip). */
function windowsShown(env) {
  return execFileSync('sh', ['-c', `for w in $(xwininfo -root -children | awk '/^ +0x/{print $1}'); do
    xwininfo -id "$w" 2>/dev/null | awk -v id="$w" '/Width:/{w=$2} /Height:/{h=$2} /Map State/{m=$3} /Override Redirect State/{o=$4} END{ if (m == "IsViewable" && o == "no" && w > 1 && h > 1) print id }'; done`],
  { env, timeout: 15000 }).toString().split('\n').filter(Boolean);
}

async function answerQuestion(desk, app, label) {
  const index = await app.eval(`[...document.querySelectorAll('body > .mask:not(#editor-mask) .modal-foot button')].findIndex((b) => b.textContent === ${JSON.stringify(label)})`);
  assert.ok(index >= 0, `no button ${label}`);
  await desk.click(`body > .mask:not(#editor-mask) .modal-foot button:nth-child(${index + 1})`);
}

test('the vault\'s disk stops answering: the idle lock puts the changes into a recovery copy in the data folder at once, never calls them lost, and says what landed once the disk answers', { timeout: 300000 }, async () => {
  await onHeldMount('hung', async ({ tmp, mount, backing, control }) => {
    const home = path.join(tmp, 'data');
    const file = path.join(mount, 'vault.kdbx');
    await dataFolderFor(home, file);
    const { app, desk } = await start(home, { VAULT_AUTOLOCK_SECONDS: '14' });
    try {
      await unlockByHand(desk, app);
      await writeFile(control, '');
      await saveEntry(desk, app, 'Held one');
      // No key from here on: the idle lock comes while the disk holds the write.
      const s = await until('the idle lock\'s notice', async () => {
        const st = await state(app);
        return st.unlock && st.lockCard && /恢复副本|丢失/.test(st.lockMsg) ? st : null;
      }, 90000, 250);
      await shot(app, 'hung-idle');
      const m = s.lockMsg.match(/^长时间未操作，已锁定。磁盘没有回应，最后的改动也许还会写进库文件；恢复副本已写到：(.+恢复副本-\d{8}-\d{6}\.kdbx)$/);
      assert.ok(m, s.lockMsg);
      const copy = m[1];
      assert.equal(path.dirname(copy), home);
      assert.equal(statSync(copy).mode & 0o777, 0o600);
      assert.ok(titlesOnDisk(copy).includes('Held one'));
      assert.ok(!titlesOnDisk(path.join(backing, 'vault.kdbx')).includes('Held one'), 'the held write landed early');

      await watchLockMsg(app);
      await rm(control);
      const landed = await until('the late answer on the card', async () => {
        const said = (await state(app)).lockMsg;
        return /后来/.test(said) ? said : null;
      }, 30000, 250);
      await shot(app, 'hung-landed');
      assert.equal(landed, `长时间未操作，已锁定。库文件后来写好了，最后的改动都在里面；恢复副本 ${copy} 用不着了，可以删掉`);
      assert.ok(titlesOnDisk(file).includes('Held one'));
      assert.ok(!(await lockMsgs(app)).some((t) => /丢失/.test(t)), (await lockMsgs(app)).join(' | '));
      // The card is read again with it: the vault's row, which the silent disk held back, is there.
      await until('the vault\'s row', () => app.eval(`/vault\\.kdbx/.test(document.getElementById('lock-path').textContent)`), 10000);
      // The card is the lock's still: the password opens the file as the late write left it.
      await unlockByHand(desk, app);
      assert.ok((await state(app)).titles.includes('Held one'));
      assert.equal((await state(app)).dialog, null);
    } finally {
      await rm(control, { force: true });
      await app.stop();
    }
  });
});

for (const answer of ['仍然退出', '导出副本…']) {
  test(`Ctrl+Q while the vault's disk does not answer, ${answer}: ${answer === '导出副本…' ? 'the copy is written at once, then ' : ''}the window and the vault leave the screen at once, although the process cannot end yet`, { timeout: 300000 }, async () => {
    const step = answer === '导出副本…' ? 'export' : 'anyway';
    await onHeldMount('quit', async ({ tmp, mount, control }) => {
      const home = path.join(tmp, 'data');
      const exported = path.join(tmp, 'exported.kdbx');
      await dataFolderFor(home, path.join(mount, 'vault.kdbx'));
      const { app, desk } = await start(home);
      try {
        await unlockByHand(desk, app);
        await writeFile(control, '');
        await saveEntry(desk, app, 'Held at quit');
        await until('the write given up on for now', async () => (await state(app)).flag.includes('is-error'), 15000, 200);
        // An entry's detail on screen, as a person leaves it.
        await desk.click('#list .item:last-child');
        await until('the detail', () => app.eval(`document.querySelector('#detail .detail-title') !== null`), 10000);
        assert.equal(windowsShown(desk.env).length, 1);
        await desk.key('ctrl+q');
        await until('the quit question', async () => (await state(app)).dialog === '改动没能写进磁盘', 30000, 250);
        await shot(app, `hung-quit-${step}-question`);
        await answerQuestion(desk, app, answer);
        if (answer === '导出副本…') {
          const win = await until('the dialog "导出库文件"', () => dialogWindow(desk.env, '导出库文件'), 15000, 200);
          await sleep(300);
          desk.xdo('windowfocus', '--sync', win);
          execFileSync('xclip', ['-selection', 'clipboard', '-i'], { env: desk.env, input: exported, timeout: 15000, stdio: ['pipe', 'ignore', 'ignore'] });
          desk.xdo('key', 'ctrl+a');
          desk.xdo('key', 'ctrl+v');
          await sleep(300);
          await shot(app, 'hung-quit-export-dialog');
          desk.xdo('key', 'Return');
        }
        const t0 = Date.now();
        await until('no window on screen', () => windowsShown(desk.env).length === 0, answer === '导出副本…' ? 8000 : 4000, 100);
        await shot(app, `hung-quit-${step}-gone`);
        if (answer === '导出副本…') assert.ok(titlesOnDisk(exported).includes('Held at quit'));
        // Still held by the disk: the process ends only once it answers.
        assert.equal(await Promise.race([app.exited.then(() => 'ended'), sleep(Math.max(0, 2000 - (Date.now() - t0))).then(() => 'held')]), 'held');
        await rm(control);
        const { code } = await Promise.race([app.exited, sleep(30000).then(() => ({ code: 'still running' }))]);
        assert.equal(code, 0, app.lines.join('\n'));
      } finally {
        await rm(control, { force: true });
        await app.stop();
      }
    });
  });
}

test('a save the disk does not answer, a lock by hand answering 仍然锁定, then Ctrl+Q from the unlock card: the changes are in a recovery copy in the data folder first, the quit asks, and nothing is lost after a restart', { timeout: 360000 }, async () => {
  await onHeldMount('unknown', async ({ tmp, mount, control }) => {
    const home = path.join(tmp, 'data');
    const file = path.join(mount, 'vault.kdbx');
    await dataFolderFor(home, file);
    let { app, desk } = await start(home);
    let copy;
    try {
      await unlockByHand(desk, app);
      await writeFile(control, '');
      await saveEntry(desk, app, 'Held at the lock');
      await until('the write given up on for now', async () => (await state(app)).flag.includes('is-error'), 15000, 200);
      // The flag says what the quit question and the card say: the write may still land.
      assert.equal(await app.eval(`document.getElementById('save-flag').title`), '磁盘没有回应，最后的改动也许还会写进库文件');

      await watchLockMsg(app);
      await desk.click('#btn-lock');
      await until('the lock\'s question', async () => (await state(app)).dialog === '改动没能写进磁盘', 30000, 250);
      await shot(app, 'unknown-lock-question');
      await answerQuestion(desk, app, '仍然锁定');
      const s = await until('the lock\'s notice', async () => {
        const st = await state(app);
        return st.unlock && st.lockCard && /恢复副本/.test(st.lockMsg) ? st : null;
      }, 40000, 250);
      await shot(app, 'unknown-locked');
      const m = s.lockMsg.match(/^已锁定。磁盘没有回应，最后的改动也许还会写进库文件；恢复副本已写到：(.+恢复副本-\d{8}-\d{6}\.kdbx)$/);
      assert.ok(m, s.lockMsg);
      copy = m[1];
      assert.equal(path.dirname(copy), home);
      assert.ok(titlesOnDisk(copy).includes('Held at the lock'));
      // From "正在写入最后的改动…" to the final words the card is never blank.
      const said = await lockMsgs(app);
      assert.deepEqual(said.slice(said.lastIndexOf(WRITING)).filter((t) => t === ''), [], said.join(' | '));

      // Ctrl+Q from the unlock card while that write is still out: asked, as when unlocked.
      await desk.key('ctrl+q');
      await until('the quit question on the card', async () => (await state(app)).dialog === '改动没能写进磁盘', 15000, 250);
      const body = await app.eval(`document.querySelector('body > .mask:not(#editor-mask) .block-v')?.textContent ?? ''`);
      assert.equal(body, `磁盘没有回应，最后的改动也许还会写进库文件，也许不会。恢复副本已写到：${copy}，退出后它还在。`);
      await shot(app, 'unknown-quit-question');
      await answerQuestion(desk, app, '取消');
      await until('the question gone', async () => (await state(app)).dialog === null, 10000, 100);
      assert.equal(windowsShown(desk.env).length, 1, 'the window went on 取消');
      await desk.key('ctrl+q');
      await until('the quit question again', async () => (await state(app)).dialog === '改动没能写进磁盘', 15000, 250);
      await answerQuestion(desk, app, '仍然退出');
      await until('no window on screen', () => windowsShown(desk.env).length === 0, 8000, 100);
      await rm(control);
      const { code } = await Promise.race([app.exited, sleep(30000).then(() => ({ code: 'still running' }))]);
      assert.equal(code, 0, app.lines.join('\n'));
    } finally {
      await rm(control, { force: true });
      await app.stop();
    }

    // A link and a file of the user's named like recovery copies (and newer) are not counted nor named.
    await writeFile(path.join(home, '恢复副本-20991231-235958.kdbx'), 'the user\'s own');
    execFileSync('ln', ['-s', copy, path.join(home, '恢复副本-20991231-235959.kdbx')]);
    ({ app, desk } = await start(home));
    try {
      const notice = await until('the card naming the copy', async () => {
        const st = await state(app);
        return /恢复副本/.test(st.lockMsg) ? st.lockMsg : null;
      }, 30000, 250);
      await shot(app, 'unknown-restart');
      assert.equal(notice, `数据文件夹里有一份恢复副本：${copy}。里面是当时没能写进库文件的改动，可以用“切换密码库…”打开`);
      // Nothing lost: the entry is in the copy the card names, and in the vault if the write landed before the quit.
      assert.ok(titlesOnDisk(copy).includes('Held at the lock'));
      await unlockByHand(desk, app);
    } finally {
      await app.stop();
    }
  });
});

test('a backup folder that does not answer: the open settings say the copy is pending, not failed, and follow it to 正常 once it lands', { timeout: 240000 }, async () => {
  await onHeldMount('mirror', async ({ tmp, mount, control, stored }) => {
    // The mount is the backup folder; the vault and the data folder are on the healthy disk.
    await rm(stored);
    const home = path.join(tmp, 'data');
    await mkdir(home);
    makeVault(path.join(home, 'vault.kdbx'));
    await writeFile(path.join(home, 'config.json'), JSON.stringify({
      autoLockMinutes: 5, clipboardClearSeconds: 30, kdfPreset: '均衡', backupDir: mount, backupAuto: true, keepVersions: 10, lockOnSleep: true,
    }));
    const { app, desk } = await start(home);
    const pill = () => app.eval(`document.getElementById('set-backup-state').textContent`);
    try {
      await unlockByHand(desk, app);
      await saveEntry(desk, app, 'Mirrored first');
      await until('the first copy', () => readdirSync(mount).includes('vault.kdbx'), 20000, 200);
      await writeFile(control, '');
      await saveEntry(desk, app, 'Mirror held');
      await until('the save answered', async () => (await state(app)).flag.includes('is-saved'), 20000, 200);
      await desk.click('#btn-settings');
      await until('the pending copy', async () => (await pill()) === '等待磁盘回应', 15000, 200);
      await shot(app, 'mirror-pending');
      assert.match(await app.eval(`document.getElementById('set-backup-last').textContent`), /它回应后会接着写$/);
      await rm(control);
      await until('the copy landed, said without reopening', async () => (await pill()) === '正常', 20000, 200);
      await shot(app, 'mirror-landed');
    } finally {
      await rm(control, { force: true });
      await app.stop();
    }
  });
});
