// The whole program as a person uses it, under Xvfb with real input: xdotool
// moves the pointer, clicks and types; the inspector only reads positions and
// state. The journey (create, add, search, copy, lock, unlock, restart,
// unlock), a lock with the editor open, the auto-lock, Ctrl+C with and without
// a selection, the input source across two password fields, and the start-up
// self-check's report. Screenshots go to build/e2e-app-*.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launch, clipboardTargets, clipboardText, until, XKB_GROUP, xkbGroup } from './lib.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const MASTER = 'Correct-Horse-Battery-42';
const DEV_PASSWORD = 'dev-only-Passphrase-7';

async function xenv(app) {
  const [display, xauth] = (await readFile(path.join(path.dirname(app.home), 'display'), 'utf8')).split('\n');
  return { ...process.env, DISPLAY: display, XAUTHORITY: xauth };
}

function xdo(env, ...args) {
  return execFileSync('xdotool', args, { env, timeout: 15000 }).toString();
}

/** The framed start-up report of this run, parsed. */
async function bootReport(app, ms = 60000) {
  await app.waitForLine(/^={64}$/, ms);
  const dash = app.lines.indexOf('-'.repeat(64));
  const end = app.lines.indexOf('='.repeat(64), dash);
  assert.ok(dash > 0 && end > dash, 'a framed report');
  return JSON.parse(app.lines.slice(dash + 1, end).join('\n'));
}

/**
 * A person's hands on one running program: the pointer in screen
 * coordinates (the page's offset on screen read once from a real pointer
 * event), clicks, typing and key presses.
 */
async function hands(app) {
  const env = await xenv(app);
  const win = xdo(env, 'getwindowfocus').trim();
  const geo = Object.fromEntries(xdo(env, 'getwindowgeometry', '--shell', win).trim().split('\n').map((l) => l.split('=')));
  await app.eval('(window.__ptr = null, addEventListener("mousemove", (e) => { window.__ptr = [e.screenX - e.clientX, e.screenY - e.clientY]; }, true), 1)');
  const cx = Number(geo.X) + Math.round(Number(geo.WIDTH) / 2);
  const cy = Number(geo.Y) + Math.round(Number(geo.HEIGHT) / 2);
  xdo(env, 'mousemove', '--sync', String(cx - 20), String(cy));
  xdo(env, 'mousemove', '--sync', String(cx), String(cy));
  const [dx, dy] = await until('a pointer event in the page', () => app.eval('window.__ptr'), 5000);
  const centre = async (selector) => {
    const r = await app.eval(`(() => { const el = document.querySelector(${JSON.stringify(selector)}); if (!el) return null; const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0 ? [r.left + r.width / 2, r.top + r.height / 2] : null; })()`);
    assert.ok(r, `${selector} is on screen`);
    return [Math.round(r[0] + dx), Math.round(r[1] + dy)];
  };
  return {
    env,
    async click(selector, { count = 1 } = {}) {
      const [x, y] = await centre(selector);
      xdo(env, 'mousemove', '--sync', String(x), String(y), 'click', '--repeat', String(count), '--delay', '80', '1');
      await sleep(120);
    },
    async type(text) {
      xdo(env, 'type', '--delay', '25', text);
      await sleep(100);
    },
    async key(...keys) {
      xdo(env, 'key', '--delay', '60', ...keys);
      await sleep(150);
    },
  };
}

const active = (app) => app.eval('document.querySelector("#view-app").classList.contains("is-active") ? "app" : document.querySelector("#view-unlock").classList.contains("is-active") ? "unlock" : "none"');
const value = (app, selector) => app.eval(`document.querySelector(${JSON.stringify(selector)}).value`);
const text = (app, selector) => app.eval(`(document.querySelector(${JSON.stringify(selector)})?.textContent ?? '').trim()`);
const listTitles = (app) => app.eval('[...document.querySelectorAll("#list .item .item-title")].map((e) => e.textContent)');
const focusedId = (app) => app.eval('document.activeElement?.id ?? ""');
const editorOpen = (app) => app.eval('!document.querySelector("#editor-mask").classList.contains("hidden")');
const saveSettled = (app) => app.eval('!document.querySelector("#save-flag").classList.contains("is-saving")');

