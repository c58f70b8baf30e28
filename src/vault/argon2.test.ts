import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { argon2ImplWebview, argon2SelfTest, ARGON2_MISSING_MESSAGE, ARGON2_TYPE, timeoutMessage } from './argon2';
import { installArgon2Global } from './argon2-node';

const enc = new TextEncoder();
const hex = (b: Uint8Array) => Buffer.from(b).toString('hex');

// RFC 9106 test vectors would need secret and associated data; the native
// command gives the reference for plain password + salt instead.
function nativeArgon2(type: 'd' | 'id', pass: string, salt: string, t: number, kib: number, p: number): string | null {
  if (!existsSync('/usr/bin/argon2')) return null;
  const out = execFileSync('/usr/bin/argon2', [salt, `-${type}`, '-t', String(t), '-k', String(kib), '-p', String(p), '-l', '32', '-r'], {
    input: pass,
  });
  return out.toString().trim();
}

describe('argon2 adapter', () => {
  beforeAll(() => {
    installArgon2Global();
  });
  afterEach(() => {
    vi.useRealTimers();
    installArgon2Global();
  });

  it.each([
    ['d', ARGON2_TYPE.d],
    ['id', ARGON2_TYPE.id],
  ] as const)('computes Argon2%s for that header type, as libargon2 does natively', async (name, type) => {
    const out = await argon2ImplWebview(enc.encode('correct horse'), enc.encode('saltsaltsaltsalt'), 256, 2, 32, 4, type, 0x13);
    expect(out).toBeInstanceOf(Uint8Array);
    expect(out.length).toBe(32);
    const native = nativeArgon2(name, 'correct horse', 'saltsaltsaltsalt', 2, 256, 4);
    if (native) expect(hex(out)).toBe(native);
  });

  it('gives different keys for Argon2d and Argon2id', async () => {
    const args = [enc.encode('pw'), enc.encode('saltsaltsaltsalt'), 64, 1, 32, 1] as const;
    const d = await argon2ImplWebview(...args, ARGON2_TYPE.d, 0x13);
    const id = await argon2ImplWebview(...args, ARGON2_TYPE.id, 0x13);
    expect(hex(d)).not.toBe(hex(id));
  });

  it.each([
    [0x10, '只实现 Argon2 version 0x13，收到 0x10'],
    [0x12, '只实现 Argon2 version 0x13，收到 0x12'],
  ])('refuses version %d', async (version, message) => {
    await expect(argon2ImplWebview(enc.encode('pw'), new Uint8Array(32), 64, 1, 32, 1, ARGON2_TYPE.id, version)).rejects.toThrow(
      message,
    );
  });

  it('says when the script is not loaded', async () => {
    delete (globalThis as { argon2?: unknown }).argon2;
    await expect(argon2ImplWebview(enc.encode('pw'), new Uint8Array(32), 64, 1, 32, 1, 2, 0x13)).rejects.toThrow(ARGON2_MISSING_MESSAGE);
    await expect(argon2SelfTest()).rejects.toThrow(ARGON2_MISSING_MESSAGE);
  });

  it.each([
    ['Argon2 计算', 8000, () => argon2ImplWebview(enc.encode('pw'), new Uint8Array(32), 64, 1, 32, 1, 2, 0x13)],
    ['Argon2 自检', 4000, () => argon2SelfTest()],
  ])('a module that never answers ends in the %s time limit', async (label, ms, run) => {
    vi.useFakeTimers();
    (globalThis as { argon2?: unknown }).argon2 = { hash: () => new Promise(() => {}) };
    const pending = run();
    const caught = pending.catch((e: Error) => e);
    await vi.advanceTimersByTimeAsync(ms - 1);
    await vi.advanceTimersByTimeAsync(1);
    const err = await caught;
    expect((err as Error).message).toBe(timeoutMessage(label, ms));
    expect(timeoutMessage(label, ms)).toBe(`${label} 超过 ${ms}ms 未返回。WASM 很可能被 CSP 拦掉了（检查 script-src 是否含 'wasm-unsafe-eval'）`);
  });

  it('turns the module failure object into an Error', async () => {
    (globalThis as { argon2?: unknown }).argon2 = { hash: () => Promise.reject({ message: 'Memory cost is too small', code: -14 }) };
    await expect(argon2ImplWebview(enc.encode('pw'), new Uint8Array(32), 1, 1, 32, 1, 2, 0x13)).rejects.toThrow(/Memory cost is too small/);
  });

  it('self-test returns elapsed milliseconds; a wrong output length fails', async () => {
    const ms = await argon2SelfTest();
    expect(ms).toBeGreaterThanOrEqual(0);
    (globalThis as { argon2?: unknown }).argon2 = { hash: async () => ({ hash: new Uint8Array(31) }) };
    await expect(argon2SelfTest()).rejects.toThrow('自检输出长度异常：31');
  });

});
