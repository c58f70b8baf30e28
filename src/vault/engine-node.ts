// Sets up, under Node, what the page gets from its two vendor scripts: the
// KDBX engine global and the Argon2 global. The engine parses XML with its
// own reader, as in the page. For tests and benchmarks only.
import * as KdbxEngine from '../engine/index';
import { installArgon2Global } from './argon2-node';
import { installArgon2 } from './kdbx-session';
import { argon2ImplWebview } from './argon2';
import type { KdfParams } from './kdf';

/** Argon2id parameters small enough for tests: 64 KiB, one pass, one lane. */
export const CHEAP_KDF: KdfParams = { memoryBytes: 64 * 1024, iterations: 1, parallelism: 1, version: 0x13, saltBytes: 32 };

export function installEngineGlobal(): typeof KdbxEngine {
  (globalThis as { KdbxEngine?: unknown }).KdbxEngine = KdbxEngine;
  return KdbxEngine;
}

/** Engine, real Argon2 (argon2-browser) and the adapter installed; `impl` replaces the derivation until the next call. */
export function setUpVaultEngine(impl?: KdbxEngine.Argon2Fn): typeof KdbxEngine {
  const e = installEngineGlobal();
  installArgon2Global();
  installArgon2(impl ?? argon2ImplWebview);
  return e;
}
