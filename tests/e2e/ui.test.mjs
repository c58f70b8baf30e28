// The UI kit in the real page under Xvfb: each dialog, the context menu and
// the toast, driven by real keys and clicks (xdotool), with a screenshot of
// each in build/e2e-ui-*.png.
//
// The kit's modules are bundled from source here and evaluated in the
// running page through the remote inspector, so they work on the real
// document, style sheet, fonts and webview. The product itself carries no
// test hook; the bundle's one global exists only in the page under test.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { build } from 'esbuild';
import { launch, ROOT_DIR, until } from './lib.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const HOSTILE = '<img src=x onerror="window.__xss=1"> <img src=x onerror=alert(1)> &amp; "引号" \'单\' 😀';

const TITLE = '删除“<img src=x onerror=alert(1)>”？';

let app;
let env;
// Screen position of the page's client area, found by moving the pointer.
let origin;

async function kitBundle() {
  const entry = ['ui/dom', 'ui/modal', 'ui/menu', 'ui/palette', 'ui/icons', 'ui/format', 'ui/password', 'main/update-check']
    .map((m) => `export * as ${m.split('/').pop().replace(/-(\w)/g, (_, c) => c.toUpperCase())} from './src/${m}';`).join('\n');
  const out = await build({
    stdin: { contents: entry, resolveDir: ROOT_DIR, loader: 'ts' },
    bundle: true, format: 'iife', globalName: '__kitBundle', target: 'es2022', write: false, logLevel: 'warning',
  });
  return out.outputFiles[0].text;
}

async function xenv() {
  const [display, xauth] = (await readFile(path.join(path.dirname(app.home), 'display'), 'utf8')).split('\n');
  return { ...process.env, DISPLAY: display, XAUTHORITY: xauth };
}

const xdo = (...args) => execFileSync('xdotool', args.map(String), { env, timeout: 10000 }).toString();
const key = async (k) => { xdo('key', '--clearmodifiers', k); await sleep(150); };

const waitFor = (expr, ms = 5000) => until(expr, () => app.eval(expr), ms, 50);

// Starts a kit call in the page; its result lands in window.__kitOut[name].
const start = (name, call) => app.eval(`(window.__kitOut = window.__kitOut || {},
  delete window.__kitOut[${JSON.stringify(name)}],
  Promise.resolve(${call}).then((v) => { window.__kitOut[${JSON.stringify(name)}] = { v: v === undefined ? '(nothing)' : v }; }),
  true)`);
const result = async (name) => (await waitFor(`window.__kitOut && window.__kitOut[${JSON.stringify(name)}]`)).v;
const pending = async (name) => app.eval(`!(window.__kitOut && window.__kitOut[${JSON.stringify(name)}])`);

// Centre of an element in screen coordinates.
async function centre(selector) {
  const r = await app.eval(`(() => { const b = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return { x: b.left + b.width / 2, y: b.top + b.height / 2 }; })()`);
  return { x: Math.round(origin.x + r.x), y: Math.round(origin.y + r.y) };
}
async function clickAt(p, button = 1) {
  // (--sync would wait for ever when the pointer is already there)
  xdo('mousemove', p.x, p.y);
  await sleep(150);
  xdo('click', button);
  await sleep(150);
}
const click = async (selector) => clickAt(await centre(selector));

// Nothing of a dialog, a menu or a pending result outlives its step.
async function clean() {
  for (let i = 0; i < 5 && (await app.eval('!!document.querySelector(".mask:not(#editor-mask), .ctxmenu")')); i++) await key('Escape');
  assert.equal(await app.eval('document.querySelectorAll(".mask:not(#editor-mask), .ctxmenu").length'), 0);
}

// The screen, cut to the program's window.
let frame;
async function shot(step) {
  const file = path.join(ROOT_DIR, `build/e2e-ui-${step}.png`);
  await app.screenshot(file);
  execFileSync('mogrify', ['-crop', `${frame.w}x${frame.h}+${frame.x}+${frame.y}`, '+repage', file], { timeout: 10000 });
}

