// The desktop services of the real program under Xvfb: clipboard clearing,
// input-source switching, the auto-lock event, the menu accelerators, the
// window's name, icon, menu and About box as the desktop shows them, and the
// window geometry that survives a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { launch, clipboardText, endingInput, ROOT_DIR, until, XKB_GROUP, xkbGroup } from './lib.mjs';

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

// The two ways a copy reaches the pasteboard: the host writes it for the page
// (the program's copy buttons), or the page writes it and then arms.
const WRITERS = [
  ['the host', (text) => `window.__KESTRELANE__.invoke("clipboard_copy", ${JSON.stringify({ text })})`],
  ['the page, then armed', (text) =>
    `navigator.clipboard.writeText(${JSON.stringify(text)}).then(() => window.__KESTRELANE__.invoke("clipboard_arm", {}))`],
];

for (const [writer, copy] of WRITERS) {
  test(`a copy written by ${writer} is cleared after the delay; a foreign write disarms instead`, async () => {
    const app = await launch();
    try {
      await app.waitForLine(/页面加载事件: Finished/);
      const env = await xenv(app);
      await invoke(app, 'clipboard_configure', { seconds: 2 });

      // The program's own copy.
      const armed = await app.eval(copy('s3cret-1'));
      assert.equal(armed.armed, true);
      assert.equal(armed.unchanged, true, 'the baseline includes the program\'s own write');
      assert.equal(clipboardText(env), 's3cret-1');
      const fired = await until('the clear to fire', async () => (await invoke(app, 'clipboard_status')).fired, 8000, 200);
      assert.equal(fired, true);
      const after = await invoke(app, 'clipboard_status');
      assert.equal(after.armed, false);
      assert.equal(after.unchanged, false);
      assert.equal(clipboardText(env), null, 'the copy is gone');

      // A copy that another program replaces is never cleared.
      await app.eval(copy('s3cret-2'));
      await foreignWrite(env, 'not yours');
      const disarmed = await until('the clear to disarm', async () => !(await invoke(app, 'clipboard_status')).armed, 8000, 200);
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
}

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
    const locks = await until('a lock event', async () => {
      const l = await app.eval('window.__locks');
      return l.length ? l : null;
    }, 8000, 200);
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
    assert.deepEqual(await until('two menu events', async () => {
      const m = await app.eval('window.__menu');
      return m.length === 2 ? m : null;
    }, 8000, 200), ['lock', 'settings']);
  } finally {
    await app.stop();
  }
});

// A session bus of its own for one run: through it GTK publishes its
// widgets on the accessibility bus, and a test reads the words the desktop
// shows (menu items, the About box) from outside the program.
async function sessionBus() {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-bus-'));
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=unix:path=${dir}/bus`, '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  const address = await new Promise((resolve, reject) => {
    readline.createInterface({ input: daemon.stdout }).once('line', resolve);
    daemon.once('exit', () => reject(new Error('dbus-daemon ended')));
  });
  return {
    address,
    async stop() {
      // The group: the daemon and the accessibility bus it started.
      try { process.kill(-daemon.pid, 'SIGTERM'); } catch { /* gone */ }
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// The accessible tree of the process `pid` as JSON: role, name, the key
// binding of an action, whether it is showing, and for what is showing
// its box on the screen. The page's own content is not walked.
const A11Y_TREE = `
import gi, json, sys, time
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi
def node(a, depth):
    role = a.get_role_name()
    out = {'role': role, 'name': a.get_name() or ''}
    act = a.get_action_iface()
    if act is not None and act.get_n_actions() > 0:
        out['keys'] = act.get_key_binding(0) or ''
    out['showing'] = a.get_state_set().contains(Atspi.StateType.SHOWING)
    if out['showing'] and a.get_component_iface() is not None:
        r = a.get_extents(Atspi.CoordType.SCREEN)
        out['box'] = [r.x, r.y, r.width, r.height]
    kids = []
    if depth < 12 and not any(s in role for s in ('document', 'embedded', 'scroll pane')):
        for i in range(a.get_child_count()):
            c = a.get_child_at_index(i)
            if c is not None:
                kids.append(node(c, depth + 1))
    out['children'] = kids
    return out
deadline = time.time() + 10
while True:
    desk = Atspi.get_desktop(0)
    apps = [desk.get_child_at_index(i) for i in range(desk.get_child_count())]
    mine = [a for a in apps if a is not None and a.get_process_id() == int(sys.argv[1])]
    if (mine and mine[0].get_child_count() > 0) or time.time() > deadline:
        print(json.dumps(node(mine[0], 0) if mine else None))
        break
    time.sleep(0.3)
`;

function a11yTree(env, pid) {
  // Debian's own Python: it has the GObject bindings.
  return JSON.parse(execFileSync('/usr/bin/python3', ['-W', 'ignore', '-c', A11Y_TREE, String(pid)], { env, timeout: 30000 }).toString());
}

function a11yFind(tree, test) {
  const out = [];
  const walk = (n) => { if (test(n)) out.push(n); n.children.forEach(walk); };
  if (tree) walk(tree);
  return out;
}

// The mean colour of a picture (or of its middle quarter), to tell the
// product's icon, the page's own picture, from a toolkit's stand-in.
const MEAN = ['-resize', '32x32!', '-format', '%[fx:int(255*mean.r)] %[fx:int(255*mean.g)] %[fx:int(255*mean.b)]', 'info:'];
const meanOf = (file, crop = []) => execFileSync('convert', [file, ...crop, '+repage', ...MEAN]).toString().trim().split(' ').map(Number);
const ICON = path.join(ROOT_DIR, 'public/app-icon.jpg');
const iconMean = () => meanOf(ICON);
const middleOf = (x, y, w, h) => ['-crop', `${Math.round(w / 2)}x${Math.round(h / 2)}+${x + Math.round(w / 4)}+${y + Math.round(h / 4)}`];

function near(got, want, what) {
  assert.ok(got.every((v, i) => Math.abs(v - want[i]) <= 16), `${what}: mean colour ${got} is not the icon's ${want}`);
}

