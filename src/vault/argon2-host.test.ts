// @vitest-environment jsdom
// The host adapter over a stand-in bridge: what it sends, one request at a
// time, and how a caller that gives up gets its answer at once.
import { afterEach, describe, expect, it, vi } from 'vitest';

type Argon2Module = typeof import('./argon2');

interface Pending {
  cmd: string;
  args: Record<string, unknown>;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

/** A bridge whose answers the test gives by hand. */
function manualBridge() {
  const pending: Pending[] = [];
  return {
    pending,
    invoke: vi.fn(
      (cmd: string, args: Record<string, unknown>) =>
        new Promise((resolve, reject) => pending.push({ cmd, args, resolve, reject })),
    ),
    listen: vi.fn(() => () => {}),
  };
}

async function load(bridge?: ReturnType<typeof manualBridge>): Promise<Argon2Module> {
  vi.resetModules();
  if (bridge) window.__KESTRELANE__ = bridge;
  else delete window.__KESTRELANE__;
  return import('./argon2');
}

const tick = () => new Promise((r) => setTimeout(r, 0));
const b64 = (bytes: number[]) => Buffer.from(bytes).toString('base64');
const bytesOf = (text: unknown) => [...Buffer.from(text as string, 'base64')];
const xor = (a: number[], b: number[]) => a.map((x, i) => x ^ b[i]!);
/** The host's answer: the key masked with the mask the call sent. */
const keyFor = (args: Record<string, unknown>, key: number[]) => ({ key: b64(xor(key, bytesOf(args.keyMask))) });
const pw = new Uint8Array([1, 2, 3, 250]);
const salt = new Uint8Array(32).fill(7);

afterEach(() => {
  delete window.__KESTRELANE__;
});

describe('argon2ImplHost', () => {
  it.each([
    [0, 'd'],
    [2, 'id'],
  ] as const)('type %d goes to the host as "%s", bytes as base64; the key comes back as bytes', async (type, name) => {
    const bridge = manualBridge();
    const { argon2ImplHost } = await load(bridge);
    const out = argon2ImplHost(pw, salt, 262144, 3, 4, 4, type, 0x13);
    await tick();
    expect(bridge.pending.map((p) => [p.cmd, p.args])).toEqual([
      [
        'argon2_derive',
        {
          password: expect.any(String), passwordMask: expect.any(String), keyMask: expect.any(String),
          salt: b64(Array(32).fill(7)), memoryKiB: 262144, iterations: 3, parallelism: 4, type: name, version: 19, length: 4,
        },
      ],
    ]);
    // The password crosses masked, and the key comes back masked.
    const { password, passwordMask, keyMask } = bridge.pending[0].args;
    expect(xor(bytesOf(password), bytesOf(passwordMask))).toEqual([1, 2, 3, 250]);
    expect(bytesOf(password)).not.toEqual([1, 2, 3, 250]);
    expect(bytesOf(keyMask)).toHaveLength(4);
    bridge.pending[0].resolve(keyFor(bridge.pending[0].args, [9, 8, 7, 6]));
    expect(Array.from(await out)).toEqual([9, 8, 7, 6]);
  });

  it('sends one request at a time', async () => {
    const bridge = manualBridge();
    const { argon2ImplHost } = await load(bridge);
    const first = argon2ImplHost(pw, salt, 64, 1, 4, 1, 2, 0x13);
    const second = argon2ImplHost(pw, salt, 128, 1, 4, 1, 2, 0x13);
    await tick();
    expect(bridge.pending).toHaveLength(1);
    bridge.pending[0].reject('密钥派生参数超出范围：memoryKiB = 64（允许 8–4194304）');
    await expect(first).rejects.toThrow(new Error('密钥派生参数超出范围：memoryKiB = 64（允许 8–4194304）'));
    await tick();
    expect(bridge.pending).toHaveLength(2);
    expect(bridge.pending[1].args.memoryKiB).toBe(128);
    bridge.pending[1].resolve(keyFor(bridge.pending[1].args, [1, 1, 1, 1]));
    expect(Array.from(await second)).toEqual([1, 1, 1, 1]);
  });

  it('an abort rejects at once; the next request does not wait for the abandoned one', async () => {
    const bridge = manualBridge();
    const { argon2ImplHost, ARGON2_CANCELLED_MESSAGE } = await load(bridge);
    const ctl = new AbortController();
    const abandoned = argon2ImplHost(pw, salt, 64, 1, 4, 1, 2, 0x13, ctl.signal);
    await tick();
    ctl.abort();
    await expect(abandoned).rejects.toThrow(ARGON2_CANCELLED_MESSAGE);
    const next = argon2ImplHost(pw, salt, 64, 1, 4, 1, 2, 0x13);
    await tick();
    expect(bridge.pending).toHaveLength(2);
    bridge.pending[0].resolve(keyFor(bridge.pending[0].args, [5, 5, 5, 5]));
    bridge.pending[1].resolve(keyFor(bridge.pending[1].args, [2, 2, 2, 2]));
    expect(Array.from(await next)).toEqual([2, 2, 2, 2]);
  });

  it('a reason the caller gives is passed on; an already aborted signal sends nothing', async () => {
    const bridge = manualBridge();
    const { argon2ImplHost } = await load(bridge);
    class Cancelled extends Error {}
    const ctl = new AbortController();
    ctl.abort(new Cancelled('已取消'));
    await expect(argon2ImplHost(pw, salt, 64, 1, 4, 1, 2, 0x13, ctl.signal)).rejects.toBeInstanceOf(Cancelled);
    await tick();
    expect(bridge.pending).toHaveLength(0);
  });

  it.each([
    [0x10, 2, '只实现 Argon2 version 0x13，收到 0x10'],
    [0x13, 1, '不认识的 Argon2 类型：1'],
  ])('version %d type %d is refused without asking the host', async (version, type, message) => {
    const bridge = manualBridge();
    const { argon2ImplHost } = await load(bridge);
    await expect(argon2ImplHost(pw, salt, 64, 1, 32, 1, type, version)).rejects.toThrow(message);
    expect(bridge.pending).toHaveLength(0);
  });

  it('a key of another length than asked is refused', async () => {
    const bridge = manualBridge();
    const { argon2ImplHost } = await load(bridge);
    const out = argon2ImplHost(pw, salt, 64, 1, 32, 1, 2, 0x13);
    await tick();
    bridge.pending[0].resolve(keyFor(bridge.pending[0].args, [1, 2, 3, 4]));
    await expect(out).rejects.toThrow('Argon2 输出长度异常：4');
  });

  it('is the default with a host; the WebAssembly adapter without one', async () => {
    let mod = await load(manualBridge());
    expect(mod.defaultArgon2Impl()).toBe(mod.argon2ImplHost);
    mod = await load();
    expect(mod.defaultArgon2Impl()).toBe(mod.argon2ImplWebview);
  });
});
