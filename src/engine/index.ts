// The KDBX engine: reads KDBX 3.0 to 4.1 files and writes them back in their
// own version; new vaults are KDBX 4.0. Built on its own into the classic
// script /vendor/kdbx-engine.js, which defines the global `KdbxEngine`.
//
// Use:
//   KdbxEngine.installArgon2(fn)
//   const cred = new KdbxEngine.Credentials(password)
//   const db = KdbxEngine.Kdbx.create(cred, name)      // or await Kdbx.load(bytes, cred)
//   db.setKdf(KdbxEngine.KdfId.Argon2id); db.header.kdfParameters!.set('M', VarType.UInt32, ...)
//   const bytes = await db.save()
export { Kdbx } from './kdbx';
export { KdbxHeader } from './header';
export { Credentials } from './credentials';
export { ProtectedValue } from './protected-value';
export { VarDictionary } from './var-dictionary';
export { KdbxError } from './errors';
export { Group, Entry, Meta, Times, AutoType, KdbxBinary, ZERO_UUID, randomUuid, isZeroUuid } from './tree';
export type { FieldValue, XNode, MemoryProtection } from './tree';
export { installArgon2, isArgon2Installed } from './kdf';
export { setXmlParser } from './xml-parser';
export { randomBytes, bytesToBase64, base64ToBytes } from './bytes';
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
