// The KDBX engine: reads KDBX 3.0 to 4.1 files and writes them back in the
// version, cipher, compression and inner stream they were read in; new vaults
// are KDBX 4.0, AES-256-CBC, gzip, Argon2id, ChaCha20 inner stream. Built on
// its own into the classic script /vendor/kdbx-engine.js, which defines the
// global `KdbxEngine`; the page's vault adapter imports only types from here.
//
//   KdbxEngine.installArgon2(fn)                    // before any key derivation
//   const credentials = new KdbxEngine.Credentials(password)
//   const db = KdbxEngine.Kdbx.create(credentials, name)   // or: await Kdbx.load(bytes, credentials)
//   db.setKdf(KdbxEngine.KdfId.Argon2id)            // fresh dictionary; then set S, P, I, M, V
//   db.header.kdfParameters!.set('M', KdbxEngine.VarType.UInt32, 268435456)
//   const group = db.createGroup(db.root, 'Mail'); const entry = db.createEntry(group)
//   entry.setField('Password', KdbxEngine.ProtectedValue.fromText('...')); entry.touch()
//   db.move(entry, other); db.remove(entry)          // remove = into the recycle bin
//   const bytes = await db.save()                    // content fixed when the call starts
//
//   const ac = new AbortController(); Kdbx.load(bytes, credentials, { signal: ac.signal })
//   ac.abort()                                       // rejects with code Cancelled, derivation stopped
//   db.reassignedUuids                               // entries that shared an earlier entry's UUID, renamed on reading
//
// Limits that reading and writing share: KDF_BOUNDS (key derivation),
// MAX_GROUP_DEPTH (group nesting), MAX_PAYLOAD_BYTES (decompressed payload).
//
// Failures carry a machine code: `KdbxError.code` is one of `ErrorCodes`
// (BadSignature, InvalidVersion, FileCorrupt, Unsupported, InvalidKey,
// InvalidState, UnsupportedParameters, TooLarge, Cancelled), `detail` the
// short reason (a library's own text where one failed), and the message
// "Error <code>[: <detail>]". Key-derivation parameters outside KDF_BOUNDS
// are refused before any derivation (UnsupportedParameters with `range`).
// Errors of the Argon2 function itself (other than its verdicts on the
// parameters) come through as they are.
export { Kdbx } from './kdbx';
export { warmUp } from './warm-up';
export { KdbxHeader, SIGNATURE_1, SIGNATURE_2, argon2MemoryKiB } from './header';
export { Credentials } from './credentials';
export { ProtectedValue } from './protected-value';
export { VarDictionary } from './var-dictionary';
export { KdbxError } from './errors';
export { Group, Entry, Meta, Times, AutoType, KdbxBinary, ZERO_UUID, randomUuid, isZeroUuid } from './tree';
export type { FieldValue, XNode, MemoryProtection } from './tree';
export type { KdfRange } from './errors';
export { installArgon2, isArgon2Installed, KDF_BOUNDS } from './kdf';
export type { OperationOptions } from './container';
export { setXmlParser } from './xml-document';
export { MAX_GROUP_DEPTH } from './xml-cursor';
export { randomBytes, bytesToBase64, base64ToBytes } from './bytes';
export { MAX_PAYLOAD_BYTES } from './crypto';
export {
  ErrorCodes,
  Argon2Type,
  CipherId,
  KdfId,
  CrsAlgorithm,
  CompressionAlgorithm,
  VarType,
} from './types';
export type {
  ErrorCode,
  Argon2Fn,
  Argon2TypeNumber,
  VarValue,
  VarTypeNumber,
  XmlParserFactory,
  CustomData,
  CustomDataItem,
  DeletedObject,
  AutoTypeAssociation,
} from './types';
