// Shared harness for the end-to-end runs of the real program under Xvfb.
//
//   import { launch, BIN } from './lib.mjs';
//   const app = await launch({ env: { VAULT_DEV: 'x' } });  // starts BIN
//   await app.waitForLine(/页面加载事件: Finished/);        // stdout line
//   const v = await app.eval('window.__KESTRELANE__.invoke("dev_flags", {})');
//   const r = await app.evalResult('Promise.reject("no")'); // {ok:false, error:"no"}
//   await app.screenshot('build/shot.png');                  // whole screen
//   const { code } = await app.exited;                       // when it ends
//   await app.stop();                                        // always, in finally
//
// launch(options):
//   env        extra environment for the program (strings; undefined deletes)
//   inspector  true (default): open WebKit's remote inspector on a free
//              loopback port so eval() works
//   prelude    shell commands run on the display before the program starts
//              (the server then runs with -noreset, so what they set stays
//              when they disconnect)
// The app object:
//   lines / errLines     stdout / stderr lines so far (arrays of strings)
//   waitForLine(m, ms)   first stdout line (already seen or coming) that
//                        matches m (string: includes; RegExp; function)
//   eval(expr)           evaluates `expr` in the page (awaits a promise);
//                        resolves with the JSON value, throws on rejection
//                        with err.rejection = the page's rejection text
//   evalResult(expr)     same, but resolves {ok, value} / {ok:false, error}
//   send(method, params) one inspector command to the page (Timeline.start…)
//   onEvent(fn)          fn({method, params}) for every inspector event of
//                        the page; resolves with a function that removes it
//   home                 the temporary VAULT_HOME (created empty)
//   exited               promise of {code, signal}
//   programPid()         process id of the program itself (not Xvfb)
//   reconnect()          the next eval opens a new inspector connection
//   screenshot(file)     PNG of the Xvfb screen (ImageMagick import)
//   stop()               ends the whole process group, removes temp dirs
//
// Also: until(what, fn, ms?, step?) polls fn until it gives a truthy value;
// clipboardText(env, target?) reads the X clipboard, clipboardTargets(env)
// lists what its owner offers, xkbGroup(env, lock?) reads
// (or locks, then reads) the keyboard's XKB group; XKB_GROUP is its script;
// endingInput(app, env, args) sends xdotool input that may end the program
// (a quit key, a close) and resolves with the program's exit.
//
// Each launch gets an X server of its own: Xvfb picks a free display under
// its lock and names it through -displayfd (xvfb-run -a guesses one without a
// lock, so two runs started together could share a server and end each
// other's). The server outlives the program until stop(), so input whose
// effect ends the program never loses its display half-way.
//
// BIN is env KESTRELANE_BIN or build/kestrelane-vault of the repository.
import { spawn, execFile, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtemp, readFile, readdir, readlink, rm, mkdir } from 'node:fs/promises';
import { createServer } from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import WebSocket from 'ws';

const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
export const BIN = path.resolve(ROOT, process.env.KESTRELANE_BIN ?? 'build/kestrelane-vault');
export const ROOT_DIR = ROOT;

// The group's leader: starts Xvfb with a cookie of this run (given on stdin
// to xauth, never on a command line), notes the display for screenshots and
// outside tools, runs the prelude, then becomes the program. $0 is the
// program, $1 the run's folder, $2 "-noreset" or empty; the cookie comes in
// E2E_XCOOKIE and is dropped before the program starts.
const LEADER = `
dir=$1
printf 'add :0 . %s\\n' "$E2E_XCOOKIE" | xauth -q -f "$dir/server.xauth" source - || exit 96
mkfifo "$dir/displayfd" || exit 96
Xvfb -displayfd 4 -auth "$dir/server.xauth" -screen 0 1920x1080x24 -nolisten tcp $2 \\
  4>"$dir/displayfd" </dev/null >/dev/null 2>"$dir/xvfb.log" &
if ! read n < "$dir/displayfd" || [ -z "$n" ]; then
  echo "Xvfb did not start:" >&2; cat "$dir/xvfb.log" >&2; exit 96
fi
export DISPLAY=":$n" XAUTHORITY="$dir/xauthority"
printf 'add %s . %s\\n' "$DISPLAY" "$E2E_XCOOKIE" | xauth -q -f "$XAUTHORITY" source - || exit 96
unset E2E_XCOOKIE
printf '%s\\n%s\\n' "$DISPLAY" "$XAUTHORITY" > "$dir/display"
`;

/** Members of a process group that still run (a zombie no one reaps has ended). */
async function groupMembers(pgid) {
  const members = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      const [state, , , group] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(group) === pgid && state !== 'Z') members.push(Number(name));
    } catch { /* gone */ }
  }
  return members;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function matcher(m) {
  if (typeof m === 'function') return m;
  if (m instanceof RegExp) return (l) => m.test(l);
  return (l) => l.includes(m);
}

