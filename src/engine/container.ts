// The file container: outer header, key derivation, header hash and HMAC,
// block streams, payload cipher, compression and inner header, around the
// XML document of the vault.
import { ByteReader, ByteWriter, bytesEqual, concatBytes, u32le, u64le, utf8Encode } from './bytes';
import {
  Keystream,
  MAX_PAYLOAD_BYTES,
  PayloadTooLarge,
  aesCbcDecrypt,
  aesCbcEncrypt,
  chacha20Xor,
  giveWay,
  gunzip,
  gzip,
  hmacSha256,
  sha256,
  sha512,
} from './crypto';
import type { Credentials } from './credentials';
import { KdbxError } from './errors';
import { KdbxHeader, readInnerHeader, readOuterHeader, writeInnerHeader, writeOuterHeader } from './header';
import { aesKdf, deriveKdbx4, throwIfCancelled } from './kdf';
import { KdbxBinary } from './tree';
import { CipherId, CompressionAlgorithm, CrsAlgorithm, ErrorCodes } from './types';
import { mark } from './marks';
import { readXml, type ReadXmlResult } from './xml-read';
import { collectPool, finish, prepareXmlSteps, type PreparedXml, type WriteXmlInput } from './xml-write';

const BLOCK_SIZE = 1024 * 1024;
const corrupt = (detail?: string) => new KdbxError(ErrorCodes.FileCorrupt, detail);
const tooLarge = () => new KdbxError(ErrorCodes.TooLarge, 'payload over ' + MAX_PAYLOAD_BYTES + ' bytes');

/** Inflates within the payload bound; a damaged stream is FileCorrupt with the platform's text as detail. */
async function inflate(data: Uint8Array, limit = MAX_PAYLOAD_BYTES): Promise<Uint8Array> {
  try {
    return await gunzip(data, limit);
  } catch (err) {
    if (err instanceof PayloadTooLarge) throw tooLarge();
    throw corrupt('bad gzip: ' + (err instanceof Error ? err.message : String(err)));
  }
}

/** A payload that fits the bound, decoded; the same bound holds for files written here. */
function checkPayloadSize(n: number): void {
  if (n > MAX_PAYLOAD_BYTES) throw tooLarge();
}

// The fixed nonce of the Salsa20 inner stream.
const SALSA20_NONCE = new Uint8Array([0xe8, 0x30, 0x09, 0x4b, 0x97, 0x20, 0x5d, 0x2a]);

export interface Keys {
  cipherKey: Uint8Array;
  hmacBase?: Uint8Array;
}

function checkCipher(h: KdbxHeader): void {
  checkCipherId(h);
  const ivLen = h.cipherUuid === CipherId.ChaCha20 ? 12 : 16;
  if (h.encryptionIV!.length !== ivLen) throw corrupt('bad encryption iv');
}

export async function deriveKeys(h: KdbxHeader, credentials: Credentials, signal: AbortSignal | undefined): Promise<Keys> {
  throwIfCancelled(signal);
  const composite = await credentials.compositeKey();
  mark('composite key');
  let transformed: Uint8Array;
  try {
    if (h.isKdbx4) transformed = await deriveKdbx4(h.kdfParameters!, composite, signal);
    else {
      if (h.transformSeed!.length !== 32) throw corrupt('bad transform seed');
      transformed = await aesKdf(h.transformSeed!, h.transformRounds!, composite, signal);
    }
  } finally {
    composite.fill(0);
  }
  mark('transform');
  const seeded = concatBytes(h.masterSeed!, transformed);
  const cipherKey = await sha256(seeded);
  const keys: Keys = { cipherKey };
  if (h.isKdbx4) keys.hmacBase = await sha512(concatBytes(seeded, new Uint8Array([1])));
  seeded.fill(0);
  transformed.fill(0);
  return keys;
}

async function blockKey(base: Uint8Array, index: bigint): Promise<Uint8Array> {
  const input = concatBytes(u64le(index), base);
  try {
    return await sha512(input);
  } finally {
    input.fill(0);
  }
}

