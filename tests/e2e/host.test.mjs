// The host under hostile conditions, in the real program under Xvfb:
// signals, a dying web process, the network around the policy, paths and
// special files through the bridge, big payloads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { readlinkSync, statSync } from 'node:fs';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, until } from './lib.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const invoke = (app, cmd, args = {}) =>
  app.eval(`window.__KESTRELANE__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`);

async function xenv(app) {
  const [display, xauth] = (await readFile(path.join(path.dirname(app.home), 'display'), 'utf8')).split('\n');
  return { ...process.env, DISPLAY: display, XAUTHORITY: xauth };
}

// Watches who owns the CLIPBOARD selection (XFixes) and prints one line per
// change: "set <owner>" when a client sets it (owner 0: cleared on
// purpose), "destroyed" / "closed" when the owner's window or connection
// went away without clearing.
const SELECTION_WATCH = `
import ctypes, sys
x = ctypes.CDLL('libX11.so.6'); f = ctypes.CDLL('libXfixes.so.3')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
d = ctypes.c_void_p(x.XOpenDisplay(None))
root = x.XDefaultRootWindow(d)
sel = x.XInternAtom(d, b'CLIPBOARD', 0)
ev_base, err_base = ctypes.c_int(), ctypes.c_int()
f.XFixesQueryExtension(d, ctypes.byref(ev_base), ctypes.byref(err_base))
f.XFixesSelectSelectionInput(d, ctypes.c_ulong(root), ctypes.c_ulong(sel), 7)
x.XSync(d, 0)
print('ready', flush=True)
class Ev(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('subtype', ctypes.c_int),
                ('owner', ctypes.c_ulong), ('selection', ctypes.c_ulong), ('pad', ctypes.c_long * 24)]
e = Ev()
while True:
    x.XNextEvent(d, ctypes.byref(e))
    if e.type == ev_base.value:
        print({0: 'set %d' % e.owner, 1: 'destroyed', 2: 'closed'}.get(e.subtype, '?'), flush=True)
`;

function watchSelection(env) {
  const child = spawn('python3', ['-c', SELECTION_WATCH], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const lines = [];
  let ready;
  const isReady = new Promise((r) => { ready = r; });
  child.stdout.setEncoding('utf8');
  let buf = '';
  child.stdout.on('data', (chunk) => {
    buf += chunk;
    for (let i; (i = buf.indexOf('\n')) >= 0;) {
      const l = buf.slice(0, i);
      buf = buf.slice(i + 1);
      if (l === 'ready') ready(); else lines.push(l);
    }
  });
  return { lines, isReady, stop: () => child.kill() };
}

// The page's own write, armed after it, and the host's copy for the page.
const PAGE_COPY = 'navigator.clipboard.writeText("s3cret").then(() => window.__KESTRELANE__.invoke("clipboard_arm", {}))';
const HOST_COPY = 'window.__KESTRELANE__.invoke("clipboard_copy", { text: "s3cret" })';

test('SIGTERM, SIGINT and SIGHUP end the program through its exit: copy cleared, geometry saved', async (t) => {
  for (const [signal, copy, writer] of [['SIGTERM', PAGE_COPY, 'page'], ['SIGINT', PAGE_COPY, 'page'],
    ['SIGHUP', PAGE_COPY, 'page'], ['SIGTERM', HOST_COPY, 'host']]) {
    await t.test(`${signal}, copied by the ${writer}`, async () => {
      const app = await launch();
      let watch;
      try {
        await app.waitForLine(/页面加载事件: Finished/);
        const env = await xenv(app);
        const win = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(await app.programPid())],
          { env, timeout: 10000 }).toString().trim().split('\n')[0];
        execFileSync('xdotool', ['windowmove', '--sync', win, '300', '200'], { env, timeout: 10000 });
        await sleep(300);
        watch = watchSelection(env);
        await watch.isReady;
        const armed = await app.eval(copy);
        assert.equal(armed.armed, true);
        await until('the selection watcher to see the copy', () => watch.lines.length > 0, 2500, 50);
        assert.match(watch.lines.at(-1) ?? '', /^set [1-9]\d*$/, 'the program owns the clipboard');

        process.kill(await app.programPid(), signal);
        const { code } = await app.exited;
        assert.equal(code, 0, app.lines.join('\n'));
        assert.ok(watch.lines.includes('set 0'), `cleared before the end: ${watch.lines.join(', ')}`);
        const saved = app.lines.find((l) => l.startsWith('[boot] 窗口几何已记下 '));
        assert.ok(saved, app.lines.join('\n'));
        const file = JSON.parse(await readFile(path.join(app.home, 'config.json'), 'utf8'));
        assert.equal(file.window.width, 1080);
      } finally {
        watch?.stop();
        await app.stop();
      }
    });
  }
});

