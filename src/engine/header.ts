// Outer and inner headers. One table per header drives both reading and
// writing: which fields exist, in which versions, in which order they are
// written, and how their data converts.
import { ByteReader, ByteWriter, base64ToBytes, bytesToBase64, randomBytes, u32le, u64le } from './bytes';
import { KdbxError } from './errors';
import { VarDictionary } from './var-dictionary';
import { CipherId, CompressionAlgorithm, CrsAlgorithm, ErrorCodes, KdfId, VarType } from './types';

export const SIGNATURE_1 = 0x9aa2d903;
export const SIGNATURE_2 = 0xb54bfb67;
const END_OF_HEADER = new Uint8Array([0x0d, 0x0a, 0x0d, 0x0a]);

/** Header record as read, and as written. */
export class KdbxHeader {
  versionMajor = 4;
  versionMinor = 0;
  cipherUuid: string = CipherId.Aes256;
  compression: number = CompressionAlgorithm.GZip;
  masterSeed: Uint8Array | undefined;
  encryptionIV: Uint8Array | undefined;
  kdfParameters: VarDictionary | undefined;
  publicCustomData: Uint8Array | undefined;
  // KDBX 3 only (the stream fields come from the inner header in KDBX 4).
  transformSeed: Uint8Array | undefined;
  transformRounds: bigint | undefined;
  streamStartBytes: Uint8Array | undefined;
  /** Inner random stream: in the outer header (3.x) or the inner header (4.x). */
  crsAlgorithm: number | undefined;
  protectedStreamKey: Uint8Array | undefined;
  /** The version-4 inner header's Binary fields, in order, as read. */
  innerBinaries: { isProtected: boolean; data: Uint8Array }[] = [];

  /** A new vault's header: 4.0, AES-256-CBC, gzip, ChaCha20 inner stream, Argon2id. */
  static create(): KdbxHeader {
    const h = new KdbxHeader();
    h.crsAlgorithm = CrsAlgorithm.ChaCha20;
    h.kdfParameters = defaultKdfParameters(KdfId.Argon2id);
    return h;
  }

  /** A copy for one write, so that writes running side by side never share seeds. */
  clone(): KdbxHeader {
    const h = new KdbxHeader();
    Object.assign(h, this);
    h.kdfParameters = this.kdfParameters?.clone();
    h.innerBinaries = [];
    return h;
  }

  get isKdbx4(): boolean {
    return this.versionMajor >= 4;
  }

  /** Draws every value that must be new at each write. */
  refreshSeeds(): void {
    this.masterSeed = randomBytes(32);
    this.encryptionIV = randomBytes(this.cipherUuid === CipherId.ChaCha20 ? 12 : 16);
    this.protectedStreamKey = randomBytes(this.isKdbx4 ? 64 : 32);
    if (this.isKdbx4) {
      if (this.kdfParameters?.has('S')) {
        const salt = this.kdfParameters.getBytes('S');
        this.kdfParameters.set('S', VarType.Bytes, randomBytes(salt?.length || 32));
      }
    } else {
      this.transformSeed = randomBytes(32);
      this.streamStartBytes = randomBytes(32);
    }
  }
}

/** A fresh dictionary for the KDF: Argon2 gets default values the caller overwrites. */
export function defaultKdfParameters(kdfUuid: string): VarDictionary {
  const d = new VarDictionary();
  d.set('$UUID', VarType.Bytes, base64ToBytes(kdfUuid)!);
  if (kdfUuid === KdfId.Argon2id || kdfUuid === KdfId.Argon2d) {
    d.set('S', VarType.Bytes, randomBytes(32));
    d.set('P', VarType.UInt32, 4);
    d.set('I', VarType.UInt32, 3);
    d.set('M', VarType.UInt32, 256 * 1024 * 1024);
    d.set('V', VarType.UInt32, 0x13);
  } else if (kdfUuid === KdfId.Aes || kdfUuid === KdfId.AesKdbx4) {
    d.set('R', VarType.UInt64, 600000n);
    d.set('S', VarType.Bytes, randomBytes(32));
  } else {
    throw new KdbxError(ErrorCodes.Unsupported, 'bad kdf');
  }
  return d;
}

const corrupt = (detail?: string) => new KdbxError(ErrorCodes.FileCorrupt, detail);

