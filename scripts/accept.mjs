#!/usr/bin/env node
// Runs the program's built-in acceptance run under Xvfb and judges its report.
//
//   KESTRELANE_BIN=build/kestrelane-vault node scripts/accept.mjs
//
// Prepares a scratch data folder (with the backup folder's planted versions,
// recorded in the settings as the mirror's own, and stray file), starts the binary with VAULT_DEV=accept, a fresh random
// development password and every home-like folder inside the scratch folder,
// reads the framed JSON report from standard output, prints each failed item,
// checks the mirror and the exported copy with keepassxc-cli, and exits 0 only
// when every item passed and the count is the expected one. The password is
// never printed; a line that carries it fails the run.
//
// ACCEPT_TIMEOUT_S (default 900) bounds the whole run; ACCEPT_QUIET=1 hides
// the progress lines; ACCEPT_KEEP=1 keeps the scratch folder for a look.
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdir, mkdtemp, rm, writeFile, access } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { launch } from '../tests/e2e/lib.mjs';

const EXPECTED = 98;
const ALL_IDS = [
  ...Array.from({ length: 52 }, (_, i) => `A${i + 1}`), 'A2b',
  ...[1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15].map((n) => `B${n}`),
  ...Array.from({ length: 6 }, (_, i) => `C${i + 1}`),
  ...Array.from({ length: 4 }, (_, i) => `D${i + 1}`),
  ...Array.from({ length: 7 }, (_, i) => `E${i + 1}`),
  ...Array.from({ length: 4 }, (_, i) => `F${i + 1}`),
  ...Array.from({ length: 10 }, (_, i) => `G${i + 1}`),
];
const RULE_EQ = '='.repeat(64);
const RULE_DASH = '-'.repeat(64);
const timeoutMs = Number(process.env.ACCEPT_TIMEOUT_S ?? 900) * 1000;
const quiet = process.env.ACCEPT_QUIET === '1';

const password = `acc-${randomBytes(12).toString('base64url')}-验收`;
const redact = (line) => line.split(password).join('«开发密码»');

function sh(cmd, args, input) {
  return new Promise((resolve) => {
    const child = execFile(cmd, args, { timeout: 60_000 }, (err, stdout, stderr) =>
      resolve({ code: err ? (err.code ?? 1) : 0, stdout, stderr }));
    if (input !== undefined) child.stdin.end(input);
  });
}

/** The report between the frame's second "=" rule and the line after the "-" rule. */
function framedReport(lines) {
  for (let i = 0; i + 2 < lines.length; i++) {
    if (lines[i] !== RULE_EQ || !lines[i + 1].startsWith('进程启动到读数送达') || lines[i + 2] !== RULE_DASH) continue;
    const end = lines.indexOf(RULE_EQ, i + 3);
    if (end < 0) return null;
    return lines.slice(i + 3, end).join('\n');
  }
  return null;
}

async function exists(p) {
  try { await access(p); return true; } catch { return false; }
}

async function prepare(root) {
  const home = path.join(root, 'data');
  const backup = path.join(home, 'backup');
  await mkdir(backup, { recursive: true });
  // Three old versions for the pruning check and a file the mirror must not
  // touch. The versions are the mirror's own from an earlier run: the
  // settings file records them, as the mirror prunes nothing it did not make.
  const versions = [];
  for (const stamp of ['20200101-0900', '20200102-0900', '20200103-0900']) {
    const name = `vault.kdbx.${stamp}.bak`;
    const content = `old copy ${stamp}\n`;
    await writeFile(path.join(backup, name), content);
    versions.push({ name, sha256: createHash('sha256').update(content).digest('hex') });
  }
  await writeFile(path.join(backup, '我的笔记.txt'), '与备份无关的文件\n');
  const settings = {
    autoLockMinutes: 5, clipboardClearSeconds: 30, kdfPreset: '均衡', backupDir: null, backupAuto: true,
    keepVersions: 10, lockOnSleep: true, lastOpenedVault: null, lastBackupAt: null, lastBackupError: null,
    window: null,
    backupMirrors: [{ vault: path.join(home, 'vault.kdbx'), dir: backup, sha256: '', versions }],
  };
  await writeFile(path.join(home, 'config.json'), JSON.stringify(settings, null, 2));
  const user = path.join(root, 'user');
  for (const d of ['cache', 'config', 'data', 'state']) await mkdir(path.join(user, d), { recursive: true });
  return { home, user };
}