test('a settings file that is a FIFO or a link to /dev/zero does not stop the start', async (t) => {
  for (const kind of ['fifo', 'zero']) {
    await t.test(kind, async () => {
      const app = await launch({
        prelude: kind === 'fifo' ? `mkfifo "$VAULT_HOME/config.json"` : `ln -s /dev/zero "$VAULT_HOME/config.json"`,
      });
      try {
        await app.waitForLine(/页面加载事件: Finished/, 20000);
        const s = await invoke(app, 'settings_get');
        assert.equal(s.autoLockMinutes, 5);
        assert.equal(await invoke(app, 'lock_label', { reason: 'idle' }), '长时间未操作，已锁定');
      } finally {
        await app.stop();
      }
    });
  }
});

test('a vault reached through a relative link: a save writes the linked file, the link stays a link', async () => {
  const app = await launch({
    prelude: `mkdir -p "$VAULT_HOME/../Sync" && printf old > "$VAULT_HOME/../Sync/vault.kdbx" && ln -s ../Sync/vault.kdbx "$VAULT_HOME/vault.kdbx"`,
  });
  try {
    await app.waitForLine(/页面加载事件: Finished/, 20000);
    const saved = await app.eval(`window.__KESTRELANE__.invoke('vault_save',
      { data: new TextEncoder().encode('new bytes').buffer, path: null })`);
    assert.equal(saved.bytes, 9);
    const link = path.join(app.home, 'vault.kdbx');
    assert.equal(readlinkSync(link), '../Sync/vault.kdbx');
    assert.equal(await readFile(path.join(app.home, '..', 'Sync', 'vault.kdbx'), 'utf8'), 'new bytes');
    assert.equal((await invoke(app, 'vault_info')).size, 9);
  } finally {
    await app.stop();
  }
});

