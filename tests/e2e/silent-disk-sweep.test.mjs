// The rule that a disk which stops answering never holds the window nor any
// work on another disk, swept through the whole program: the vault's disk,
// then the backup folder's, then an export's is made silent in turn (a FUSE
// mount whose every call waits, looks and reads included), and meanwhile
// every bridge command is called from the page and every file dialog the
// page offers is opened by real clicks and closed with Escape. Throughout:
//   - a command that runs on the window's thread answers within
//     WINDOW_BOUND_MS (a window query in a loop measures it the whole time);
//   - a command whose work lies only on disks that answer returns as it did
//     with nothing silent, in a few seconds;
//   - each dialog's window is on screen within DIALOG_BOUND_MS;
//   - once the disk answers, the program is alive, the page answers, every
//     call still out gets its answer, and every answer that came after the
//     page's own bound gave up is counted by the page.
// The figures (time to each dialog, the window thread's worst answer, the
// late answers) are printed for the notes. Screenshots:
// build/e2e-sweep-*.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { copyFileSync, readFileSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { desk as deskOf, dialogWindow, launch, ROOT_DIR, until } from './lib.mjs';
import { mountHeld } from './fixtures/holdfs.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const PASSWORD = 'silent-sweep-pw';
/** A command on the window's thread, and the window itself, answer within this whatever the disks do. */
const WINDOW_BOUND_MS = 1000;
/** Work on a disk that answers: as with nothing silent, give or take a loaded machine. */
const HEALTHY_MS = 3000;
/** A save or backup run whose backup copy does not land answers after the copy's own wait (5 s). */
const MIRROR_MS = 7500;
/** A file dialog is on screen within this of the click. */
const DIALOG_BOUND_MS = 1000;
/** How long a dialog is waited for before the window's thread counts as held. */
const DIALOG_GIVE_UP_MS = 4000;
/** After the disk answers: the answers still out come within this. */
const SETTLE_MS = 20000;
/** WebKit lets go of the bridge's script context after 10 s without a message. */
const QUIET_MS = 11000;

/** Rejects after `ms` naming `what`, so that a held window thread (the inspector goes through it) fails a step, not the run. */
function within(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  })]).finally(() => clearTimeout(timer));
}

function makeVault(file) {
  execFileSync('node', [path.join(ROOT_DIR, 'bench/kdf/run.mjs'), path.join(ROOT_DIR, 'bench/ui/make-vault.ts'),
    file, '1', PASSWORD], { stdio: 'inherit' });
}

const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

// ------------------------------------------------------------ the page's side

/**
 * Installed in the page: a window query in a loop (the worst answer since
 * the last reset, a call still out counted by its age so far), and calls
 * fired by label whose answers are kept with their times.
 */
const HARNESS = `(() => {
  if (window.__sweep) return 'kept';
  const b = window.__KESTRELANE__;
  const s = window.__sweep = { worst: 0, rounds: 0, outSince: null, running: false, calls: {} };
  s.startProbe = () => {
    if (s.running) return;
    s.running = true;
    (async () => {
      while (s.running) {
        const t0 = performance.now();
        s.outSince = t0;
        try { await b.invoke('shell:window_focused', {}); } catch (e) { /* an answer all the same */ }
        s.worst = Math.max(s.worst, performance.now() - t0);
        s.outSince = null;
        s.rounds += 1;
        await new Promise((r) => setTimeout(r, 100));
      }
    })();
  };
  s.worstNow = () => Math.round(Math.max(s.worst, s.outSince === null ? 0 : performance.now() - s.outSince));
  s.brief = (v) => {
    if (v instanceof ArrayBuffer) return v.byteLength + ' bytes';
    if (v && typeof v === 'object' && v.message !== undefined) v = v.message;
    const t = typeof v === 'string' ? v : JSON.stringify(v);
    return t === undefined ? String(v) : t.slice(0, 160);
  };
  s.fire = (label, cmd, args) => {
    const c = s.calls[label] = { cmd, started: performance.now(), ms: null, ok: null, said: null };
    b.invoke(cmd, args).then(
      (v) => { c.ms = performance.now() - c.started; c.ok = true; c.said = s.brief(v); },
      (e) => { c.ms = performance.now() - c.started; c.ok = false; c.said = s.brief(e); });
    return 1;
  };
  s.report = (labels) => labels.map((l) => {
    const c = s.calls[l];
    return c ? { label: l, ms: c.ms === null ? null : Math.round(c.ms), ok: c.ok, said: c.said && c.said.slice(0, 100),
      out: Math.round(performance.now() - c.started) } : { label: l, missing: true, ms: null };
  });
  return 'installed';
})()`;

