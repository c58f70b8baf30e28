// The program under the users' locale and the input methods a Chinese
// desktop runs, judged by what the screen shows rather than by the page's
// state: under zh_CN.UTF-8 GTK picks its XIM module, which once left the
// window on its first frame ("读取中…") while the page ran on behind it.
// Each set-up starts on a fresh data folder with a US and a Russian group
// (Russian locked) and, by real keys, checks that the create card is on
// screen, that a master password typed by keys lands in the field and its
// dots are drawn, that the password field switches to the US group and the
// name field gets Russian back, and (without IBus) that a Chinese name typed
// by keys lands. Screenshots: build/e2e-locale-<set-up>-{create,typed}.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { launch, desk, until, XKB_GROUP, xkbGroup } from './lib.mjs';

const MASTER = 'Quiet-Harbour-Lamp-31';
const NAME = '家里的库';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The keyboard of a user who types Russian and needs ASCII in passwords.
const KEYBOARD = 'setxkbmap -layout us,ru && python3 -c "$XKB_GROUP_SCRIPT" 1 >/dev/null';

// IBus as a desktop session starts it: a session bus of its own, the daemon
// with its XIM server, ready before the program starts. Everything stays in
// the launch's process group and folder ($dir), so stop() ends and removes it.
const IBUS = `
export XDG_CONFIG_HOME="$dir/config" GSETTINGS_BACKEND=memory
dbus-daemon --session --nofork --nopidfile --print-address=5 5>"$dir/bus" &
for i in $(seq 100); do [ -s "$dir/bus" ] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$dir/bus")"
ibus-daemon --xim --panel=disable >"$dir/ibus.log" 2>&1 &
for i in $(seq 100); do ibus list-engine >/dev/null 2>&1 && break; sleep 0.1; done
ibus engine xkb:us::eng || { cat "$dir/ibus.log" >&2; exit 1; }
`;

// `module`: GTK's input module that the typing went through. Under C, GTK's
// pick depends on what is installed (IBus's module claims every locale), so
// it is not checked there. `chinese`: a Chinese name is typed by keys too.
// Not through IBus: xdotool types a character the keymap lacks by remapping a
// spare key for the moment of the press, and IBus reads the key after the
// mapping has moved on.
const SETUPS = [
  { name: 'zh-default', locale: 'zh_CN.UTF-8', env: {}, module: 'im-xim.so', chinese: true },
  { name: 'zh-xim', locale: 'zh_CN.UTF-8', env: { GTK_IM_MODULE: 'xim' }, module: 'im-xim.so', chinese: true },
  { name: 'c-xim', locale: 'C', env: { GTK_IM_MODULE: 'xim' }, module: 'im-xim.so' },
  { name: 'c-default', locale: 'C', env: {} },
  { name: 'zh-ibus', locale: 'zh_CN.UTF-8', env: { GTK_IM_MODULE: 'ibus', XMODIFIERS: '@im=ibus' }, prelude: IBUS,
    module: 'im-ibus.so' },
  // XIM with a server on the display: IBus's, as XMODIFIERS names it.
  { name: 'zh-xim-ibus', locale: 'zh_CN.UTF-8', env: { GTK_IM_MODULE: 'xim', XMODIFIERS: '@im=ibus' }, prelude: IBUS,
    module: 'im-xim.so' },
];

/** GTK's input modules the program has loaded. */
async function inputModules(app) {
  const maps = await readFile(`/proc/${await app.programPid()}/maps`, 'utf8');
  return [...new Set(maps.match(/im-[\w-]+\.so/g) ?? [])];
}

/** The screen's pixels in a rectangle, as raw RGB bytes (deterministic, unlike a PNG). */
function screenRGB(env, [x, y, w, h]) {
  return execFileSync('import', ['-window', 'root', '-crop', `${w}x${h}+${x}+${y}`, '-depth', '8', 'rgb:-'],
    { env, timeout: 15000, maxBuffer: 1 << 24 });
}

