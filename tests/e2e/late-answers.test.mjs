// Answers the host gives long after the bridge last spoke, in the real
// program under zh_CN.UTF-8: WebKit lets go of the script context that the
// page's messages arrive in once the bridge has been quiet for about ten
// seconds, and the next message comes in a new one. A command whose work
// waits on a disk that stopped answering (a FUSE mount whose daemon is
// stopped, as a network disk is after the laptop left its network) is
// answered after that, in whatever order its answers come back; the program
// must stay alive and go on answering. Screenshots: build/e2e-late-*.png.
//
// With LATE_ANSWERS_VALGRIND=1 the program runs under valgrind (WebKit's
// own allocator off, so valgrind sees its memory), which must find no
// invalid access in the window's process; its log is kept as
// build/e2e-late-*-valgrind.log. Slow: the page alone takes many minutes
// to come up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import { chmod, copyFile, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

const VALGRIND = process.env.LATE_ANSWERS_VALGRIND === '1';
const HERE = path.dirname(new URL(import.meta.url).pathname);
// Under valgrind the harness starts a script that runs the program in it
// (the harness takes its program from the environment once, on import).
const VALGRIND_DIR = VALGRIND ? await mkdtemp(path.join(os.tmpdir(), 'kestrelane-late-valgrind-')) : null;
if (VALGRIND) {
  const real = path.resolve(HERE, '../..', process.env.KESTRELANE_BIN ?? 'build/kestrelane-vault');
  const wrapper = path.join(VALGRIND_DIR, 'kestrelane-vault');
  await writeFile(wrapper, `#!/bin/sh\nexec valgrind --log-file="$VALGRIND_LOG" --num-callers=40 ${real} "$@"\n`);
  await chmod(wrapper, 0o755);
  process.env.KESTRELANE_BIN = wrapper;
  process.on('exit', () => rmSync(VALGRIND_DIR, { recursive: true, force: true }));
}
const { desk, launch, ROOT_DIR, until } = await import('./lib.mjs');
const { mountHeld } = await import('./fixtures/holdfs.mjs');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const PASSWORD = 'late-answers-pw';
// Longer than WebKit keeps a quiet bridge's script context.
const QUIET_MS = 12000;
// Waits, stretched for the program under valgrind.
const T = (ms) => (VALGRIND ? ms * 8 : ms);

const state = (app) => app.eval(`(() => {
  const on = (id) => document.getElementById(id)?.classList.contains('is-active') ?? false;
  const hidden = (id) => document.getElementById(id)?.classList.contains('hidden') ?? true;
  return {
    unlock: on('view-unlock'), app: on('view-app'),
    lockCard: !hidden('lock-card'),
    ready: !document.getElementById('lock-pw').disabled,
    lockMsg: document.getElementById('lock-msg')?.textContent ?? '',
    titles: [...document.querySelectorAll('#list .item-title')].map((el) => el.textContent),
  };
})()`);

/** A vault with a cheap key derivation at `file`. */
function makeVault(file) {
  execFileSync('node', [path.join(ROOT_DIR, 'bench/kdf/run.mjs'), path.join(ROOT_DIR, 'bench/ui/make-vault.ts'),
    file, '1', PASSWORD], { stdio: 'inherit' });
}

/** The process of the FUSE daemon serving `mount`. */
function daemonOf(mount) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const argv = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      if (path.basename(argv[0]) === 'holdfs' && argv[3] === mount) return Number(name);
    } catch { /* gone */ }
  }
  throw new Error(`no FUSE daemon for ${mount}`);
}

/**
 * A vault on a mount of its own whose disk can stop answering altogether
 * (every call, reads and looks included, waits while its daemon is stopped),
 * and a data folder on the healthy disk that names it; all goes once `body`
 * is over.
 */
async function onSilentDisk(name, body) {
  const tmp = await mkdtemp(path.join(os.tmpdir(), `kestrelane-late-${name}-`));
  const backing = path.join(tmp, 'backing');
  const mount = path.join(tmp, 'mnt');
  const home = path.join(tmp, 'data');
  await mkdir(backing);
  await mkdir(mount);
  await mkdir(home);
  makeVault(path.join(backing, 'vault.kdbx'));
  const file = path.join(mount, 'vault.kdbx');
  await writeFile(path.join(home, 'config.json'), JSON.stringify({
    autoLockMinutes: 5, clipboardClearSeconds: 30, kdfPreset: '均衡', backupAuto: false, keepVersions: 10, lockOnSleep: true,
    lastOpenedVault: file,
  }));
  const unmount = await mountHeld(backing, path.join(tmp, 'never'), mount);
  const daemon = daemonOf(mount);
  const disk = {
    silent: () => process.kill(daemon, 'SIGSTOP'),
    answers: () => process.kill(daemon, 'SIGCONT'),
  };
  try {
    await body({ tmp, home, file, disk });
  } finally {
    disk.answers();
    if (VALGRIND) await copyFile(path.join(tmp, 'valgrind.log'), path.join(ROOT_DIR, `build/e2e-late-${name}-valgrind.log`)).catch(() => {});
    await unmount();
    await rm(tmp, { recursive: true, force: true });
  }
}

/** The program (under valgrind when asked, its log in `tmp`). */
async function start(tmp, home) {
  const log = VALGRIND ? path.join(tmp, 'valgrind.log') : null;
  // Valgrind sees the memory of WebKit's own allocator only when it is off.
  const env = VALGRIND ? { VAULT_HOME: home, VALGRIND_LOG: log, Malloc: '1' } : { VAULT_HOME: home };
  const app = await launch({ env });
  await app.waitForLine(/页面加载事件: Finished/, T(60000));
  return { app, log };
}