/** Opens a file with keepassxc-cli: the outside check the run leaves to us. */
async function peerOpens(file) {
  if (!(await exists(file))) return `${path.basename(file)} 不存在`;
  const r = await sh('keepassxc-cli', ['db-info', '-q', file], `${password}\n`);
  if (r.code !== 0) return `keepassxc-cli 打不开 ${path.basename(file)}：${redact(r.stderr.trim())}`;
  return null;
}

async function main() {
  const started = Date.now();
  const root = await mkdtemp(path.join(os.tmpdir(), 'kestrelane-accept-'));
  const { home, user } = await prepare(root);
  let app;
  let failures = [];
  try {
    app = await launch({
      inspector: false,
      env: {
        VAULT_HOME: home,
        VAULT_DEV: 'accept',
        VAULT_DEV_PASSWORD: password,
        VAULT_PERF_EXIT: '1',
        HOME: path.join(user, 'data'),
        XDG_CACHE_HOME: path.join(user, 'cache'),
        XDG_CONFIG_HOME: path.join(user, 'config'),
        XDG_DATA_HOME: path.join(user, 'data'),
        XDG_STATE_HOME: path.join(user, 'state'),
      },
    });

    // Progress from the marks, timed by the program's own clock.
    const phases = new Map();
    let phase = '启动';
    let lastMs = 0;
    let printed = 0;
    const takeMarks = () => {
      for (; printed < app.lines.length; printed++) {
        const m = app.lines[printed].match(/^\[前端\s+(\d+) ms\] 验收进度：(.*)$/);
        if (!m) continue;
        const ms = Number(m[1]);
        const delta = ms - lastMs;
        phases.set(phase, (phases.get(phase) ?? 0) + delta);
        lastMs = ms;
        const next = phaseOf(m[2]);
        if (next) phase = next;
        if (!quiet) console.log(`  ${(ms / 1000).toFixed(1).padStart(6)} s  +${(delta / 1000).toFixed(1).padStart(5)}  ${redact(m[2])}`);
      }
    };
    const progress = setInterval(takeMarks, 200);

    // The longest quiet stretch of a healthy run is the idle-lock wait (at most 150 s).
    const quietLimitMs = 240_000;
    let text = null;
    let lastCount = 0;
    let lastChange = Date.now();
    const deadline = started + timeoutMs;
    while (Date.now() < deadline) {
      text = framedReport(app.lines);
      if (text !== null) break;
      if (app.lines.length !== lastCount) { lastCount = app.lines.length; lastChange = Date.now(); }
      if (Date.now() - lastChange > quietLimitMs) break;
      const done = await Promise.race([app.exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 500))]);
      if (done) { text = framedReport(app.lines); break; }
    }
    clearInterval(progress);
    takeMarks();
    if (phases.size > 0) {
      console.log(`各段用时（程序时钟）：${[...phases].map(([k, v]) => `${k} ${(v / 1000).toFixed(1)} s`).join(' · ')}`);
    }
    const elapsed = ((Date.now() - started) / 1000).toFixed(1);

    const leaked = [...app.lines, ...app.errLines].filter((l) => l.includes(password)).length;
    if (leaked > 0) failures.push(`开发密码出现在程序输出里（${leaked} 行）`);

    if (text === null) {
      failures.push(`${elapsed} 秒内没有读到验收报告`);
      console.log(app.lines.slice(-40).map(redact).join('\n'));
      // Page errors say why a run never started.
      for (const l of app.lines.filter((x) => x.startsWith('[前端') && !x.includes('验收进度：')).slice(0, 20)) {
        failures.push(`页面报错：${redact(l)}`);
      }
      console.log(app.errLines.slice(-20).map(redact).join('\n'));
    } else {
      let report;
      try {
        report = JSON.parse(text);
      } catch (err) {
        failures.push(`报告不是 JSON：${err.message}`);
      }
      if (report && 'error' in report) {
        failures.push(`验收没有跑起来：${redact(String(report.error))}`);
      } else if (report) {
        failures.push(...judge(report));
        console.log(`验收报告：${report['模式']} · ${report['环境']} · 通过 ${report['通过']} · 全部通过 ${report['全部通过']} · 用时 ${elapsed} 秒`);
      }
      await app.exited;
      for (const file of [path.join(home, 'backup', 'vault.kdbx'), path.join(home, 'kdf-check.kdbx')]) {
        const problem = await peerOpens(file);
        if (problem) failures.push(problem);
      }
    }
  } finally {
    await app?.stop();
    if (process.env.ACCEPT_KEEP === '1') console.log(`scratch folder kept: ${root}`);
    else await rm(root, { recursive: true, force: true });
  }

  if (failures.length > 0) {
    console.log(`\n验收未通过：`);
    for (const f of failures) console.log(`  ✗ ${f}`);
    process.exit(1);
  }
  console.log('验收通过');
}