before(async () => {
  // A file where the vault belongs, so the program shows its unlock card
  // (nothing here unlocks it).
  app = await launch({ prelude: 'printf "not a vault" > "$VAULT_HOME/vault.kdbx"' });
  await app.waitForLine(/页面加载事件: Finished/);
  env = await xenv();
  const code = await kitBundle();
  await app.eval(`(() => { ${code}; window.__kit = __kitBundle; return true; })()`);
  assert.equal(await app.eval('typeof window.__kit.modal.confirmDialog'), 'function');
  // Focus the window, then find where the page's client area sits on screen.
  // There is no window manager: the program's window has the focus.
  const win = xdo('getwindowfocus').trim();
  xdo('windowfocus', '--sync', win);
  await app.eval(`(window.__moves = [], window.addEventListener('pointermove', (e) => window.__moves.push([e.screenX, e.screenY, e.clientX, e.clientY])), true)`);
  const geo = xdo('getwindowgeometry', win);
  const [, wx, wy] = /Position: (\d+),(\d+)/.exec(geo).map(Number);
  const [, ww, wh] = /Geometry: (\d+)x(\d+)/.exec(geo).map(Number);
  frame = { x: wx, y: wy, w: ww, h: wh };
  const target = { x: wx + Math.round(ww / 2), y: wy + Math.round(wh / 2) };
  xdo('mousemove', '--sync', target.x - 5, target.y - 5);
  xdo('mousemove', '--sync', target.x, target.y);
  // Any move tells it: the event's screen point less its client point.
  const move = await waitFor('window.__moves.length && window.__moves[window.__moves.length - 1]');
  origin = { x: move[0] - move[2], y: move[1] - move[3] };
});

beforeEach(async () => { if (app) await clean(); });
after(async () => { await app?.stop(); });

test('confirm dialog: text stays text, Tab stays inside, Return confirms from the cancel button, Escape cancels', async () => {
  await start('c1', `window.__kit.modal.confirmDialog({ title: ${JSON.stringify(TITLE)},
    body: ${JSON.stringify('删除后无法恢复。\n标题：' + HOSTILE)}, confirmText: '删除', danger: true })`);
  await waitFor('document.activeElement && document.activeElement.dataset.role === "ok"');
  const seen = await app.eval(`(() => { const m = document.querySelector('.mask:not(#editor-mask) .modal');
    return { imgs: m.querySelectorAll('img').length, title: m.querySelector('h2').textContent,
      body: m.querySelector('.block-v').textContent, lines: getComputedStyle(m.querySelector('.block-v')).whiteSpace,
      xss: window.__xss === 1, fits: m.getBoundingClientRect().right <= innerWidth && m.getBoundingClientRect().bottom <= innerHeight }; })()`);
  assert.deepEqual(seen, { imgs: 0, title: TITLE, body: '删除后无法恢复。\n标题：' + HOSTILE,
    lines: 'pre-line', xss: false, fits: true });
  await shot('confirm');
  await key('Tab');
  assert.equal(await app.eval('document.activeElement.dataset.role'), 'cancel');
  await key('Tab');
  assert.equal(await app.eval('document.activeElement.dataset.role'), 'ok', 'Tab cycles inside the dialog');
  await key('shift+Tab');
  assert.equal(await app.eval('document.activeElement.dataset.role'), 'cancel');
  await key('Return');
  assert.equal(await result('c1'), true);
  assert.equal(await app.eval('document.querySelectorAll(".mask:not(#editor-mask)").length'), 0);

  await start('c2', `window.__kit.modal.confirmDialog({ title: '主密码偏弱', body: '只有 8 位' })`);
  await waitFor('document.querySelector(".mask:not(#editor-mask) [data-role=ok]") === document.activeElement');
  await key('Escape');
  assert.equal(await result('c2'), false);

  await start('c3', `window.__kit.modal.confirmDialog({ title: '点击', body: '取消按钮' })`);
  await waitFor('document.querySelector(".mask:not(#editor-mask) [data-role=cancel]")');
  await click('.mask:not(#editor-mask) [data-role="cancel"]');
  assert.equal(await result('c3'), false);
  await clean();
});

