// Key derivation: Argon2 through the installed function, or the AES-KDF.
import { bytesToBase64 } from './bytes';
import { aesKdfTransform, sha256 } from './crypto';
import { KdbxError } from './errors';
import type { VarDictionary } from './var-dictionary';
import { Argon2Type, ErrorCodes, KdfId, type Argon2Fn } from './types';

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

/** The transformed key of a KDBX 4 file from its KDF dictionary. */
export async function deriveKdbx4(params: VarDictionary, compositeKey: Uint8Array): Promise<Uint8Array> {
  const uuidBytes = params.getBytes('$UUID');
  if (!uuidBytes) throw corrupt('no kdf uuid');
  const uuid = uuidBytes.length === 16 ? bytesToBase64(uuidBytes) : '';
  switch (uuid) {
    case KdfId.Argon2d:
    case KdfId.Argon2id:
      return deriveArgon2(params, compositeKey, uuid === KdfId.Argon2d ? Argon2Type.Argon2d : Argon2Type.Argon2id);
    case KdfId.Aes:
    case KdfId.AesKdbx4: {
      const seed = params.getBytes('S');
      const rounds = params.get('R');
      if (!seed || seed.length !== 32) throw corrupt('bad aes-kdf seed');
      if (!rounds || typeof rounds.value !== 'bigint' && typeof rounds.value !== 'number') throw corrupt('bad aes-kdf rounds');
      return aesKdf(seed, BigInt(rounds.value as bigint | number), compositeKey);
    }
    default:
      throw new KdbxError(ErrorCodes.Unsupported, 'bad kdf');
  }
}

async function deriveArgon2(params: VarDictionary, key: Uint8Array, type: 0 | 2): Promise<Uint8Array> {
  const salt = params.getBytes('S');
  const p = params.getNumber('P');
  const i = params.getNumber('I');
  const m = params.getNumber('M');
  const vEntry = params.get('V');
  if (!salt || salt.length !== 32) throw corrupt('bad argon2 salt');
  if (p === undefined || !Number.isSafeInteger(p) || p < 1 || p > 0xffffff) throw corrupt('bad argon2 parallelism');
  if (i === undefined || !Number.isSafeInteger(i) || i < 1 || i > 0xffffffff) throw corrupt('bad argon2 iterations');
  if (m === undefined || !Number.isSafeInteger(m) || m < 1024 || m % 1024 !== 0 || m / 1024 > 0xffffffff) {
    throw corrupt('bad argon2 memory');
  }
  if (!vEntry || typeof vEntry.value !== 'number' || (vEntry.value !== 0x13 && vEntry.value !== 0x10)) {
    throw corrupt('bad argon2 version');
  }
  if (params.has('K')) throw new KdbxError(ErrorCodes.Unsupported, 'argon2 secret key');
  if (params.has('A')) throw new KdbxError(ErrorCodes.Unsupported, 'argon2 assoc data');
  if (!argon2) throw new KdbxError(ErrorCodes.InvalidState, 'argon2 not installed');
  const out: unknown = await argon2(key, salt, m / 1024, i, 32, p, type, vEntry.value);
  // A byte view made in another realm (a WebAssembly module's own context) is fine too.
  if (!ArrayBuffer.isView(out) || out.byteLength !== 32 || (out as Uint8Array).BYTES_PER_ELEMENT !== 1) {
    throw new KdbxError(ErrorCodes.Unsupported, 'bad derived key');
  }
  return new Uint8Array(out.buffer.slice(out.byteOffset, out.byteOffset + 32));
}

/** The AES-KDF: R rounds of AES-256 over the key, then SHA-256. */
export async function aesKdf(seed: Uint8Array, rounds: bigint, compositeKey: Uint8Array): Promise<Uint8Array> {
  const t = await aesKdfTransform(seed, compositeKey, rounds);
  const out = await sha256(t);
  t.fill(0);
  return out;
}
