// The three main screens in the real program, driven by real input: X pointer
// clicks at the elements' on-screen positions and typed keys. A new user
// creates a vault, adds two entries, searches, copies a password (the X
// clipboard holds it, then the host clears it after the configured delay),
// locks with Ctrl+L, is refused a wrong password, unlocks, and finds the
// entries again after a restart. Screenshots: build/e2e-views-*.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, statSync } from 'node:fs';
import { copyFile, mkdtemp, readFile, readdir, rename, rm, rmdir, utimes, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launch, ROOT_DIR, clipboardTargets, clipboardText, endingInput, until } from './lib.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const PASSWORD = 'Kestrel-Lane 2024 horse';
const CLEAR_SECONDS = 15;

async function xenv(app) {
  const [display, xauth] = (await readFile(path.join(path.dirname(app.home), 'display'), 'utf8')).split('\n');
  return { ...process.env, DISPLAY: display, XAUTHORITY: xauth };
}

function run(env, cmd, args) {
  return execFileSync(cmd, args, { env, timeout: 15000 }).toString();
}

/** Real input on the program's display, at page coordinates. */
class Desk {
  constructor(app, env) {
    this.app = app;
    this.env = env;
    this.origin = null;
  }

  // Where the page's (0, 0) lies on the screen: move the pointer and read
  // where the page saw it (the window's frame and header bar are the toolkit's).
  async calibrate() {
    await this.app.eval(`(window.addEventListener('pointermove', (e) => { window.__pt = [e.screenX, e.screenY, e.clientX, e.clientY]; }, { capture: true }), 1)`);
    // A busy page takes the first move's event late: it is waited for (the
    // pointer's entering the window may bring none) and put aside, so that
    // the position read is the second move's.
    run(this.env, 'xdotool', ['mousemove', '700', '500']);
    await until('a first pointer event', () => this.app.eval('window.__pt ?? null'), 2000).catch(() => null);
    await this.app.eval('(window.__pt = null, 1)');
    run(this.env, 'xdotool', ['mousemove', '720', '520']);
    const [, , cx, cy] = await until('a pointer event', () => this.app.eval('window.__pt ?? null'), 20000);
    this.origin = { x: 720 - cx, y: 520 - cy };
  }

  async point(selector) {
    const r = await this.app.eval(`(() => {
      const el = document.querySelector(${JSON.stringify(selector)});
      if (!el) return null;
      el.scrollIntoView({ block: 'nearest' });
      const b = el.getBoundingClientRect();
      return b.width > 0 && b.height > 0 ? [b.left + b.width / 2, b.top + b.height / 2] : null;
    })()`);
    assert.ok(r, `no visible element ${selector}`);
    return [Math.round(this.origin.x + r[0]), Math.round(this.origin.y + r[1])];
  }

  async click(selector) {
    const [x, y] = await this.point(selector);
    run(this.env, 'xdotool', ['mousemove', String(x), String(y), 'sleep', '0.05', 'click', '1']);
    await sleep(120);
  }

  async type(text) {
    run(this.env, 'xdotool', ['type', '--delay', '25', text]);
    await sleep(80);
  }

  async key(...keys) {
    run(this.env, 'xdotool', ['key', '--clearmodifiers', ...keys]);
    await sleep(120);
  }

  // A key that ends the program: its exit is the result, not xdotool's.
  quit(...keys) {
    return endingInput(this.app, this.env, ['key', '--clearmodifiers', ...keys]);
  }

  async fill(selector, text) {
    await this.click(selector);
    await this.key('ctrl+a');
    await this.type(text);
  }
}

const state = (app) => app.eval(`(() => {
  const on = (id) => document.getElementById(id)?.classList.contains('is-active') ?? false;
  const hidden = (id) => document.getElementById(id)?.classList.contains('hidden') ?? true;
  return {
    unlock: on('view-unlock'), app: on('view-app'),
    createCard: !hidden('lock-create'), lockCard: !hidden('lock-card'),
    editor: !hidden('editor-mask'),
    lockMsg: document.getElementById('lock-msg')?.textContent ?? '',
    newMsg: document.getElementById('new-msg')?.textContent ?? '',
    titles: [...document.querySelectorAll('#list .item-title')].map((el) => el.textContent),
    detailTitle: document.querySelector('#detail .detail-title')?.textContent ?? null,
    toast: document.querySelector('#toast.on span')?.textContent ?? null,
  };
})()`);

const shot = (app, step) => app.screenshot(`build/e2e-views-${step}.png`);

async function start(home) {
  const app = await launch({ env: { VAULT_HOME: home } });
  // The start-up self-check flips the views while it measures; its report ends the start.
  await app.waitForLine(/"checkedAt"/, 60000);
  const desk = new Desk(app, await xenv(app));
  await until('the unlock view', async () => {
    const s = await state(app);
    return s.unlock && (s.createCard || s.lockCard);
  }, 20000);
  await desk.calibrate();
  return { app, desk };
}

/** The create card by real input: both password fields, the lightest preset, "创建密码库". */
async function createVault(desk, app, password) {
  await desk.fill('#new-pw', password);
  await desk.click('#new-pw2');
  await desk.type(password);
  // The lightest preset keeps the many derivations of a run short.
  await desk.key('Tab');
  await desk.key('Up');
  assert.equal(await app.eval(`document.getElementById('new-preset').value`), '流畅');
  assert.equal(await app.eval(`document.activeElement.id`), 'new-preset');
}

async function submitCreate(desk, app) {
  await desk.click('#new-submit');
  await until('the vault view after creating', async () => (await state(app)).app, 60000);
}

async function addEntry(desk, app, fields) {
  await desk.click('#btn-new-entry');
  await until('the editor', async () => (await state(app)).editor, 20000);
  for (const [id, text] of fields) {
    await desk.click(id);
    await desk.type(text);
  }
  await desk.click('#editor-save');
  await until('the editor to close', async () => !(await state(app)).editor, 20000);
}