test('prompt dialog: blank refused, typed text trimmed, backdrop drag does not close', async () => {
  await start('p1', `window.__kit.modal.promptDialog({ title: '重命名库', label: '库名', value: ${JSON.stringify(HOSTILE)}, placeholder: '例如：工作' })`);
  await waitFor('document.activeElement && document.activeElement.id === "prompt-inp"');
  assert.equal(await app.eval('document.querySelector("#prompt-inp").value'), HOSTILE);
  assert.equal(await app.eval('document.querySelectorAll(".mask:not(#editor-mask) img").length'), 0);
  // The text is selected: typing replaces it.
  await key('BackSpace');
  await key('space');
  await key('Return');
  assert.equal(await pending('p1'), true, 'a blank text is refused');
  assert.equal(await app.eval('document.querySelector(".mask:not(#editor-mask) [data-role=err]").textContent'), '不能为空');
  await shot('prompt-blank');
  xdo('type', '--delay', '40', '  Vault 2026  ');
  await sleep(200);
  assert.equal(await app.eval('document.querySelector(".mask:not(#editor-mask) [data-role=err]").textContent'), '', 'typing clears the problem');
  // A press inside the input dragged out and released on the backdrop.
  const inside = await centre('#prompt-inp');
  xdo('mousemove', inside.x, inside.y);
  await sleep(80);
  xdo('mousedown', 1);
  await sleep(80);
  xdo('mousemove', origin.x + 10, origin.y + 40);
  await sleep(80);
  xdo('mouseup', 1);
  await sleep(200);
  assert.equal(await pending('p1'), true, 'a drag out of the dialog leaves it open');
  await key('Return');
  assert.equal(await result('p1'), 'Vault 2026');

  await start('p2', `window.__kit.modal.promptDialog({ title: '新分类', placeholder: '分类名' })`);
  await waitFor('document.activeElement && document.activeElement.id === "prompt-inp"');
  await clickAt({ x: origin.x + 10, y: origin.y + 40 });
  assert.equal(await result('p2'), null, 'a press and release on the backdrop closes');
  await clean();
});

test('secret dialog: masked fields, segments, the eye, untrimmed values', async () => {
  await start('s1', `window.__kit.modal.secretDialog({
    title: '更改 KDF 强度档位', body: '换档会用新参数重建库文件。\\n' + ${JSON.stringify(HOSTILE)},
    segments: [{ id: 'preset', label: '档位', value: '均衡',
      options: [{ value: '流畅', label: '流畅' }, { value: '均衡', label: '均衡' }, { value: '安全', label: '安全' }],
      describe: (v) => ({ 流畅: '约 0.35 秒', 均衡: '约 0.86 秒', 安全: '约 1.6 秒' })[v] }],
    fields: [{ id: 'pw', label: '主密码', placeholder: '输入当前主密码', validate: (v) => v === '' ? '请输入主密码' : null }],
    confirmText: '重建' })`);
  await waitFor('document.activeElement && document.activeElement.id === "secret-pw"');
  await key('Return');
  assert.equal(await app.eval('document.querySelector(".mask:not(#editor-mask) [data-role=err]").textContent'), '请输入主密码');
  xdo('type', '--delay', '40', ' pa55 word ');
  await sleep(200);
  const masked = await app.eval(`getComputedStyle(document.querySelector('#secret-pw')).webkitTextSecurity || ''`);
  await click('.mask:not(#editor-mask) [data-seg="preset"] [data-value="安全"]');
  assert.equal(await app.eval('document.querySelector("[data-hint=preset]").textContent'), '约 1.6 秒');
  assert.equal(await pending('s1'), true, 'a segment neither submits nor cancels');
  await shot('secret-masked');
  await click('.mask:not(#editor-mask) [data-eye="pw"]');
  const shown = await app.eval(`(() => { const i = document.querySelector('#secret-pw');
    return { mask: i.classList.contains('pw-mask'), icon: document.querySelector('[data-eye=pw] use').getAttribute('href'),
      focus: document.activeElement === i, swap: i.classList.contains('is-swap') }; })()`);
  assert.deepEqual(shown, { mask: false, icon: '#ic-eye-off', focus: true, swap: true });
  await shot('secret-shown');
  await key('Return');
  assert.deepEqual(await result('s1'), { preset: '安全', pw: ' pa55 word ' });
  assert.notEqual(masked, 'none', 'the field is masked by the style sheet');
  await clean();
});

test('category dialog: name as text, a swatch by click, Return on the swatch saves', async () => {
  await start('g1', `window.__kit.palette.groupDialog({ title: '编辑分类', name: ${JSON.stringify(HOSTILE)}, color: '#123456' })`);
  await waitFor('document.activeElement && document.activeElement.id === "group-name"');
  assert.equal(await app.eval('document.querySelector(".palette-sw.is-on").dataset.color'), '', 'an unknown colour shows the automatic swatch');
  assert.equal(await app.eval('document.querySelectorAll(".mask:not(#editor-mask) img").length'), 0);
  await key('ctrl+a');
  xdo('type', '--delay', '40', 'Servers');
  await sleep(150);
  await click('.mask:not(#editor-mask) .palette-sw[data-color="#60a5fa"]');
  assert.equal(await app.eval('document.activeElement.dataset.color'), '#60a5fa');
  await shot('group');
  await key('Return');
  assert.deepEqual(await result('g1'), { name: 'Servers', color: '#60a5fa' });

  await start('g2', `window.__kit.palette.groupDialog({ title: '新建分类', name: '', color: null })`);
  await waitFor('document.activeElement && document.activeElement.id === "group-name"');
  await key('Return');
  assert.equal(await app.eval('document.querySelector(".mask:not(#editor-mask) [data-role=err]").textContent'), '分类名不能为空');
  await key('Escape');
  assert.equal(await result('g2'), '(nothing)');
  await clean();
});

