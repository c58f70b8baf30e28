// The real program under Xvfb: start-up lines, the served page, the bridge
// in both directions, refusals, the timed exit and a screenshot.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, BIN, until } from './lib.mjs';

const BUILD_DIR = path.dirname(BIN);
const PAGE_URL = 'kestrelane://app/index.html';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('a normal run: lines, page, bridge, events, refusals, screenshot', async (t) => {
  const app = await launch({ env: { VAULT_DEV: 'demo, x' } });
  try {
    await app.waitForLine(/页面加载事件: Finished/);

    await t.test('boot lines in order, Started before Finished', () => {
      const l = app.lines;
      assert.equal(l[0], '[boot] c++ 主函数已启动');
      assert.equal(l[1], `[boot] VAULT_HOME=${app.home}`);
      const load = l.map((s) => s.match(/^\[boot\] 页面加载事件: (Started|Finished) url=(\S+)（进程内 (\d+) ms）$/)).filter(Boolean);
      assert.deepEqual(load.map((m) => [m[1], m[2]]), [['Started', PAGE_URL], ['Finished', PAGE_URL]]);
      assert.ok(Number(load[0][3]) <= Number(load[1][3]));
    });

    await t.test('/index.html is served byte for byte with policy and type', async () => {
      const r = await app.eval(`fetch('/index.html').then(async (r) => {
        const b = new Uint8Array(await r.arrayBuffer());
        let s = ''; for (const x of b) s += String.fromCharCode(x);
        return { status: r.status, type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy'), b64: btoa(s) };
      })`);
      const built = readFileSync(path.join(BUILD_DIR, 'page/index.html'));
      assert.equal(r.status, 200);
      assert.equal(r.type, 'text/html; charset=utf-8');
      assert.match(r.csp, /^default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; .*connect-src 'self' https:\/\//);
      assert.equal(Buffer.from(r.b64, 'base64').equals(built), true);
    });

    await t.test('unknown paths answer 404 under the same policy; scripts are text/javascript', async () => {
      const r = await app.eval(`Promise.all(['/nope.js', '/vendor/argon2-bundled.min.js'].map((p) => fetch(p).then((r) =>
        [r.status, r.headers.get('content-type'), !!r.headers.get('content-security-policy')])))`);
      assert.deepEqual(r, [[404, 'text/plain; charset=utf-8', true], [200, 'text/javascript; charset=utf-8', true]]);
    });

    await t.test('the policy refuses foreign fetches; connect-src names the maker\'s site', async () => {
      const site = JSON.parse(readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), '../../site.json'), 'utf8')).siteOrigin;
      // Blocked before any request leaves the machine.
      const r = await app.eval(`new Promise((resolve) => {
        const seen = [];
        document.addEventListener('securitypolicyviolation', (e) => seen.push([e.effectiveDirective, e.blockedURI]));
        fetch('https://example.org/x').then(() => 'fetched', () => 'refused')
          .then((how) => setTimeout(() => resolve({ how, seen }), 200));
      })`);
      assert.deepEqual(r, { how: 'refused', seen: [['connect-src', 'https://example.org/x']] });
      const csp = await app.eval("fetch('/index.html').then((r) => r.headers.get('content-security-policy'))");
      assert.ok(csp.endsWith(`connect-src 'self' ${site}`), csp);
    });

    await t.test('page to host: commands and the shell\'s rejections', async () => {
      const call = (cmd, args) => app.evalResult(`window.__KESTRELANE__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`);
      assert.deepEqual(await call('dev_flags', { extra: 1 }), { ok: true, value: 'demo, x' });
      assert.deepEqual(await call('dev_password', {}), { ok: true, value: '' });
      assert.deepEqual(await call('dev_flags ', {}), { ok: false, error: 'Command dev_flags  not found' });
      assert.deepEqual(await call('report_error', {}), { ok: false, error: 'invalid args `message` for command `report_error`: command report_error missing required key message' });
      assert.deepEqual(await call('shell:nope', {}), { ok: false, error: 'Command shell:nope not found' });
      assert.deepEqual(await call('shell:reveal', {}), { ok: false, error: 'invalid args `path` for command `shell:reveal`: command shell:reveal missing required key path' });
      assert.deepEqual(await call('report_error', { message: 'e2e 第一行\n第二行' }), { ok: true, value: 'ok' });
      const at = app.lines.findIndex((l) => /^\[前端 +\d+ ms\] e2e 第一行$/.test(l));
      assert.ok(at >= 0, 'error line printed');
      assert.equal(app.lines[at + 1], '第二行');
    });

    await t.test('calls without the bridge key, or with a wrong one, are refused', async () => {
      for (const msg of [{ cmd: 'dev_flags', args: {} }, { key: 'f'.repeat(64), cmd: 'dev_flags', args: {} }, 'dev_flags']) {
        const r = await app.evalResult(`window.webkit.messageHandlers.bridge.postMessage(${JSON.stringify(msg)})`);
        assert.deepEqual(r, { ok: false, error: 'bridge call refused' });
      }
      assert.equal(await app.eval('Object.isFrozen(window.__KESTRELANE__) && Object.keys(window.__KESTRELANE__).join()'), 'invoke,listen,_emit');
    });

    await t.test('host to page: focus events reach a listener', async () => {
      await app.eval('(window.__focus = [], window.__KESTRELANE__.listen("shell://focus", (p) => window.__focus.push(p.focused)), null)');
      const [display, xauth] = readFileSync(path.join(path.dirname(app.home), 'display'), 'utf8').split('\n');
      const env = { ...process.env, DISPLAY: display, XAUTHORITY: xauth };
      const xdo = (...a) => execFileSync('xdotool', a, { env }).toString().trim();
      const mainFocus = xdo('getwindowfocus');
      // A file dialog is a second window to move the X focus to.
      const pending = app.evalResult('window.__KESTRELANE__.invoke("shell:dialog_open", {title: "e2e 焦点"})');
      const dialog = await until('the dialog window', () => {
        try { return xdo('search', '--onlyvisible', '--name', 'e2e 焦点').split('\n')[0]; } catch { return ''; /* not yet */ }
      }, 5000, 100);
      xdo('windowfocus', '--sync', dialog);
      await sleep(300);
      xdo('key', 'Escape');
      assert.deepEqual(await pending, { ok: true, value: null }, 'a cancelled dialog answers null');
      xdo('windowfocus', '--sync', mainFocus);
      await sleep(300);
      const seen = await app.eval('window.__focus');
      assert.ok(seen.includes(false), `focus lost seen: ${seen}`);
      assert.equal(seen.at(-1), true);
      assert.equal(await app.eval('window.__KESTRELANE__.invoke("shell:window_focused", {})'), true);
    });

    await t.test('navigation away from the program\'s origin is refused', async () => {
      await app.eval('(location.href = "https://example.com/", null)');
      await app.eval('(window.__opened = window.open("https://example.com/"), null)');
      await sleep(500);
      assert.equal(await app.eval('location.href'), PAGE_URL);
      assert.equal(app.lines.some((l) => l.includes('url=https:')), false);
      assert.equal(await app.eval('window.__KESTRELANE__.invoke("dev_flags", {})'), 'demo, x');
    });

    await t.test('screenshot of the window', async () => {
      await sleep(300);
      await app.screenshot(path.join(BUILD_DIR, 'e2e-screenshot.png'));
    });
  } finally {
    await app.stop();
  }
});