class Inspector {
  constructor(url) {
    this.url = url;
    this.nextId = 1;
    this.pending = new Map();
    this.target = null;
    this.targetWaiters = [];
    this.listeners = new Set();
  }

  async connect() {
    this.ws = new WebSocket(this.url);
    await new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
    this.ws.on('message', (raw) => this.onMessage(JSON.parse(raw.toString())));
    this.ws.on('error', () => {});
    // The program ending (a timed exit, a quit) ends every evaluation in flight.
    this.ws.on('close', () => {
      for (const p of this.pending.values()) p.reject(new Error('the inspector connection closed'));
      this.pending.clear();
    });
  }

  onMessage(msg) {
    if (msg.method === 'Target.targetCreated' && msg.params.targetInfo.type === 'page') {
      this.target = msg.params.targetInfo.targetId;
      for (const w of this.targetWaiters.splice(0)) w(this.target);
    } else if (msg.method === 'Target.targetDestroyed' && msg.params.targetId === this.target) {
      this.target = null;
    } else if (msg.method === 'Target.didCommitProvisionalTarget') {
      this.target = msg.params.newTargetId;
      for (const w of this.targetWaiters.splice(0)) w(this.target);
    } else if (msg.method === 'Target.dispatchMessageFromTarget') {
      const inner = JSON.parse(msg.params.message);
      if (inner.method) for (const fn of this.listeners) fn(inner);
      const p = this.pending.get(inner.id);
      if (p) {
        this.pending.delete(inner.id);
        if (inner.error) p.reject(new Error(inner.error.message));
        else p.resolve(inner.result);
      }
    }
  }

  async pageTarget(ms = 20000) {
    if (this.target) return this.target;
    return await new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('no page target in the inspector')), ms);
      this.targetWaiters.push((id) => { clearTimeout(t); resolve(id); });
    });
  }

  async send(method, params) {
    const targetId = await this.pageTarget();
    const id = this.nextId++;
    const reply = new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
    this.ws.send(JSON.stringify({
      id, method: 'Target.sendMessageToTarget',
      params: { targetId, message: JSON.stringify({ id, method, params }) },
    }));
    return await reply;
  }

  close() { try { this.ws?.close(); } catch { /* gone */ } }
}

