// Key derivation: Argon2 through the installed function, or the AES-KDF.
// Parameters are checked against KDF_BOUNDS before anything is derived, and
// every derivation can be cancelled through an AbortSignal.
import { bytesToBase64 } from './bytes';
import { AesKdfStopped, aesKdfTransform, sha256 } from './crypto';
import { KdbxError, type KdfRange } from './errors';
import type { VarDictionary } from './var-dictionary';
import { Argon2Type, ErrorCodes, KdfId, type Argon2Fn } from './types';

/**
 * The key-derivation parameters this engine derives with, and the only place
 * they are written down (the host's Argon2 command keeps the same numbers).
 * They cover everything KeePassXC, KeePass and this program's presets
 * produce, with room to spare; beyond them a file is damaged or hostile
 * (one flipped bit in a KDBX 3.1 header turns 100 rounds into 2^32 + 100,
 * a derivation of minutes to years), so it is refused before any work.
 *
 * - Argon2 (KDBX 4): version 0x10 or 0x13; parallelism 1..256; memory at
 *   least 8 KiB per lane (libargon2's own floor) and at most 4 GiB; iterations
 *   1..100,000; salt and output 32 bytes.
 * - AES-KDF (KDBX 3 and 4): rounds 1..2^32 − 1.
 */
export const KDF_BOUNDS = {
  argon2: {
    versions: [0x10, 0x13] as readonly number[],
    parallelism: { min: 1, max: 256 },
    /** The floor is `minKiBPerLane` × parallelism. */
    memoryKiB: { minKiBPerLane: 8, max: 4 * 1024 * 1024 },
    iterations: { min: 1, max: 100_000 },
    saltBytes: 32,
    outputBytes: 32,
  },
  aesKdf: {
    rounds: { min: 1, max: 0xffffffff },
  },
} as const;

let argon2: Argon2Fn | undefined;

/** Installs the Argon2 function; without it, deriving an Argon2 key fails. */
export function installArgon2(fn: Argon2Fn): void {
  if (typeof fn !== 'function') throw new TypeError('installArgon2 needs a function');
  argon2 = fn;
}

export function isArgon2Installed(): boolean {
  return argon2 !== undefined;
}

const corrupt = (detail: string) => new KdbxError(ErrorCodes.FileCorrupt, detail);

export const cancelled = () => new KdbxError(ErrorCodes.Cancelled);

export function throwIfCancelled(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw cancelled();
}

/** Refuses a value outside [min, max], naming the parameter. */
function inRange(parameter: string, value: number | bigint, min: number, max: number): void {
  if (value >= min && value <= max) return;
  const range: KdfRange = { parameter, value: String(value), min, max };
  throw new KdbxError(ErrorCodes.UnsupportedParameters, `${parameter} = ${range.value} (${min}..${max})`, range);
}

/**
 * Waits for `work`, or rejects as cancelled as soon as the signal is
 * aborted; a key that arrives after the cancel is wiped.
 */
function abortable(work: Promise<unknown>, signal: AbortSignal | undefined): Promise<unknown> {
  if (!signal) return work;
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(cancelled());
    if (signal.aborted) onAbort();
    else signal.addEventListener('abort', onAbort, { once: true });
    work.then(
      (value) => {
        signal.removeEventListener('abort', onAbort);
        if (signal.aborted) {
          if (value instanceof Uint8Array) value.fill(0);
          reject(cancelled());
        } else resolve(value);
      },
      (err: unknown) => {
        signal.removeEventListener('abort', onAbort);
        reject(signal.aborted ? cancelled() : err);
      },
    );
  });
}

/** The transformed key of a KDBX 4 file from its KDF dictionary. */
export async function deriveKdbx4(
  params: VarDictionary,
  compositeKey: Uint8Array,
  signal?: AbortSignal,
): Promise<Uint8Array> {
  const uuidBytes = params.getBytes('$UUID');
  if (!uuidBytes) throw corrupt('no kdf uuid');
  const uuid = uuidBytes.length === 16 ? bytesToBase64(uuidBytes) : '';
  switch (uuid) {
    case KdfId.Argon2d:
    case KdfId.Argon2id:
      return deriveArgon2(
        params,
        compositeKey,
        uuid === KdfId.Argon2d ? Argon2Type.Argon2d : Argon2Type.Argon2id,
        signal,
      );
    case KdfId.Aes:
    case KdfId.AesKdbx4: {
      const seed = params.getBytes('S');
      const rounds = params.get('R');
      if (!seed || seed.length !== 32) throw corrupt('bad aes-kdf seed');
      if (!rounds || (typeof rounds.value !== 'bigint' && typeof rounds.value !== 'number')) {
        throw corrupt('bad aes-kdf rounds');
      }
      return aesKdf(seed, BigInt(rounds.value as bigint | number), compositeKey, signal);
    }
    default:
      throw new KdbxError(ErrorCodes.Unsupported, 'bad kdf');
  }
}

