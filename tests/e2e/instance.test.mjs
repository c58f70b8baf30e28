// One running copy per data folder: a second start on the folder a running
// copy holds brings that copy's window to the front and ends with code 0; a
// copy that was killed leaves the folder free for the next start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFile, rm } from 'node:fs/promises';
import path from 'node:path';
import { launch, until } from './lib.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function xenv(app) {
  const [display, xauth] = (await readFile(path.join(path.dirname(app.home), 'display'), 'utf8')).split('\n');
  return { ...process.env, DISPLAY: display, XAUTHORITY: xauth };
}

const xdo = (env, ...args) => execFileSync('xdotool', args, { env, timeout: 15000 }).toString().trim();

/** The top-level windows of the display, topmost first (xwininfo lists the stacking order so). */
function stacking(env) {
  const out = execFileSync('xwininfo', ['-root', '-children'], { env, timeout: 15000 }).toString();
  return out.split('\n').map((l) => l.match(/^\s+(0x[0-9a-f]+)/)?.[1]).filter(Boolean).map((id) => Number(id));
}

test('a second start on a held data folder raises the running window and ends with code 0', async () => {
  const first = await launch();
  let other;
  try {
    await first.waitForLine(/页面加载事件: Finished/);
    const env = await xenv(first);
    const pid = await first.programPid();
    const win = Number(await until('the window', () => {
      try { return xdo(env, 'search', '--onlyvisible', '--pid', String(pid)).split('\n')[0]; } catch { return null; }
    }));
    // Another program's window over it, with the keyboard.
    other = spawn('xmessage', ['-geometry', '1200x900+0+0', '另一个程序'], { env, stdio: 'ignore' });
    const cover = Number(await until('the other window', () => {
      try { return xdo(env, 'search', '--onlyvisible', '--class', 'Xmessage'); } catch { return null; }
    }));
    xdo(env, 'windowraise', String(cover), 'windowfocus', '--sync', String(cover));
    await until('the other window in front', () => Number(xdo(env, 'getwindowfocus')) === cover);
    assert.equal(stacking(env).indexOf(cover) < stacking(env).indexOf(win), true, 'the other window lies above');

    const second = await launch({ env: { VAULT_HOME: first.home }, inspector: false });
    try {
      const end = await Promise.race([second.exited, sleep(30000).then(() => null)]);
      assert.ok(end, `the second start did not end:\n${second.lines.join('\n')}`);
      assert.equal(end.code, 0, [...second.lines, ...second.errLines].join('\n'));
      assert.ok(second.lines.some((l) => l.startsWith(`[boot] 数据文件夹 ${first.home} 已由正在运行的副本（进程 `)
        && l.endsWith('已把它的窗口带到前面，这次启动到此结束')), second.lines.join('\n'));
      assert.equal(second.lines.some((l) => l.includes('页面加载事件')), false, 'the second start opened no page');
    } finally {
      await second.stop();
    }
    await until('the window in front with the keyboard', () => Number(xdo(env, 'getwindowfocus')) === win, 10000);
    const order = stacking(env);
    assert.equal(order.indexOf(win) < order.indexOf(cover), true, 'the window lies above the other');
    // The running copy goes on as before.
    assert.equal(await first.eval('1 + 1'), 2);
    assert.equal(first.child.exitCode, null);
  } finally {
    other?.kill();
    await first.stop();
  }
});

test('a copy killed on the folder does not keep the next start out; other folders run side by side', async () => {
  const first = await launch();
  try {
    await first.waitForLine(/页面加载事件: Finished/);
    const beside = await launch();
    try {
      await beside.waitForLine(/页面加载事件: Finished/);
    } finally {
      await beside.stop();
    }
    process.kill(await first.programPid(), 'SIGKILL');
    await first.exited;
    const next = await launch({ env: { VAULT_HOME: first.home } });
    try {
      await next.waitForLine(/页面加载事件: Finished/);
      assert.equal(await next.eval('1 + 1'), 2);
    } finally {
      await next.stop();
    }
  } finally {
    await first.stop();
  }
});

test('a data folder removed while the program runs is made again, and a second start still finds the running copy', async () => {
  const first = await launch();
  try {
    await first.waitForLine(/页面加载事件: Finished/);
    await rm(first.home, { recursive: true, force: true });
    await first.waitForLine(/锁文件不见了.*已重新建立并拿住/, 10000);
    const second = await launch({ env: { VAULT_HOME: first.home }, inspector: false });
    try {
      const end = await Promise.race([second.exited, sleep(30000).then(() => null)]);
      assert.ok(end, `the second start did not end:\n${second.lines.join('\n')}`);
      assert.equal(end.code, 0, [...second.lines, ...second.errLines].join('\n'));
      assert.equal(second.lines.some((l) => l.includes('页面加载事件')), false, 'the second start opened no page');
    } finally {
      await second.stop();
    }
    // A save made there now lands in the folder made again.
    const r = await first.evalResult(`window.__KESTRELANE__.invoke('vault_save', { data: 'QUJD' })`);
    assert.equal(r.ok, true, r.error);
    assert.equal(await readFile(path.join(first.home, 'vault.kdbx'), 'utf8'), 'ABC');
  } finally {
    await first.stop();
  }
});