test('create, add, search, copy, lock, unlock and restart by real input', { timeout: 300000 }, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-views-'));
  try {
    await writeFile(path.join(home, 'config.json'), JSON.stringify({
      autoLockMinutes: 5, clipboardClearSeconds: CLEAR_SECONDS, kdfPreset: '均衡', backupAuto: true,
      keepVersions: 10, lockOnSleep: true,
    }));
    let { app, desk } = await start(home);
    try {
      // First start: the create card, at the default location, with no error.
      let s = await state(app);
      assert.equal(s.createCard, true);
      assert.equal(s.newMsg, '');
      assert.equal(await app.eval(`document.getElementById('new-loc').textContent`), path.join(home, 'vault.kdbx'));

      await desk.click('#new-pw');
      await desk.type('short');
      assert.match(await app.eval(`document.getElementById('new-pw-hint').textContent`), /^只有 5 位，至少 12 位$/);
      await createVault(desk, app, PASSWORD);
      await shot(app, 'create');
      await submitCreate(desk, app);
      await until('the first save', () => app.eval(`document.getElementById('save-flag').className.includes('is-saved') || document.getElementById('save-flag').className === 'save-flag'`), 20000);

      await addEntry(desk, app, [
        ['#f-title', 'GitLab <b>&amp; "main"'],
        ['#f-user', 'ada@example.com'],
        ['#f-pw', 'S3cret-Git-pw!'],
        ['#f-url', 'gitlab.example.com'],
        ['#f-notes', 'runner token in the vault'],
      ]);
      await until('the first entry in the detail pane', async () => (await state(app)).detailTitle === 'GitLab <b>&amp; "main"', 20000);
      await addEntry(desk, app, [
        ['#f-title', 'Mail server'],
        ['#f-user', 'postmaster'],
        ['#f-pw', 'Mail-pw-2-xyz'],
        ['#f-url', 'https://mail.example.com'],
      ]);
      s = await until('two entries', async () => {
        const st = await state(app);
        return st.titles.length === 2 ? st : null;
      }, 20000);
      assert.deepEqual(s.titles, ['GitLab <b>&amp; "main"', 'Mail server']);
      assert.equal(await app.eval(`document.querySelectorAll('#list b, #detail b').length`), 0);
      await shot(app, 'vault');

      // Search: typed into the field, highlighted without markup of the title's own.
      await desk.click('#search');
      await desk.type('<b>');
      s = await state(app);
      assert.deepEqual(s.titles, ['GitLab <b>&amp; "main"']);
      assert.deepEqual(await app.eval(`[...document.querySelectorAll('#list .item-title mark')].map((m) => m.textContent)`), ['<b>']);
      await shot(app, 'search');
      await desk.key('Escape');
      assert.deepEqual((await state(app)).titles.length, 2);

      // Copy the second entry's password with the row's copy button.
      await desk.click('#list .item:nth-child(2)');
      assert.equal((await state(app)).detailTitle, 'Mail server');
      await desk.click('#detail .row[data-field="密码 / 密钥"] [data-copy]');
      const copiedAt = Date.now();
      assert.equal(await until('the clipboard', () => clipboardText(desk.env), 20000), 'Mail-pw-2-xyz');
      // Beside the text, the mark that tells clipboard histories not to keep it.
      const targets = clipboardTargets(desk.env);
      for (const t of ['UTF8_STRING', 'TEXT', 'STRING', 'text/plain;charset=utf-8', 'text/plain', 'x-kde-passwordManagerHint']) {
        assert.ok(targets.includes(t), `${t} among ${targets.join(', ')}`);
      }
      assert.equal(clipboardText(desk.env, 'x-kde-passwordManagerHint'), 'secret');
      assert.equal(clipboardText(desk.env, 'text/plain'), 'Mail-pw-2-xyz');
      assert.equal((await state(app)).toast, `已复制 · ${CLEAR_SECONDS} 秒后自动清空`);
      await shot(app, 'copied');
      await until('the clipboard to be cleared', () => {
        const t = clipboardText(desk.env);
        return t === null || t === '';
      }, (CLEAR_SECONDS + 8) * 1000, 500);
      const clearedAfter = (Date.now() - copiedAt) / 1000;
      assert.ok(clearedAfter >= CLEAR_SECONDS - 1, `cleared after ${clearedAfter} s`);

      // Reveal, then lock with Ctrl+L: the unlock card, nothing typed left.
      await desk.click('#detail [data-act="reveal"]');
      assert.equal(await app.eval(`document.querySelector('#detail .row[data-field="密码 / 密钥"] .row-v').textContent`), 'Mail-pw-2-xyz');
      await desk.key('ctrl+l');
      s = await until('the unlock card after Ctrl+L', async () => {
        const st = await state(app);
        return st.unlock && st.lockCard ? st : null;
      }, 20000);
      assert.equal(await app.eval(`document.getElementById('lock-pw').value`), '');

      await desk.click('#lock-pw');
      await desk.type('not the password');
      await desk.key('Return');
      s = await until('the refusal', async () => {
        const st = await state(app);
        return st.lockMsg ? st : null;
      }, 60000);
      assert.equal(s.lockMsg, '主密码不正确');
      assert.equal(s.unlock, true);
      await shot(app, 'wrong-password');

      await desk.key('ctrl+a');
      await desk.type(PASSWORD);
      await desk.key('Return');
      s = await until('the vault after unlocking', async () => {
        const st = await state(app);
        return st.app && st.titles.length === 2 ? st : null;
      }, 60000);
      assert.equal((await desk.quit('ctrl+q')).code, 0, app.lines.join('\n'));
    } finally {
      await app.stop();
    }

    // A restart finds the vault and both entries.
    ({ app, desk } = await start(home));
    try {
      let s = await state(app);
      assert.equal(s.lockCard, true);
      assert.match(await app.eval(`document.getElementById('lock-path').textContent`), /vault\.kdbx · \d+(\.\d)? KB$/);
      await shot(app, 'restart');
      await desk.click('#lock-pw');
      await desk.type(PASSWORD);
      await desk.key('Return');
      s = await until('the vault after the restart', async () => {
        const st = await state(app);
        return st.app && st.titles.length === 2 ? st : null;
      }, 60000);
      assert.deepEqual(s.titles, ['GitLab <b>&amp; "main"', 'Mail server']);
      await desk.click('#list .item:nth-child(1)');
      assert.equal(await app.eval(`document.querySelector('#detail .row[data-field="网址"] [data-copy]').dataset.copy`), 'gitlab.example.com');
      await shot(app, 'after-restart');

      // Opening the address on a desktop without a browser: said once, in words.
      await desk.click('#detail .row[data-field="网址"] [data-open]');
      s = await until('the toast of the failed open', async () => {
        const st = await state(app);
        return st.toast?.startsWith('打开') ? st : null;
      }, 20000);
      assert.equal(s.toast, '打开失败：系统里没有能打开它的程序');
      await shot(app, 'open-failed');

      // At the window's smallest size no detail value runs under its row's buttons.
      for (const w of run(desk.env, 'xdotool', ['search', '--onlyvisible', '--name', 'Kestrelane']).trim().split('\n')) {
        run(desk.env, 'xdotool', ['windowsize', w, '860', '560']);
      }
      await until('the smallest window', () => app.eval('innerWidth <= 870'), 20000);
      const overlaps = await app.eval(`[...document.querySelectorAll('#detail .row')].filter((r) => {
        const el = r.querySelector('.row-v');
        const v = el.getBoundingClientRect();
        const a = r.querySelector('.row-acts')?.getBoundingClientRect();
        // What is drawn: the content's width unless the box clips it.
        const drawn = getComputedStyle(el).overflowX === 'visible' ? el.scrollWidth : el.clientWidth;
        return a && a.width > 0 && v.left + drawn > a.left + 0.5;
      }).map((r) => r.dataset.field)`);
      await shot(app, 'smallest');
      assert.deepEqual(overlaps, []);
      // The hidden password's bullets are drawn whole: none is cut against the eye button.
      const mask = await app.eval(`(() => { const v = document.querySelector('#detail .row[data-field="密码 / 密钥"] .row-v');
        return { text: v.textContent, clipped: v.scrollWidth > v.clientWidth }; })()`);
      assert.deepEqual(mask, { text: '••••••••••••', clipped: false });
    } finally {
      await app.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});

test('取消 during a slow unlock leaves the card usable at once; the next unlock works', { timeout: 240000 }, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-views-cancel-'));
  const password = 'slow-kdf-password';
  try {
    // Argon2id over 1 MiB with 8,000 passes: seconds of derivation, long enough to press 取消.
    execFileSync('node', [path.join(ROOT_DIR, 'bench/kdf/run.mjs'), path.join(ROOT_DIR, 'bench/ui/make-vault.ts'),
      path.join(home, 'vault.kdbx'), '3', password, '8000'], { stdio: 'inherit' });
    const { app, desk } = await start(home);
    try {
      assert.equal((await state(app)).lockCard, true);
      await desk.click('#lock-pw');
      await desk.type(password);
      await desk.key('Return');
      await until('the cancel button', () => app.eval(`!document.getElementById('lock-cancel').classList.contains('hidden')`), 5000, 50);
      const busy = await app.eval(`[document.getElementById('lock-pw').disabled, document.getElementById('lock-bar').classList.contains('is-idle')]`);
      assert.deepEqual(busy, [true, false]);
      await shot(app, 'unlocking');
      const pressed = Date.now();
      await desk.click('#lock-cancel');
      const after = await until('the cancelled state', async () => {
        const r = await app.eval(`({ msg: document.getElementById('lock-msg').textContent, disabled: document.getElementById('lock-pw').disabled,
          idle: document.getElementById('lock-bar').classList.contains('is-idle'), cancel: !document.getElementById('lock-cancel').classList.contains('hidden') })`);
        return r.msg === '已取消' ? r : null;
      }, 3000, 50);
      assert.ok(Date.now() - pressed < 1500, `usable after ${Date.now() - pressed} ms`);
      assert.deepEqual(after, { msg: '已取消', disabled: false, idle: true, cancel: false });
      assert.equal((await state(app)).unlock, true);
      await shot(app, 'cancelled');

      // The field kept the password, selected: Return tries again, to the end this time.
      await desk.key('Return');
      const s = await until('the vault after the second try', async () => {
        const st = await state(app);
        return st.app ? st : null;
      }, 60000, 250);
      assert.equal(s.titles.length, 3);
    } finally {
      await app.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});

test('a vault file replaced while the card waits unlocks as the new file, by its own password', { timeout: 240000 }, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-views-replaced-'));
  const file = path.join(home, 'vault.kdbx');
  const makeVault = (to, entries, password) => execFileSync('node', [path.join(ROOT_DIR, 'bench/kdf/run.mjs'),
    path.join(ROOT_DIR, 'bench/ui/make-vault.ts'), to, String(entries), password], { stdio: 'inherit' });
  try {
    makeVault(file, 3, 'the-old-password');
    // Last changed long ago: the card reads it ahead as soon as the start has settled.
    const longAgo = new Date(Date.now() - 3600_000);
    await utimes(file, longAgo, longAgo);
    makeVault(path.join(home, 'next.kdbx'), 5, 'the-new-password');
    const { app, desk } = await start(home);
    try {
      assert.equal((await state(app)).lockCard, true);
      await app.eval(`(window.__marks = [], globalThis.__kestrelaneMark = (n) => window.__marks.push(n), 1)`);
      await sleep(4000);
      // Replaced as another program saves: a new file renamed over the old one.
      await rename(path.join(home, 'next.kdbx'), file);
      await desk.click('#lock-pw');
      await desk.type('the-new-password');
      await desk.key('Return');
      const s = await until('the vault after unlocking', async () => {
        const st = { ...await state(app), count: await app.eval(`document.getElementById('list-count').textContent`) };
        // The list can be drawn a moment before the vault's screen is shown.
        return (st.count === '5 条' && st.app) || st.lockMsg ? st : null;
      }, 60000, 250);
      assert.deepEqual([s.lockMsg, s.app, s.count], ['', true, '5 条']);
      await shot(app, 'replaced');
      // The bytes read ahead were the old file's: looked at, found stale, read again.
      const marks = await app.eval('window.__marks');
      assert.ok(marks.includes('read ahead') && marks.indexOf('vault_read') > marks.indexOf('read ahead'), marks.join(' '));
    } finally {
      await app.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});

test('a vault replaced after the read ahead by one of the same size and time unlocks as the new file', { timeout: 240000 }, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-views-twin-'));
  const file = path.join(home, 'vault.kdbx');
  const next = path.join(home, 'next.kdbx');
  const password = 'one-password-for-both';
  try {
    execFileSync('node', [path.join(ROOT_DIR, 'bench/kdf/run.mjs'), path.join(ROOT_DIR, 'tests/e2e/twin-vaults.ts'), file, next, password],
      { stdio: 'inherit' });
    // Last changed long ago: the card reads it ahead as soon as the start has settled.
    const longAgo = new Date(Date.now() - 3600_000);
    await utimes(file, longAgo, longAgo);
    const { app, desk } = await start(home);
    try {
      await app.eval(`(window.__marks = [], globalThis.__kestrelaneMark = (n) => window.__marks.push(n), 1)`);
      await sleep(4000);
      // As a sync client that keeps times puts another device's copy in place.
      const before = statSync(file);
      execFileSync('cp', [next, `${file}.part`]);
      execFileSync('touch', ['-r', file, `${file}.part`]);
      execFileSync('mv', [`${file}.part`, file]);
      const after = statSync(file);
      assert.deepEqual([after.size, after.mtimeMs], [before.size, before.mtimeMs]);
      await desk.click('#lock-pw');
      await desk.type(password);
      await desk.click('#lock-submit');
      const s = await until('the vault after unlocking', async () => {
        const st = await state(app);
        return st.titles.length > 0 || st.lockMsg ? st : null;
      }, 60000, 250);
      assert.deepEqual([s.lockMsg, s.app, [...s.titles].sort()], ['', true, ['Bravo 0', 'Bravo 1', 'Bravo 2']]);
      await shot(app, 'replaced-same-size');
      const marks = await app.eval('window.__marks');
      assert.ok(marks.includes('read ahead') && marks.indexOf('vault_read') > marks.indexOf('read ahead'), marks.join(' '));
    } finally {
      await app.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});

test('an unlock clicked as the card appears, and at points while the file is read ahead, completes', { timeout: 420000 }, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-views-race-'));
  const spare = path.join(home, 'spare.kdbx');
  const file = path.join(home, 'vault.kdbx');
  const password = 'race-the-read-ahead';
  try {
    execFileSync('node', [path.join(ROOT_DIR, 'bench/kdf/run.mjs'), path.join(ROOT_DIR, 'bench/ui/make-vault.ts'),
      spare, '10000', password], { stdio: 'inherit' });
    // Just copied: the card waits for the file to be still before it reads it.
    await copyFile(spare, file);
    const app = await launch({ env: { VAULT_HOME: home } });
    try {
      // The moment the card can take a password: no wait for the start to end.
      await app.waitForLine(/页面加载事件: Finished/, 60000);
      const desk = new Desk(app, await xenv(app));
      const outcome = async () => until('the unlock\'s outcome', async () => {
        const st = { ...await state(app), count: await app.eval(`document.getElementById('list-count').textContent`) };
        return (st.app && st.count === '10000 条') || st.lockMsg ? st : null;
      }, 60000, 100);
      // Waited for in the page, so that the answer comes as soon as it holds.
      const inPage = (test) => app.eval(`new Promise((resolve) => { const tick = () => { const v = (${test})(); if (v) resolve(v); else setTimeout(tick, 5); }; tick(); })`);
      // The card ready for a password, and where its 解锁 button is.
      const ready = () => inPage(`() => { const pw = document.getElementById('lock-pw');
        const ok = document.getElementById('view-unlock').classList.contains('is-active') && !pw.disabled && document.activeElement === pw &&
          document.getElementById('lock-path').textContent.includes('vault.kdbx');
        const b = document.getElementById('lock-submit').getBoundingClientRect();
        return ok && b.width > 0 ? [b.left + b.width / 2, b.top + b.height / 2] : null; }`);
      await app.eval('1');
      const [first] = await Promise.all([ready(), desk.calibrate()]);
      // At once, then after each lock with the file changed just before, so
      // that the read ahead waits for it, reads it, or has read it.
      for (const wait of [0, 400, 1500, 2900, 3300, 4500]) {
        const [x, y] = wait === 0 ? first : await ready();
        if (wait > 0) await sleep(wait);
        run(desk.env, 'xdotool', ['type', '--delay', '10', password]);
        // WebKit hands keys to a busy page one at a time, and a click may
        // overtake them: the click comes once the field holds what was typed.
        await inPage(`() => document.getElementById('lock-pw').value === ${JSON.stringify(password)}`);
        run(desk.env, 'xdotool', ['mousemove', String(Math.round(desk.origin.x + x)), String(Math.round(desk.origin.y + y)), 'click', '1']);
        const s = await outcome();
        assert.deepEqual([s.lockMsg, s.app, s.count], ['', true, '10000 条'], `clicked ${wait} ms after the card`);
        await desk.key('ctrl+l');
        await until('the lock', async () => (await state(app)).lockCard, 20000);
        const now = new Date();
        await utimes(file, now, now);
      }
    } finally {
      await app.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});

test('categories by real input: create with a colour, move an entry in, rename and recolour, drag, delete', { timeout: 300000 }, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-views-cats-'));
  const sidebar = (app) => app.eval(`[...document.querySelectorAll('#cats .cat')].map((r) => [r.dataset.group, r.querySelector('.cat-n').textContent,
    r.querySelector('.cat-dot') ? getComputedStyle(r.querySelector('.cat-dot')).backgroundColor : null])`);
  const count = async (app, name) => (await sidebar(app)).find((r) => r[0] === name)?.[1] ?? null;
  const dialogUp = (app, sel) => until(sel, () => app.eval(`!!document.querySelector(${JSON.stringify(sel)})`), 5000, 50);
  const rowOf = (name) => `#cats .cat[data-group="${name}"]`;
  try {
    const { app, desk } = await start(home);
    try {
      await createVault(desk, app, PASSWORD);
      await submitCreate(desk, app);
      await addEntry(desk, app, [['#f-title', 'Alpha'], ['#f-pw', 'alpha-pw']]);
      await addEntry(desk, app, [['#f-title', 'Beta'], ['#f-pw', 'beta-pw']]);
      assert.equal(await count(app, '未分类'), '2');

      // "＋": the category dialog, a name and a swatch; the new category is selected.
      // (Names typed here are ASCII: xdotool now and then drops characters it has to remap.)
      await desk.click('#cats-new');
      await dialogUp(app, '#group-name');
      await desk.type('Cloud');
      await desk.click('.mask .palette-sw[data-color="#60a5fa"]');
      await shot(app, 'category-dialog');
      await desk.click('.mask [data-role="ok"]');
      await until('the new category', async () => (await sidebar(app)).some((r) => r[0] === 'Cloud'), 20000);
      assert.deepEqual((await sidebar(app)).find((r) => r[0] === 'Cloud'), ['Cloud', '0', 'rgb(96, 165, 250)']);
      assert.equal(await app.eval(`document.querySelector('#cats .cat.on').dataset.group`), 'Cloud');

      // Move Alpha into it through the editor's category select, by keyboard.
      await desk.click(rowOf('全部'));
      await desk.click('#list .item:nth-child(1)');
      await desk.click('#detail [data-act="edit"]');
      await until('the editor', async () => (await state(app)).editor, 20000);
      await desk.key('Tab'); // title → category
      assert.equal(await app.eval(`document.activeElement.id`), 'f-cat');
      const [from, to] = await app.eval(`(() => { const s = document.getElementById('f-cat'); return [s.selectedIndex, [...s.options].findIndex((o) => o.value === 'Cloud')]; })()`);
      for (let i = from; i !== to; i += Math.sign(to - from)) await desk.key(to > from ? 'Down' : 'Up');
      assert.equal(await app.eval(`document.getElementById('f-cat').value`), 'Cloud');
      await desk.click('#editor-save');
      await until('Alpha in Cloud', async () => (await count(app, 'Cloud')) === '1', 20000);
      assert.equal(await count(app, '未分类'), '1');
      assert.equal(await count(app, '全部'), '2');

      // Right-click: one dialog for name and colour together.
      const [rx, ry] = await desk.point(rowOf('Cloud'));
      run(desk.env, 'xdotool', ['mousemove', String(rx), String(ry), 'sleep', '0.05', 'click', '3']);
      await dialogUp(app, '.ctxmenu');
      assert.deepEqual(await app.eval(`[...document.querySelectorAll('.ctxmenu button')].map((b) => b.textContent)`), ['编辑分类…', '删除分类']);
      await desk.click('.ctxmenu button[data-i="0"]');
      await dialogUp(app, '#group-name');
      await desk.key('ctrl+a');
      await desk.type('Cloud Ops');
      await desk.click('.mask .palette-sw[data-color="#facc15"]');
      await desk.click('.mask [data-role="ok"]');
      await until('the renamed category', async () => (await sidebar(app)).some((r) => r[0] === 'Cloud Ops'), 20000);
      assert.deepEqual((await sidebar(app)).find((r) => r[0] === 'Cloud Ops'), ['Cloud Ops', '1', 'rgb(250, 204, 21)']);
      assert.equal((await sidebar(app)).some((r) => r[0] === 'Cloud'), false);

      // Drag it above the first category: it lands right below "全部", and the store keeps the order.
      const before = (await sidebar(app)).map((r) => r[0]);
      const filter = await app.eval(`document.querySelector('#cats .cat.on').dataset.group`);
      assert.notEqual(before[1], 'Cloud Ops');
      const [dx, dy] = await desk.point(rowOf('Cloud Ops'));
      const [, topY] = await desk.point(rowOf(before[1]));
      run(desk.env, 'xdotool', ['mousemove', String(dx), String(dy), 'mousedown', '1']);
      for (let y = dy - 2; y > topY - 12; y -= 6) run(desk.env, 'xdotool', ['mousemove', String(dx), String(y)]);
      await sleep(100);
      await shot(app, 'drag');
      run(desk.env, 'xdotool', ['mouseup', '1']);
      const after = await until('the new order', async () => {
        const order = (await sidebar(app)).map((r) => r[0]);
        return order[1] === 'Cloud Ops' ? order : null;
      }, 20000);
      assert.deepEqual(after, [before[0], 'Cloud Ops', ...before.slice(1).filter((n) => n !== 'Cloud Ops')]);
      // The release's click did not change the filter; a later render shows the stored order.
      assert.equal(await app.eval(`document.querySelector('#cats .cat.on').dataset.group`), filter);
      await desk.click(rowOf('全部'));
      assert.deepEqual((await sidebar(app)).map((r) => r[0]), after);

      // Delete: its entry goes to "未分类", the counts follow.
      const [ex, ey] = await desk.point(rowOf('Cloud Ops'));
      run(desk.env, 'xdotool', ['mousemove', String(ex), String(ey), 'sleep', '0.05', 'click', '3']);
      await dialogUp(app, '.ctxmenu');
      await desk.click('.ctxmenu button[data-i="1"]');
      await dialogUp(app, '.mask [data-role="ok"]');
      assert.equal(await app.eval(`document.querySelector('.mask .block-v').textContent`), '分类“Cloud Ops”里的 1 条会移入“未分类”，不会被删除。');
      await desk.click('.mask [data-role="ok"]');
      await until('the category to go', async () => !(await sidebar(app)).some((r) => r[0] === 'Cloud Ops'), 20000);
      assert.equal(await count(app, '未分类'), '2');
      assert.equal(await count(app, '全部'), '2');
      assert.deepEqual((await state(app)).titles, ['Alpha', 'Beta']);
      await shot(app, 'categories');
    } finally {
      await app.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});

// ------------------------------------------------------------ nothing typed or kept is lost

const KEEP_PASSWORD = 'keep-what-was-typed';

/** The vault's entry titles as keepassxc-cli reads them from the file. */
function titlesOnDisk(file, password = KEEP_PASSWORD) {
  const out = execFileSync('keepassxc-cli', ['ls', '-R', '-f', '-q', file], { input: `${password}\n`, timeout: 60000 }).toString();
  return out.split('\n').filter((l) => l && !l.endsWith('/')).map((l) => l.split('/').at(-1));
}

/** A vault with a cheap key derivation in `home`, and the program on it with the vault open. */
async function startOpen(home, env = {}) {
  const file = path.join(home, 'vault.kdbx');
  if (!existsSync(file)) {
    execFileSync('node', [path.join(ROOT_DIR, 'bench/kdf/run.mjs'), path.join(ROOT_DIR, 'bench/ui/make-vault.ts'),
      file, '1', KEEP_PASSWORD], { stdio: 'inherit' });
  }
  const app = await launch({ env: { VAULT_HOME: home, ...env } });
  await app.waitForLine(/"checkedAt"/, 60000);
  const desk = new Desk(app, await xenv(app));
  await until('the unlock card', async () => (await state(app)).lockCard, 20000);
  await desk.calibrate();
  await unlockByHand(desk, app);
  return { app, desk, file };
}

async function unlockByHand(desk, app) {
  await desk.click('#lock-pw');
  await desk.type(KEEP_PASSWORD);
  await desk.key('Return');
  await until('the vault view', async () => (await state(app)).app, 60000);
}

const dialogTitle = (app) => app.eval(`document.querySelector('body > .mask:not(#editor-mask) h2')?.textContent ?? null`);
/** The button of the open page dialog with this text, by a real click. */
async function answer(desk, app, label) {
  const index = await app.eval(`[...document.querySelectorAll('body > .mask:not(#editor-mask) .modal-foot button')].findIndex((b) => b.textContent === ${JSON.stringify(label)})`);
  assert.ok(index >= 0, `no button ${label}`);
  await desk.click(`body > .mask:not(#editor-mask) .modal-foot button:nth-child(${index + 1})`);
}

/** What the unlock card says once the lock is over: it shows at once, held while the lock's write runs. */
const lockNotice = (app) => until('the lock notice', async () => {
  const said = await app.eval(`document.getElementById('lock-msg').textContent`);
  return said && said !== '正在写入最后的改动…' ? said : null;
}, 20000);

async function openEditorWith(desk, app, title) {
  await desk.click('#btn-new-entry');
  await until('the editor', async () => (await state(app)).editor, 20000);
  await desk.click('#f-title');
  await desk.type(title);
}

test('a draft in the editor is never dropped without a question: Escape, Ctrl+L and Ctrl+Q ask first', { timeout: 300000 }, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-views-draft-'));
  try {
    const { app, desk, file } = await startOpen(home);
    try {
      await openEditorWith(desk, app, 'Draft one');
      await desk.key('Escape');
      await until('the discard question', async () => (await dialogTitle(app)) === '放弃这次的改动？', 20000);
      await shot(app, 'draft-escape');
      // A second Escape keeps editing, with everything still typed.
      await desk.key('Escape');
      await until('the question to go', async () => (await dialogTitle(app)) === null, 20000);
      assert.equal((await state(app)).editor, true);
      assert.equal(await app.eval(`document.getElementById('f-title').value`), 'Draft one');

      await desk.key('ctrl+l');
      await until('the lock question', async () => (await dialogTitle(app)) === '锁定前放弃编辑器里的改动？', 20000);
      await shot(app, 'draft-lock');
      // Asked over the unlock view: no entry and no editor on screen while the user decides.
      let q = await state(app);
      assert.deepEqual([q.app, q.unlock, await app.eval(`document.body.classList.contains('is-veiled')`)], [false, true, true]);
      await answer(desk, app, '继续编辑');
      await until('the question to go', async () => (await dialogTitle(app)) === null, 20000);
      let s = await state(app);
      assert.equal(s.editor && s.app, true);
      assert.equal(await app.eval(`document.body.classList.contains('is-veiled')`), false);

      await desk.key('ctrl+l');
      await until('the lock question again', async () => (await dialogTitle(app)) === '锁定前放弃编辑器里的改动？', 20000);
      await answer(desk, app, '放弃并锁定');
      s = await until('the unlock card', async () => {
        const st = await state(app);
        return st.unlock && st.lockCard ? st : null;
      }, 20000);
      assert.equal(s.editor, false);
      assert.ok(!titlesOnDisk(file).includes('Draft one'), 'a discarded draft stays out of the file');

      await unlockByHand(desk, app);
      await openEditorWith(desk, app, 'Draft two');
      await desk.key('ctrl+q');
      await until('the quit question', async () => (await dialogTitle(app)) === '退出前放弃编辑器里的改动？', 20000);
      await shot(app, 'draft-quit');
      // Longer than the host waits for a page that does not answer: this one did.
      await sleep(4500);
      assert.equal(await app.eval('document.getElementById("f-title").value'), 'Draft two');
      await answer(desk, app, '放弃并退出');
      const { code } = await app.exited;
      assert.equal(code, 0);
      assert.ok(app.lines.includes('[boot] 菜单：quit'), app.lines.join('\n'));
    } finally {
      await app.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});

test('a failed save is retried by a click on the red flag, and Ctrl+Q asks while the changes are only in memory', { timeout: 300000 }, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-views-retry-'));
  let file;
  try {
    let app;
    let desk;
    ({ app, desk, file } = await startOpen(home));
    try {
      // An immutable file: the save's rename over it is refused.
      execFileSync('chattr', ['+i', file]);
      await openEditorWith(desk, app, 'Kept in memory');
      await desk.click('#editor-save');
      await until('the red save flag', () => app.eval(`document.getElementById('save-flag').classList.contains('is-error')`), 20000);
      const toast = await until('the toast of the failed save', async () => (await state(app)).toast, 20000);
      assert.match(toast, /^保存失败：写入库文件失败：.+vault\.kdbx（文件被设成了不可修改）$/);
      await shot(app, 'save-failed');

      await desk.key('ctrl+q');
      await until('the unsaved question', async () => (await dialogTitle(app)) === '改动没能写进磁盘', 20000);
      assert.match(await app.eval(`document.querySelector('body > .mask:not(#editor-mask) .block-v').textContent`),
        /^最后的改动只在内存里（写入库文件失败：.+（文件被设成了不可修改）），退出后就没有了。可以先导出一份副本。$/);
      assert.match(await app.eval(`document.querySelector('body > .mask:not(#editor-mask) .block-v').title`), /\(os error 1\)）），/);
      await shot(app, 'quit-unsaved');
      await sleep(4500);
      await answer(desk, app, '取消');
      await until('the question to go', async () => (await dialogTitle(app)) === null, 20000);
      assert.equal((await state(app)).app, true, 'still running, the vault open');

      execFileSync('chattr', ['-i', file]);
      await desk.click('#save-flag');
      await until('the saved flag after the retry', () => app.eval(`document.getElementById('save-flag').classList.contains('is-saved')`), 20000);
      assert.ok(titlesOnDisk(file).includes('Kept in memory'));

      // Nothing left to lose: Ctrl+Q quits without a question.
      await desk.key('ctrl+q');
      const { code } = await app.exited;
      assert.equal(code, 0);
    } finally {
      await app.stop();
    }
  } finally {
    if (file) execFileSync('chattr', ['-i', file]);
    await rm(home, { recursive: true, force: true });
  }
});

test('a failed save in a folder whose name reads like a system error says its own cause, the path as it is', { timeout: 300000 }, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-views-x(os error 28)-'));
  let file;
  try {
    let app;
    let desk;
    ({ app, desk, file } = await startOpen(home));
    try {
      execFileSync('chattr', ['+i', file]);
      await openEditorWith(desk, app, 'In a strange folder');
      await desk.click('#editor-save');
      const toast = await until('the toast of the failed save', async () => (await state(app)).toast, 20000);
      // The host's number, not one read out of the folder's name ("磁盘已满").
      assert.equal(toast, `保存失败：写入库文件失败：${file}（文件被设成了不可修改）`);
    } finally {
      await app.stop();
    }
  } finally {
    if (file) execFileSync('chattr', ['-i', file]);
    await rm(home, { recursive: true, force: true });
  }
});

test('an idle lock saves the editor\'s draft, or a recovery copy when the file refuses it; the card says where, also after a restart', { timeout: 300000 }, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-views-idle-'));
  let file;
  const lockMsg = (app) => app.eval(`document.getElementById('lock-msg').textContent`);
  try {
    let app;
    let desk;
    ({ app, desk, file } = await startOpen(home, { VAULT_AUTOLOCK_SECONDS: '6' }));
    try {
      await openEditorWith(desk, app, 'Idle draft');
      await until('the idle lock', async () => {
        const st = await state(app);
        return st.unlock && st.lockCard;
      }, 30000, 250);
      assert.equal(await lockNotice(app), '长时间未操作，已锁定。编辑器里没保存的改动已经存进库里');
      assert.ok(titlesOnDisk(file).includes('Idle draft'));

      await unlockByHand(desk, app);
      execFileSync('chattr', ['+i', file]);
      await openEditorWith(desk, app, 'Rescued draft');
      await until('the second idle lock', async () => {
        const st = await state(app);
        return st.unlock && st.lockCard;
      }, 30000, 250);
      const msg = await lockNotice(app);
      await shot(app, 'idle-recovered');
      const m = msg.match(/^长时间未操作，已锁定。最后的改动没能写进库文件（.+），已另存一份恢复副本：(.+恢复副本-\d{8}-\d{6}\.kdbx)$/);
      assert.ok(m, msg);
      const copy = m[1];
      assert.equal(path.dirname(copy), home);
      assert.equal(statSync(copy).mode & 0o777, 0o600);
      const inCopy = titlesOnDisk(copy);
      assert.ok(inCopy.includes('Rescued draft') && inCopy.includes('Idle draft'), inCopy.join(', '));
      assert.ok(!titlesOnDisk(file).includes('Rescued draft'));
      await desk.key('ctrl+q');
      await app.exited;
    } finally {
      await app.stop();
    }
    execFileSync('chattr', ['-i', file]);

    // The next start still names the copy on the unlock card.
    app = await launch({ env: { VAULT_HOME: home } });
    try {
      await app.waitForLine(/"checkedAt"/, 60000);
      await until('the unlock card', async () => (await state(app)).lockCard, 20000);
      assert.match(await lockMsg(app), /^数据文件夹里有一份恢复副本：.+恢复副本-\d{8}-\d{6}\.kdbx。/);
      await shot(app, 'recovery-at-start');
    } finally {
      await app.stop();
    }
  } finally {
    if (file) execFileSync('chattr', ['-i', file]);
    await rm(home, { recursive: true, force: true });
  }
});

// ------------------------------------------------------------ another program's writes

/** keepassxc-cli adds an entry to the file, as another program on this computer would. */
function theirsAdd(file, title) {
  execFileSync('keepassxc-cli', ['add', '-q', file, title], { input: `${KEEP_PASSWORD}\n`, timeout: 60000 });
}

async function saveEntry(desk, app, title) {
  await openEditorWith(desk, app, title);
  await desk.click('#editor-save');
}

const CHANGED_TITLE = '库文件已被其他程序修改';

test('a save never writes over what another program wrote: it asks, and each answer keeps both sides', { timeout: 420000 }, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-views-theirs-'));
  const flagSaved = (app) => app.eval(`document.getElementById('save-flag').classList.contains('is-saved')`);
  try {
    const { app, desk, file } = await startOpen(home);
    try {
      await saveEntry(desk, app, 'Ours one');
      await until('the first save', () => titlesOnDisk(file).includes('Ours one'), 20000, 500);
      theirsAdd(file, 'Theirs one');
      const theirs = titlesOnDisk(file);
      assert.ok(theirs.includes('Theirs one'), theirs.join(', '));

      await saveEntry(desk, app, 'Ours two');
      await until('the question', async () => (await dialogTitle(app)) === CHANGED_TITLE, 20000);
      await shot(app, 'theirs-question');
      assert.deepEqual(titlesOnDisk(file), theirs, 'nothing written over their entry');

      // 取消: nothing written; the red flag writes again, which asks again.
      await answer(desk, app, '取消');
      await until('the question to go', async () => (await dialogTitle(app)) === null, 20000);
      assert.deepEqual(titlesOnDisk(file), theirs);
      await desk.click('#save-flag');
      await until('the question again', async () => (await dialogTitle(app)) === CHANGED_TITLE, 20000);

      // 保留两份: their content as a copy beside the vault, then ours in the vault.
      await answer(desk, app, '保留两份');
      await until('the saved flag', () => flagSaved(app), 20000);
      const kept = (await readdir(home)).filter((n) => /^vault-其他程序的版本-\d{8}-\d{6}\.kdbx$/.test(n));
      assert.equal(kept.length, 1, (await readdir(home)).join(', '));
      assert.deepEqual(titlesOnDisk(path.join(home, kept[0])), theirs);
      const ours = titlesOnDisk(file);
      assert.ok(ours.includes('Ours two') && !ours.includes('Theirs one'), ours.join(', '));
      assert.equal((await state(app)).toast, `其他程序写的内容已另存为 ${path.join(home, kept[0])}，这边的改动已写进库文件`);

      // From then on the file holds what this side wrote: no question.
      await saveEntry(desk, app, 'Ours three');
      await until('the third save', () => titlesOnDisk(file).includes('Ours three'), 20000, 500);
      assert.equal(await dialogTitle(app), null);

      // 打开磁盘上的版本: ours to a recovery copy, then the disk's version after the password.
      theirsAdd(file, 'Theirs two');
      const theirsAgain = titlesOnDisk(file);
      await saveEntry(desk, app, 'Ours four');
      await until('the question once more', async () => (await dialogTitle(app)) === CHANGED_TITLE, 20000);
      await answer(desk, app, '打开磁盘上的版本');
      await until('the unlock card', async () => {
        const st = await state(app);
        return st.unlock && st.lockCard;
      }, 20000);
      const msg = await lockNotice(app);
      const m = msg.match(/^已锁定。最后的改动没能写进库文件（库文件已被其他程序修改，没有覆盖：.+），已另存一份恢复副本：(.+恢复副本-\d{8}-\d{6}\.kdbx)$/);
      assert.ok(m, msg);
      assert.ok(titlesOnDisk(m[1]).includes('Ours four'));
      assert.deepEqual(titlesOnDisk(file), theirsAgain);
      await unlockByHand(desk, app);
      const shown = (await state(app)).titles;
      assert.ok(shown.includes('Theirs two') && !shown.includes('Ours four'), shown.join(', '));
      await saveEntry(desk, app, 'After reopening');
      await until('a save over the version opened', () => titlesOnDisk(file).includes('After reopening'), 20000, 500);
      assert.ok(titlesOnDisk(file).includes('Theirs two'));
      assert.equal(await dialogTitle(app), null);
    } finally {
      await app.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});

test('a lock nobody asked for never writes over another program\'s file: the last changes go to a recovery copy', { timeout: 300000 }, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-views-theirs-lock-'));
  try {
    const { app, desk, file } = await startOpen(home, { VAULT_AUTOLOCK_SECONDS: '6' });
    try {
      await openEditorWith(desk, app, 'Idle draft');
      // While the idle time runs.
      theirsAdd(file, 'Theirs');
      const theirs = titlesOnDisk(file);
      await until('the idle lock', async () => {
        const st = await state(app);
        return st.unlock && st.lockCard;
      }, 30000, 250);
      const msg = await lockNotice(app);
      const m = msg.match(/^长时间未操作，已锁定。最后的改动没能写进库文件（库文件已被其他程序修改，没有覆盖：.+），已另存一份恢复副本：(.+恢复副本-\d{8}-\d{6}\.kdbx)$/);
      assert.ok(m, msg);
      assert.ok(titlesOnDisk(m[1]).includes('Idle draft'));
      assert.deepEqual(titlesOnDisk(file), theirs);
    } finally {
      await app.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});

test('a master-password change after another program\'s write asks as a save does, changes nothing until both are kept, and the copy stays named', { timeout: 420000 }, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-views-theirs-rebuild-'));
  const NEW_PASSWORD = 'Kestrel-Lane 2025 lantern';
  const flag = (app) => app.eval(`document.getElementById('save-flag').className`);
  const changePassword = async (desk, app) => {
    await desk.click('#set-change-pw');
    await until('the password dialog', () => app.eval(`document.activeElement?.id === 'secret-old'`), 20000);
    await desk.type(KEEP_PASSWORD);
    await desk.click('#secret-next');
    await desk.type(NEW_PASSWORD);
    await desk.click('#secret-again');
    await desk.type(NEW_PASSWORD);
    await desk.key('Return');
    await until('the question', async () => (await topTitle(app)) === CHANGED_TITLE, 30000);
  };
  // The question comes over the dialog that ran the rebuild.
  const topTitle = (app) => app.eval(`[...document.querySelectorAll('body > .mask:not(#editor-mask) h2')].pop()?.textContent ?? null`);
  const top = 'body > .mask:not(#editor-mask):last-of-type';
  const answerTop = async (desk, app, label) => {
    const index = await app.eval(`[...document.querySelectorAll('${top} .modal-foot button')].findIndex((b) => b.textContent === ${JSON.stringify(label)})`);
    assert.ok(index >= 0, `no button ${label}`);
    await desk.click(`${top} .modal-foot button:nth-child(${index + 1})`);
  };
  const questionBody = (app) => app.eval(`[...document.querySelectorAll('body > .mask:not(#editor-mask) .block-v')].pop()?.textContent ?? ''`);
  try {
    const { app, desk, file } = await startOpen(home);
    try {
      theirsAdd(file, 'Theirs one');
      const theirs = titlesOnDisk(file);
      await desk.click('#btn-settings');
      await until('the settings pane', () => app.eval(`document.getElementById('pane-settings').classList.contains('is-active')`), 20000);

      // 取消: the password stays, nothing is written, and nothing is said to be lost.
      await changePassword(desk, app);
      assert.match(await questionBody(app), /主密码没有改，磁盘上的文件也原样未动。/);
      assert.match(await questionBody(app), /再写入这边的改动，然后重新修改主密码。/);
      await shot(app, 'theirs-rebuild-question');
      await answerTop(desk, app, '取消');
      await until('the dialogs to go', async () => (await topTitle(app)) === null, 20000);
      assert.deepEqual(titlesOnDisk(file), theirs);
      assert.doesNotMatch(await flag(app), /is-error/);

      // 保留两份: their content beside the vault, this side written, then the password changed.
      await changePassword(desk, app);
      await answerTop(desk, app, '保留两份');
      await until('the password changed', async () => (await topTitle(app)) === null
        && (await state(app)).toast === '主密码已更改', 60000, 250);
      const kept = (await readdir(home)).filter((n) => /^vault-其他程序的版本-\d{8}-\d{6}\.kdbx$/.test(n));
      assert.equal(kept.length, 1, (await readdir(home)).join(', '));
      const keptPath = path.join(home, kept[0]);
      assert.deepEqual(titlesOnDisk(keptPath), theirs);
      const ours = titlesOnDisk(file, NEW_PASSWORD);
      assert.ok(!ours.includes('Theirs one'), ours.join(', '));
      assert.doesNotMatch(await flag(app), /is-error/);

      // Named in the settings while the copy is there, and on the vault screen until dismissed.
      await until('the copy in the settings', () => app.eval(`!document.getElementById('set-theirs-row').classList.contains('hidden')`), 20000);
      assert.equal(await app.eval(`document.getElementById('set-theirs').textContent`),
        `保留两份时另存的其他程序写的内容：${keptPath}。可以用“切换密码库…”打开`);
      await app.eval(`(document.getElementById('set-theirs-row').scrollIntoView({ block: 'center' }), 1)`);
      await shot(app, 'theirs-rebuild-settings');
      await desk.click('#set-close');
      await until('the vault pane', () => app.eval(`document.getElementById('pane-vault').classList.contains('is-active')`), 20000);
      await sleep(9000); // the toast is long gone
      assert.equal(await app.eval(`document.querySelector('#vault-notice:not(.hidden) .vault-notice-text')?.textContent ?? null`),
        `其他程序写的内容已另存为 ${keptPath}。库里现在是这边的内容；要看那份内容，可以用“切换密码库…”打开它`);
      await shot(app, 'theirs-rebuild-notice');
      await desk.click('#vault-notice [data-role="dismiss"]');
      await until('the notice dismissed', () => app.eval(`document.getElementById('vault-notice').classList.contains('hidden')`), 20000);

      await rm(keptPath);
      await desk.click('#btn-settings');
      await until('the settings pane again', () => app.eval(`document.getElementById('pane-settings').classList.contains('is-active')`), 20000);
      // Any change of the store re-reads whether the copy is there.
      await desk.click('#set-close');
      await saveEntry(desk, app, 'After the copy went');
      await until('that save', () => titlesOnDisk(file, NEW_PASSWORD).includes('After the copy went'), 30000, 500);
      assert.equal(await app.eval(`document.getElementById('set-theirs-row').classList.contains('hidden')`), true);
    } finally {
      await app.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});

// ------------------------------------------------------------ what a user meets on screen

/** The X clipboard holds `text` as another program's (xclip serves it until replaced). */
function offerOnClipboard(env, text) {
  const child = spawn('xclip', ['-i', '-selection', 'clipboard'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  child.stdin.end(text);
  return new Promise((resolve) => child.on('exit', resolve));
}

const rectOf = (app, selector) => app.eval(`(() => { const b = document.querySelector(${JSON.stringify(selector)})?.getBoundingClientRect();
  return b ? { top: b.top, bottom: b.bottom, left: b.left, right: b.right, height: b.height } : null; })()`);

test('a copy right after a copy, a very long title, and a refused backup said in words', { timeout: 300000 }, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-views-meets-'));
  const backup = path.join(home, 'backup');
  mkdirSync(backup);
  await writeFile(path.join(home, 'config.json'), JSON.stringify({
    autoLockMinutes: 5, clipboardClearSeconds: 30, kdfPreset: '均衡', backupDir: backup, backupAuto: true, keepVersions: 10, lockOnSleep: true,
  }));
  try {
    const { app, desk } = await startOpen(home);
    try {
      // The account copied, the pointer rests on its button until the
      // tooltip shows below it, over the password's button; the hand goes
      // there at once and clicks.
      await desk.click('#list .item:nth-child(1)');
      const account = await desk.point('#detail .row[data-field="账号"] [data-copy]');
      const password = await desk.point('#detail .row[data-field="密码 / 密钥"] [data-copy]');
      run(desk.env, 'xdotool', ['mousemove', String(account[0]), String(account[1]), 'click', '1']);
      assert.equal(await until('the account on the clipboard', () => clipboardText(desk.env), 20000), 'user0@example.org');
      run(desk.env, 'xdotool', ['mousemove', String(account[0]), String(account[1] - 30), 'sleep', '0.3',
        'mousemove', String(account[0]), String(account[1])]);
      await sleep(1500);
      await shot(app, 'tooltip-over-next');
      run(desk.env, 'xdotool', ['mousemove', String(password[0]), String(password[1]), 'click', '1']);
      assert.equal(await until('the password on the clipboard', () => clipboardText(desk.env) === 'Fake!0-0' ? 'Fake!0-0' : null, 5000)
        .catch(() => clipboardText(desk.env)), 'Fake!0-0', 'the click reached the password\'s button');
      await shot(app, 'copied-second');

      // From here on the backup folder refuses every new file.
      execFileSync('chattr', ['+i', backup]);

      // A title of 5,000 characters, pasted into the editor.
      const title = '很长的标题 Long title '.repeat(300).slice(0, 5000);
      await offerOnClipboard(desk.env, title);
      await desk.click('#btn-new-entry');
      await until('the editor', async () => (await state(app)).editor, 20000);
      await desk.click('#f-title');
      await desk.key('ctrl+v');
      assert.equal(await app.eval(`document.getElementById('f-title').value.length`), 5000);
      await desk.click('#editor-save');
      await until('the long entry in the detail pane', async () => (await state(app)).detailTitle === title, 20000);
      const head = await rectOf(app, '#detail .detail-title');
      const lineHeight = await app.eval(`parseFloat(getComputedStyle(document.querySelector('#detail .detail-title')).lineHeight)`);
      assert.ok(head.height <= 3 * lineHeight + 1, `the title takes ${head.height} px, ${lineHeight} px a line`);
      assert.equal(await app.eval(`document.querySelector('#detail .detail-title').title`), title, 'the whole title on hover');
      const pane = await rectOf(app, '#detail');
      for (const act of ['edit', 'delete']) {
        const b = await rectOf(app, `#detail [data-act="${act}"]`);
        assert.ok(b.top >= pane.top && b.bottom <= pane.bottom, `the ${act} button is in the pane: ${JSON.stringify(b)} in ${JSON.stringify(pane)}`);
      }
      await desk.click('#detail [data-act="edit"]');
      await until('the editor with the whole title', () => app.eval(`!document.getElementById('editor-mask').classList.contains('hidden') && document.getElementById('f-title').value.length === 5000`), 20000);
      await shot(app, 'long-title-editor');
      await desk.key('Escape');
      await until('the editor to close', async () => !(await state(app)).editor, 20000);
      await shot(app, 'long-title');

      // The refused backups: the row and the toast say so in words.
      await desk.key('ctrl+comma');
      await until('the settings', () => app.eval(`document.getElementById('pane-settings').classList.contains('is-active')`), 20000);
      await desk.click('#set-backup-now');
      const toast = await until('the toast of the failed backup', async () => (await state(app)).toast, 20000);
      assert.match(toast, /^备份失败（库已保存）：写入备份失败：.+（文件被设成了不可修改）$/);
      // The system's own words follow the locale ("Operation not permitted"
      // under C, "不允许的操作" under zh_CN); the number does not.
      const [before] = toast.split('文件被设成了不可修改');
      assert.ok(app.lines.some((l) => l.includes(before) && /\(os error 1\)/.test(l)),
        'the system\'s words go to the log');
      await desk.point('#set-backup-last');
      const row = await until('the backup row after the failure', () => app.eval(`(() => {
        const last = document.getElementById('set-backup-last');
        const state = document.getElementById('set-backup-state').textContent;
        return state === '上次备份失败' ? { label: last.previousElementSibling.textContent, last: last.textContent, tip: last.title, state } : null;
      })()`), 20000);
      await until('the toast to go', async () => (await state(app)).toast === null, 20000);
      await shot(app, 'backup-failed');
      assert.equal(row.label, '上次成功备份');
      assert.match(row.last, /^从未成功 · 写入备份失败：.+（文件被设成了不可修改）$/);
      assert.match(row.tip, /\(os error 1\)）$/);
      assert.doesNotMatch(row.last + toast, /os error/);
    } finally {
      await app.stop();
    }
  } finally {
    execFileSync('chattr', ['-i', backup]);
    await rm(home, { recursive: true, force: true });
  }
});

// ------------------------------------------------------------ a disk that does not answer

/**
 * A folder whose file system never answers, as a network mount does once the
 * laptop has left its network: a FUSE mount whose server never replies, not
 * even to the kernel's first request, so every call on a path inside it waits.
 * The returned function lets go (calls waiting then fail) and unmounts.
 */
function silentMount(dir) {
  const fuse = openSync('/dev/fuse', 'r+');
  try {
    execFileSync('mount', ['-i', '-t', 'fuse', '-o', 'fd=3,rootmode=40000,user_id=0,group_id=0', 'kestrelane-silent', dir],
      { stdio: ['ignore', 'inherit', 'inherit', fuse], timeout: 15000 });
  } catch (err) {
    closeSync(fuse);
    throw err;
  }
  return () => {
    closeSync(fuse);
    execFileSync('umount', ['-l', dir], { timeout: 15000 });
  };
}

test('an idle lock with a save pending and a backup folder that does not answer shows the lock card at once; the program goes on with the other files', {
  timeout: 300000, skip: !existsSync('/dev/fuse') && 'no /dev/fuse here',
}, async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-views-silent-'));
  const backup = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-silent-backup-'));
  await writeFile(path.join(home, 'config.json'), JSON.stringify({
    autoLockMinutes: 5, clipboardClearSeconds: 60, kdfPreset: '流畅', backupDir: backup, backupAuto: true,
    keepVersions: 10, lockOnSleep: true,
  }));
  const release = silentMount(backup);
  let released = false;
  const letGo = () => {
    if (!released) release();
    released = true;
  };
  try {
    const { app, desk, file } = await startOpen(home, { VAULT_AUTOLOCK_SECONDS: '6' });
    try {
      // A copied secret, then a draft in the editor that the lock must write.
      const secret = await app.eval(`document.querySelector('#detail .row[data-field="密码 / 密钥"] [data-copy]').dataset.copy`);
      await desk.click('#detail .row[data-field="密码 / 密钥"] [data-copy]');
      assert.equal(await until('the clipboard', () => clipboardText(desk.env), 20000), secret);
      await openEditorWith(desk, app, 'Written behind the card');
      const s = await until('the idle lock', async () => {
        const st = await state(app);
        return st.unlock && st.lockCard ? st : null;
      }, 30000, 100);
      // The card shows while the lock's write still waits for the mirror: nothing of the vault, no secret.
      assert.equal(s.app, false);
      assert.equal(s.lockMsg, '正在写入最后的改动…');
      assert.ok([null, ''].includes(clipboardText(desk.env)), 'the clipboard is cleared before the write is over');
      assert.equal(await app.eval(`document.getElementById('lock-pw').disabled`), true);
      await shot(app, 'silent-lock');
      // The write itself went through; the card says so once the save has answered.
      assert.equal(await lockNotice(app), '长时间未操作，已锁定。编辑器里没保存的改动已经存进库里');
      assert.ok(titlesOnDisk(file).includes('Written behind the card'));

      // Unlocking reads the vault while the mirror still hangs; a backup asked for now is said not to answer.
      await unlockByHand(desk, app);
      await desk.click('#btn-settings');
      await until('the settings pane', () => app.eval(`document.getElementById('pane-settings').classList.contains('is-active')`), 20000);
      await desk.click('#set-backup-now');
      const said = await until('the backup failure', async () => (await state(app)).toast, 20000, 100);
      assert.match(said, /磁盘没有回应…备份目录 .+ 在 5 秒内没有写完，它回应后会接着写/);
      await shot(app, 'silent-backup');
      await desk.key('Escape');

      // And the vault keeps saving.
      await openEditorWith(desk, app, 'Saved while the backup hangs');
      await desk.click('#editor-save');
      await until('the saved flag', () => app.eval(`document.getElementById('save-flag').classList.contains('is-saved')`), 20000);
      assert.ok(titlesOnDisk(file).includes('Saved while the backup hangs'));
      letGo();
    } finally {
      letGo();
      await app.stop();
    }
  } finally {
    letGo();
    await rmdir(backup).catch(() => {});
    await rm(home, { recursive: true, force: true });
  }
});
