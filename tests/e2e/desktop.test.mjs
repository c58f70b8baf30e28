// The desktop services of the real program under Xvfb: clipboard clearing,
// input-source switching, the auto-lock event, the menu accelerators and the
// window geometry that survives a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launch, clipboardText, XKB_GROUP, xkbGroup } from './lib.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const invoke = (app, cmd, args = {}) =>
  app.eval(`window.__KESTRELANE__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`);

// The X display the program runs on, for outside tools.
async function xenv(app) {
  const dir = path.dirname(app.home);
  const [display, xauth] = (await readFile(path.join(dir, 'display'), 'utf8')).split('\n');
  return { ...process.env, DISPLAY: display, XAUTHORITY: xauth };
}

function run(env, cmd, args, input) {
  return execFileSync(cmd, args, { env, input, timeout: 10000 }).toString();
}

// Another program takes the clipboard: xclip keeps serving it in the
// background until someone else owns the selection or the display ends.
function foreignWrite(env, text) {
  const child = spawn('xclip', ['-i', '-selection', 'clipboard'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  child.stdin.end(text);
  return new Promise((resolve) => child.on('exit', resolve));
}


async function pollUntil(fn, ms = 8000, step = 200) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v || Date.now() > until) return v;
    await sleep(step);
  }
}

test('an armed copy is cleared after the delay; a foreign write disarms instead', async () => {
  const app = await launch();
  try {
    await app.waitForLine(/页面加载事件: Finished/);
    const env = await xenv(app);
    await invoke(app, 'clipboard_configure', { seconds: 2 });

    // The program's own copy: written by the page, then armed.
    const armed = await app.eval(
      'navigator.clipboard.writeText("s3cret-1").then(() => window.__KESTRELANE__.invoke("clipboard_arm", {}))');
    assert.equal(armed.armed, true);
    assert.equal(armed.unchanged, true, 'the baseline includes the page\'s own write');
    assert.equal(clipboardText(env), 's3cret-1');
    const fired = await pollUntil(async () => (await invoke(app, 'clipboard_status')).fired);
    assert.equal(fired, true);
    const after = await invoke(app, 'clipboard_status');
    assert.equal(after.armed, false);
    assert.equal(after.unchanged, false);
    assert.equal(clipboardText(env), null, 'the copy is gone');

    // A copy that another program replaces is never cleared.
    await app.eval('navigator.clipboard.writeText("s3cret-2").then(() => window.__KESTRELANE__.invoke("clipboard_arm", {}))');
    await foreignWrite(env, 'not yours');
    const disarmed = await pollUntil(async () => !(await invoke(app, 'clipboard_status')).armed);
    assert.equal(disarmed, true);
    await sleep(3000);
    const s = await invoke(app, 'clipboard_status');
    assert.equal(s.fired, false);
    assert.equal(clipboardText(env), 'not yours');

    // Nothing armed: clearing now leaves the other program's content alone.
    const now = await invoke(app, 'clipboard_clear_now');
    assert.deepEqual([now.armed, now.fired], [false, false]);
    assert.equal(clipboardText(env), 'not yours');
  } finally {
    await app.stop();
  }
});

test('password fields get the US group and give the Russian one back; the probe reports the same', async () => {
  // The layouts are set before the program starts (the probe looks 2 s after
  // the window appears, too soon to race against on a busy machine); the
  // prelude keeps Xvfb from resetting its keymap when setxkbmap leaves.
  const app = await launch({
    env: { VAULT_INPUT: 'switch', XKB_GROUP_SCRIPT: XKB_GROUP },
    prelude: 'setxkbmap -layout us,ru && python3 -c "$XKB_GROUP_SCRIPT" 1 >/dev/null',
  });
  try {
    await app.waitForLine(/窗口已建立，等待页面/);
    const env = await xenv(app);
    assert.equal(xkbGroup(env), 1, 'the Russian group is active');

    await app.waitForLine(/\[input\] 还原后/, 20000);
    assert.deepEqual(app.lines.filter((l) => l.startsWith('[input]')), [
      '[input] 起始 ru',
      '[input] enter switched=true',
      '[input] 持有时 us（有还原目标=true）',
      '[input] 还原后 ru',
    ]);

    await app.waitForLine(/页面加载事件: Finished/);
    assert.equal(await invoke(app, 'ascii_input', { on: true }), null);
    assert.equal(xkbGroup(env), 0, 'US while the field has the focus');
    assert.equal(await invoke(app, 'ascii_input', { on: false }), null);
    assert.equal(xkbGroup(env), 1, 'Russian again afterwards');
    // Already on an ASCII layout: nothing changes, nothing is held.
    xkbGroup(env, 0);
    await invoke(app, 'ascii_input', { on: true });
    xkbGroup(env, 1);
    await invoke(app, 'ascii_input', { on: false });
    assert.equal(xkbGroup(env), 1);

    // AZERTY types "a" on another key than QWERTY: still an ASCII layout.
    run(env, 'setxkbmap', ['-layout', 'fr,ru']);
    xkbGroup(env, 1);
    await invoke(app, 'ascii_input', { on: true });
    assert.equal(xkbGroup(env), 0, 'French while the field has the focus');
    await invoke(app, 'ascii_input', { on: false });
    assert.equal(xkbGroup(env), 1);
  } finally {
    await app.stop();
  }
});