/** Where a mark starts a new stretch of the run, its name in the time summary. */
function phaseOf(mark) {
  const table = [
    ['进入验收', 'A 建库与条目'], ['B 段开始', 'B 设置、备份与移动'], ['C1 ', 'C1–C4 自动锁定'],
    ['C5 等一次', 'C5 等无操作锁定'], ['C6 ', 'C6 与 D 剪贴板'], ['E 段开始', 'E–I 界面'],
    ['G 段开始', 'G 重建'], ['收尾', '收尾'],
  ];
  const hit = table.find(([prefix]) => mark.startsWith(prefix));
  return hit ? hit[1] : null;
}

/** Every failed item, then the count against the expected one. */
function judge(report) {
  const problems = [];
  const items = Array.isArray(report.items) ? report.items : [];
  for (const item of items) {
    if (!item.ok) problems.push(`${item.id} ${item.name}${item.detail ? ` —— ${redact(item.detail)}` : ''}`);
  }
  let expected = EXPECTED;
  const ids = items.map((i) => i.id);
  const has = (id) => ids.includes(id);
  const left = [];
  if (!has('A51')) { expected -= 1; left.push('A51 未记录：列表不足两行'); }
  const a44 = items.find((i) => i.id === 'A44');
  if (a44 && !a44.ok && a44.detail === '找不到可拖的分类行' && !has('A45') && !has('A46')) {
    expected -= 2;
    left.push('A45、A46 未记录：没有可拖的分类行');
  }
  for (const l of left) console.log(`  （${l}）`);
  const passed = items.filter((i) => i.ok).length;
  if (report['通过'] !== `${passed} / ${items.length}`) problems.push(`"通过" 读作 ${report['通过']}，条目里是 ${passed} / ${items.length}`);
  if (report['全部通过'] !== true) problems.push('"全部通过" 不是 true');
  if (items.length !== expected || passed !== expected) problems.push(`通过 ${passed} / ${items.length}，应为 ${expected} / ${expected}`);
  const missing = ALL_IDS.filter((id) => !has(id) && !left.some((l) => l.includes(id)));
  if (missing.length > 0) problems.push(`缺少条目：${missing.join(' ')}`);
  // A17 and B1 come back, failed, when a throw ends their stretch; the failed item says so above.
  const twice = ids.filter((id, i) => ids.indexOf(id) !== i && id !== 'A17' && id !== 'B1');
  if (twice.length > 0) problems.push(`重复的条目：${twice.join(' ')}`);
  return problems;
}

main().catch((err) => {
  console.error(redact(String(err?.stack ?? err)));
  process.exit(1);
});
