// Argon2 for the KDBX engine: the reference libargon2 compiled to
// WebAssembly (argon2-browser), loaded in the page as the classic script
// /vendor/argon2-bundled.min.js, which defines the global `argon2`.

/** What the engine calls to derive a key. Memory arrives in KiB, already divided by the engine. */
export type Argon2Impl = (
  password: Uint8Array,
  salt: Uint8Array,
  memoryKiB: number,
  iterations: number,
  length: number,
  parallelism: number,
  type: number,
  version: number,
) => Promise<Uint8Array>;

/** Limit of every computation made for the engine. */
export const WASM_TIMEOUT_MS = 8000;
const SELF_TEST_TIMEOUT_MS = 4000;

/** Type numbers as KDBX and libargon2 number them. */
export const ARGON2_TYPE = { d: 0, i: 1, id: 2 } as const;

interface Argon2HashParams {
  pass: Uint8Array;
  salt: Uint8Array;
  time: number;
  mem: number;
  hashLen: number;
  parallelism: number;
  type: number;
}

/** The part of the argon2-browser global this adapter uses. */
export interface Argon2Module {
  hash(params: Argon2HashParams): Promise<{ hash: Uint8Array }>;
}

export const ARGON2_MISSING_MESSAGE =
  'Argon2 脚本没有加载（/vendor/argon2-bundled.min.js 缺失，或被内容安全策略拦掉了）';

function argon2Module(): Argon2Module {
  const mod = (globalThis as { argon2?: Partial<Argon2Module> }).argon2;
  if (!mod || typeof mod.hash !== 'function') throw new Error(ARGON2_MISSING_MESSAGE);
  return mod as Argon2Module;
}

export function timeoutMessage(label: string, ms: number): string {
  return `${label} 超过 ${ms}ms 未返回。WASM 很可能被 CSP 拦掉了（检查 script-src 是否含 'wasm-unsafe-eval'）`;
}

// The module reports failures as plain objects {message, code}; callers get Errors.
function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  const msg =
    reason && typeof reason === 'object' && 'message' in reason
      ? String((reason as { message: unknown }).message)
      : String(reason);
  return new Error(`Argon2 计算失败：${msg}`);
}

/**
 * Catches a module that never answers (blocked by the content security
 * policy). A merely slow computation cannot be caught: it runs on the page's
 * only thread, so the timer cannot fire meanwhile.
 */
export function withTimeout<T>(work: () => Promise<T>, label: string, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let settled = false;
    const timer = setTimeout(() => {
      if (settled) return;
      settled = true;
      reject(new Error(timeoutMessage(label, ms)));
    }, ms);
    const finish = (fn: () => void) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      fn();
    };
    let running: Promise<T>;
    try {
      running = work();
    } catch (e) {
      finish(() => reject(asError(e)));
      return;
    }
    running.then(
      (value) => finish(() => resolve(value)),
      (e) => finish(() => reject(asError(e))),
    );
  });
}

function hex(n: number): string {
  return n.toString(16);
}

/**
 * The adapter installed into the engine. The header's Argon2 type is passed
 * through: Argon2d files derive with Argon2d, Argon2id files with Argon2id.
 */
export const argon2ImplWebview: Argon2Impl = async (
  password,
  salt,
  memoryKiB,
  iterations,
  length,
  parallelism,
  type,
  version,
) => {
  if (version !== 0x13) throw new Error(`只实现 Argon2 version 0x13，收到 0x${hex(version)}`);
  if (type !== ARGON2_TYPE.d && type !== ARGON2_TYPE.i && type !== ARGON2_TYPE.id) {
    throw new Error(`不认识的 Argon2 类型：${type}`);
  }
  const mod = argon2Module();
  const out = await withTimeout(
    () =>
      mod.hash({
        pass: password,
        salt,
        time: iterations,
        mem: memoryKiB,
        hashLen: length,
        parallelism,
        type,
      }),
    'Argon2 计算',
    WASM_TIMEOUT_MS,
  );
  if (out.hash.length !== length) throw new Error(`Argon2 输出长度异常：${out.hash.length}`);
  return new Uint8Array(out.hash);
};

/**
 * Proves at start-up that the module instantiates under the page's policy.
 * The smallest useful parameters, so it costs next to nothing.
 */
export async function argon2SelfTest(): Promise<number> {
  const start = performance.now();
  const enc = new TextEncoder();
  const mod = argon2Module();
  const out = await withTimeout(
    () =>
      mod.hash({
        pass: enc.encode('wombatix'),
        salt: enc.encode('quartz-pebble'),
        time: 1,
        mem: 1024,
        hashLen: 32,
        parallelism: 1,
        type: ARGON2_TYPE.id,
      }),
    'Argon2 自检',
    SELF_TEST_TIMEOUT_MS,
  );
  if (out.hash.length !== 32) throw new Error(`自检输出长度异常：${out.hash.length}`);
  return performance.now() - start;
}
