// The engine's load of a 10,000-entry vault in the real webview
// (JavaScriptCore, the page's own engine script): Kdbx.load of the same
// file RUNS times (default 7) in one start of the program, with a stand-in
// for the key derivation, each after a short pause; every figure and the
// median. The first is the one an unlock pays (code run for the first time).
//   node bench/kdbx/webview.mjs              # KESTRELANE_BIN=… ENTRIES=10000 RUNS=7
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launch } from '../harness.mjs';

const ENTRIES = Number(process.env.ENTRIES ?? 10000);
const RUNS = Number(process.env.RUNS ?? 7);

const PROBE = `(async () => {
  const E = KdbxEngine;
  // A stand-in for Argon2: the figures are the engine's read, not the derivation.
  E.installArgon2(async (pw, salt, mem, it, len) => new Uint8Array(await crypto.subtle.digest('SHA-256', salt)).subarray(0, len));
  const cred = async () => { const c = new E.Credentials('bench'); await c.ready(); return c; };
  const db = E.Kdbx.create(await cred(), 'bench');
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
  const load = [];
  let keep;
  for (let r = 0; r < ${RUNS}; r++) {
    keep = null;
    await new Promise((res) => setTimeout(res, 300));
    const c = await cred();
    const t0 = performance.now();
    keep = await E.Kdbx.load(bytes, c);
    load.push(performance.now() - t0);
  }
  return { bytes: bytes.length, load };
})()`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const home = await mkdtemp(path.join(os.tmpdir(), 'kdbx-webview-'));
console.log('uptime before:', execFileSync('uptime').toString().trim());
const app = await launch({ env: { VAULT_HOME: home } });
try {
  const until = Date.now() + 60000;
  while (!(await app.eval('typeof KdbxEngine === "object" || typeof KdbxEngine === "function"').catch(() => false))) {
    if (Date.now() > until) throw new Error('engine not loaded');
    await new Promise((r) => setTimeout(r, 200));
  }
  const r = await app.eval(PROBE);
  console.log('runs', r.load.map((x) => x.toFixed(0)).join(' ')); console.log(`${ENTRIES} entries, file ${(r.bytes / 1048576).toFixed(2)} MiB; Kdbx.load median ${median(r.load).toFixed(0)} ms (${Math.min(...r.load).toFixed(0)}–${Math.max(...r.load).toFixed(0)})`);
} finally {
  await app.stop();
  await rm(home, { recursive: true, force: true });
}
console.log('uptime after:', execFileSync('uptime').toString().trim());