/** The page's own count of calls its bound gave up on and of their answers that came later (its timeline). */
const LATE_COUNTS = `(() => {
  const names = performance.getEntriesByType('mark').map((m) => m.name);
  const of = (prefix) => names.filter((n) => n.startsWith(prefix)).map((n) => n.slice(prefix.length));
  return { givenUp: of('bridge-gave-up '), answered: of('bridge-late-answer ') };
})()`;

// ------------------------------------------------------------ the command table

/**
 * Every bridge command, with plausible arguments: read-only or harmless, and
 * writes aimed at the three held disks or the healthy one. `on` lists the
 * held disks the work lies on ('vault', 'backup', 'export'); `window` marks
 * a command answered on the window's thread; `wait` the bound on an answer
 * when none of its disks is silent.
 */
function commandTable(t, phase) {
  const data = readFileSync(t.vaultBacking).toString('base64');
  const token = sha256(t.vaultBacking);
  const argon2 = {
    password: Buffer.from('pw').toString('base64'), salt: Buffer.alloc(16, 7).toString('base64'),
    memoryKiB: 1024, iterations: 1, parallelism: 1, type: 'id', version: 19, length: 32,
  };
  const W = (label, cmd, args = {}) => ({ label, cmd, args, on: [], window: true, wait: WINDOW_BOUND_MS });
  const F = (label, cmd, args, on, wait = HEALTHY_MS) => ({ label, cmd, args, on, window: false, wait });
  return [
    // Work on the held disks first, so that whatever waits behind it shows.
    F('vault_info of the vault', 'vault_info', { path: null }, ['vault']),
    F('vault_read of the vault', 'vault_read', { path: null }, ['vault']),
    F('vault_read of the vault, as bytes', 'vault_read', { path: null, binary: true }, ['vault']),
    F('vault_versions of the vault', 'vault_versions', { path: null }, ['vault']),
    F('vault_write onto the vault', 'vault_write', { data, path: null, expected: token }, ['vault']),
    F('vault_save of the vault', 'vault_save', { data, path: null, expected: token, keepTheirs: false }, ['vault', 'backup'], MIRROR_MS),
    F('vault_set_path to the vault', 'vault_set_path', { path: t.vaultFile }, ['vault']),
    F('vault_move_check to a healthy folder', 'vault_move_check', { dir: t.healthy }, ['vault']),
    F('vault_move to a folder that is not there', 'vault_move', { dir: path.join(t.healthy, 'not-there'), expected: token }, ['vault']),
    F('backup_run by hand', 'backup_run', { manual: true }, ['vault', 'backup'], MIRROR_MS),
    F('backup_status', 'backup_status', {}, ['vault', 'backup']),
    F('settings_update choosing the backup folder again', 'settings_update', { patch: { backupDir: t.backupDir } }, ['vault', 'backup']),
    F('vault_info of a file on the export disk', 'vault_info', { path: path.join(t.exportDir, 'exported.kdbx') }, ['export']),
    F('vault_write exporting to the export disk', 'vault_write', { data, path: path.join(t.exportDir, `${phase}.kdbx`), expected: null }, ['export']),
    F('vault_write exporting onto a file there on the export disk', 'vault_write', { data, path: path.join(t.exportDir, 'exported.kdbx'), expected: null }, ['export']),
    // Work on the healthy disk only (the data folder and a folder beside it).
    F('vault_write exporting to the healthy disk', 'vault_write', { data, path: path.join(t.healthy, `${phase}.kdbx`), expected: null }, []),
    F('vault_write exporting onto a file there on the healthy disk', 'vault_write', { data, path: t.healthyExisting, expected: null }, []),
    F('vault_info of a file on the healthy disk', 'vault_info', { path: t.healthyCopy }, []),
    F('vault_read of a file on the healthy disk', 'vault_read', { path: t.healthyCopy }, []),
    F('vault_read of a file on the healthy disk, as bytes', 'vault_read', { path: t.healthyCopy, binary: true }, []),
    F('vault_versions of a file on the healthy disk', 'vault_versions', { path: t.healthyCopy }, []),
    F('vault_default_path', 'vault_default_path', {}, []),
    F('vault_recover', 'vault_recover', { data }, []),
    F('vault_recoveries', 'vault_recoveries', {}, []),
    F('settings_get', 'settings_get', {}, []),
    F('settings_update of a setting', 'settings_update', { patch: { clipboardClearSeconds: 30 } }, []),
    F('argon2_derive', 'argon2_derive', argon2, []),
    // The window's thread.
    W('lock_status', 'lock_status'),
    W('lock_label', 'lock_label', { reason: 'idle' }),
    W('lock_activity', 'lock_activity'),
    W('lock_configure', 'lock_configure', { minutes: 5, lockOnSleep: true }),
    W('lock_disarm', 'lock_disarm'),
    W('lock_arm', 'lock_arm', { minutes: 5, lockOnSleep: true }),
    W('clipboard_status', 'clipboard_status'),
    W('clipboard_configure', 'clipboard_configure', { seconds: 30 }),
    W('clipboard_copy', 'clipboard_copy', { text: 'sweep' }),
    W('clipboard_arm', 'clipboard_arm'),
    W('clipboard_disarm', 'clipboard_disarm'),
    W('clipboard_clear_now', 'clipboard_clear_now'),
    W('ascii_input', 'ascii_input', { on: false }),
    W('open_entry_url (refused)', 'open_entry_url', { url: 'file:///' }),
    W('open_external (refused)', 'open_external', { url: 'file:///' }),
    W('app_version', 'app_version'),
    W('app_quit with no quit asked', 'app_quit', { now: false }),
    W('argon2_prepare', 'argon2_prepare', { memoryKiB: 1024 }),
    W('settings_choices', 'settings_choices'),
    W('report_boot', 'report_boot', { report: `sweep: ${phase}` }),
    W('report_error', 'report_error', { message: `sweep: ${phase}` }),
    W('dev_flags', 'dev_flags'),
    W('dev_password', 'dev_password'),
    W('shell:window_focused', 'shell:window_focused'),
  ];
}