interface FieldDef {
  id: number;
  name: string;
  /** Which major versions carry it. */
  v3: boolean;
  v4: boolean;
  read?: (h: KdbxHeader, data: Uint8Array) => void;
  /** The data to write, or undefined to leave the field out. */
  write?: (h: KdbxHeader) => Uint8Array | undefined;
}

const u32Of = (data: Uint8Array, what: string): number => {
  if (data.length !== 4) throw corrupt(what);
  return new DataView(data.buffer, data.byteOffset, 4).getUint32(0, true);
};

/** Outer header fields in the order they are written. */
const OUTER_FIELDS: FieldDef[] = [
  {
    id: 2, name: 'CipherID', v3: true, v4: true,
    read: (h, d) => {
      if (d.length !== 16) throw new KdbxError(ErrorCodes.Unsupported, 'cipher');
      h.cipherUuid = bytesToBase64(d);
    },
    write: (h) => base64ToBytes(h.cipherUuid),
  },
  {
    id: 3, name: 'CompressionFlags', v3: true, v4: true,
    read: (h, d) => {
      const v = d.length === 4 ? u32Of(d, 'compression') : -1;
      if (v !== CompressionAlgorithm.None && v !== CompressionAlgorithm.GZip) {
        throw new KdbxError(ErrorCodes.Unsupported, 'compression');
      }
      h.compression = v;
    },
    write: (h) => u32le(h.compression),
  },
  { id: 4, name: 'MasterSeed', v3: true, v4: true, read: (h, d) => { h.masterSeed = d.slice(); }, write: (h) => h.masterSeed },
  { id: 5, name: 'TransformSeed', v3: true, v4: false, read: (h, d) => { h.transformSeed = d.slice(); }, write: (h) => h.transformSeed },
  {
    id: 6, name: 'TransformRounds', v3: true, v4: false,
    read: (h, d) => {
      if (d.length !== 8) throw corrupt('transform rounds');
      h.transformRounds = new DataView(d.buffer, d.byteOffset, 8).getBigUint64(0, true);
    },
    write: (h) => (h.transformRounds === undefined ? undefined : u64le(h.transformRounds)),
  },
  { id: 7, name: 'EncryptionIV', v3: true, v4: true, read: (h, d) => { h.encryptionIV = d.slice(); }, write: (h) => h.encryptionIV },
  { id: 8, name: 'ProtectedStreamKey', v3: true, v4: false, read: (h, d) => { h.protectedStreamKey = d.slice(); }, write: (h) => h.protectedStreamKey },
  { id: 9, name: 'StreamStartBytes', v3: true, v4: false, read: (h, d) => { h.streamStartBytes = d.slice(); }, write: (h) => h.streamStartBytes },
  {
    id: 10, name: 'InnerRandomStreamID', v3: true, v4: false,
    read: (h, d) => { h.crsAlgorithm = u32Of(d, 'inner stream id'); },
    write: (h) => (h.crsAlgorithm === undefined ? undefined : u32le(h.crsAlgorithm)),
  },
  {
    id: 11, name: 'KdfParameters', v3: false, v4: true,
    read: (h, d) => { h.kdfParameters = VarDictionary.read(d); },
    write: (h) => h.kdfParameters?.write(),
  },
  {
    id: 12, name: 'PublicCustomData', v3: false, v4: true,
    read: (h, d) => { VarDictionary.read(d); h.publicCustomData = d.slice(); },
    write: (h) => h.publicCustomData,
  },
  // Read and dropped: it is never written.
  { id: 1, name: 'Comment', v3: true, v4: true },
];

const OUTER_BY_ID = new Map(OUTER_FIELDS.map((f) => [f.id, f]));

export interface ReadHeaderResult {
  header: KdbxHeader;
  /** Offset of the first byte after the outer header. */
  end: number;
}