test('nothing the page inserts or clicks reaches a local canary server', async () => {
  const seen = [];
  const server = createServer((s) => { seen.push(s.remoteAddress); s.destroy(); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const app = await launch();
  try {
    await app.waitForLine(/页面加载事件: Finished/);
    const steps = {
      preconnect: `const l = document.createElement('link'); l.rel = 'preconnect'; l.href = '${base}/p'; document.head.append(l);`,
      'dns-prefetch': `const l = document.createElement('link'); l.rel = 'dns-prefetch'; l.href = '${base}/q'; document.head.append(l);`,
      prefetch: `const l = document.createElement('link'); l.rel = 'prefetch'; l.href = '${base}/r'; document.head.append(l);`,
      link: `const a = document.createElement('a'); a.href = '${base}/a'; a.textContent = 'a'; document.body.append(a); a.click();`,
      'link _blank': `const a = document.createElement('a'); a.href = '${base}/b'; a.target = '_blank'; a.textContent = 'b'; document.body.append(a); a.click();`,
      'window.open': `window.open('${base}/c');`,
      location: `setTimeout(() => { location.href = '${base}/d'; });`,
      image: `const i = new Image(); i.src = '${base}/i.png'; document.body.append(i);`,
      fetch: `fetch('${base}/f').catch(() => {});`,
    };
    for (const [name, body] of Object.entries(steps)) {
      await app.eval(`(() => { ${body} })()`);
      await sleep(800);
      assert.deepEqual(seen, [], `after ${name}`);
    }
    // Still the program's own page, and the bridge still answers.
    assert.equal(await app.eval('location.origin'), 'kestrelane://app');
    assert.equal(await invoke(app, 'lock_label', { reason: 'idle' }), '长时间未操作，已锁定');
  } finally {
    await app.stop();
    server.close();
  }
});

// Process ids below `root` (children, grandchildren …) whose name starts with `name`.
async function descendants(root, name) {
  const { readdir } = await import('node:fs/promises');
  const parent = new Map();
  const comm = new Map();
  for (const p of await readdir('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const stat = await readFile(`/proc/${p}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      comm.set(Number(p), stat.slice(stat.indexOf('(') + 1, close));
      parent.set(Number(p), Number(stat.slice(close + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const out = [];
  for (const [pid, c] of comm) {
    if (!c.startsWith(name)) continue;
    for (let up = parent.get(pid); up; up = parent.get(up)) if (up === root) { out.push(pid); break; }
  }
  return out;
}

test('when the web process dies the host says so and loads the page again', async () => {
  const app = await launch();
  try {
    await app.waitForLine(/页面加载事件: Finished/);
    const program = await app.programPid();
    const web = await descendants(program, 'WebKitWebProces');
    assert.equal(web.length, 1, 'one web process');
    await app.eval('window.__marker = 1');
    process.kill(web[0], 'SIGKILL');
    const line = await app.waitForLine(/网页进程意外结束/, 20000);
    assert.equal(line, '[boot] 网页进程意外结束（崩溃），重新载入页面：库文件和设置都在磁盘上，只丢了页面里还没保存的改动');
    const finished = () => app.lines.filter((l) => /页面加载事件: Finished/.test(l)).length;
    await until('the page loaded again', () => finished() >= 2, 20000, 100);
    assert.equal(finished(), 2, app.lines.join('\n'));
    // A fresh page with a working bridge (seen through a new inspector
    // connection: the old one does not follow the new web process).
    app.reconnect();
    let marker;
    for (let i = 0; i < 50; i++) {
      try { marker = await app.eval('typeof window.__marker'); break; } catch { await sleep(200); }
    }
    assert.equal(marker, 'undefined');
    assert.equal(await invoke(app, 'lock_label', { reason: 'idle' }), '长时间未操作，已锁定');
    const again = await descendants(program, 'WebKitWebProces');
    assert.equal(again.length, 1);
    assert.notEqual(again[0], web[0]);
  } finally {
    await app.stop();
  }
});

test('bridge arguments: lone surrogates, NUL bytes, "__proto__", empty patches; answer key order', async (t) => {
  const app = await launch();
  const ev = (body) => app.evalResult(`(async () => { const inv = window.__KESTRELANE__.invoke; ${body} })()`);
  try {
    await app.waitForLine(/页面加载事件: Finished/);
    const vault = path.join(app.home, 'v', 'vault.kdbx');

    await t.test('a lone surrogate is refused under its own key as not valid text', async () => {
      const NOT_TEXT = '参数不是有效的文本：含有不成对的 UTF-16 代理项';
      for (const [cmd, args, key] of [
        ['vault_save', `{ data: 'QUJD', path: ${JSON.stringify(vault)} + '\\ud800' }`, 'path'],
        ['vault_save', `{ data: 'QUJD\\udc00', path: ${JSON.stringify(vault)} }`, 'data'],
        ['lock_label', `{ reason: 'a\\udbff' }`, 'reason'],
        ['settings_update', `{ patch: { backupDir: '/b\\ud800' } }`, 'patch'],
      ]) {
        const r = await ev(`return await inv(${JSON.stringify(cmd)}, ${args});`);
        assert.deepEqual(r, { ok: false, error: `invalid args \`${key}\` for command \`${cmd}\`: ${NOT_TEXT}` });
      }
      // A proper pair is fine.
      assert.deepEqual(await ev(`return await inv('lock_label', { reason: '\\ud83d\\ude00' });`), { ok: true, value: '已锁定' });
    });

    await t.test('a NUL byte in a path reaches the host and is refused; nothing is written', async () => {
      const r = await ev(`return await inv('vault_save', { data: 'QUJD', path: ${JSON.stringify(vault)} + '\\u0000.x' });`);
      assert.deepEqual(r, { ok: false, error: `路径里有空字符（NUL），不能用作文件名：${vault}\\0.x` });
      const set = await ev(`return await inv('vault_set_path', { path: '/x/v.kdbx\\u0000y' });`);
      assert.deepEqual(set, { ok: false, error: '路径里有空字符（NUL），不能用作文件名：/x/v.kdbx\\0y' });
      // Showing it in the file manager: refused the same way, not cut to another path.
      for (const shown of [`${vault}\\u0000.x`, 'relative\\u0000']) {
        const r = await ev(`return await inv('shell:reveal', { path: '${shown}' });`);
        assert.deepEqual(r, { ok: false, error: `路径里有空字符（NUL），不能用作文件名：${shown.replace('\\u0000', '\\0')}` });
      }
      const { existsSync } = await import('node:fs');
      assert.equal(existsSync(path.dirname(vault)), false);
      assert.equal(existsSync(path.join(app.home, 'config.json')), false);
    });

    await t.test('an empty patch writes nothing; a "__proto__" key never becomes one', async () => {
      const { existsSync, statSync } = await import('node:fs');
      const empty = await ev(`return await inv('settings_update', { patch: {} });`);
      assert.equal(empty.ok, true);
      assert.equal(empty.value.autoLockMinutes, 5);
      const file = path.join(app.home, 'config.json');
      const before = statSync(file).ino;  // the missing file was made (the defaults)
      assert.equal((await ev(`return await inv('settings_update', { patch: {} });`)).ok, true);
      assert.equal(statSync(file).ino, before, 'not written again');
      // WebKit drops such a key on the way: the bridge refuses the call
      // instead of letting the host answer a different one.
      const proto = await ev(`return await inv('settings_update', { patch: JSON.parse('{"__proto__": {"autoLockMinutes": 1}}') });`);
      assert.deepEqual(proto, { ok: false, error: '参数里有名为“__proto__”的键，传不到宿主' });
      assert.equal(statSync(file).ino, before);
      assert.equal(existsSync(file), true);
    });

    await t.test('arguments nested 30,000 deep are refused and the web process lives on', async () => {
      const deep = await ev(`let v = {}; const top = v; for (let i = 0; i < 30000; i++) { v.a = {}; v = v.a; }
        return await inv('settings_update', { patch: top });`);
      assert.deepEqual(deep, { ok: false, error: '参数嵌套超过 1000 层，传不到宿主' });
      assert.equal(app.lines.some((l) => l.includes('网页进程意外结束')), false);
    });

    await t.test('answers keep their keys in the documented order', async () => {
      const r = await ev(`
        const keys = {};
        keys.settings = Object.keys(await inv('settings_get', {}));
        keys.info = Object.keys(await inv('vault_info', {}));
        keys.save = Object.keys(await inv('vault_save', { data: 'QUJD', path: ${JSON.stringify(vault)} }));
        keys.backup = Object.keys(await inv('backup_status', {}));
        keys.lock = Object.keys(await inv('lock_status', {}));
        keys.clipboard = Object.keys(await inv('clipboard_status', {}));
        return keys;`);
      assert.equal(r.ok, true, r.error);
      assert.deepEqual(r.value, {
        settings: ['autoLockMinutes', 'clipboardClearSeconds', 'kdfPreset', 'backupDir', 'backupAuto', 'keepVersions',
          'lockOnSleep', 'lastOpenedVault', 'lastBackupAt', 'lastBackupError', 'window'],
        info: ['path', 'exists', 'size', 'modifiedAt', 'configured', 'kind', 'head', 'identity', 'defaultPath'],
        save: ['bytes', 'localVersion', 'backup', 'keptCopy', 'token'],
        backup: ['configured', 'auto', 'dir', 'keepVersions', 'lastAt', 'lastError', 'stale', 'lastErrorSystem', 'pending'],
        lock: ['armed', 'idleMinutes', 'lockOnSleep', 'idleSeconds', 'sinceActivityMs', 'fired', 'sessionAway'],
        clipboard: ['armed', 'seconds', 'elapsedMs', 'fired', 'baseline', 'changeCount', 'unchanged'],
      });
    });
  } finally {
    await app.stop();
  }
});

test('vault bytes travel as ArrayBuffers, in the order the calls were made, behind the same key', async (t) => {
  const app = await launch();
  const ev = (body) => app.evalResult(`(async () => { const inv = window.__KESTRELANE__.invoke; ${body} })()`);
  try {
    await app.waitForLine(/页面加载事件: Finished/);
    const vault = path.join(app.home, 'v', 'vault.kdbx');
    const V = JSON.stringify(vault);

    await t.test('a save of raw bytes writes them exactly and a binary read gives them back, with the identity of their file', async () => {
      const r = await ev(`
        const bytes = new Uint8Array(3 * 1048576 + 7);
        for (let i = 0; i < bytes.length; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
        window.__sent = bytes;
        const first = await inv('vault_save', { data: bytes.buffer, path: ${V} });
        const again = await inv('vault_save', { data: bytes.slice(0, 5).buffer, path: ${V} });
        await inv('vault_save', { data: bytes.buffer, path: ${V} });
        const read = await inv('vault_read', { path: ${V}, binary: true });
        const back = new Uint8Array(read.bytes);
        const same = back.length === bytes.length && back.every((b, i) => b === bytes[i]);
        const info = await inv('vault_info', { path: ${V} });
        const empty = await inv('vault_write', { data: new ArrayBuffer(0), path: ${V} + '.empty' });
        const none = await inv('vault_read', { path: ${V} + '.empty', binary: true });
        return { first, again: again.bytes, same, empty, none: none.bytes.byteLength,
          identity: [read.identity, info.identity], base64: (await inv('vault_read', { path: ${V} + '.empty' })) };`);
      assert.equal(r.ok, true, r.error);
      assert.equal(r.value.first.bytes, 3 * 1048576 + 7);
      assert.equal(r.value.first.localVersion, null);
      assert.equal(r.value.again, 5);
      assert.equal(r.value.same, true);
      assert.deepEqual([r.value.empty, r.value.none, r.value.base64], [0, 0, '']);
      // Device, inode, size, then the modification and change times in ns.
      const st = statSync(vault, { bigint: true });
      const ns = (t) => `${t / 1_000_000_000n}.${String(t % 1_000_000_000n).padStart(9, '0')}`;
      const identity = `${st.dev}:${st.ino}:${st.size}:${ns(st.mtimeNs)}:${ns(st.ctimeNs)}`;
      assert.deepEqual(r.value.identity, [identity, identity]);
      const onDisk = await readFile(vault);
      const sent = Buffer.from(await app.eval('Array.from(window.__sent.subarray(0, 64))'));
      assert.equal(onDisk.length, 3 * 1048576 + 7);
      assert.ok(onDisk.subarray(0, 64).equals(sent));
    });

    await t.test('a call made after a big save, not awaited, still sees the save', async () => {
      // The save's 24 MiB body takes the slower way; the info call after
      // it goes as a script message and would overtake it. The host keeps
      // the order in which the calls run; the answers come back by two
      // different ways, so the order in which they arrive is not promised.
      const W = JSON.stringify(path.join(app.home, 'order', 'vault.kdbx'));
      const r = await ev(`
        await inv('vault_save', { data: new ArrayBuffer(16), path: ${W} });
        const before = await inv('vault_versions', { path: ${W} });
        const big = new Uint8Array(24 * 1048576);
        big[0] = 1;
        const save = inv('vault_save', { data: big.buffer, path: ${W} });
        const info = inv('vault_info', { path: ${W} });
        const versions = inv('vault_versions', { path: ${W} });
        const [s, i, v] = await Promise.all([save, info, versions]);
        return { size: i.size, before: before.length, versions: v.length, version: s.localVersion };`);
      assert.equal(r.ok, true, r.error);
      assert.equal(r.value.size, 24 * 1048576, 'vault_info ran after the save');
      assert.ok(r.value.version, 'the save made a version');
      assert.deepEqual([r.value.before, r.value.versions], [0, 1], 'vault_versions ran after the save');
    });

    await t.test('bytes refused the way text is: wrong shapes, lone surrogates, no key', async () => {
      const NOT_TEXT = '参数不是有效的文本：含有不成对的 UTF-16 代理项';
      const r = await ev(`
        const out = {};
        const grab = async (name, p) => { try { out[name] = { ok: true, value: await p }; } catch (e) { out[name] = { ok: false, error: e }; } };
        await grab('view', inv('vault_save', { data: new Uint8Array(4), path: ${V} }));
        await grab('nested', inv('settings_update', { patch: { x: new ArrayBuffer(2) } }));
        await grab('two', inv('vault_save', { data: new ArrayBuffer(2), other: new ArrayBuffer(2), path: ${V} }));
        await grab('surrogate', inv('vault_save', { data: new ArrayBuffer(2), path: ${V} + '\\ud800' }));
        await grab('nul', inv('vault_save', { data: new ArrayBuffer(2), path: ${V} + '\\u0000.x' }));
        await grab('shell', inv('shell:window_focused', { data: new ArrayBuffer(2) }));
        const post = (headers) => fetch('/__bridge', { method: 'POST', body: new ArrayBuffer(2), headers })
          .then(async (r) => r.status + ' ' + await r.text());
        out.noKey = await post({ 'X-Kestrelane-Call': encodeURIComponent(JSON.stringify({ cmd: 'vault_save', args: { path: ${V} }, field: 'data' })) });
        out.wrongKey = await post({ 'X-Kestrelane-Key': 'f'.repeat(64), 'X-Kestrelane-Call': 'x' });
        out.get = await fetch('/__bridge').then(async (r) => r.status + ' ' + await r.text());
        out.after = await inv('lock_label', { reason: 'manual' });
        return out;`);
      assert.equal(r.ok, true, r.error);
      const v = r.value;
      assert.deepEqual(v.view, { ok: false, error: '参数里有类型化数组，传不到宿主：请传它的 ArrayBuffer' });
      assert.deepEqual(v.nested, { ok: false, error: '字节数据只能作为参数的一个键传给宿主' });
      assert.deepEqual(v.two, { ok: false, error: '一次调用只能带一份字节数据' });
      assert.deepEqual(v.surrogate, { ok: false, error: `invalid args \`path\` for command \`vault_save\`: ${NOT_TEXT}` });
      assert.deepEqual(v.nul, { ok: false, error: `路径里有空字符（NUL），不能用作文件名：${vault}\\0.x` });
      assert.deepEqual(v.shell, { ok: false, error: 'Command shell:window_focused not found' });
      assert.deepEqual([v.noKey, v.wrongKey, v.get], ['400 bridge call refused', '400 bridge call refused', '400 bridge call refused']);
      // Refused and failed calls kept their turn: the next one is not held.
      assert.equal(v.after, '已锁定');
      assert.equal((await readFile(vault)).length, 3 * 1048576 + 7, 'nothing refused was written');
    });
  } finally {
    await app.stop();
  }
});