export async function launch({ env = {}, inspector = true, prelude = '' } = {}) {
  const tmp = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-e2e-'));
  const home = path.join(tmp, 'home');
  await mkdir(home);
  await mkdir(path.join(tmp, 'cache'));
  const displayFile = path.join(tmp, 'display');
  const port = inspector ? await freePort() : 0;

  const childEnv = { ...process.env, GDK_BACKEND: 'x11', VAULT_HOME: home, XDG_CACHE_HOME: path.join(tmp, 'cache') };
  for (const k of ['VAULT_DEV', 'VAULT_DEV_PASSWORD', 'VAULT_PERF_EXIT', 'VAULT_INPUT', 'VAULT_AUTOLOCK_SECONDS',
    'WEBKIT_INSPECTOR_HTTP_SERVER', 'WEBKIT_INSPECTOR_SERVER']) delete childEnv[k];
  if (inspector) childEnv.WEBKIT_INSPECTOR_HTTP_SERVER = `127.0.0.1:${port}`;
  for (const [k, v] of Object.entries(env)) {
    if (v === undefined) delete childEnv[k];
    else childEnv[k] = String(v);
  }

  childEnv.E2E_XCOOKIE = randomBytes(16).toString('hex');
  const child = spawn('sh', ['-c', `${LEADER}${prelude ? `${prelude} || exit 97;` : ''} exec "$0"`,
    BIN, tmp, prelude ? '-noreset' : ''],
  { env: childEnv, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });

  const lines = [];
  const errLines = [];
  const lineWaiters = new Set();
  readline.createInterface({ input: child.stdout }).on('line', (l) => {
    lines.push(l);
    for (const w of lineWaiters) if (w.test(l)) { lineWaiters.delete(w); w.resolve(l); }
  });
  readline.createInterface({ input: child.stderr }).on('line', (l) => errLines.push(l));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let done = false;
  exited.then(() => { done = true; });

  let insp = null;
  async function connectInspector(ms = 30000) {
    if (insp) return insp;
    insp = await until('the remote inspector', async () => {
      if (done) throw new Error('the program ended before the inspector was reachable');
      try {
        const res = await fetch(`http://127.0.0.1:${port}/`);
        const html = await res.text();
        const m = html.match(/ws=' \+ window\.location\.host \+ '(\/socket\/[^']+)'/);
        if (m) {
          const i = new Inspector(`ws://127.0.0.1:${port}${m[1]}`);
          await i.connect();
          return i;
        }
      } catch { /* not up yet */ }
      return null;
    }, ms);
    return insp;
  }

  const app = {
    child, home, lines, errLines, exited, port,
    waitForLine(m, ms = 30000) {
      const test = matcher(m);
      const seen = lines.find(test);
      if (seen !== undefined) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        let t;
        const w = { test, resolve: (l) => { clearTimeout(t); resolve(l); } };
        lineWaiters.add(w);
        t = setTimeout(() => {
          lineWaiters.delete(w);
          reject(new Error(`no stdout line matching ${m} within ${ms} ms; got:\n${lines.join('\n')}\nstderr:\n${errLines.join('\n')}`));
        }, ms);
        exited.then(() => setTimeout(() => {
          if (lineWaiters.delete(w)) { clearTimeout(t); reject(new Error(`exited without a line matching ${m}; got:\n${lines.join('\n')}`)); }
        }, 50));
      });
    },
    async evalResult(expr) {
      const i = await connectInspector();
      const wrapped = `(async () => (${expr}))().then(
        (v) => JSON.stringify({ ok: true, value: v === undefined ? null : v }),
        (e) => JSON.stringify({ ok: false, error: typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e) }))`;
      const r = await i.send('Runtime.evaluate', { expression: wrapped, returnByValue: false });
      if (r.wasThrown) throw new Error(`evaluation threw: ${JSON.stringify(r.result)}`);
      const settled = await i.send('Runtime.awaitPromise', { promiseObjectId: r.result.objectId, returnByValue: true });
      return JSON.parse(settled.result.value);
    },
    async send(method, params = {}) {
      return (await connectInspector()).send(method, params);
    },
    async onEvent(fn) {
      const i = await connectInspector();
      i.listeners.add(fn);
      return () => i.listeners.delete(fn);
    },
    async eval(expr) {
      const r = await app.evalResult(expr);
      if (!r.ok) {
        const err = new Error(`page rejected: ${r.error}`);
        err.rejection = r.error;
        throw err;
      }
      return r.value;
    },
    // A new connection to the remote inspector (after the page's web
    // process was replaced, the old one may not see the new page).
    reconnect() {
      insp?.close();
      insp = null;
    },
    async programPid() {
      // The program runs in the group that launch() started, as BIN.
      for (const pid of await groupMembers(child.pid)) {
        try {
          if ((await readlink(`/proc/${pid}/exe`)) === BIN) return pid;
        } catch { /* gone or not ours */ }
      }
      return null;
    },
    async screenshot(file) {
      const [display, xauth] = (await readFile(displayFile, 'utf8')).split('\n');
      await mkdir(path.dirname(path.resolve(ROOT, file)), { recursive: true });
      await new Promise((resolve, reject) => execFile('import', ['-display', display, '-window', 'root', path.resolve(ROOT, file)],
        { env: { ...process.env, DISPLAY: display, XAUTHORITY: xauth } }, (err) => (err ? reject(err) : resolve())));
    },
    async stop() {
      insp?.close();
      // The whole group: Xvfb, the program and WebKit's helper processes (a
      // web process may outlive a program that ended itself). Those the
      // program left behind end as zombies nobody reaps: they count as gone.
      const group = -child.pid;
      const alive = async () => (await groupMembers(child.pid)).length > 0;
      try { process.kill(group, 'SIGTERM'); } catch { /* gone */ }
      for (let i = 0; i < 30 && (await alive()); i++) await sleep(100);
      if (await alive()) try { process.kill(group, 'SIGKILL'); } catch { /* gone */ }
      await exited;
      for (let i = 0; i < 20; i++) {
        try { await rm(tmp, { recursive: true, force: true }); break; } catch { await sleep(100); }
      }
    },
  };
  return app;
}

/**
 * The X clipboard's text on the program's display (or the data of another
 * target, e.g. 'TARGETS'), or null when nothing offers it.
 */
/**
 * Polls `fn` until it gives a truthy value and returns that; fails after `ms`
 * naming `what` and the last value seen.
 */