// ------------------------------------------------------------ the program

const state = (app) => app.eval(`(() => {
  const on = (id) => document.getElementById(id)?.classList.contains('is-active') ?? false;
  const hidden = (id) => document.getElementById(id)?.classList.contains('hidden') ?? true;
  return {
    unlock: on('view-unlock'), app: on('view-app'), settings: on('pane-settings'),
    lockCard: !hidden('lock-card'), createCard: !hidden('lock-create'),
    ready: !document.getElementById('lock-pw').disabled,
    modal: document.querySelector('body > .mask:not(#editor-mask) h2')?.textContent ?? null,
    menu: document.querySelector('.ctxmenu') !== null,
  };
})()`);

async function unlockByHand(d, app) {
  await until('the unlock card ready', async () => {
    const s = await state(app);
    // Seen at the first start only: the card turns to the create card by
    // itself while the start's locks come in. Back to the unlock card, as a
    // person would.
    if (s.createCard) await d.click('#new-back');
    return s.unlock && s.lockCard && s.ready;
  }, 30000);
  await d.click('#lock-pw');
  await d.type(PASSWORD);
  await d.key('Return');
  await until('the vault view', async () => (await state(app)).app, 60000);
}

async function openSettings(d, app) {
  if ((await state(app)).settings) return;
  await d.click('#btn-settings');
  await until('the settings pane', async () => (await state(app)).settings, 20000);
}

async function lockByHand(d, app) {
  await d.key('ctrl+l');
  await until('the lock card', async () => {
    const s = await state(app);
    return s.unlock && s.lockCard;
  }, 10000, 100);
}

async function closeDialog(d, title) {
  const win = dialogWindow(d.env, title);
  if (!win) return;
  d.xdo('windowfocus', '--sync', win);
  d.xdo('key', 'Escape');
  await until(`the dialog "${title}" closed`, () => !dialogWindow(d.env, title), 5000, 50);
  await sleep(200);
}