/** A false among the report's checks that hold on every start (the vault-bound ones only with a vault). */
function failedChecks(report, { vaultOpen }) {
  const failed = [];
  const expectTrue = (group, keys) => {
    for (const k of keys) if (report[group]?.[k] !== true) failed.push(`${group}.${k} = ${JSON.stringify(report[group]?.[k])}`);
  };
  if (report.argon2Injected !== true) failed.push('argon2Injected');
  if (!report.engine) failed.push('engine');
  if (typeof report.firstPaintMs !== 'number') failed.push('firstPaintMs');
  expectTrue('shellGeometry', ['面板覆盖整窗', '出口按钮在视口内']);
  expectTrue('uiAffordances', ['设置页有可见出口', '点出口回到保险箱', '分类标题行有新建入口', '新建入口在分类标题行内',
    '设置打开时分类不可点', 'KDF更改按钮可用态跟着会话']);
  expectTrue('unlockGeometry', ['顶边未越界', '底边在容器内']);
  if (vaultOpen) {
    expectTrue('uiAffordances', ['KDF当前档位那行报出实际档位', 'KDF弹窗能开且默认选当前档']);
    expectTrue('editorCategory', ['当前值被选中', '当前值在选项里', '末项是新建分类', '上层有弹窗时 Esc 不关编辑器', '没有上层时 Esc 照常关掉编辑器']);
  } else if (report.editorCategory !== null) {
    failed.push('editorCategory without a vault');
  }
  return failed;
}

/** Output lines that carry a secret or vault content of the journey. */
function leaks(app) {
  const secrets = [MASTER, 'Fake!Mail-77', 'Fake!Git-88', '邮箱 demo', 'demo.mail', 'demo.git', 'not-the-password'];
  return [...app.lines, ...app.errLines].filter((l) => secrets.some((s) => l.includes(s)));
}

async function addEntry(app, h, { title, user, password, url }) {
  await h.key('ctrl+n');
  await until('the editor', () => editorOpen(app));
  assert.equal(await focusedId(app), 'f-title');
  await h.type(title);
  await h.click('#f-user');
  await h.type(user);
  await h.click('#f-pw');
  await h.type(password);
  await h.click('#f-url');
  await h.type(url);
  await h.click('#editor-save');
  await until('the editor to close', async () => !(await editorOpen(app)));
}

/** The card shows as soon as a lock starts; it takes a password once the lock's write is over. */
const cardReady = (app) => until('the lock to be over', () => app.eval('!document.querySelector("#lock-pw").disabled'), 30000);

async function unlockWith(app, h, password) {
  await until('the unlock card', async () => (await active(app)) === 'unlock' && !(await app.eval('document.querySelector("#lock-card").classList.contains("hidden")')));
  await cardReady(app);
  await h.click('#lock-pw');
  await h.type(password);
  await h.key('Return');
  await until('the vault after unlocking', async () => (await active(app)) === 'app', 60000);
}