test('the timed exit ends the process with code 0 after the start-up report', async () => {
  const app = await launch({ env: { VAULT_PERF_EXIT: '0' } });
  try {
    await app.waitForLine(/页面加载事件: Finished/);
    // The page may already send its own report; either one starts the timer.
    await app.evalResult('window.__KESTRELANE__.invoke("report_boot", {report: "e2e 报告"})').catch(() => {});
    const { code, signal } = await app.exited;
    assert.equal(signal, null);
    assert.equal(code, 0);
    const eq = app.lines.indexOf('='.repeat(64));
    assert.ok(eq >= 0, 'framed report printed');
    assert.match(app.lines[eq + 1], /^进程启动到读数送达：\d+ ms$/);
    assert.equal(app.lines[eq + 2], '-'.repeat(64));
  } finally {
    await app.stop();
  }
});

test('runs started together each get a display of their own, and it outlives the program', async () => {
  const apps = await Promise.all([launch(), launch()]);
  try {
    await Promise.all(apps.map((app) => app.waitForLine(/页面加载事件: Finished/)));
    const envs = await Promise.all(apps.map(async (app) => {
      const [display, xauth] = (await readFile(path.join(path.dirname(app.home), 'display'), 'utf8')).split('\n');
      return { ...process.env, DISPLAY: display, XAUTHORITY: xauth };
    }));
    assert.notEqual(envs[0].DISPLAY, envs[1].DISPLAY);
    const xdo = (env, ...a) => execFileSync('xdotool', a, { env, timeout: 10000 }).toString().trim();
    // Each server shows its own program's window.
    for (const [i, app] of apps.entries()) {
      assert.ok(xdo(envs[i], 'search', '--onlyvisible', '--pid', String(await app.programPid())), `window of run ${i}`);
    }

    // The first ends; its display stays until stop(), the other run goes on.
    process.kill(await apps[0].programPid(), 'SIGTERM');
    assert.equal((await apps[0].exited).code, 0);
    assert.match(xdo(envs[0], 'getdisplaygeometry'), /^1920 1080$/);
    await apps[0].stop();
    assert.equal(await apps[1].eval('1 + 1'), 2);
    assert.match(xdo(envs[1], 'getdisplaygeometry'), /^1920 1080$/);
  } finally {
    await Promise.all(apps.map((app) => app.stop()));
  }
});