const vaultMenu = async (d, app, item) => {
  await d.click('#lock-vault');
  await until('the vault menu', async () => (await state(app)).menu, 5000, 50);
  await d.click(`.ctxmenu button[data-i="${item}"]`);
};

/**
 * The file dialogs the page offers, each opened by clicks as a person would:
 * `where` is the screen it starts from (设置 open, or the lock card),
 * `title` the GTK window's, `after` what closes what the page put up
 * around it. The quit question's 导出副本… opens the dialog of 设置's;
 * 在文件管理器中显示 (`reveal`) opens the desktop's file manager, none here.
 */
const DIALOGS = [
  { name: '设置 → 导出副本…', where: 'settings', title: '导出库文件', open: (d) => d.click('#set-export') },
  { name: '设置 → 切换…', where: 'settings', title: '切换密码库', open: (d) => d.click('#set-open-other') },
  {
    // A folder already chosen: its button offers 更改目录… in a menu first.
    name: '设置 → 备份 更改… → 更改目录…', where: 'settings', title: '选择备份目录',
    open: async (d, app) => {
      await d.click('#set-backup-pick');
      await until('the backup folder\'s menu', async () => (await state(app)).menu, DIALOG_GIVE_UP_MS, 50);
      await d.click('.ctxmenu button[data-i="0"]');
    },
  },
  {
    name: '设置 → 移动… → 选择文件夹…', where: 'settings', title: '选择目标文件夹',
    open: async (d, app) => {
      await d.click('#set-move');
      await until('the move dialog', () => app.eval(`document.querySelector('body > .mask [data-role="pick"]') !== null`), 5000, 50);
      await d.click('body > .mask [data-role="pick"]');
    },
    after: async (d, app) => {
      await d.key('Escape');
      await until('the move dialog closed', async () => (await state(app)).modal === null, 5000, 100);
    },
  },
  { name: '设置 → 在文件管理器中显示', where: 'settings', reveal: true },
  { name: '解锁卡片 → 切换密码库…', where: 'lock', title: '切换密码库', open: (d, app) => vaultMenu(d, app, 0) },
  {
    name: '解锁卡片 → 新建密码库… → 选择…', where: 'lock', title: '库文件保存到',
    open: async (d, app) => {
      await vaultMenu(d, app, 1);
      await until('the create card', async () => (await state(app)).createCard, 5000, 50);
      await d.click('#new-loc-pick');
    },
    after: async (d, app) => {
      await d.click('#new-back');
      await until('the unlock card again', async () => (await state(app)).lockCard, 5000, 100);
    },
  },
];

/** 在文件管理器中显示 opens no window of the program's: it asks the desktop, and its answer is a toast. */
const TOAST = `document.querySelector('#toast.on')?.textContent ?? ''`;

// ------------------------------------------------------------ one disk silent

const whileSilent = (silent) => (silent ? `while the ${silent} disk was silent` : 'with every disk answering');

/** Fires every command, the held disk's first, and judges those due an answer. */
async function sweepCommands(ctx, silent, table, problems) {
  const { app } = ctx;
  const onSilent = (c) => silent !== null && c.on.includes(silent);
  for (const c of [...table.filter(onSilent), ...table.filter((c) => !onSilent(c))]) {
    await within(app.eval(`window.__sweep.fire(${JSON.stringify(c.label)}, ${JSON.stringify(c.cmd)}, ${JSON.stringify(c.args)})`),
      5000, `firing ${c.label}`).catch((e) => problems.push(e.message));
  }
  const due = table.filter((c) => !onSilent(c));
  let seen = [];
  await until('the answers due', async () => {
    seen = await within(app.eval(`window.__sweep.report(${JSON.stringify(due.map((c) => c.label))})`), 5000, 'reading the answers')
      .catch(() => seen);
    return seen.length === due.length && seen.every((r) => r.ms !== null);
  }, Math.max(...due.map((c) => c.wait)) + 500, 200).catch(() => {});
  for (const c of due) {
    const r = seen.find((x) => x.label === c.label);
    const ref = ctx.reference?.[c.key];
    if (!r || r.ms === null) problems.push(`${c.cmd} (${c.key}) gave no answer within ${c.wait} ms ${whileSilent(silent)}`);
    else if (r.ms > c.wait) problems.push(`${c.cmd} (${c.key}) answered after ${r.ms} ms ${whileSilent(silent)} (bound ${c.wait} ms): ${r.said}`);
    else if (ref && ref.ok !== r.ok) problems.push(`${c.cmd} (${c.key}) answered ${r.ok ? 'ok' : `with a failure, "${r.said}",`} ${whileSilent(silent)}; with every disk answering: ${ref.ok ? 'ok' : ref.said}`);
  }
  return seen;
}

