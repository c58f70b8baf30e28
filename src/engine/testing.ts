// Helpers for the engine's tests: a cheap stand-in for Argon2, files made
// from XML text, and the XML a save would write.
import { Credentials } from './credentials';
import { Keystream } from './crypto';
import { KdbxHeader, readOuterHeader, writeInnerHeader, writeOuterHeader } from './header';
import { installArgon2 } from './kdf';
import { deriveKeys, writePayload4 } from './container';
import { Kdbx } from './kdbx';
import { KdbxError } from './errors';
import { bytesToBase64, concatBytes, utf8Encode } from './bytes';
import type { VarDictionary } from './var-dictionary';
import { readXml } from './xml-read';
import { collectPool, writeXml } from './xml-write';

export interface Argon2Call {
  memoryKiB: number;
  iterations: number;
  parallelism: number;
  type: number;
  version: number;
}

/** Installs a fast deterministic stand-in for Argon2 that records its calls. */
export function installFakeArgon2(): Argon2Call[] {
  const calls: Argon2Call[] = [];
  installArgon2(async (password, salt, memoryKiB, iterations, length, parallelism, type, version) => {
    calls.push({ memoryKiB, iterations, parallelism, type, version });
    const head = new Uint8Array([type, version, iterations & 255, parallelism & 255, memoryKiB & 255]);
    const d = await crypto.subtle.digest('SHA-256', concatBytes(password, salt, head) as BufferSource);
    return new Uint8Array(d).subarray(0, length);
  });
  return calls;
}

/** The keystream the XML helpers use for protected values. */
export const testStream = () => Keystream.chacha20(new Uint8Array(32), new Uint8Array(12));

/** Masks values in call order, for writing protected values into test XML. */
export function protector(): (text: string) => string {
  const ks = testStream();
  return (text) => {
    const b = utf8Encode(text);
    const m = ks.take(b.length);
    for (let i = 0; i < b.length; i++) b[i]! ^= m[i]!;
    return bytesToBase64(b);
  };
}

/** A database read from XML text or its bytes (protected values masked with `protector()`), with a new 4.0 header. */
export function dbFromXml(xml: string | Uint8Array, password = 'pw', header = KdbxHeader.create()): Kdbx {
  return Kdbx.fromDocument(header, readXml(xml, testStream(), []), new Credentials(password));
}

/** The XML text a save of `db` would write (protected values masked with `testStream()`). */
export function xmlOf(db: Kdbx): string {
  return writeXml(db, {
    versionMajor: db.header.versionMajor,
    versionMinor: db.header.versionMinor,
    stream: testStream(),
    pool: collectPool(db.root),
  });
}

/** Rewrites a KDBX 4 file's KDF dictionary (the header hash made to match again). */
export async function withKdfParameters(file: Uint8Array, change: (d: VarDictionary) => void): Promise<Uint8Array> {
  const { header, end } = readOuterHeader(file);
  change(header.kdfParameters!);
  const head = writeOuterHeader(header);
  const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', head as BufferSource));
  return concatBytes(head, hash, file.subarray(end + 32));
}

export const cred = (password = 'pw') => new Credentials(password);

/** How a load, a save or a step ends: 'ok', or the engine error's code with its detail; any other error is thrown on. */
export async function outcome(p: Promise<unknown> | (() => unknown)): Promise<string> {
  try {
    await (typeof p === 'function' ? p() : p);
  } catch (e) {
    if (e instanceof KdbxError) return e.code + (e.detail ? ': ' + e.detail : '');
    throw e;
  }
  return 'ok';
}

/**
 * A KDBX 4 file of `db`'s header and credentials whose encrypted payload is
 * exactly `payload` (already compressed when the header says gzip): for
 * payloads the writer would never make.
 */
export async function sealPayload4(db: Kdbx, payload: Uint8Array): Promise<Uint8Array> {
  const h = db.header.clone();
  h.refreshSeeds();
  const head = writeOuterHeader(h);
  const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', head as BufferSource));
  const keys = await deriveKeys(h, db.credentials, undefined);
  // The payload goes in as given: no compression here.
  return writePayload4(Object.assign(h.clone(), { compression: 0 }), head, hash, keys, payload);
}

/** The inner header a KDBX 4 payload starts with (ChaCha20 stream, no attachments). */
export function innerHeaderBytes(): Uint8Array {
  const h = KdbxHeader.create();
  h.refreshSeeds();
  return writeInnerHeader(h, []);
}