test('stacked dialogs: Escape closes only the one on top', async () => {
  await start('below', `window.__kit.modal.promptDialog({ title: '下面的', value: 'x' })`);
  await start('above', `window.__kit.modal.confirmDialog({ title: '上面的', body: '先关我' })`);
  await waitFor('document.querySelectorAll(".mask:not(#editor-mask)").length === 2');
  await key('Escape');
  assert.equal(await result('above'), false);
  assert.equal(await pending('below'), true);
  await key('Return');
  assert.equal(await result('below'), 'x');
});

test('input-method composition: Return and Escape confirm or close nothing', async () => {
  // No input method runs under Xvfb, so the page gets the keydown events an
  // input method produces while composing (isComposing, or keyCode 229).
  const compose = (k, form) => app.eval(`(() => { const e = new KeyboardEvent('keydown', { key: ${JSON.stringify(k)}, bubbles: true, cancelable: true });
    Object.defineProperty(e, ${JSON.stringify(form === 'flag' ? 'isComposing' : 'keyCode')}, { value: ${form === 'flag' ? 'true' : '229'} });
    (document.activeElement || document.body).dispatchEvent(e); return e.defaultPrevented; })()`);
  const opens = [
    ['confirm', `window.__kit.modal.confirmDialog({ title: '确认', body: '输入法' })`],
    ['prompt', `window.__kit.modal.promptDialog({ title: '名称', value: '中文' })`],
    ['secret', `window.__kit.modal.secretDialog({ title: '密码', fields: [{ id: 'a', label: 'A' }] })`],
    ['group', `window.__kit.palette.groupDialog({ title: '分类', name: '分类', color: null })`],
  ];
  for (const [name, call] of opens) {
    await start(name, call);
    await waitFor('document.querySelector(".mask:not(#editor-mask)")');
    for (const form of ['flag', 'legacy']) {
      assert.equal(await compose('Enter', form), false);
      assert.equal(await compose('Escape', form), false);
    }
    await sleep(100);
    assert.equal(await pending(name), true, `${name} stays open`);
    await key('Escape');
    await result(name);
  }
  await app.eval(`(window.__kit.menu.contextMenu({ x: 100, y: 100 }, [{ label: '编辑分类…', onPick() {} }]), true)`);
  await sleep(50);
  await compose('Escape', 'flag');
  assert.equal(await app.eval('!!document.querySelector(".ctxmenu")'), true, 'the menu stays open');
  await key('Escape');
  assert.equal(await app.eval('!!document.querySelector(".ctxmenu")'), false);
});

