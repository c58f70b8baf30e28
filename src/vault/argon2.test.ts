import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import {
  argon2ImplWebview,
  argon2SelfTest,
  ARGON2_MISSING_MESSAGE,
  ARGON2_TYPE,
  ARGON2_UNSTABLE_MESSAGE,
  timeoutMessage,
} from './argon2';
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

  // What the webview's module was seen to do: now and then a wrong key or an
  // out-of-bounds trap, right again on the next call with the same input.
  type Run = 'A' | 'B' | 'C' | 'trap' | 'verdict';
  function scriptedModule(runs: Run[]) {
    const calls = { hash: 0 };
    const mod = {
      hash: async () => {
        const run = runs[calls.hash++];
        if (run === 'trap') throw { message: new Error('RuntimeError: Out of bounds memory access'), code: undefined };
        if (run === 'verdict') throw { message: 'Memory cost is too small', code: -14 };
        return { hash: new Uint8Array(32).fill(run.charCodeAt(0)) };
      },
    };
    (globalThis as { argon2?: unknown }).argon2 = mod;
    return calls;
  }
  const derive = () => argon2ImplWebview(enc.encode('pw'), new Uint8Array(32), 64, 1, 32, 1, ARGON2_TYPE.id, 0x13);

  it.each<[string, Run[], string | RegExp, number]>([
    ['two agreeing runs', ['A', 'A'], 'A', 2],
    ['a wrong first run', ['B', 'A', 'A'], 'A', 3],
    ['a wrong second run', ['A', 'B', 'A'], 'A', 3],
    ['a trap', ['trap', 'A', 'A'], 'A', 3],
    ['a trap between', ['A', 'trap', 'A'], 'A', 3],
    ['three different keys', ['A', 'B', 'C'], ARGON2_UNSTABLE_MESSAGE, 3],
    ['two traps', ['trap', 'trap', 'A'], /Argon2 计算失败：.*Out of bounds/, 3],
    ['a trap and two different keys', ['A', 'trap', 'B'], ARGON2_UNSTABLE_MESSAGE, 3],
    ['a verdict on the parameters', ['verdict'], /Memory cost is too small/, 1],
  ])('uses a key only when two runs agree: %s', async (_name, runs, expected, hashCalls) => {
    const calls = scriptedModule(runs);
    if (typeof expected === 'string' && expected.length === 1) {
      expect(Array.from(await derive())).toEqual(new Array(32).fill(expected.charCodeAt(0)));
    } else {
      await expect(derive()).rejects.toThrow(expected);
    }
    expect(calls.hash).toBe(hashCalls);
  });

  it('never runs two derivations in the module at once', async () => {
    let inside = 0;
    let most = 0;
    (globalThis as { argon2?: unknown }).argon2 = {
      hash: async () => {
        most = Math.max(most, ++inside);
        await new Promise((r) => setTimeout(r, 5));
        inside--;
        return { hash: new Uint8Array(32).fill(7) };
      },
    };
    const keys = await Promise.all([derive(), derive(), derive().then(() => { throw new Error('x'); }).catch(() => null), derive()]);
    expect(most).toBe(1);
    expect(keys.filter((k) => k !== null)).toHaveLength(3);
  });
});