/** 在文件管理器中显示 from 设置: the time to its toast (no desktop here answers it). */
async function reveal(app, d) {
  const before = await app.eval(TOAST);
  const t0 = Date.now();
  await d.click('#set-reveal');
  const said = await until('the reveal\'s answer', async () => {
    const now = await within(app.eval(TOAST), 5000, 'the toast');
    return now && now !== before ? now : null;
  }, 8000, 50).catch(() => null);
  return { ms: said ? Date.now() - t0 : null, said: said ?? 'no toast within 8 s' };
}

/** Whether the window's thread has let a window query wait past the bound (or the inspector, which it serves, does not answer). */
const windowHeld = (app) => within(app.eval(`window.__sweep.outSince !== null && performance.now() - window.__sweep.outSince > ${WINDOW_BOUND_MS}`),
  3000, 'the window query loop').catch(() => true);

/** Opens each dialog, times it, closes it; stops at the first that does not come (the window's thread is then held). */
async function sweepDialogs(ctx, silent, phase, problems) {
  const { app, d } = ctx;
  const shown = [];
  let held = null;
  for (const [i, dialog] of DIALOGS.entries()) {
    if (held) {
      shown.push({ name: dialog.name, ms: null, skipped: held });
      continue;
    }
    try {
      const now = await state(app);
      if (dialog.where === 'lock' && !now.unlock) await lockByHand(d, app);
      if (dialog.where === 'lock' && now.createCard) await d.click('#new-back');
      if (dialog.where === 'settings' && now.app && !now.settings) await openSettings(d, app);
      if (dialog.reveal) {
        const r = await reveal(app, d);
        shown.push({ name: dialog.name, ...r, reveal: true });
        if (r.ms === null) held = `${dialog.name} had not answered`;
        continue;
      }
      await dialog.open(d, app);
      const clicked = Date.now();
      const win = await until(`the dialog "${dialog.title}"`, () => dialogWindow(d.env, dialog.title), DIALOG_GIVE_UP_MS, 25)
        .catch(() => null);
      const ms = win ? Date.now() - clicked : null;
      shown.push({ name: dialog.name, ms });
      if (!win) {
        await app.screenshot(`build/e2e-sweep-${phase}-held.png`);
        problems.push(`the dialog "${dialog.title}" (${dialog.name}) was not on screen ${DIALOG_GIVE_UP_MS} ms after the click ${whileSilent(silent)}`);
        if (await windowHeld(app)) held = `the window's thread was still held by "${dialog.title}"`;
        continue;
      }
      if (ms > DIALOG_BOUND_MS) problems.push(`the dialog "${dialog.title}" (${dialog.name}) took ${ms} ms to appear ${whileSilent(silent)} (bound ${DIALOG_BOUND_MS} ms)`);
      await app.screenshot(`build/e2e-sweep-${phase}-${i}.png`);
      await closeDialog(d, dialog.title);
      if (dialog.after) await dialog.after(d, app);
    } catch (e) {
      problems.push(`${dialog.name} ${whileSilent(silent)}: ${e.message.split('\n')[0]}`);
      shown.push({ name: dialog.name, ms: null, failed: e.message.split('\n')[0] });
      // Only a held window thread stops the rest; a page that waits on its own is one failure.
      if (await windowHeld(app)) held = `the window's thread was held after ${dialog.name}`;
      else if ((await state(app)).menu) await d.key('Escape');
    }
  }
  return { shown, held };
}

/**
 * The command table and the dialogs with the disk `silent` held (null: the
 * reference run, every disk answering), then the disk let go. Returns what
 * was seen; `problems` gathers every broken rule in words.
 */