/** An integer entry of either width, exactly (a 64-bit value is not rounded). */
function intParam(params: VarDictionary, key: string, what: string): bigint {
  const v = params.get(key);
  if (v && typeof v.value === 'bigint') return v.value;
  if (v && typeof v.value === 'number' && Number.isInteger(v.value)) return BigInt(v.value);
  throw corrupt(what);
}

/** Checks a KDBX 4 Argon2 dictionary against the bounds; nothing is derived. */
export function checkArgon2Parameters(params: VarDictionary): void {
  const b = KDF_BOUNDS.argon2;
  const salt = params.getBytes('S');
  if (!salt || salt.length !== b.saltBytes) throw corrupt('bad argon2 salt');
  const vEntry = params.get('V');
  if (!vEntry || typeof vEntry.value !== 'number' || !b.versions.includes(vEntry.value)) {
    throw corrupt('bad argon2 version');
  }
  const p = intParam(params, 'P', 'bad argon2 parallelism');
  const i = intParam(params, 'I', 'bad argon2 iterations');
  const m = intParam(params, 'M', 'bad argon2 memory');
  if (m % 1024n !== 0n) throw corrupt('bad argon2 memory');
  inRange('parallelism', p, b.parallelism.min, b.parallelism.max);
  inRange('memoryKiB', m / 1024n, b.memoryKiB.minKiBPerLane * Number(p), b.memoryKiB.max);
  inRange('iterations', i, b.iterations.min, b.iterations.max);
  if (params.has('K')) throw new KdbxError(ErrorCodes.Unsupported, 'argon2 secret key');
  if (params.has('A')) throw new KdbxError(ErrorCodes.Unsupported, 'argon2 assoc data');
}

/** Checks AES-KDF rounds against the bounds. */
export function checkAesRounds(rounds: bigint): void {
  const b = KDF_BOUNDS.aesKdf.rounds;
  inRange('rounds', rounds, b.min, b.max);
}

// libargon2's verdicts on its parameters ("Memory cost is too small", ...):
// the file asks for something the library will not compute.
const ARGON2_PARAMETER_VERDICT =
  /\b(?:is too (?:small|large|short|long)|Too (?:few|many) (?:lanes|threads)|Memory allocation error)\b/;

function argon2Failure(err: unknown): unknown {
  const text =
    err instanceof Error
      ? err.message
      : err && typeof err === 'object' && 'message' in err
        ? String((err as { message: unknown }).message)
        : undefined;
  if (text !== undefined && ARGON2_PARAMETER_VERDICT.test(text)) {
    return new KdbxError(ErrorCodes.UnsupportedParameters, text);
  }
  return err;
}

async function deriveArgon2(
  params: VarDictionary,
  key: Uint8Array,
  type: 0 | 2,
  signal: AbortSignal | undefined,
): Promise<Uint8Array> {
  checkArgon2Parameters(params);
  if (!argon2) throw new KdbxError(ErrorCodes.InvalidState, 'argon2 not installed');
  throwIfCancelled(signal);
  const salt = params.getBytes('S')!;
  const p = params.getNumber('P')!;
  const i = params.getNumber('I')!;
  const m = params.getNumber('M')!;
  const v = params.getNumber('V')!;
  const out = await abortable(
    Promise.resolve().then(() => argon2!(key, salt, m / 1024, i, KDF_BOUNDS.argon2.outputBytes, p, type, v, signal)),
    signal,
  ).catch((err: unknown) => {
    throw argon2Failure(err);
  });
  // A byte view made in another realm (a WebAssembly module's own context) is fine too.
  if (!ArrayBuffer.isView(out) || out.byteLength !== 32 || (out as Uint8Array).BYTES_PER_ELEMENT !== 1) {
    throw new KdbxError(ErrorCodes.Unsupported, 'bad derived key');
  }
  return new Uint8Array(out.buffer.slice(out.byteOffset, out.byteOffset + 32));
}

/** The AES-KDF: R rounds of AES-256 over the key, then SHA-256. */
export async function aesKdf(
  seed: Uint8Array,
  rounds: bigint,
  compositeKey: Uint8Array,
  signal?: AbortSignal,
): Promise<Uint8Array> {
  checkAesRounds(rounds);
  throwIfCancelled(signal);
  const t = await aesKdfTransform(seed, compositeKey, rounds, signal).catch((err: unknown) => {
    throw err instanceof AesKdfStopped ? cancelled() : err;
  });
  if (signal?.aborted) {
    t.fill(0);
    throw cancelled();
  }
  const out = await sha256(t);
  t.fill(0);
  return out;
}