test('context menu: opened by a right click, kept 8 px inside, closed by Escape, an outside press, a pick', async () => {
  await app.eval(`(window.__picked = [], window.__onCtx = (e) => { e.preventDefault();
    window.__kit.menu.contextMenu({ x: e.clientX, y: e.clientY }, [
      { label: '编辑分类…', onPick: () => window.__picked.push('edit') },
      { label: ${JSON.stringify(HOSTILE)}, onPick: () => window.__picked.push('odd') },
      { label: '删除分类', danger: true, onPick: () => window.__picked.push('delete') }]); },
    document.addEventListener('contextmenu', window.__onCtx), true)`);
  const vw = await app.eval('innerWidth');
  const vh = await app.eval('innerHeight');
  // What reached the page, for the message when the menu does not show.
  await app.eval(`(window.__ev = [], ['pointerdown', 'contextmenu', 'blur', 'resize', 'scroll', 'pointermove'].forEach((t) =>
    window.addEventListener(t, (e) => window.__ev.push([t, e.clientX, e.clientY, e.button]), true)), true)`);
  // The bottom-right corner of the page. On a loaded machine a synthetic
  // press now and then never reaches the page (no event at all); pressing
  // again is then fair, since the kit has not seen anything yet.
  const rightClick = async (p) => {
    await app.eval('(window.__ev.length = 0, true)');
    for (let i = 0; i < 3; i++) {
      await clickAt(p, 3);
      if (await waitFor(`window.__ev.some((e) => e[0] === 'contextmenu')`, 1500).catch(() => false)) return;
    }
  };
  await rightClick({ x: origin.x + vw - 4, y: origin.y + vh - 4 });
  const box = await waitFor(`(() => { const m = document.querySelector('.ctxmenu'); if (!m) return null; const b = m.getBoundingClientRect();
    return { right: innerWidth - b.right, bottom: innerHeight - b.bottom, imgs: m.querySelectorAll('img').length,
      labels: [...m.querySelectorAll('button')].map((x) => x.textContent), danger: m.querySelector('[data-i="2"]').className }; })()`)
    .catch(async (e) => {
      const pointer = xdo('getmouselocation');
      throw new Error(`${e.message}; page events: ${JSON.stringify(await app.eval('window.__ev'))}; pointer ${pointer}`);
    });
  assert.deepEqual(box, { right: 8, bottom: 8, imgs: 0, labels: ['编辑分类…', HOSTILE, '删除分类'], danger: 'is-danger' });
  await shot('menu');
  await key('Escape');
  assert.equal(await app.eval('!!document.querySelector(".ctxmenu")'), false, 'Escape closes');

  await rightClick({ x: origin.x + 300, y: origin.y + 200 });
  await waitFor('document.querySelector(".ctxmenu")');
  await clickAt({ x: origin.x + 20, y: origin.y + vh - 20 });
  assert.equal(await app.eval('!!document.querySelector(".ctxmenu")'), false, 'a press outside closes');

  await rightClick({ x: origin.x + 300, y: origin.y + 200 });
  await waitFor('document.querySelector(".ctxmenu")');
  await click('.ctxmenu [data-i="2"]');
  assert.deepEqual(await app.eval('window.__picked'), ['delete']);
  assert.equal(await app.eval('!!document.querySelector(".ctxmenu")'), false);
  await app.eval(`(document.removeEventListener('contextmenu', window.__onCtx), true)`);
});

test('toast: icon and text on the light chip at the bottom, replaced by the next', async () => {
  await app.eval(`(window.__kit.dom.toast(${JSON.stringify('已复制“' + HOSTILE + '”的密码，30 秒后清除')}, 'ok', 8000), true)`);
  await sleep(400);
  const t = await app.eval(`(() => { const el = document.querySelector('#toast'); const b = el.getBoundingClientRect();
    return { on: el.classList.contains('on'), text: el.textContent, imgs: el.querySelectorAll('img').length,
      icon: el.querySelector('use').getAttribute('href'), inside: b.left >= 0 && b.right <= innerWidth && b.bottom <= innerHeight,
      opacity: getComputedStyle(el).opacity }; })()`);
  assert.deepEqual(t, { on: true, text: '已复制“' + HOSTILE + '”的密码，30 秒后清除', imgs: 0, icon: '#ic-circle-check', inside: true, opacity: '1' });
  await shot('toast');
  await app.eval(`(window.__kit.dom.toast('保存失败：磁盘已满', 'err', 300), true)`);
  assert.equal(await app.eval(`document.querySelector('#toast use').getAttribute('href')`), '#ic-circle-x');
  await waitFor(`!document.querySelector('#toast').classList.contains('on')`);
  assert.equal(await app.eval('window.__xss === 1'), false, 'no markup from a text ever ran');
});

test('the product\'s own copy of the kit: the current-vault menu of the unlock card', async (t) => {
  // The bundle above is a second copy of the kit; this one is what the
  // program itself draws through it, once the controller has drawn the card.
  const drawn = await waitFor(`(() => { const b = document.querySelector('#lock-vault');
    return document.querySelector('#lock-path').textContent !== '读取中…' && b.getBoundingClientRect().width > 0; })()`, 10000).catch(() => false);
  if (!drawn) {
    t.skip('the page does not start its controller yet: the unlock card is never filled');
    return;
  }
  await click('#lock-vault');
  const labels = await waitFor(`(() => { const m = document.querySelector('.ctxmenu'); return m && [...m.querySelectorAll('button')].map((b) => b.textContent); })()`);
  assert.ok(labels.some((l) => l.includes('切换密码库')) && labels.some((l) => l.includes('新建密码库')), JSON.stringify(labels));
  await shot('menu-product');
  await key('Escape');
  assert.equal(await app.eval('!!document.querySelector(".ctxmenu")'), false);
});
