// Shared types and format constants of the KDBX engine. The page's vault
// adapter imports these as types only (`import type`), because the engine
// itself reaches the page as the classic script global `KdbxEngine`.

/** Machine codes of engine failures; tests and the session compare these. */
export const ErrorCodes = {
  BadSignature: 'BadSignature',
  InvalidVersion: 'InvalidVersion',
  FileCorrupt: 'FileCorrupt',
  Unsupported: 'Unsupported',
  InvalidKey: 'InvalidKey',
  /** Misuse of the engine: no Argon2 installed, a header that cannot be written. */
  InvalidState: 'InvalidState',
  /** Key-derivation parameters outside the engine's bounds, or refused by the Argon2 library. */
  UnsupportedParameters: 'UnsupportedParameters',
  /** The decompressed payload exceeds MAX_PAYLOAD_BYTES. */
  TooLarge: 'TooLarge',
  /** Groups nest deeper than MAX_GROUP_DEPTH (reading or writing). */
  TooDeep: 'TooDeep',
  /** The caller aborted the operation's signal. */
  Cancelled: 'Cancelled',
} as const;
export type ErrorCode = (typeof ErrorCodes)[keyof typeof ErrorCodes];

/**
 * Argon2 type numbers as libargon2 (and argon2-browser's `ArgonType`) number
 * them. The engine hands the header's type through unchanged: Argon2d files
 * must be derived with Argon2d.
 */
export const Argon2Type = {
  Argon2d: 0,
  Argon2id: 2,
} as const;
export type Argon2TypeNumber = (typeof Argon2Type)[keyof typeof Argon2Type];

/**
 * The Argon2 function the engine calls to derive a key. Installed with
 * `installArgon2`. `memoryKiB` is already the header's byte count divided by
 * 1024; the function must not divide again. Must resolve to exactly `length`
 * bytes. `signal` is aborted when the caller cancels: the function should
 * stop its work then (the engine rejects at once either way and ignores a
 * late result). `type` is the header's `Argon2Type` number as read; it is
 * typed as any number because the same function also serves callers other
 * than the engine and refuses a type it does not know.
 */
export type Argon2Fn = (
  password: Uint8Array,
  salt: Uint8Array,
  memoryKiB: number,
  iterations: number,
  length: number,
  parallelism: number,
  type: number,
  version: number,
  signal?: AbortSignal,
) => Promise<Uint8Array>;

/** Identifiers of the format, as base64 texts of their 16 bytes. */
export const CipherId = {
  Aes256: 'McHy5r9xQ1C+WAUhavxa/w==', // 31c1f2e6-bf71-4350-be58-05216afc5aff
  ChaCha20: '1gOKK4tvTLWlJDOaMdu1mg==', // d6038a2b-8b6f-4cb5-a524-339a31dbb59a
  Twofish: 'rWjyn1dvS7mjatR6+WU0bA==', // ad68f29f-576f-4bb9-a36a-d47af965346c
} as const;

export const KdfId = {
  Argon2d: '72Nt34wpREuR96mkA+MKDA==', // ef636ddf-8c29-444b-91f7-a9a403e30a0c
  Argon2id: 'nimLGVbbR3OyPfw+xvCh5g==', // 9e298b19-56db-4773-b23d-fc3ec6f0a1e6
  Aes: 'ydnzmmKKRGC/dA0IwYpP6g==', // c9d9f39a-628a-4460-bf74-0d08c18a4fea
  // The AES-KDF identifier some KDBX 4 writers use for the same transformation.
  AesKdbx4: 'fAK7gnmnSsCSfRFKAGSCOA==', // 7c02bb82-79a7-4ac0-927d-114a00648238
} as const;

/** Inner random stream identifiers (protected values). */
export const CrsAlgorithm = {
  None: 0,
  ArcFourVariant: 1,
  Salsa20: 2,
  ChaCha20: 3,
} as const;

/** Compression flag values of the outer header. */
export const CompressionAlgorithm = {
  None: 0,
  GZip: 1,
} as const;

/** Value types of the variant dictionary. */
export const VarType = {
  UInt32: 0x04,
  UInt64: 0x05,
  Bool: 0x08,
  Int32: 0x0c,
  Int64: 0x0d,
  String: 0x18,
  Bytes: 0x42,
} as const;
export type VarTypeNumber = (typeof VarType)[keyof typeof VarType];

/** A value of the variant dictionary: 64-bit integers stay bigint. */
export type VarValue =
  | { type: typeof VarType.UInt32 | typeof VarType.Int32; value: number }
  | { type: typeof VarType.UInt64 | typeof VarType.Int64; value: bigint }
  | { type: typeof VarType.Bool; value: boolean }
  | { type: typeof VarType.String; value: string }
  | { type: typeof VarType.Bytes; value: Uint8Array };

/** A factory for an XML parser; the platform's DOMParser by default. */
export type XmlParserFactory = () => { parseFromString(text: string, type: 'application/xml' | 'text/xml'): Document };

/** One item of a group's or entry's (or the meta's) CustomData map. */
export interface CustomDataItem {
  value: string;
  /** KDBX 4.1 only; written back in 4.1 files when set. */
  lastModified?: Date;
}
export type CustomData = Map<string, CustomDataItem>;

/** A deleted-object record. */
export interface DeletedObject {
  uuid: string;
  deletionTime: Date | undefined;
}

/** An AutoType association of window and keystroke sequence. */
export interface AutoTypeAssociation {
  window: string;
  keystrokeSequence: string;
}