/** An element's rectangle on screen: [x, y, width, height], shrunk by `inset` on every side. */
async function screenRect(app, d, selector, inset = 0) {
  const [cx, cy] = await d.point(selector);
  const [w, h] = await app.eval(`(() => { const b = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect(); return [b.width, b.height]; })()`);
  return [Math.round(cx - w / 2 + inset), Math.round(cy - h / 2 + inset), Math.round(w - 2 * inset), Math.round(h - 2 * inset)];
}

/** Whether the screen shows `selector`'s own background colour just inside its left edge. */
async function drawnOnScreen(app, d, selector) {
  const want = await app.eval(`getComputedStyle(document.querySelector(${JSON.stringify(selector)})).backgroundColor`);
  const [r, g, b] = want.match(/\d+/g).map(Number);
  const [x, y, , h] = await screenRect(app, d, selector, 4);
  const got = screenRGB(d.env, [x, y + Math.floor(h / 2), 1, 1]);
  return Math.max(Math.abs(got[0] - r), Math.abs(got[1] - g), Math.abs(got[2] - b)) <= 16;
}

/** Pixels of a rectangle much lighter than the field's dark background: the password's dots. */
function lightPixels(rgb) {
  let n = 0;
  for (let i = 0; i + 2 < rgb.length; i += 3) if (rgb[i] + rgb[i + 1] + rgb[i + 2] > 450) n++;
  return n;
}

for (const setup of SETUPS) {
  test(`${setup.name}: the create card is on screen, typed keys land, the ASCII switch works`, async () => {
    const app = await launch({
      env: { LANG: setup.locale, LC_ALL: undefined, LANGUAGE: undefined, GTK_IM_MODULE: undefined, XMODIFIERS: undefined,
        XKB_GROUP_SCRIPT: XKB_GROUP, ...setup.env },
      prelude: `${setup.prelude ?? ''}\n${KEYBOARD}`,
    });
    const shot = (step) => app.screenshot(`build/e2e-locale-${setup.name}-${step}.png`);
    try {
      await app.waitForLine(/页面加载事件: Finished/, 60000);
      await until('the create card in the page', () =>
        app.eval('!document.querySelector("#lock-create").classList.contains("hidden")'), 30000);
      const d = await desk(app);
      try {
        await until('the create card on screen', () => drawnOnScreen(app, d, '#new-submit'), 15000, 300);
      } finally {
        await shot('create');
      }

      const group = () => xkbGroup(d.env);
      await d.click('#new-name');
      await until('Russian in the name field', () => group() === 1, 5000);
      await d.click('#new-pw');
      await until('US in the password field', () => group() === 0, 5000);

      const field = await screenRect(app, d, '#new-pw', 5);
      // The caret blinks: the empty field's lightest state over a blink or two.
      let before = 0;
      for (let i = 0; i < 5; i++, await sleep(300)) before = Math.max(before, lightPixels(screenRGB(d.env, field)));
      await d.type(MASTER);
      await until('the typed password in the field', async () =>
        (await app.eval('document.querySelector("#new-pw").value')) === MASTER, 10000);
      try {
        await until('its dots on screen', () => lightPixels(screenRGB(d.env, field)) >= before + 25, 10000, 300);
      } finally {
        await shot('typed');
      }
      if (setup.module) assert.deepEqual(await inputModules(app), [setup.module]);

      await d.click('#new-name');
      await until('Russian again in the name field', () => group() === 1, 5000);
      if (setup.chinese) {
        // Text beyond ASCII goes through the input module's commit as well.
        await d.key('ctrl+a');
        await d.type(NAME);
        await until('the typed name in its field', async () =>
          (await app.eval('document.querySelector("#new-name").value')) === NAME, 10000);
      }
    } catch (err) {
      err.message += `\nstdout:\n${app.lines.join('\n')}\nstderr:\n${app.errLines.slice(-20).join('\n')}`;
      throw err;
    } finally {
      await app.stop();
    }
  });
}