test('create, add, search, copy, lock, unlock, restart, unlock', async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-journey-'));
  try {
    let app = await launch({ env: { VAULT_HOME: home } });
    try {
      const report = await bootReport(app);
      assert.deepEqual(failedChecks(report, { vaultOpen: false }), []);
      assert.equal(report.vault['存在'], false);
      const h = await hands(app);

      // First start: the create card, nothing shown as an error.
      assert.equal(await active(app), 'unlock');
      assert.equal(await app.eval('document.querySelector("#lock-create").classList.contains("hidden")'), false);
      await h.click('#new-pw');
      await h.type(MASTER);
      await h.click('#new-pw2');
      await h.type(MASTER);
      await app.screenshot('build/e2e-app-1-create.png');
      await h.click('#new-submit');
      await until('the vault after creating', async () => (await active(app)) === 'app', 90000);
      const created = await stat(path.join(home, 'vault.kdbx'));
      assert.ok(created.size > 0, 'written at once');

      await addEntry(app, h, { title: '邮箱 demo', user: 'demo.mail', password: 'Fake!Mail-77', url: 'mail.example.com' });
      await addEntry(app, h, { title: 'Git 服务器', user: 'demo.git', password: 'Fake!Git-88', url: '192.0.2.40' });
      assert.deepEqual((await listTitles(app)).sort(), ['Git 服务器', '邮箱 demo'].sort());
      await until('the save', () => saveSettled(app));
      await app.screenshot('build/e2e-app-2-entries.png');

      // Search: Ctrl+F, type, one hit.
      await h.key('ctrl+f');
      assert.equal(await focusedId(app), 'search');
      await h.type('demo.git');
      await until('one hit', async () => (await listTitles(app)).length === 1);
      assert.deepEqual(await listTitles(app), ['Git 服务器']);
      assert.equal(await text(app, '.detail-title'), 'Git 服务器');
      await app.screenshot('build/e2e-app-3-search.png');

      // Copy the password with the detail pane's copy button.
      await h.click('.row[data-field="密码 / 密钥"] [data-copy]');
      assert.equal(await until('the copied password', () => clipboardText(h.env) === 'Fake!Git-88', 5000), true);

      // Escape clears the search; the lock button locks and clears the copy.
      await h.key('Escape');
      assert.equal(await value(app, '#search'), '');
      await h.click('#btn-lock');
      await until('the unlock view', async () => (await active(app)) === 'unlock');
      assert.equal(await value(app, '#lock-pw'), '');
      await until('the copy cleared by the lock', () => clipboardText(h.env) !== 'Fake!Git-88', 5000);
      await cardReady(app);
      await app.screenshot('build/e2e-app-4-locked.png');

      // A wrong password first, then the right one.
      await h.click('#lock-pw');
      await h.type('not-the-password');
      await h.key('Return');
      await until('the refusal', async () => (await text(app, '#lock-msg')) === '主密码不正确', 60000);
      await h.key('ctrl+a', 'BackSpace');
      await h.type(MASTER);
      await h.key('Return');
      await until('the vault', async () => (await active(app)) === 'app', 60000);
      assert.deepEqual((await listTitles(app)).sort(), ['Git 服务器', '邮箱 demo'].sort());
      assert.deepEqual(leaks(app), []);
    } finally {
      await app.stop();
    }

    // Restart: the unlock card for the same file, and the entries are there.
    app = await launch({ env: { VAULT_HOME: home } });
    try {
      const report = await bootReport(app);
      assert.equal(report.vault['存在'], true);
      assert.deepEqual(failedChecks(report, { vaultOpen: false }), []);
      const h = await hands(app);
      await unlockWith(app, h, MASTER);
      assert.deepEqual((await listTitles(app)).sort(), ['Git 服务器', '邮箱 demo'].sort());
      await h.click('#list .item');
      assert.equal(await app.eval('document.querySelector(".row[data-field=\\"账号\\"] [data-copy]").dataset.copy'), await app.eval('document.querySelector("#list .item.on .item-sub").textContent'));
      await app.screenshot('build/e2e-app-5-restarted.png');
      assert.deepEqual(leaks(app), []);
    } finally {
      await app.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});

/** A start on a seeded development vault, with the self-check's report checked. */
async function devVault(extra = {}) {
  const app = await launch({ env: { VAULT_DEV: 'unlocked,seed', VAULT_DEV_PASSWORD: DEV_PASSWORD, ...extra } });
  const report = await bootReport(app, 90000);
  return { app, report };
}

test('the self-check on a development vault passes every check and ends on the vault', async () => {
  const { app, report } = await devVault();
  try {
    assert.deepEqual(failedChecks(report, { vaultOpen: true }), []);
    assert.deepEqual(report.devFlags, ['unlocked', 'seed']);
    assert.equal(report.vault['条目'], 29);
    assert.equal(report.vault['分类'], 5);
    assert.equal(report.vault['文件头'].preset, '均衡');
    assert.equal(report.editorCategory['末项是新建分类'], true);
    assert.equal(await active(app), 'app');
    assert.equal(await app.eval('document.querySelector("#pane-vault").classList.contains("is-active")'), true);
    assert.equal(await editorOpen(app), false);
    assert.equal(app.lines.some((l) => l.startsWith('[前端')), false, app.lines.filter((l) => l.startsWith('[前端')).join('\n'));
  } finally {
    await app.stop();
  }
});

test('a lock asked for while the editor holds a draft asks first; 放弃并锁定 closes it and drops its input', async () => {
  const { app } = await devVault();
  try {
    const h = await hands(app);
    const before = (await listTitles(app)).length;
    await h.key('ctrl+n');
    await until('the editor', () => editorOpen(app));
    await h.type('没保存的条目');
    await h.click('#f-pw');
    await h.type('Fake!Draft-1');
    await h.key('ctrl+l');
    const question = 'body > .mask:not(#editor-mask)';
    await until('the lock question', async () => (await text(app, `${question} h2`)) === '锁定前放弃编辑器里的改动？');
    // Asked over the unlock view: the draft is not on screen while the user decides.
    assert.equal(await active(app), 'unlock');
    const index = await app.eval(`[...document.querySelectorAll('${question} .modal-foot button')].findIndex((b) => b.textContent === '放弃并锁定')`);
    assert.ok(index >= 0, 'the question offers 放弃并锁定');
    await h.click(`${question} .modal-foot button:nth-child(${index + 1})`);
    await until('the unlock view', async () => (await active(app)) === 'unlock');
    assert.equal(await editorOpen(app), false);
    assert.equal(await app.eval('document.body.innerText.includes("没保存的条目") || document.body.innerText.includes("Fake!Draft-1")'), false);
    await app.screenshot('build/e2e-app-6-locked-from-editor.png');
    await unlockWith(app, h, DEV_PASSWORD);
    assert.equal((await listTitles(app)).length, before);
  } finally {
    await app.stop();
  }
});

test('删除 in the editor asks over the editor; 取消 goes back to it with the changes, 删除 deletes and closes it', async () => {
  const { app } = await devVault();
  try {
    const h = await hands(app);
    const before = await listTitles(app);
    await h.click('#list .item');
    await h.click('#detail [data-act="edit"]');
    await until('the editor', () => editorOpen(app));
    const title = await value(app, '#f-title');
    await h.click('#f-notes');
    await h.key('ctrl+End');
    await h.type(' changed');
    await h.click('#f-user');
    await h.key('ctrl+a');
    await h.type('someone.else');
    const changed = { notes: await value(app, '#f-notes'), user: await value(app, '#f-user') };
    assert.ok(changed.notes.endsWith(' changed') && changed.user === 'someone.else', JSON.stringify(changed));

    const question = 'body > .mask:not(#editor-mask)';
    const asked = () => app.eval(`document.querySelector('${question} h2')?.textContent ?? null`);
    await h.click('#editor-delete');
    await until('the delete question', async () => (await asked()) === `删除“${title}”？`);
    assert.equal(await editorOpen(app), true, 'the editor stays behind the question');
    await h.click(`${question} [data-role="cancel"]`);
    await until('the question to go', async () => (await asked()) === null);
    assert.equal(await editorOpen(app), true);
    assert.deepEqual({ notes: await value(app, '#f-notes'), user: await value(app, '#f-user') }, changed);
    assert.deepEqual(await listTitles(app), before);
    await app.screenshot('build/e2e-app-6b-delete-kept.png');

    await h.click('#editor-delete');
    await until('the delete question again', async () => (await asked()) === `删除“${title}”？`);
    await h.click(`${question} [data-role="ok"]`);
    await until('the editor to close', async () => !(await editorOpen(app)));
    assert.equal((await listTitles(app)).length, before.length - 1);
  } finally {
    await app.stop();
  }
});

test('the auto-lock after the idle time shows the unlock view with the reason', async () => {
  // The seeded vault is made first: with a 3-second idle time the lock would
  // otherwise fire while the development vault is still being filled.
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-autolock-'));
  try {
    const first = await devVault({ VAULT_HOME: home });
    await first.app.stop();
    const { app } = await devVault({ VAULT_HOME: home, VAULT_AUTOLOCK_SECONDS: '3' });
    try {
      await until('the auto-lock', async () => (await active(app)) === 'unlock', 30000);
      await until('the reason', async () => (await text(app, '#lock-msg')) === '长时间未操作，已锁定', 10000);
      assert.equal(await editorOpen(app), false);
      await app.screenshot('build/e2e-app-7-autolocked.png');
      const h = await hands(app);
      await unlockWith(app, h, DEV_PASSWORD);
      assert.equal((await listTitles(app)).length, 29);
    } finally {
      await app.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});

test('Ctrl+C copies the current field, or the selection when there is one', async () => {
  const { app } = await devVault();
  try {
    const h = await hands(app);
    await h.click('#list .item');
    const password = await app.eval('document.querySelector(".row[data-field=\\"密码 / 密钥\\"] [data-copy]").dataset.copy');
    const user = await app.eval('document.querySelector(".row[data-field=\\"账号\\"] [data-copy]").dataset.copy');

    // Nothing selected, no row touched: the password.
    await h.key('ctrl+c');
    await until('the password in the clipboard', () => clipboardText(h.env) === password, 5000);
    assert.equal(clipboardText(h.env, 'x-kde-passwordManagerHint'), 'secret');

    // The user-name row pressed: that field.
    await h.click('.row[data-field="账号"] .row-k');
    await h.key('ctrl+c');
    await until('the user name in the clipboard', () => clipboardText(h.env) === user, 5000);

    // A word of the notes selected by a double click: the system copies it.
    await h.click('.detail-body .block-v', { count: 2 });
    const selected = await app.eval('getSelection().toString()');
    assert.ok(selected.trim().length > 0, 'a selection');
    await h.key('ctrl+c');
    await until('the selection in the clipboard', () => clipboardText(h.env) === selected, 5000);
    // The system's copy of a selection is no secret of the vault's: unmarked.
    assert.equal(clipboardTargets(h.env).includes('x-kde-passwordManagerHint'), false);

    // Text selected in the search field: the field's own copy.
    await h.click('#search');
    await h.type('demo');
    await h.key('ctrl+a', 'ctrl+c');
    await until('the search text in the clipboard', () => clipboardText(h.env) === 'demo', 5000);
    await app.screenshot('build/e2e-app-8-copy.png');
  } finally {
    await app.stop();
  }
});


test('tabbing between the two password fields keeps the ASCII group; leaving them gives Russian back', async () => {
  const app = await launch({
    env: { XKB_GROUP_SCRIPT: XKB_GROUP },
    prelude: 'setxkbmap -layout us,ru && python3 -c "$XKB_GROUP_SCRIPT" 1 >/dev/null',
  });
  try {
    await bootReport(app);
    const h = await hands(app);
    const group = () => xkbGroup(h.env);
    await h.click('#new-name');
    await until('Russian in the name field', () => group() === 1, 5000);
    await h.click('#new-pw');
    await until('US in the password field', () => group() === 0, 5000);
    await h.key('Tab');
    assert.equal(await focusedId(app), 'new-pw2');
    await sleep(400);
    assert.equal(group(), 0, 'still US in the second password field');
    await h.key('Tab');
    assert.notEqual(await focusedId(app), 'new-pw2');
    await until('Russian again after leaving the password fields', () => group() === 1, 5000);
  } finally {
    await app.stop();
  }
});

test('the development view switches take effect when the start ends', async () => {
  const { app, report } = await devVault({ VAULT_DEV: 'unlocked,seed,cats,focus,editor,settings:data' });
  try {
    assert.deepEqual(failedChecks(report, { vaultOpen: true }), []);
    assert.equal(await editorOpen(app), true, 'editor');
    assert.equal(await value(app, '#f-title'), await app.eval('document.querySelector("#editor-title").textContent.replace(/^编辑“|”$/g, "")'));
    // cats: the demo colours and order, on the session only
    assert.deepEqual(await app.eval('[...document.querySelectorAll("#cats .cat[data-group]")].map((c) => c.dataset.group).filter((g) => g !== "全部")'),
      ['服务器', '数据库', '办公', '未分类', '云服务']);
    // focus: the ring on the first row
    assert.equal(await app.eval('document.querySelector("#list .item").hasAttribute("data-ring")'), true);
    // settings:data: the panel open, the vault-file group at the top
    assert.equal(await app.eval('document.querySelector("#pane-settings").classList.contains("is-active")'), true);
    await until('the vault-file group scrolled to the top', () => app.eval('(() => { const g = document.querySelector("#set-vault-path").closest(".settings-group"); const p = document.querySelector("#pane-settings"); return Math.abs(g.getBoundingClientRect().top - p.getBoundingClientRect().top) < 80; })()'), 5000);
    await app.screenshot('build/e2e-app-9-dev-switches.png');
  } finally {
    await app.stop();
  }
});

test('an uncaught error and an unhandled rejection reach standard output', async () => {
  const app = await launch();
  try {
    await bootReport(app);
    await app.eval('(setTimeout(() => { throw new Error("e2e 没人接住的错误"); }), Promise.reject(new Error("e2e 没人处理的拒绝")), 1)');
    await app.waitForLine(/^\[前端 +\d+ ms\] .*e2e 没人接住的错误 @ .*:\d+$/, 10000);
    await app.waitForLine(/^\[前端 +\d+ ms\] 未处理的拒绝：.*e2e 没人处理的拒绝$/, 10000);
  } finally {
    await app.stop();
  }
});