/** Reads signature, version and outer header; `data` is the whole file. */
export function readOuterHeader(data: Uint8Array): ReadHeaderResult {
  if (data.length < 8) throw corrupt('file too short');
  const r = new ByteReader(data, () => corrupt('unexpected end of header'));
  const s1 = r.u32();
  const s2 = r.u32();
  if (s1 !== SIGNATURE_1 || s2 !== SIGNATURE_2) throw new KdbxError(ErrorCodes.BadSignature);
  const minor = r.u16();
  const major = r.u16();
  if ((major !== 3 && major !== 4) || minor > 1) throw new KdbxError(ErrorCodes.InvalidVersion);
  const h = new KdbxHeader();
  h.versionMajor = major;
  h.versionMinor = minor;
  const v4 = major >= 4;
  const seen = new Set<number>();
  for (;;) {
    const id = r.u8();
    const len = v4 ? r.u32() : r.u16();
    const d = r.bytes(len);
    if (id === 0) break;
    const def = OUTER_BY_ID.get(id);
    // A field of the other version is read and not written back, as other clients do.
    if (!def) throw corrupt('unknown header field ' + id);
    def.read?.(h, d);
    seen.add(id);
  }
  const required = v4 ? [2, 3, 4, 7, 11] : [2, 3, 4, 5, 6, 7, 8, 9, 10];
  for (const id of required) if (!seen.has(id)) throw corrupt('missing ' + OUTER_BY_ID.get(id)!.name);
  if (h.masterSeed!.length !== 32) throw corrupt('bad master seed');
  return { header: h, end: r.pos };
}

/**
 * The Argon2 block memory, in KiB, that a KDBX 4 file's key-derivation
 * parameters name; null for anything else (another version or key
 * derivation, a header cut short or damaged, another file). Only the outer
 * header is read, so the file's first bytes are enough.
 */
export function argon2MemoryKiB(data: Uint8Array): number | null {
  let header: KdbxHeader;
  try {
    header = readOuterHeader(data).header;
  } catch {
    return null;
  }
  const params = header.kdfParameters;
  if (!header.isKdbx4 || !params) return null;
  const uuid = params.getBytes('$UUID');
  const kdf = uuid ? bytesToBase64(uuid) : '';
  if (kdf !== KdfId.Argon2d && kdf !== KdfId.Argon2id) return null;
  const m = params.get('M')?.value;
  const bytes = typeof m === 'bigint' ? m : typeof m === 'number' && Number.isInteger(m) ? BigInt(m) : null;
  if (bytes === null || bytes <= 0n || bytes % 1024n !== 0n) return null;
  return Number(bytes / 1024n);
}

export function writeOuterHeader(h: KdbxHeader): Uint8Array {
  const w = new ByteWriter(512);
  w.u32(SIGNATURE_1).u32(SIGNATURE_2).u16(h.versionMinor).u16(h.versionMajor);
  const v4 = h.isKdbx4;
  const field = (id: number, d: Uint8Array) => {
    w.u8(id);
    if (v4) w.u32(d.length);
    else w.u16(d.length);
    w.bytes(d);
  };
  for (const def of OUTER_FIELDS) {
    if (!(v4 ? def.v4 : def.v3) || !def.write) continue;
    const d = def.write(h);
    if (d) field(def.id, d);
  }
  field(0, END_OF_HEADER);
  return w.result();
}

/** Inner header (KDBX 4): stream id and key, then the attachment pool. */
export function readInnerHeader(h: KdbxHeader, data: Uint8Array): number {
  const r = new ByteReader(data, () => corrupt('unexpected end of inner header'));
  h.innerBinaries = [];
  let gotId = false;
  let gotKey = false;
  for (;;) {
    const id = r.u8();
    const len = r.u32();
    const d = r.bytes(len);
    if (id === 0) break;
    switch (id) {
      case 1: h.crsAlgorithm = u32Of(d, 'inner stream id'); gotId = true; break;
      case 2: h.protectedStreamKey = d.slice(); gotKey = true; break;
      case 3:
        if (d.length < 1) throw corrupt('bad binary');
        h.innerBinaries.push({ isProtected: (d[0]! & 1) !== 0, data: d.slice(1) });
        break;
      default: throw corrupt('unknown inner header field ' + id);
    }
  }
  if (!gotId || !gotKey) throw corrupt('missing inner stream');
  return r.pos;
}

export function writeInnerHeader(h: KdbxHeader, binaries: { isProtected: boolean; data: Uint8Array }[]): Uint8Array {
  let total = 0;
  for (const b of binaries) total += b.data.length + 6;
  const w = new ByteWriter(128 + total);
  w.u8(1).u32(4).u32(h.crsAlgorithm!);
  w.u8(2).u32(h.protectedStreamKey!.length).bytes(h.protectedStreamKey!);
  for (const b of binaries) {
    w.u8(3).u32(b.data.length + 1).u8(b.isProtected ? 1 : 0).bytes(b.data);
  }
  w.u8(0).u32(4).bytes(END_OF_HEADER);
  return w.result();
}
