// The states before the boot sequence has done its work: no engine script,
// or an engine without Argon2. Its own file, so the module flag starts unset.
import { describe, expect, it } from 'vitest';
import { installEngineGlobal } from './engine-node';
import { describeEngine, ENGINE_MISSING_MESSAGE, installArgon2, isArgon2Installed, VaultSession } from './kdbx-session';

describe('before installArgon2', () => {
  it('without the engine script, probe and install fail and the flag stays unset', () => {
    delete (globalThis as { KdbxEngine?: unknown }).KdbxEngine;
    expect(() => describeEngine()).toThrow(ENGINE_MISSING_MESSAGE);
    expect(() => installArgon2()).toThrow(ENGINE_MISSING_MESSAGE);
    expect(isArgon2Installed()).toBe(false);
  });

  it('create and open fail until Argon2 is installed, then work', async () => {
    installEngineGlobal();
    const message = 'Argon2 尚未注入：调用 kdbx 之前必须先 installArgon2()';
    await expect(VaultSession.create({ name: 'x', password: 'pw', preset: '均衡' })).rejects.toThrow(message);
    await expect(VaultSession.open(new Uint8Array(0), 'pw')).rejects.toThrow(message);
    installArgon2();
    installArgon2(); // a second call does nothing
    expect(isArgon2Installed()).toBe(true);
    await expect(VaultSession.create({ name: 'x', password: 'pw', preset: '均衡' })).resolves.toBeInstanceOf(VaultSession);
  });
});