/** The visible toplevel window titled `title` on that display (a GTK file dialog), or null. */
export function dialogWindow(env, title) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`],
      { env, timeout: 15000, stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim().split('\n')[0] || null;
  } catch {
    return null; // xdotool exits 1 when nothing matches
  }
}

export async function until(what, fn, ms = 30000, step = 150) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(step);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

export function clipboardText(env, target) {
  try {
    return execFileSync('xclip', ['-o', '-selection', 'clipboard', ...(target ? ['-t', target] : [])],
      { env, timeout: 10000, stdio: ['ignore', 'pipe', 'ignore'] }).toString();
  } catch {
    return null;
  }
}

/** The targets the clipboard's owner offers, as xclip lists them ([] with no owner). */
export function clipboardTargets(env) {
  return (clipboardText(env, 'TARGETS') ?? '').split('\n').filter(Boolean);
}

/**
 * xdotool input whose effect may end the program (a quit key, a close): the
 * program, and with it the window xdotool types into, may be gone before the
 * key's release is sent, so xdotool's own exit says nothing. Resolves with
 * the program's exit ({code, signal}); rejects when it does not end in `ms`.
 */
export async function endingInput(app, env, args, ms = 15000) {
  const sent = new Promise((resolve) => execFile('xdotool', args, { env, timeout: ms }, () => resolve()));
  let timer;
  const end = await Promise.race([app.exited, new Promise((resolve) => { timer = setTimeout(resolve, ms, null); })]);
  clearTimeout(timer);
  await sent;
  if (!end) throw new Error(`the program did not end within ${ms} ms of xdotool ${args.join(' ')}`);
  return end;
}

/** Prints the locked XKB group of the core keyboard; with an argument, locks that group first. */
export const XKB_GROUP = `
import ctypes, sys
x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(x.XOpenDisplay(None))
if len(sys.argv) > 1:
    x.XkbLockGroup(d, 0x100, int(sys.argv[1]))
    x.XSync(d, 0)
state = (ctypes.c_ubyte * 32)()
x.XkbGetState(d, 0x100, state)
print(state[1])
`;

export function xkbGroup(env, lock) {
  const args = ['-c', XKB_GROUP, ...(lock === undefined ? [] : [String(lock)])];
  return Number(execFileSync('python3', args, { env, timeout: 10000 }).toString().trim());
}

/**
 * Real input on the program's display at page coordinates (xdotool), found
 * by moving the pointer and reading where the page saw it:
 *   const d = await desk(app); await d.click('#btn-new-entry'); await d.key('Escape');
 * d.point(selector) is an element's centre on screen (the last match, scrolled
 * into view); d.xdo(...args) runs xdotool itself; d.tooltip() tells whether a
 * toolkit tooltip (a mapped override-redirect window) is on screen.
 */
export async function desk(app) {
  const [display, xauth] = (await readFile(path.join(path.dirname(app.home), 'display'), 'utf8')).split('\n');
  const env = { ...process.env, DISPLAY: display, XAUTHORITY: xauth };
  const xdo = (...args) => execFileSync('xdotool', args.map(String), { env, timeout: 15000 }).toString();
  await app.eval(`(window.__deskPt = null, document.addEventListener('mousemove', (e) => { window.__deskPt = [e.screenX, e.screenY, e.clientX, e.clientY]; }, true), 1)`);
  const [vx, vy] = await app.eval('[window.screenX, window.screenY]');
  let moves = 0;
  const seen = await until('the page to see the pointer', async () => {
    xdo('mousemove', vx + 300 + (moves++ % 2), vy + 300);
    await sleep(100);
    return app.eval('window.__deskPt');
  }, 5000, 0);
  const origin = { x: seen[0] - seen[2], y: seen[1] - seen[3] };
  const d = {
    env,
    xdo,
    async point(selector) {
      const r = await app.eval(`(() => {
        const el = [...document.querySelectorAll(${JSON.stringify(selector)})].at(-1);
        if (!el) return null;
        el.scrollIntoView({ block: 'nearest' });
        const b = el.getBoundingClientRect();
        return b.width > 0 && b.height > 0 ? [b.left + b.width / 2, b.top + b.height / 2] : null;
      })()`);
      if (!r) throw new Error(`no visible element ${selector}`);
      return [Math.round(origin.x + r[0]), Math.round(origin.y + r[1])];
    },
    async move(selector, dx = 0, dy = 0) {
      const [x, y] = await d.point(selector);
      xdo('mousemove', x + dx, y + dy);
      await sleep(100);
    },
    async click(selector) {
      const [x, y] = await d.point(selector);
      xdo('mousemove', x, y, 'sleep', '0.05', 'click', '1');
      await sleep(150);
    },
    async key(...keys) {
      xdo('key', '--clearmodifiers', ...keys);
      await sleep(150);
    },
    async type(text) {
      xdo('type', '--delay', '25', text);
      await sleep(100);
    },
    tooltip() {
      const out = execFileSync('sh', ['-c', `for w in $(xwininfo -root -children | awk '/^ +0x/{print $1}'); do
        xwininfo -id "$w" 2>/dev/null | awk '/Map State/{m=$3} /Override Redirect State/{o=$4} END{ if (m == "IsViewable" && o == "yes") print "tip" }'; done`],
      { env, timeout: 15000 }).toString();
      return out.includes('tip');
    },
  };
  return d;
}