async function sweep(ctx, silent) {
  const { app, d, t } = ctx;
  const phase = silent ?? 'none';
  const problems = [];
  const figures = { phase };
  const table = commandTable(t, phase).map((c) => ({ ...c, key: c.label, label: `${phase}: ${c.label}` }));

  await ctx.healthyScreen();
  await app.eval(HARNESS);
  await app.eval('(window.__sweep.worst = 0, window.__sweep.startProbe(), 1)');
  if (silent) await writeFile(t.disks[silent].control, '');
  const heldAt = Date.now();

  figures.answers = await sweepCommands(ctx, silent, table, problems);
  const dialogs = await sweepDialogs(ctx, silent, phase, problems);
  figures.dialogs = dialogs.shown;
  figures.windowWorstMs = await within(app.eval('window.__sweep.worstNow()'), 5000, 'the window query loop').catch(() => null);

  // The bridge says nothing for longer than WebKit keeps its script context,
  // then the disk answers: the late answers come into a context let go of.
  if (silent === 'vault') {
    await within(app.eval('(window.__sweep.running = false, 1)'), 5000, 'stopping the window query loop').catch(() => {});
    await sleep(QUIET_MS);
  }
  if (silent) {
    await rm(t.disks[silent].control, { force: true });
    figures.heldMs = Date.now() - heldAt;
  }

  // Alive, answering, every answer in.
  const gone = await Promise.race([app.exited, sleep(3000).then(() => null)]);
  if (gone) {
    problems.push(`the program ended when the ${silent} disk answered (code ${gone.code}, signal ${gone.signal}): ${app.errLines.slice(-5).join(' | ')}`);
    return { problems, figures, ended: true };
  }
  const version = await within(app.eval(`window.__KESTRELANE__.invoke('app_version', {})`), 5000, 'app_version').catch((e) => e);
  if (typeof version !== 'string') problems.push(`the page did not answer after the ${silent} disk answered: ${version.message}`);
  if (figures.windowWorstMs === null) {
    figures.windowWorstMs = await within(app.eval('window.__sweep.worstNow()'), 5000, 'the window query loop').catch(() => null);
  }
  if (figures.windowWorstMs === null || figures.windowWorstMs > WINDOW_BOUND_MS) {
    problems.push(`the window's thread took ${figures.windowWorstMs ?? 'longer than the whole phase'} ms to answer a window query ${whileSilent(silent)} (bound ${WINDOW_BOUND_MS} ms)`);
  }
  for (const title of new Set(DIALOGS.map((x) => x.title))) {
    if (dialogWindow(d.env, title)) await closeDialog(d, title).catch(() => {});
  }
  const labels = table.map((c) => c.label);
  let last = [];
  await until('every answer', async () => {
    last = await within(app.eval(`window.__sweep.report(${JSON.stringify(labels)})`), 5000, 'reading the answers').catch(() => last);
    return last.length === labels.length && last.every((r) => r.ms !== null);
  }, SETTLE_MS, 250).catch(() => {});
  const never = last.filter((r) => r.ms === null).map((r) => r.label);
  if (never.length) problems.push(`no answer ${SETTLE_MS} ms after the ${silent} disk answered: ${never.join('; ')}`);
  figures.afterSilence = last.filter((r) => r.ms !== null && table.some((c) => c.label === r.label && silent && c.on.includes(silent)))
    .map((r) => ({ label: r.label, ms: r.ms, said: r.said }));

  // The page's own calls that its bound gave up on: each late answer counted.
  const late = await within(app.eval(LATE_COUNTS), 5000, 'the page\'s late answers').catch(() => null);
  if (late) {
    const missing = [...late.givenUp];
    for (const a of late.answered) missing.splice(missing.indexOf(a), 1);
    figures.late = { givenUp: late.givenUp.length, answered: late.answered.length, commands: [...new Set(late.givenUp)].join(', ') };
    if (missing.length) problems.push(`after the ${silent} disk answered, the page had given up on ${late.givenUp.length} calls and counted no late answer for: ${missing.join(', ')}`);
  } else {
    problems.push(`the page's count of late answers could not be read after the ${silent} disk answered`);
  }
  return { problems, figures, ended: false };
}

// ------------------------------------------------------------ the run