/** The HMAC of a block (or of the header) under its own key, which is zeroed after. */
async function signature(base: Uint8Array, index: bigint, data: Uint8Array): Promise<Uint8Array> {
  const key = await blockKey(base, index);
  try {
    return await hmacSha256(key, data);
  } finally {
    key.fill(0);
  }
}
const HEADER_INDEX = 0xffffffffffffffffn;

async function decrypt(h: KdbxHeader, key: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  if (h.cipherUuid === CipherId.ChaCha20) return chacha20Xor(key, h.encryptionIV!, data);
  try {
    return await aesCbcDecrypt(key, h.encryptionIV!, data);
  } catch {
    throw new KdbxError(ErrorCodes.InvalidKey);
  }
}

/**
 * Whether the first AES-CBC blocks of a KDBX 3 payload decrypt to its start
 * bytes, without needing the (possibly missing) padded end: a block that
 * encrypts a whole padding block is appended after them.
 */
async function aesStartMatches(key: Uint8Array, iv: Uint8Array, sealed: Uint8Array, start: Uint8Array): Promise<boolean> {
  const n = Math.ceil(start.length / 16) * 16;
  if (sealed.length < n) return false;
  try {
    const head = sealed.subarray(0, n);
    const pad = await aesCbcEncrypt(key, head.subarray(n - 16), new Uint8Array(0));
    const plain = await aesCbcDecrypt(key, iv, concatBytes(head, pad));
    return bytesEqual(plain.subarray(0, start.length), start);
  } catch {
    return false;
  }
}

async function encrypt(h: KdbxHeader, key: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  if (h.cipherUuid === CipherId.ChaCha20) return chacha20Xor(key, h.encryptionIV!, data);
  return aesCbcEncrypt(key, h.encryptionIV!, data);
}

async function innerStream(h: KdbxHeader): Promise<Keystream> {
  const key = h.protectedStreamKey!;
  switch (h.crsAlgorithm) {
    case CrsAlgorithm.ChaCha20: {
      const d = await sha512(key);
      const stream = Keystream.chacha20(d.slice(0, 32), d.slice(32, 44));
      d.fill(0);
      return stream;
    }
    case CrsAlgorithm.Salsa20:
      // A copy: the stream zeroes its nonce when it is wiped.
      return Keystream.salsa20(await sha256(key), SALSA20_NONCE.slice());
    default:
      throw new KdbxError(ErrorCodes.Unsupported, 'crsAlgorithm');
  }
}

// ---- reading ----

/** What a load or a save may be given besides its data. */
export interface OperationOptions {
  /** Aborting it cancels the operation (the key derivation at once); it then rejects with Cancelled. */
  signal?: AbortSignal;
  /**
   * A save spreads its work on the calling thread (building the document,
   * masking its protected values, encoding it) over tasks of about this
   * many ms, so that a big vault's save never holds the page for long. The
   * content is still the tree's when the call starts: every change through
   * the Kdbx's own methods first completes the document of a save still
   * building it, and a caller changing the tree directly calls
   * `settleWrites()` first.
   */
  sliceMs?: number;
}

/**
 * Runs `steps` in slices of `sliceMs`, the first in the next task (the
 * caller's own task, a click that made a change, has enough to do). While
 * it runs, `pending` holds a way to run the rest at once (which a change of
 * the tree calls); a failure then is kept for the caller instead of thrown
 * at the changer.
 */
async function inSlices<T>(steps: Generator<void, T>, sliceMs: number, pending?: Set<() => void>, signal?: AbortSignal): Promise<T> {
  let done = false;
  let value: T | undefined;
  let failure: { err: unknown } | undefined;
  const run = (until: number) => {
    try {
      while (!done) {
        const r = steps.next();
        if (r.done) {
          done = true;
          value = r.value;
        } else if (performance.now() >= until) return;
      }
    } catch (err) {
      done = true;
      failure = { err };
    }
  };
  const rest = () => {
    run(Infinity);
    pending?.delete(rest);
  };
  pending?.add(rest);
  try {
    while (!done) {
      await giveWay();
      throwIfCancelled(signal);
      run(performance.now() + sliceMs);
    }
  } finally {
    pending?.delete(rest);
  }
  if (failure) throw failure.err;
  return value!;
}