test('with VAULT_AUTOLOCK_SECONDS=2 an armed lock sends "idle" to the page', async () => {
  const app = await launch({ env: { VAULT_AUTOLOCK_SECONDS: '2' } });
  try {
    await app.waitForLine(/页面加载事件: Finished/);
    await app.eval('(window.__locks = [], window.__KESTRELANE__.listen("vault://lock", (p) => window.__locks.push(p)), 1)');
    const s = await invoke(app, 'lock_arm', { minutes: 5, lockOnSleep: true });
    assert.equal(s.armed, true);
    assert.equal(s.idleSeconds, 2);
    const locks = await pollUntil(async () => {
      const l = await app.eval('window.__locks');
      return l.length ? l : null;
    });
    assert.deepEqual(locks.slice(0, 1), ['idle']);
    assert.equal((await invoke(app, 'lock_status')).fired, 'idle');
  } finally {
    await app.stop();
  }
});

test('Ctrl+L and Ctrl+, reach the page through the menu', async () => {
  const app = await launch();
  try {
    await app.waitForLine(/页面加载事件: Finished/);
    const env = await xenv(app);
    await app.eval('(window.__menu = [], window.__KESTRELANE__.listen("vault://menu", (p) => window.__menu.push(p)), 1)');
    const win = run(env, 'xdotool', ['getwindowfocus']).trim();
    run(env, 'xdotool', ['key', '--clearmodifiers', 'ctrl+l']);
    await app.waitForLine('[boot] 菜单：lock', 5000);
    run(env, 'xdotool', ['windowfocus', '--sync', win, 'key', 'ctrl+comma']);
    await app.waitForLine('[boot] 菜单：settings', 5000);
    assert.deepEqual(await pollUntil(async () => {
      const m = await app.eval('window.__menu');
      return m.length === 2 ? m : null;
    }), ['lock', 'settings']);
  } finally {
    await app.stop();
  }
});

test('Ctrl+Q asks the page first; a page that never answers does not keep the program from ending', async () => {
  const app = await launch();
  try {
    await app.waitForLine(/"checkedAt"/, 60000);
    const env = await xenv(app);
    // The page's only thread spins from here on: nothing it could answer.
    void app.eval('(setTimeout(() => { for (;;) {} }, 50), 1)').catch(() => {});
    await sleep(500);
    const pressed = Date.now();
    run(env, 'xdotool', ['key', '--clearmodifiers', 'ctrl+q']);
    const { code } = await app.exited;
    const waited = Date.now() - pressed;
    assert.equal(code, 0);
    assert.ok(app.lines.includes('[boot] 菜单：quit'), app.lines.join('\n'));
    assert.ok(app.lines.includes('[boot] 页面没有回答退出请求，直接退出'), app.lines.join('\n'));
    assert.ok(waited >= 2500 && waited < 15000, `ended after ${waited} ms`);
  } finally {
    await app.stop();
  }
});

test('the geometry saved at exit comes back at the next start', async () => {
  const home = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-geometry-'));
  const quit = async (app) => {
    const env = await xenv(app);
    run(env, 'xdotool', ['key', 'ctrl+q']);
    const { code } = await app.exited;
    assert.equal(code, 0);
  };
  try {
    await writeFile(path.join(home, 'config.json'), JSON.stringify({
      autoLockMinutes: 5, clipboardClearSeconds: 30, kdfPreset: '均衡', backupAuto: true,
      keepVersions: 10, lockOnSleep: true, window: { x: 100, y: 80, width: 1000, height: 650 },
    }));

    // Restored, then quit without moving: the numbers are equal, nothing is written.
    let app = await launch({ env: { VAULT_HOME: home } });
    try {
      await app.waitForLine(/页面加载事件: Finished/);
      assert.ok(app.lines.includes('[boot] 窗口几何：恢复上次的位置 100,80 与尺寸 1000×650'), app.lines.join('\n'));
      const before = await readFile(path.join(home, 'config.json'), 'utf8');
      await quit(app);
      assert.equal(app.lines.some((l) => l.includes('窗口几何已记下')), false, app.lines.join('\n'));
      assert.equal(await readFile(path.join(home, 'config.json'), 'utf8'), before);
    } finally {
      await app.stop();
    }

    // Moved: saved at exit, and the next start puts it back there.
    app = await launch({ env: { VAULT_HOME: home } });
    let saved;
    try {
      await app.waitForLine(/页面加载事件: Finished/);
      const env = await xenv(app);
      const win = run(env, 'xdotool', ['getwindowfocus']).trim();
      run(env, 'xdotool', ['windowmove', '--sync', win, '400', '300']);
      await sleep(300);
      await quit(app);
      saved = app.lines.find((l) => l.startsWith('[boot] 窗口几何已记下 '));
      assert.match(saved ?? '', /^\[boot\] 窗口几何已记下 \d+,\d+ 1000×650$/, app.lines.join('\n'));
    } finally {
      await app.stop();
    }
    const [, x, y] = saved.match(/记下 (\d+),(\d+) /);
    assert.notEqual(`${x},${y}`, '100,80');
    const file = JSON.parse(await readFile(path.join(home, 'config.json'), 'utf8'));
    assert.deepEqual(file.window, { x: Number(x), y: Number(y), width: 1000, height: 650 });

    app = await launch({ env: { VAULT_HOME: home } });
    try {
      await app.waitForLine(/窗口几何：/);
      assert.ok(app.lines.includes(`[boot] 窗口几何：恢复上次的位置 ${x},${y} 与尺寸 1000×650`), app.lines.join('\n'));
    } finally {
      await app.stop();
    }
  } finally {
    await rm(home, { recursive: true, force: true });
  }
});