test('the window carries the product: its name and icon, the menu in Chinese, the About box', async (t) => {
  const bus = await sessionBus();
  const app = await launch({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  try {
    await app.waitForLine(/页面加载事件: Finished/);
    const env = { ...(await xenv(app)), DBUS_SESSION_BUS_ADDRESS: bus.address };
    const pid = await app.programPid();
    const win = run(env, 'xdotool', ['getwindowfocus']).trim();
    const geometry = Object.fromEntries(run(env, 'xdotool', ['getwindowgeometry', '--shell', win])
      .trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    const items = (tree, menu) => a11yFind(tree, (n) => n.role === 'menu' && n.name === menu)[0]?.children
      .filter((n) => n.role === 'menu item');

    await t.test('the window manager reads the product\'s title, class and icon', () => {
      const props = run(env, 'xprop', ['-id', win, 'WM_NAME', '_NET_WM_NAME', 'WM_CLASS']);
      assert.match(props, /^WM_NAME\(\w+\) = "Kestrelane 密码管理"$/m, props);
      assert.match(props, /^_NET_WM_NAME\(UTF8_STRING\) = "Kestrelane 密码管理"$/m, props);
      assert.match(props, /^WM_CLASS\(STRING\) = "kestrelane-vault", "Kestrelane"$/m, props);
      // Each icon is width, height and that many ARGB pixels.
      const icon = execFileSync('xprop', ['-id', win, '-notype', '32c', '_NET_WM_ICON'], { env, maxBuffer: 64 << 20 })
        .toString().replace(/^[^=]*=/, '').split(',').map(Number);
      const sizes = [];
      let mean32 = null;
      for (let at = 0; at + 2 <= icon.length && icon[at] > 0;) {
        const [w, h] = [icon[at], icon[at + 1]];
        const px = icon.slice(at + 2, at + 2 + w * h);
        if (w === 32) mean32 = [16, 8, 0].map((s) => Math.round(px.reduce((a, p) => a + ((p >>> s) & 255), 0) / px.length));
        sizes.push(`${w}x${h}`);
        at += 2 + w * h;
      }
      assert.deepEqual(sizes, ['16x16', '24x24', '32x32', '48x48', '64x64', '128x128', '256x256']);
      near(mean32, iconMean(), 'the 32 px window icon');
    });

    await t.test('the title bar shows the product name', async () => {
      const tree = a11yTree(env, pid);
      const frame = a11yFind(tree, (n) => n.role === 'frame')[0];
      assert.equal(frame?.name, 'Kestrelane 密码管理');
      const titles = a11yFind(frame, (n) => n.role === 'label' && n.showing).map((n) => n.name);
      assert.ok(titles.includes('Kestrelane 密码管理'), `labels shown in the title bar: ${JSON.stringify(titles)}`);
      await app.screenshot('build/e2e-desktop-title-full.png');
      execFileSync('convert', [path.join(ROOT_DIR, 'build/e2e-desktop-title-full.png'), '-crop',
        `${geometry.WIDTH}x90+${geometry.X}+${geometry.Y}`, '+repage', path.join(ROOT_DIR, 'build/e2e-desktop-title.png')]);
      await rm(path.join(ROOT_DIR, 'build/e2e-desktop-title-full.png'), { force: true });
    });

    await t.test('the menus open by the keyboard and read in Chinese with Linux shortcuts', async () => {
      run(env, 'xdotool', ['windowfocus', '--sync', win, 'key', 'F10']);
      const first = await until('the application menu', async () => {
        const shown = items(a11yTree(env, pid), 'Kestrelane 密码管理')?.filter((n) => n.showing);
        return shown?.length ? shown : null;
      }, 8000, 200);
      await app.screenshot('build/e2e-desktop-menu-app.png');
      run(env, 'xdotool', ['key', 'Right']);
      const tree = await until('the edit menu', async () => {
        const tr = a11yTree(env, pid);
        return items(tr, '编辑')?.every((n) => n.showing) ? tr : null;
      }, 8000, 200);
      await app.screenshot('build/e2e-desktop-menu.png');
      run(env, 'xdotool', ['key', 'Escape', 'key', 'Escape']);
      assert.ok(first && tree, 'the menus opened');
      const read = (menu) => items(tree, menu).map((n) => `${n.name} ${n.keys.replace(/^;;/, '')}`.trim());
      assert.deepEqual(read('Kestrelane 密码管理'), ['关于 Kestrelane 密码管理', '设置… <Primary>comma', '锁定 <Primary>l',
        '退出 Kestrelane 密码管理 <Primary>q']);
      assert.deepEqual(read('编辑'), ['撤销 <Primary>z', '重做 <Primary><Shift>z', '剪切 <Primary>x', '复制 <Primary>c',
        '粘贴 <Primary>v', '全选 <Primary>a']);
      assert.deepEqual(read('窗口'), ['最小化 <Primary>m', '最大化', '关闭窗口 <Primary>w']);
    });

    await t.test('About shows the icon and the product in Chinese; "关闭" closes it', async () => {
      run(env, 'xdotool', ['windowfocus', '--sync', win, 'key', 'F10']);
      await until('the application menu', async () => items(a11yTree(env, pid), 'Kestrelane 密码管理')?.[0].showing, 8000, 200);
      run(env, 'xdotool', ['key', 'Down', 'key', 'Return']);
      const about = await until('the About box', async () => a11yFind(a11yTree(env, pid), (n) => n.role === 'dialog' && n.showing)[0], 8000, 200);
      assert.ok(about, 'the About box is shown');
      await app.screenshot('build/e2e-desktop-about.png');
      assert.equal(about.name, '关于 Kestrelane 密码管理');
      assert.deepEqual(a11yFind(about, (n) => n.role === 'label' && n.showing).map((n) => n.name),
        ['Kestrelane 密码管理', '1.2.2', '本地加密的 KeePass 密码库']);
      const buttons = a11yFind(about, (n) => n.role.endsWith('button') && n.showing);
      assert.deepEqual(buttons.map((n) => n.name), ['关闭']);
      const [logo] = a11yFind(about, (n) => n.role === 'icon' && n.showing);
      assert.ok(logo, 'an icon is shown');
      // The logo is 128 px, in the middle of its box.
      const [x, y, w, h] = logo.box;
      const [cx, cy] = [x + Math.round(w / 2) - 64, y + Math.round(h / 2) - 64];
      near(meanOf(path.join(ROOT_DIR, 'build/e2e-desktop-about.png'), middleOf(cx, cy, 128, 128)),
        meanOf(ICON, ['-resize', '128x128!', ...middleOf(0, 0, 128, 128)]), `the About box's icon (box ${logo.box})`);

      const [bx, by, bw, bh] = buttons[0].box;
      run(env, 'xdotool', ['mousemove', '--sync', String(bx + Math.round(bw / 2)), String(by + Math.round(bh / 2)), 'click', '1']);
      const gone = await until('the About box to close', async () => !a11yFind(a11yTree(env, pid), (n) => n.role === 'dialog' && n.showing).length, 8000, 200);
      assert.equal(gone, true, 'the About box closed');
      assert.equal(await app.eval('document.title'), 'Kestrelane 密码管理', 'the program lives on');
    });
  } finally {
    await app.stop();
    await bus.stop();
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
    const { code } = await endingInput(app, env, ['key', 'ctrl+q']);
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