/**
 * What a file holds: its header and its document, read and checked. The
 * document's `secretBuffers` include the decrypted payload it was read from.
 */
export interface LoadedFile {
  header: KdbxHeader;
  document: ReadXmlResult;
}

export async function loadFile(data: Uint8Array, credentials: Credentials, options: OperationOptions = {}): Promise<LoadedFile> {
  const { signal } = options;
  throwIfCancelled(signal);
  await credentials.ready();
  mark('credentials');
  const { header: h, end } = readOuterHeader(data);
  checkCipher(h);
  const headerBytes = data.subarray(0, end);
  const { xml, pool, size, plain } = h.isKdbx4
    ? await readPayload4(h, data, end, headerBytes, credentials, signal)
    : await readPayload3(h, data, end, credentials, signal);
  const stream = await innerStream(h);
  mark('inner stream');
  let r: ReadXmlResult;
  try {
    r = readXml(xml, stream, pool);
  } catch (err) {
    plain.fill(0);
    throw err;
  } finally {
    stream.wipe();
  }
  r.secretBuffers.push(plain);
  mark('xml');
  // KDBX 3 attachments stored compressed are written back as plain base64
  // inside the XML, so they count at that size against the payload bound.
  let room = MAX_PAYLOAD_BYTES - size;
  for (const b of r.compressedBinaries) {
    b.data = await inflate(b.data, Math.max(0, Math.floor((room * 3) / 4)));
    room -= Math.ceil(b.data.length / 3) * 4;
  }
  if (!h.isKdbx4 && r.meta.headerHash && r.meta.headerHash.length > 0) {
    if (!bytesEqual(r.meta.headerHash, await sha256(headerBytes))) throw corrupt('header hash mismatch');
  }
  throwIfCancelled(signal);
  return { header: h, document: r };
}

async function readPayload4(
  h: KdbxHeader,
  data: Uint8Array,
  end: number,
  headerBytes: Uint8Array,
  credentials: Credentials,
  signal: AbortSignal | undefined,
): Promise<{ xml: Uint8Array; pool: KdbxBinary[]; size: number; plain: Uint8Array }> {
  const r = new ByteReader(data, () => corrupt('unexpected end of file'));
  r.pos = end;
  const storedHash = r.bytes(32);
  const storedHmac = r.bytes(32);
  if (!bytesEqual(storedHash, await sha256(headerBytes))) throw corrupt('header hash mismatch');
  mark('header hash');
  const keys = await deriveKeys(h, credentials, signal);
  mark('kdf');
  const hmacBase = keys.hmacBase!;
  const blocks: Uint8Array[] = [];
  try {
    // The header HMAC is the password check: nothing is decrypted before it.
    if (!bytesEqual(storedHmac, await signature(hmacBase, HEADER_INDEX, headerBytes))) {
      throw new KdbxError(ErrorCodes.InvalidKey);
    }
    mark('header hmac');
    for (let index = 0n; ; index++) {
      const mac = r.bytes(32);
      const lenBytes = r.bytes(4);
      const len = new DataView(lenBytes.buffer, lenBytes.byteOffset, 4).getUint32(0, true);
      const block = r.bytes(len);
      const signed = concatBytes(u64le(index), lenBytes, block);
      if (!bytesEqual(mac, await signature(hmacBase, index, signed))) throw corrupt('block hmac mismatch');
      if (len === 0) break;
      blocks.push(block);
    }
  } catch (err) {
    keys.cipherKey.fill(0);
    throw err;
  } finally {
    hmacBase.fill(0);
  }
  mark('block hmacs');
  let plain = await decrypt(h, keys.cipherKey, concatBytes(...blocks));
  keys.cipherKey.fill(0);
  mark('decrypt');
  if (h.compression === CompressionAlgorithm.GZip) {
    const compressed = plain;
    try {
      plain = await inflate(compressed);
    } finally {
      compressed.fill(0);
    }
  } else checkPayloadSize(plain.length);
  mark('inflate');
  const innerEnd = readInnerHeader(h, plain);
  const pool = h.innerBinaries.map((b) => new KdbxBinary(b.data, b.isProtected));
  h.innerBinaries = [];
  // The reader takes the document's bytes and decodes only the text it keeps.
  return { xml: plain.subarray(innerEnd), pool, size: plain.length, plain };
}

