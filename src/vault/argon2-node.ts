// Loads the same argon2-browser bundle the page serves, for tests and
// benchmarks under Node. The script is evaluated in a fresh context without
// `process`, so it takes its browser path (the WebAssembly inlined in the
// script) exactly as in the webview, and its global is exposed here.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import vm from 'node:vm';
import type { Argon2Module } from './argon2';

let loaded: Argon2Module | undefined;

/**
 * A new instance of the module, with its own WebAssembly memory (a cold
 * start). `simd` swaps in the package's SIMD build of the same module, which
 * is the faster one under Node (the webview runs the plain one faster).
 */
export function freshArgon2Instance(options: { simd?: boolean } = {}): Argon2Module {
  const require = createRequire(import.meta.url);
  const file = require.resolve('argon2-browser/dist/argon2-bundled.min.js');
  const ctx: Record<string, unknown> = {
    WebAssembly,
    TextEncoder,
    TextDecoder,
    atob,
    console,
    setTimeout,
    clearTimeout,
    performance,
  };
  ctx.self = ctx;
  if (options.simd) {
    const wasm = new Uint8Array(readFileSync(require.resolve('argon2-browser/dist/argon2-simd.wasm')));
    ctx.loadArgon2WasmBinary = () => Promise.resolve(wasm);
  }
  vm.createContext(ctx);
  vm.runInContext(readFileSync(file, 'utf8'), ctx, { filename: file });
  return ctx.argon2 as Argon2Module;
}

export function loadArgon2Bundle(): Argon2Module {
  loaded ??= freshArgon2Instance();
  return loaded;
}

/** Makes the bundle's global visible to the adapter, as the page's script tag does. */
export function installArgon2Global(): Argon2Module {
  const mod = loadArgon2Bundle();
  (globalThis as { argon2?: Argon2Module }).argon2 = mod;
  return mod;
}
