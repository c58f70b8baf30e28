// The history versions a save keeps, in the real program under Xvfb, through
// its bridge: every replaced state kept under a name of its own, pruning only
// of the program's own versions, a history version saved as a vault leaving
// the original's versions alone, and a full disk changing no version.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launch } from './lib.mjs';

const b64 = (text) => Buffer.from(text).toString('base64');
const isVersion = (n) => /^vault\.kdbx\.\d{8}-\d{4}(-\d+)?\.bak$/.test(n);

test('a save keeps what it replaces, prunes only its own versions, and a failed one changes none', async (t) => {
  const app = await launch();
  const ev = (body) => app.evalResult(`(async () => { const inv = window.__KESTRELANE__.invoke; ${body} })()`);
  const save = async (file, text) => {
    const r = await ev(`return await inv('vault_save', { data: ${JSON.stringify(b64(text))}, path: ${JSON.stringify(file)} });`);
    return r;
  };
  try {
    await app.waitForLine(/页面加载事件: Finished/);
    const dir = path.join(app.home, 'v');
    const vault = path.join(dir, 'vault.kdbx');
    await mkdir(dir);
    const users = 'vault.kdbx.20200101-0000.bak';
    await writeFile(path.join(dir, users), 'the user\'s own');
    assert.equal((await ev(`return await inv('settings_update', { patch: { keepVersions: 1 } });`)).ok, true);

    await t.test('every replaced state has a version; with one kept, only the newest of its own stays', async () => {
      const made = [];
      for (const text of ['A', 'B', 'C']) {
        const r = await save(vault, text);
        assert.equal(r.ok, true, r.error);
        made.push(r.value.localVersion);
      }
      assert.equal(made[0], null);
      assert.ok(made[1] && made[2] && made[1] !== made[2], made.join(' '));
      const versions = (await readdir(dir)).filter(isVersion).sort();
      assert.deepEqual(versions, [made[2], users].sort());
      assert.equal(await readFile(path.join(dir, made[2]), 'utf8'), 'B');
      assert.equal(await readFile(path.join(dir, users), 'utf8'), 'the user\'s own');
    });

    await t.test('a history version saved as a vault takes no part in the original\'s pruning', async () => {
      const version = (await readdir(dir)).filter((n) => isVersion(n) && n !== users)[0];
      const edited = await save(path.join(dir, version), 'edited');
      assert.equal(edited.ok, true, edited.error);
      const r = await save(vault, 'D');
      assert.equal(r.ok, true, r.error);
      assert.equal(await readFile(path.join(dir, version), 'utf8'), 'edited');
      assert.equal(await readFile(path.join(dir, r.value.localVersion), 'utf8'), 'C');
      assert.equal(await readFile(path.join(dir, users), 'utf8'), 'the user\'s own');
    });

    await t.test('a full disk: the save fails and the versions stay as they were', async (t2) => {
      const small = path.join(app.home, 'small');
      await mkdir(small);
      try {
        execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=256k', 'tmpfs', small], { stdio: 'ignore' });
      } catch {
        t2.skip('no tmpfs here (needs root)');
        return;
      }
      try {
        const file = path.join(small, 'vault.kdbx');
        assert.equal((await save(file, '0'.repeat(60 * 1024))).ok, true);
        const first = await save(file, '1'.repeat(60 * 1024));
        assert.equal(first.ok, true, first.error);
        const before = (await readdir(small)).sort();
        const r = await save(file, '2'.repeat(150 * 1024));
        assert.equal(r.ok, false);
        assert.match(r.error, /^写入库文件失败：.*\(os error 28\)）$/);
        assert.deepEqual((await readdir(small)).sort(), before);
        assert.equal(await readFile(path.join(small, first.value.localVersion), 'utf8'), '0'.repeat(60 * 1024));
      } finally {
        execFileSync('umount', ['-l', small], { stdio: 'ignore' });
      }
    });
  } finally {
    await app.stop();
  }
});