async function readPayload3(
  h: KdbxHeader,
  data: Uint8Array,
  end: number,
  credentials: Credentials,
  signal: AbortSignal | undefined,
): Promise<{ xml: Uint8Array; pool: KdbxBinary[]; size: number; plain: Uint8Array }> {
  const keys = await deriveKeys(h, credentials, signal);
  const start = h.streamStartBytes!;
  const sealed = data.subarray(end);
  let plain: Uint8Array;
  try {
    plain = await decrypt(h, keys.cipherKey, sealed);
  } catch (err) {
    // A file cut short fails the padding check with the right key too; the
    // first blocks still decrypt, and if they match it is damage, not a wrong password.
    if (await aesStartMatches(keys.cipherKey, h.encryptionIV!, sealed, start)) throw corrupt('payload cut short');
    throw err;
  } finally {
    keys.cipherKey.fill(0);
  }
  if (plain.length < start.length || !bytesEqual(plain.subarray(0, start.length), start)) {
    throw new KdbxError(ErrorCodes.InvalidKey);
  }
  const r = new ByteReader(plain, () => corrupt('unexpected end of block stream'));
  r.pos = start.length;
  const blocks: Uint8Array[] = [];
  for (let expected = 0; ; expected++) {
    const index = r.u32();
    const hash = r.bytes(32);
    const len = r.u32();
    if (index !== expected) throw corrupt('bad block index');
    if (len === 0) {
      if (hash.some((b) => b !== 0)) throw corrupt('bad final block');
      break;
    }
    const block = r.bytes(len);
    if (!bytesEqual(hash, await sha256(block))) throw corrupt('block hash mismatch');
    blocks.push(block);
  }
  let payload = concatBytes(...blocks);
  plain.fill(0);
  if (h.compression === CompressionAlgorithm.GZip) {
    const compressed = payload;
    try {
      payload = await inflate(compressed);
    } finally {
      compressed.fill(0);
    }
  } else checkPayloadSize(payload.length);
  return { xml: payload, pool: [], size: payload.length, plain: payload };
}

// ---- writing ----

/** What a save writes: the database's header, credentials and document. */
export interface SaveInput extends WriteXmlInput {
  header: KdbxHeader;
  credentials: Credentials;
  /** Where a save building its document in slices leaves the way to finish it at once. */
  readonly buildingWrites: Set<() => void>;
}

export async function saveFile(db: SaveInput, options: OperationOptions = {}): Promise<Uint8Array> {
  const { signal, sliceMs } = options;
  throwIfCancelled(signal);
  const h = db.header.clone();
  checkWritable(h);
  // The content is fixed here, before the first wait: changes made to the
  // tree or the header from now on belong to the next write (a change of the
  // tree first completes the document being built in slices).
  h.refreshSeeds();
  const headerBytes = writeOuterHeader(h);
  const version = { versionMajor: h.versionMajor, versionMinor: h.versionMinor };
  const { pool, prepared } = sliceMs
    ? await inSlices(documentSteps(db, version), sliceMs, db.buildingWrites, signal)
    : finish(documentSteps(db, version));
  const inner = h.isKdbx4 ? writeInnerHeader(h, pool.map((b) => ({ isProtected: b.isProtected, data: b.data }))) : undefined;
  const credentials = db.credentials;
  await credentials.ready();
  const headerHash = await sha256(headerBytes);
  const stream = await innerStream(h);
  const hash = h.isKdbx4 ? undefined : headerHash;
  const xml = sliceMs ? await inSlices(prepared.pieces(stream, hash), sliceMs) : [utf8Encode(prepared.render(stream, hash))];
  const plain = inner ? [inner, ...xml] : xml;
  // What could not be read back is not written.
  checkPayloadSize(plain.reduce((n, p) => n + p.length, 0));
  const keys = await deriveKeys(h, credentials, signal);
  try {
    const file = h.isKdbx4
      ? await writePayload4(h, headerBytes, headerHash, keys, plain)
      : await writePayload3(h, headerBytes, keys, plain);
    throwIfCancelled(signal);
    return file;
  } finally {
    keys.cipherKey.fill(0);
    keys.hmacBase?.fill(0);
  }
}

