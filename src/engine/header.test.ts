import { describe, expect, it } from 'vitest';
import { argon2MemoryKiB, defaultKdfParameters, KdbxHeader, writeOuterHeader } from './header';
import { KdfId, VarType } from './types';

/** A KDBX 4 outer header with the key derivation `kdf`, its memory set by `memory` when given. */
function header(kdf: string, memory?: (d: NonNullable<KdbxHeader['kdfParameters']>) => void): Uint8Array {
  const h = KdbxHeader.create();
  h.kdfParameters = defaultKdfParameters(kdf);
  memory?.(h.kdfParameters);
  h.refreshSeeds();
  return writeOuterHeader(h);
}

const MiB = 1024 * 1024;
const argon2id256 = header(KdfId.Argon2id, (d) => d.set('M', VarType.UInt64, BigInt(256 * MiB)));

/** `bytes` with the version field (after the two signatures) set to `minor`.`major`. */
function withVersion(bytes: Uint8Array, major: number, minor: number): Uint8Array {
  const out = bytes.slice();
  new DataView(out.buffer).setUint16(8, minor, true);
  new DataView(out.buffer).setUint16(10, major, true);
  return out;
}

describe('the Argon2 memory a file names, for the host to make ready ahead of the derivation', () => {
  it.each<[string, Uint8Array, number | null]>([
    ['Argon2id', argon2id256, 256 * 1024],
    ['Argon2d', header(KdfId.Argon2d, (d) => d.set('M', VarType.UInt64, BigInt(64 * MiB))), 64 * 1024],
    ['the memory as a 32-bit entry', header(KdfId.Argon2id, (d) => d.set('M', VarType.UInt32, 64 * MiB)), 64 * 1024],
    ['the file\'s body after the header', new Uint8Array([...argon2id256, ...new Uint8Array(4096).fill(0xaa)]), 256 * 1024],
    ['AES-KDF', header(KdfId.Aes), null],
    ['a memory that is no whole KiB', header(KdfId.Argon2id, (d) => d.set('M', VarType.UInt64, 1000n)), null],
    ['KDBX 3.1', withVersion(argon2id256, 3, 1), null],
    ['cut inside the parameters', argon2id256.subarray(0, argon2id256.length - 40), null],
    ['cut inside a field\'s size', argon2id256.subarray(0, 14), null],
    ['a field size far past the end', new Uint8Array([...argon2id256.subarray(0, 12), 11, 0xff, 0xff, 0xff, 0xff]), null],
    ['another file', new Uint8Array([0x50, 0x4b, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0]), null],
    ['nothing', new Uint8Array(0), null],
  ])('%s', (_what, bytes, kib) => {
    expect(argon2MemoryKiB(bytes)).toBe(kib);
  });
});
