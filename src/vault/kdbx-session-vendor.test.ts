// The session over the engine exactly as the page gets it: src/engine built
// on its own into the classic script that defines the global `KdbxEngine`
// (the page build's settings), evaluated as a script.
import { build } from 'esbuild';
import path from 'node:path';
import vm from 'node:vm';
import { beforeAll, expect, it } from 'vitest';
import { installArgon2Global } from './argon2-node';
import { CHEAP_KDF } from './engine-node';
import { describeEngine, installArgon2, VaultSession } from './kdbx-session';

beforeAll(async () => {
  const out = await build({
    entryPoints: [path.resolve(__dirname, '../engine/index.ts')],
    bundle: true,
    format: 'iife',
    globalName: 'KdbxEngine',
    minify: true,
    target: 'es2022',
    write: false,
    logLevel: 'silent',
  });
  delete (globalThis as { KdbxEngine?: unknown }).KdbxEngine;
  vm.runInThisContext(out.outputFiles[0]!.text, { filename: 'kdbx-engine.js' });
  installArgon2Global();
  installArgon2();
});

it('creates, writes and re-opens a vault through the vendor script global', async () => {
  expect(describeEngine().randomBytes).toBe(16);
  const s = await VaultSession.create({ name: '库', password: 'pw', preset: '均衡', groups: ['办公'] }, CHEAP_KDF);
  s.createEntry({ title: 't', userName: 'u', password: '密码', url: '', notes: '', group: '办公' });
  const o = await VaultSession.open(await s.toBytes(), 'pw');
  expect(o.entries()).toEqual(s.entries());
  await expect(VaultSession.open(await s.toBytes(), 'wrong')).rejects.toMatchObject({ name: 'WrongPasswordError' });
});
