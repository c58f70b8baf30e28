// Key derivation of each preset through the page's Argon2 adapter against
// Debian's native `argon2` command with the same parameters. Cold is the
// first derivation of a freshly loaded module (after the start-up self-test,
// as in the page), which includes growing the WebAssembly memory; warm is the
// median of the following ones.
import { execFileSync } from 'node:child_process';
import { argon2ImplWebview, argon2SelfTest, ARGON2_TYPE } from '../../src/vault/argon2';
import { freshArgon2Instance } from '../../src/vault/argon2-node';
import { KDF_PRESETS, PRESET_NAMES, presetToKdfParams } from '../../src/vault/kdf';

const WARM_RUNS = Number(process.env.WARM_RUNS ?? 3);
const NATIVE_RUNS = Number(process.env.NATIVE_RUNS ?? 3);

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)]!;
};

function native(kib: number, t: number, p: number, salt: string): number {
  const start = performance.now();
  execFileSync('argon2', [salt, '-id', '-t', String(t), '-k', String(kib), '-p', String(p), '-l', '32', '-r'], {
    input: 'composite-key-stand-in',
  });
  return performance.now() - start;
}

const salt = 'S'.repeat(32);
const enc = new TextEncoder();
console.log(`Argon2id through the adapter (argon2-browser under Node ${process.version}) vs native argon2`);
console.log('build  preset  memory    cold ms   warm ms   native ms   cold/native  warm/native');
for (const [build, name] of (['plain', 'simd'] as const).flatMap((b) => PRESET_NAMES.map((n) => [b, n] as const))) {
  const k = presetToKdfParams(KDF_PRESETS[name]);
  const kib = k.memoryBytes / 1024;
  (globalThis as { argon2?: unknown }).argon2 = freshArgon2Instance({ simd: build === 'simd' });
  await argon2SelfTest();
  const derive = async () => {
    const start = performance.now();
    await argon2ImplWebview(enc.encode('composite-key-stand-in'), enc.encode(salt), kib, k.iterations, 32, k.parallelism, ARGON2_TYPE.id, k.version);
    return performance.now() - start;
  };
  const cold = await derive();
  const warm: number[] = [];
  for (let i = 0; i < WARM_RUNS; i++) warm.push(await derive());
  const nat: number[] = [];
  for (let i = 0; i < NATIVE_RUNS; i++) nat.push(native(kib, k.iterations, k.parallelism, salt));
  const w = median(warm);
  const n = median(nat);
  console.log(
    `${build.padEnd(5)}  ${name}    ${String(k.memoryBytes / 1048576).padStart(3)} MiB  ${cold.toFixed(0).padStart(8)}  ${w.toFixed(0).padStart(8)}  ${n
      .toFixed(0)
      .padStart(10)}   ${(cold / n).toFixed(2).padStart(10)}  ${(w / n).toFixed(2).padStart(11)}`,
  );
}
console.log('plain = the bundle the page serves; simd = the package\'s SIMD build of the same module');
console.log('(native runs the four lanes on four threads; the adapter runs them on the page\'s one thread)');