/**
 * The attachment pool and the document, built from the tree as it is now.
 * The pool's walk over every entry is a step of its own, so that none of
 * it runs in the task that asked for the save.
 */
function* documentSteps(db: WriteXmlInput, version: { versionMajor: number; versionMinor: number }): Generator<void, { pool: KdbxBinary[]; prepared: PreparedXml }> {
  const pool = collectPool(db.root);
  yield;
  const prepared = yield* prepareXmlSteps(db, { ...version, pool });
  return { pool, prepared };
}

function checkWritable(h: KdbxHeader): void {
  checkCipherId(h);
  if (h.isKdbx4 && !h.kdfParameters) throw new KdbxError(ErrorCodes.InvalidState, 'no kdf parameters');
  if (!h.isKdbx4 && h.transformRounds === undefined) throw new KdbxError(ErrorCodes.InvalidState, 'no transform rounds');
  if (h.crsAlgorithm !== CrsAlgorithm.ChaCha20 && h.crsAlgorithm !== CrsAlgorithm.Salsa20) {
    throw new KdbxError(ErrorCodes.Unsupported, 'crsAlgorithm');
  }
}

function checkCipherId(h: KdbxHeader): void {
  if (h.cipherUuid !== CipherId.Aes256 && h.cipherUuid !== CipherId.ChaCha20) {
    throw new KdbxError(ErrorCodes.Unsupported, 'unsupported cipher');
  }
}

export async function writePayload4(
  h: KdbxHeader,
  headerBytes: Uint8Array,
  headerHash: Uint8Array,
  keys: Keys,
  plain: Uint8Array | readonly Uint8Array[],
): Promise<Uint8Array> {
  const hmacBase = keys.hmacBase!;
  const headerHmac = await signature(hmacBase, HEADER_INDEX, headerBytes);
  const compressed = await compress(h, plain);
  const cipher = await encrypt(h, keys.cipherKey, compressed);
  const w = new ByteWriter(headerBytes.length + 64 + cipher.length + 40 * (2 + cipher.length / BLOCK_SIZE));
  w.bytes(headerBytes).bytes(headerHash).bytes(headerHmac);
  let index = 0n;
  for (let pos = 0; ; index++) {
    const block = cipher.subarray(pos, Math.min(cipher.length, pos + BLOCK_SIZE));
    const len = u32le(block.length);
    const mac = await signature(hmacBase, index, concatBytes(u64le(index), len, block));
    w.bytes(mac).bytes(len).bytes(block);
    if (block.length === 0) break;
    pos += block.length;
  }
  return w.result();
}

/** The payload as the header says: gzip, or the pieces joined. */
async function compress(h: KdbxHeader, plain: Uint8Array | readonly Uint8Array[]): Promise<Uint8Array> {
  if (h.compression === CompressionAlgorithm.GZip) return gzip(plain);
  return plain instanceof Uint8Array ? plain : concatBytes(...plain);
}

async function writePayload3(h: KdbxHeader, headerBytes: Uint8Array, keys: Keys, xml: readonly Uint8Array[]): Promise<Uint8Array> {
  const payload = await compress(h, xml);
  const w = new ByteWriter(payload.length + 64 + 40 * (2 + payload.length / BLOCK_SIZE));
  w.bytes(h.streamStartBytes!);
  let index = 0;
  for (let pos = 0; pos < payload.length; index++) {
    const block = payload.subarray(pos, Math.min(payload.length, pos + BLOCK_SIZE));
    w.u32(index).bytes(await sha256(block)).u32(block.length).bytes(block);
    pos += block.length;
  }
  w.u32(index).bytes(new Uint8Array(32)).u32(0);
  const cipher = await encrypt(h, keys.cipherKey, w.result());
  return concatBytes(headerBytes, cipher);
}
