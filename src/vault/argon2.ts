// Argon2 for the KDBX engine. Inside the program the host derives every key
// with the native libargon2 (argon2ImplHost); the reference libargon2
// compiled to WebAssembly (argon2-browser), loaded in the page as the classic
// script /vendor/argon2-bundled.min.js, which defines the global `argon2`,
// serves the start-up self-test and the page without a host.
import type { Argon2Fn } from '../engine/index';
import { argon2Derive, IN_HOST, type Argon2Request } from '../host';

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

export const ARGON2_UNSTABLE_MESSAGE =
  'Argon2 几次计算的结果对不上，WebAssembly 运行不可靠，这个密钥没有使用';

/**
 * In WebKitGTK (2.50) the module now and then returns a wrong key for the
 * same input, or traps with an out-of-bounds memory access inside libargon2;
 * the same input on the next call is right again. Seen mostly in the call
 * that grows the module's memory (16 MiB at start) to 256-512 MiB after an
 * earlier small call had already got its code compiled. A
 * save with such a key writes a file its own password cannot open, so every
 * key is computed twice and used only when both runs agree; on a
 * disagreement or a trap a third run decides. (The bundle's unloadRuntime()
 * cannot give a fresh instance: the next call after it never settles.)
 */
const MAX_RUNS = 3;

type Attempt = { key: Uint8Array } | { fault: Error };

// A rejection carrying libargon2's numeric code is its verdict on the
// parameters and repeats on every run; anything else (a WebAssembly trap)
// is a faulted run.
function isParameterVerdict(reason: unknown): boolean {
  return !!reason && typeof reason === 'object' && typeof (reason as { code?: unknown }).code === 'number';
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// One derivation at a time, so the runs of one key are not interleaved with
// another caller's.
let queue: Promise<unknown> = Promise.resolve();
function serialised<T>(work: () => Promise<T>): Promise<T> {
  const run = queue.then(work, work);
  queue = run.catch(() => {});
  return run;
}

async function attempt(mod: Argon2Module, params: Argon2HashParams): Promise<Attempt> {
  const out = await withTimeout(
    () =>
      mod.hash(params).then(
        (value): Attempt => ({ key: new Uint8Array(value.hash) }),
        (reason): Attempt => {
          if (isParameterVerdict(reason)) throw reason;
          return { fault: asError(reason) };
        },
      ),
    'Argon2 计算',
    WASM_TIMEOUT_MS,
  );
  if ('key' in out && out.key.length !== params.hashLen) throw new Error(`Argon2 输出长度异常：${out.key.length}`);
  return out;
}

async function agreedKey(params: Argon2HashParams): Promise<Uint8Array> {
  const keys: Uint8Array[] = [];
  let lastFault: Error | undefined;
  for (let run = 0; run < MAX_RUNS; run++) {
    const out = await attempt(argon2Module(), params);
    if ('key' in out && keys.some((k) => sameBytes(k, out.key))) return out.key;
    if ('key' in out) keys.push(out.key);
    else lastFault = out.fault;
  }
  throw keys.length < 2 && lastFault ? lastFault : new Error(ARGON2_UNSTABLE_MESSAGE);
}

/** One derivation as the adapters take it: by name rather than by place, the type apart. */
type DeriveRequest = Omit<Argon2Request, 'type'>;

/**
 * The engine's positional call made into a named request, after the checks
 * both adapters share: a version other than 0x13 and a type missing from
 * `types` are refused before any work. `types` maps the header's type
 * number to what the adapter hands on.
 */
function adapter<T>(
  types: Readonly<Record<number, T>>,
  derive: (request: DeriveRequest, type: T, signal?: AbortSignal) => Promise<Uint8Array>,
): Argon2Fn {
  return (password, salt, memoryKiB, iterations, length, parallelism, type, version, signal) => {
    if (version !== 0x13) return Promise.reject(new Error(`只实现 Argon2 version 0x13，收到 0x${hex(version)}`));
    const known = types[type];
    if (known === undefined) return Promise.reject(new Error(`不认识的 Argon2 类型：${type}`));
    return derive({ password, salt, memoryKiB, iterations, length, parallelism, version }, known, signal);
  };
}

// The module numbers the types as the header does.
const wasmTypes: Record<number, number> = {
  [ARGON2_TYPE.d]: ARGON2_TYPE.d,
  [ARGON2_TYPE.i]: ARGON2_TYPE.i,
  [ARGON2_TYPE.id]: ARGON2_TYPE.id,
};

/**
 * The adapter installed into the engine. The header's Argon2 type is passed
 * through: Argon2d files derive with Argon2d, Argon2id files with Argon2id.
 */
export const argon2ImplWebview: Argon2Fn = adapter(wasmTypes, async (req, type) => {
  argon2Module();
  const params: Argon2HashParams = {
    pass: req.password,
    salt: req.salt,
    time: req.iterations,
    mem: req.memoryKiB,
    hashLen: req.length,
    parallelism: req.parallelism,
    type,
  };
  return serialised(() => agreedKey(params));
});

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

// ------------------------------------------------------------------ host

/** The rejection of a derivation whose caller gave up. */
export const ARGON2_CANCELLED_MESSAGE = '已取消';

function cancelReason(signal: AbortSignal): Error {
  const r: unknown = signal.reason;
  return r instanceof Error && r.name !== 'AbortError' ? r : new Error(ARGON2_CANCELLED_MESSAGE);
}

const hostTypes: Record<number, 'd' | 'id'> = { [ARGON2_TYPE.d]: 'd', [ARGON2_TYPE.id]: 'id' };

// The host runs one derivation at a time and lets a new request supersede
// the running one, so the page sends the next request only when the
// previous one has settled or its caller has given up.
let hostQueue: Promise<unknown> = Promise.resolve();

/**
 * The adapter installed into the engine when the page runs in the program:
 * the host derives with libargon2 on a worker thread, so the page's thread
 * stays free and the key is the native library's. One run per key (the
 * double run guards only the WebAssembly module). No time limit: a foreign
 * file may ask for minutes of work, and the caller's signal is the way out.
 * An abort rejects at once; the host's run is superseded by the next request.
 */
export const argon2ImplHost: Argon2Fn = adapter(hostTypes, (req, type, signal) => {
  if (signal?.aborted) return Promise.reject(cancelReason(signal));
  let giveUp: (() => void) | undefined;
  const abandoned = new Promise<never>((_, reject) => {
    giveUp = () => reject(cancelReason(signal!));
    signal?.addEventListener('abort', giveUp, { once: true });
  });
  const derive = async (): Promise<Uint8Array> => {
    if (signal?.aborted) throw cancelReason(signal);
    try {
      const key = await argon2Derive({ ...req, type });
      if (key.length !== req.length) throw new Error(`Argon2 输出长度异常：${key.length}`);
      return key;
    } catch (e) {
      throw e instanceof Error ? e : new Error(String(e));
    }
  };
  const run = hostQueue.then(derive, derive);
  const answer = Promise.race([run, abandoned]).finally(() => {
    if (giveUp) signal?.removeEventListener('abort', giveUp);
  });
  // The next request waits for this one only until it settles or is abandoned.
  hostQueue = answer.catch(() => {});
  // A key that arrives after the caller gave up is dropped, wiped.
  run.then(
    (key) => {
      if (signal?.aborted) key.fill(0);
    },
    () => {},
  );
  abandoned.catch(() => {});
  return answer;
});

/** The Argon2 the engine gets by default: the host's when there is one. */
export function defaultArgon2Impl(): Argon2Fn {
  return IN_HOST ? argon2ImplHost : argon2ImplWebview;
}
