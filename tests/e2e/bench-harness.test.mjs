// The benches' launcher (bench/harness.mjs): a bench script that ends in any
// way leaves nothing of the program behind, neither the program, its WebKit
// helpers nor Xvfb. Each case runs a small bench script that starts the
// real program, reports its process group and then ends that way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { ROOT_DIR } from './lib.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const groupAlive = (pgid) => {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
};

const SCRIPT = (ending) => `
import { launch } from ${JSON.stringify(`${ROOT_DIR}/bench/harness.mjs`)};
const app = await launch({ inspector: false });
await app.waitForLine(/页面加载事件: Finished/, 60000);
console.log('group ' + app.child.pid);
${ending}
`;

const CASES = [
  { ending: 'an exception', code: 1, script: "throw new Error('bench failed');" },
  { ending: 'a rejected top-level await', code: 1, script: "await Promise.reject(new Error('bench failed'));" },
  { ending: 'an unhandled rejection', code: 1, script: "Promise.reject(new Error('bench failed')); setInterval(() => {}, 1000);" },
  { ending: 'process.exit', code: 0, script: 'process.exit(0);' },
  { ending: 'SIGINT', code: 130, signal: 'SIGINT', script: 'setInterval(() => {}, 1000);' },
  { ending: 'SIGTERM', code: 143, signal: 'SIGTERM', script: 'setInterval(() => {}, 1000);' },
];

for (const c of CASES) {
  test(`a bench script ended by ${c.ending} ends the program's whole process group`, { timeout: 120000 }, async () => {
    const bench = spawn(process.execPath, ['--input-type=module', '-e', SCRIPT(c.script)],
      { cwd: ROOT_DIR, stdio: ['ignore', 'pipe', 'pipe'] });
    const exited = new Promise((resolve) => bench.on('exit', (code) => resolve(code)));
    const stderr = [];
    bench.stderr.on('data', (d) => stderr.push(d));
    const pgid = await new Promise((resolve, reject) => {
      readline.createInterface({ input: bench.stdout }).on('line', (l) => {
        const m = l.match(/^group (\d+)$/);
        if (m) resolve(Number(m[1]));
      });
      exited.then((code) => reject(new Error(`the bench ended (${code}) before the program was up: ${Buffer.concat(stderr)}`)));
    });
    assert.ok(groupAlive(pgid), 'the program runs while the bench does');
    if (c.signal) bench.kill(c.signal);
    assert.equal(await exited, c.code, Buffer.concat(stderr).toString());
    // The bench ended its groups before it exited; a little grace for the
    // kernel to reap what it killed.
    for (let i = 0; i < 20 && groupAlive(pgid); i++) await sleep(100);
    const left = groupAlive(pgid);
    if (left) process.kill(-pgid, 'SIGKILL');
    assert.equal(left, false, `processes of group ${pgid} are still running`);
    if (c.code === 1) assert.match(Buffer.concat(stderr).toString(), /bench failed/);
  });
}
