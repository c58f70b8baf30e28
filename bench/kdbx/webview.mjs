// The engine's load of a 10,000-entry vault in the real webview
// (JavaScriptCore, the page's own engine script), with a stand-in for the
// key derivation. The file is made once and kept in the page's session
// storage; then, RUNS times (default 5), the page is reloaded and the file
// loaded in the fresh page twice: the first load is the one an unlock pays
// (code run for the first time, a heap that holds nothing else), the second
// the same code warm. Every figure and the medians, in ms.
//   node bench/kdbx/webview.mjs              # KESTRELANE_BIN=… ENTRIES=10000 RUNS=5
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launch } from '../harness.mjs';

const ENTRIES = Number(process.env.ENTRIES ?? 10000);
const RUNS = Number(process.env.RUNS ?? 5);

// A stand-in for Argon2: the figures are the engine's read, not the derivation.
const STAND_IN = `KdbxEngine.installArgon2(async (pw, salt, mem, it, len) => new Uint8Array(await crypto.subtle.digest('SHA-256', salt)).subarray(0, len))`;

const MAKE = `(async () => {
  const E = KdbxEngine;
  ${STAND_IN};
  const c = new E.Credentials('bench');
  await c.ready();
  const db = E.Kdbx.create(c, 'bench');
  const cats = ['服务器', '办公', '数据库', '云服务', 'Personal', 'Finance', 'Travel', 'Games'].map((n) => db.createGroup(db.root, n));
  const words = ['跳板机', '邮箱', 'GitLab', '报表库', 'VPN', '路由器', 'Jenkins', '工资条', 'Wiki', '监控'];
  for (let i = 0; i < ${ENTRIES}; i++) {
    const e = db.createEntry(cats[i % cats.length]);
    e.setField('Title', words[i % words.length] + ' ' + i + ' 号');
    e.setField('UserName', 'user' + i + '@example.org');
    e.setField('Password', E.ProtectedValue.fromText('Fake!' + (i * 7919).toString(36) + '-' + i));
    e.setField('URL', 'https://host' + (i % 97) + '.example.org/login');
    e.setField('Notes', i % 3 === 0 ? '第一行 ' + i + '\\n第二行 more text for the notes field' : '');
  }
  db.setKdf(E.KdfId.Argon2id);
  const d = db.header.kdfParameters;
  d.set('S', E.VarType.Bytes, E.randomBytes(32));
  d.set('P', E.VarType.UInt32, 1); d.set('M', E.VarType.UInt32, 65536); d.set('I', E.VarType.UInt32, 1); d.set('V', E.VarType.UInt32, 0x13);
  const bytes = await db.save();
  let s = '';
  for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  sessionStorage.setItem('bench-vault', btoa(s));
  return bytes.length;
})()`;

const LOAD = `(async () => {
  const E = KdbxEngine;
  ${STAND_IN};
  const raw = atob(sessionStorage.getItem('bench-vault'));
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  const out = [];
  for (let r = 0; r < 2; r++) {
    const c = new E.Credentials('bench');
    await c.ready();
    const t0 = performance.now();
    await E.Kdbx.load(bytes, c);
    out.push(performance.now() - t0);
    await new Promise((res) => setTimeout(res, 300));
  }
  return out;
})()`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const home = await mkdtemp(path.join(os.tmpdir(), 'kdbx-webview-'));
console.log('uptime before:', execFileSync('uptime').toString().trim());
const app = await launch({ env: { VAULT_HOME: home } });
const engineReady = async () => {
  const until = Date.now() + 60000;
  // A page about to be replaced carries a mark; the fresh one does not.
  const ready = '!window.__benchOld && document.readyState === "complete" && (typeof KdbxEngine === "object" || typeof KdbxEngine === "function")';
  while (!(await app.eval(ready).catch(() => false))) {
    if (Date.now() > until) throw new Error('engine not loaded');
    await new Promise((r) => setTimeout(r, 200));
  }
  // Let the start settle before timing.
  await new Promise((r) => setTimeout(r, 1000));
};
try {
  await engineReady();
  const size = await app.eval(MAKE);
  const first = [];
  const warm = [];
  for (let r = 0; r < RUNS; r++) {
    await app.eval('(window.__benchOld = 1, setTimeout(() => location.reload(), 300), 1)');
    await new Promise((res) => setTimeout(res, 800));
    app.reconnect();
    await engineReady();
    const [a, b] = await app.eval(LOAD);
    first.push(a);
    warm.push(b);
  }
  console.log(`${ENTRIES} entries, file ${(size / 1048576).toFixed(2)} MiB, Kdbx.load in a fresh page:`);
  console.log(`  first  ${first.map((x) => x.toFixed(0)).join(' ')}   median ${median(first).toFixed(0)}`);
  console.log(`  second ${warm.map((x) => x.toFixed(0)).join(' ')}   median ${median(warm).toFixed(0)}`);
} finally {
  await app.stop();
  await rm(home, { recursive: true, force: true });
}
console.log('uptime after:', execFileSync('uptime').toString().trim());