/** What valgrind found wrong in the program's memory so far (none without valgrind). */
function memoryErrors(log) {
  if (!log) return [];
  let text = '';
  try { text = readFileSync(log, 'utf8'); } catch { return []; }
  return text.split('\n').filter((l) => /Invalid (read|write|free)|use of uninitialised|Mismatched free/.test(l));
}

/** Runs `body`; should the program end meanwhile, that is the failure, not the evaluation that lost its page. */
async function whileAlive(app, body) {
  try {
    await body();
  } catch (e) {
    const end = await Promise.race([app.exited, sleep(1000).then(() => null)]);
    if (end) throw new Error(`the program died (${JSON.stringify(end)}):\n${[...app.lines.slice(-6), ...app.errLines.slice(-6)].join('\n')}`);
    throw e;
  }
}

/** Alive: the program's process is there and the page still gets its answers. */
async function stillAnswers(app, file) {
  assert.equal(await Promise.race([app.exited.then((e) => `ended ${JSON.stringify(e)}`), sleep(1500).then(() => 'alive')]), 'alive',
    `the program died:\n${app.lines.slice(-20).join('\n')}\n${app.errLines.slice(-20).join('\n')}`);
  for (const cmd of ['vault_info', 'settings_get', 'vault_info']) {
    const answer = await app.eval(`window.__KESTRELANE__.invoke(${JSON.stringify(cmd)}, {})`);
    if (cmd === 'vault_info') assert.deepEqual([answer.path, answer.exists], [file, true]);
    else assert.equal(answer.lastOpenedVault, file);
  }
}

/** Sends `cmd` (no arguments: nothing of the call is kept by the host but its reply) from the page; its outcome lands in window.__late[name]. */
const sendHeld = (app, name, cmd) => app.eval(`((window.__late ??= {})[${JSON.stringify(name)}] = null,
  window.__KESTRELANE__.invoke(${JSON.stringify(cmd)}, {}).then(
    (v) => { window.__late[${JSON.stringify(name)}] = { ok: true, v }; },
    (e) => { window.__late[${JSON.stringify(name)}] = { ok: false, e: String(e && e.message || e) }; }), 1)`);

test('commands answered after the bridge was quiet for longer than WebKit keeps its script context, round after round and behind a newer call: the program stays alive and answers each one', { timeout: T(240000) }, async () => {
  await onSilentDisk('quiet', async ({ tmp, home, file, disk }) => {
    const { app, log } = await start(tmp, home);
    try {
      await whileAlive(app, async () => {
        await app.waitForLine(/"checkedAt"/, T(120000));
        await until('the unlock card ready', async () => {
          const s = await state(app);
          return s.unlock && s.lockCard && s.ready;
        }, T(60000));
        for (let round = 1; round <= 4; round++) {
          disk.silent();
          await sendHeld(app, 'info', 'vault_info');
          await sendHeld(app, 'backup', 'backup_status');
          await sendHeld(app, 'versions', 'vault_versions');
          // Nothing on the bridge for longer than WebKit keeps its context;
          // then one call more, which comes in a new one, before the disk answers.
          await sleep(QUIET_MS);
          await sendHeld(app, 'newer', 'vault_info');
          await sleep(300);
          disk.answers();
          const late = await until('the late answers', async () => {
            const got = await app.eval('window.__late');
            return got.info && got.backup && got.versions && got.newer ? got : null;
          }, T(20000), 100);
          assert.deepEqual([late.info, late.newer].map((a) => a.ok && a.v.path), [file, file], `round ${round}: ${JSON.stringify(late)}`);
          assert.ok(late.backup.ok && 'configured' in late.backup.v, `round ${round}: ${JSON.stringify(late.backup)}`);
          assert.ok(late.versions.ok && Array.isArray(late.versions.v), `round ${round}: ${JSON.stringify(late.versions)}`);
          await stillAnswers(app, file);
        }
        await app.screenshot('build/e2e-late-quiet.png');
      });
      assert.deepEqual(memoryErrors(log), []);
    } finally {
      disk.answers();
      await app.stop();
    }
  });
});

test('the vault\'s disk silent from the start, the unlock tried by hand after the card says so, the disk answering after a quiet spell: the program stays alive and opens the vault', { timeout: T(240000) }, async () => {
  await onSilentDisk('start', async ({ tmp, home, file, disk }) => {
    disk.silent();
    const { app, log } = await start(tmp, home);
    try {
      await whileAlive(app, async () => {
        await until('the card saying the disk does not answer', async () => {
          const s = await state(app);
          return s.unlock && s.lockCard && /磁盘没有回应/.test(s.lockMsg);
        }, T(90000), 250);
        const d = await desk(app);
        await d.click('#lock-pw');
        await d.type(PASSWORD);
        await d.key('Return');
        await app.screenshot('build/e2e-late-start-tried.png');
        await sleep(QUIET_MS);
        disk.answers();
        await stillAnswers(app, file);
        // The try may have been given up on while the disk was silent: then once more, by hand.
        const s = await until('the vault or the card again', async () => {
          const now = await state(app);
          return now.app || (now.unlock && now.lockCard && now.ready) ? now : null;
        }, T(60000), 250);
        if (!s.app) {
          await d.click('#lock-pw');
          await d.key('ctrl+a');
          await d.type(PASSWORD);
          await d.key('Return');
          await until('the vault view', async () => (await state(app)).app, T(60000), 250);
        }
        await app.screenshot('build/e2e-late-start-open.png');
        await stillAnswers(app, file);
      });
      assert.deepEqual(memoryErrors(log), []);
    } finally {
      disk.answers();
      await app.stop();
    }
  });
});