function printFigures(f) {
  const say = (line) => console.log(`[sweep] ${line}`);
  say(f.phase === 'none' ? 'every disk answering:' : `the ${f.phase} disk silent${f.heldMs ? ` (${(f.heldMs / 1000).toFixed(1)} s)` : ''}:`);
  say(`  the window's thread, worst answer to a window query: ${f.windowWorstMs ?? '(none)'} ms`);
  for (const x of f.dialogs ?? []) {
    if (x.reveal) say(`  ${x.name}: ${x.ms !== null ? `answered after ${x.ms} ms: ${x.said}` : x.said}`);
    else say(`  ${x.name}: ${x.ms !== null ? `on screen after ${x.ms} ms` : x.skipped ? `not tried: ${x.skipped}` : x.failed ?? `not on screen within ${DIALOG_GIVE_UP_MS} ms`}`);
  }
  for (const a of f.afterSilence ?? []) say(`  work on the silent disk: ${a.label} answered after ${a.ms} ms (${a.said})`);
  if (f.late) say(`  the page's late answers: ${f.late.answered} of the ${f.late.givenUp} calls its bound gave up on (${f.late.commands || 'none'})`);
}

test('with the vault\'s, then the backup folder\'s, then an export\'s disk silent: the window answers, the other disks\' work returns, every dialog opens, and every late answer lands safely', { timeout: 420000 }, async () => {
  const tmp = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-sweep-'));
  const disks = {};
  const unmounts = [];
  let app;
  try {
    for (const name of ['vault', 'backup', 'export']) {
      const backing = path.join(tmp, `${name}-backing`);
      const mount = path.join(tmp, `${name}-disk`);
      await mkdir(backing);
      await mkdir(mount);
      disks[name] = { backing, mount, control: path.join(tmp, `${name}-silent`) };
    }
    const healthy = path.join(tmp, 'healthy');
    const home = path.join(tmp, 'data');
    await mkdir(healthy);
    await mkdir(home);
    await mkdir(path.join(disks.backup.backing, 'copies'));
    const vaultBacking = path.join(disks.vault.backing, 'vault.kdbx');
    makeVault(vaultBacking);
    const t = {
      disks, healthy, vaultBacking,
      vaultFile: path.join(disks.vault.mount, 'vault.kdbx'),
      backupDir: path.join(disks.backup.mount, 'copies'),
      exportDir: disks.export.mount,
      healthyCopy: path.join(healthy, 'copy.kdbx'),
      healthyExisting: path.join(healthy, 'existing.kdbx'),
    };
    copyFileSync(vaultBacking, t.healthyCopy);
    copyFileSync(vaultBacking, t.healthyExisting);
    copyFileSync(vaultBacking, path.join(disks.export.backing, 'exported.kdbx'));
    for (const name of Object.keys(disks)) {
      unmounts.push(await mountHeld(disks[name].backing, disks[name].control, disks[name].mount, { HOLDFS_SILENT: '1' }));
    }
    await writeFile(path.join(home, 'config.json'), JSON.stringify({
      autoLockMinutes: 5, clipboardClearSeconds: 30, kdfPreset: '均衡', backupDir: t.backupDir, backupAuto: true,
      keepVersions: 10, lockOnSleep: true, lastOpenedVault: t.vaultFile,
    }));

    app = await launch({ env: { VAULT_HOME: home } });
    await app.waitForLine(/"checkedAt"/, 60000);
    const d = await deskOf(app);
    const ctx = {
      app, d, t, reference: null,
      /** Unlocked by hand (again, after a phase that locked), with 设置 open. */
      async healthyScreen() {
        const s = await state(app);
        if (s.createCard) await d.click('#new-back');
        if (s.unlock) await unlockByHand(d, app);
        await openSettings(d, app);
      },
    };

    const runs = [await sweep(ctx, null)];
    ctx.reference = Object.fromEntries(runs[0].figures.answers.map((r) => [r.label.slice('none: '.length), r]));
    for (const silent of ['vault', 'backup', 'export']) {
      if (runs.at(-1).ended) break;
      runs.push(await sweep(ctx, silent));
    }
    for (const r of runs) printFigures(r.figures);
    const problems = runs.flatMap((r) => r.problems);
    for (const p of problems) console.log(`[sweep] FAIL ${p}`);
    assert.deepEqual(problems, []);
  } finally {
    for (const name of Object.keys(disks)) await rm(disks[name].control, { force: true });
    if (app) await app.stop();
    for (const unmount of unmounts.reverse()) await unmount();
    await rm(tmp, { recursive: true, force: true });
  }
});
