// The page's contract of an unlocked vault. The store and the views depend on
// this module and on the model only; the KDBX implementation lives in
// ./kdbx and the in-memory one in the development folder.
import { errorText } from '../errors';
import type { DotColor, VaultEntry } from './model';
import type { PresetName } from './kdf';

/** Facts of the open file's header. */
export interface HeaderInfo {
  /** Major and minor version joined by a point, e.g. "4.0". */
  version: string;
  /** The KDF memory in MiB (may have a fraction; NaN when the KDF has none). */
  memoryMiB: number;
  iterations: number;
  parallelism: number;
  /** The preset whose memory matches, or null (files of other clients). */
  preset: PresetName | null;
  /** "AES-256-CBC", "ChaCha20", or the cipher UUID in base64. */
  cipher: string;
}

/** A `VaultEntry` without `id` and `updatedAt`: what a new or edited entry is made of. */
export type EntryInput = Omit<VaultEntry, 'id' | 'updatedAt'>;

export interface CreateVaultOptions {
  /** The vault name; also names the root group. */
  name: string;
  password: string;
  preset: PresetName;
  /** Categories to create; empty or missing means "未分类" only. */
  groups?: readonly string[];
}

export interface VaultSessionApi {
  readonly name: string;
  /** False for a session whose bytes must never reach the disk. */
  readonly persistable: boolean;
  /**
   * What opening repaired in the file, as texts to show the user once
   * (empty or missing when nothing was).
   */
  readonly notices?: readonly string[];
  header(): HeaderInfo;
  groups(): string[];
  /** Only categories with a valid stored colour. */
  groupColors(): Map<string, DotColor>;
  entries(): VaultEntry[];
  trashCount(): number;
  createEntry(input: EntryInput): VaultEntry;
  updateEntry(entry: VaultEntry): VaultEntry;
  removeEntry(id: string): void;
  changeMasterPassword(next: string): Promise<void>;
  applyPreset(preset: PresetName): void;
  renameVault(name: string): string;
  createGroup(name: string): string;
  renameGroup(from: string, to: string): string;
  removeGroup(name: string): void;
  setGroupColor(name: string, color: DotColor | null): void;
  reorderGroups(names: readonly string[]): void;
  toBytes(): Promise<Uint8Array>;
  /**
   * Zeroes the session's secret bytes once it is let go (locked, closed,
   * switched, or a throwaway of a check); a write still running finishes
   * first. The session cannot be written after.
   */
  close?(): void;
}

export const WRONG_PASSWORD_MESSAGE = '主密码不正确';

/** The words for a failed open, create or rebuild: a wrong password always in the program's own. */
export function sessionFailureText(err: unknown): string {
  return err instanceof WrongPasswordError ? WRONG_PASSWORD_MESSAGE : errorText(err);
}

/** The master password does not open the file. */
export class WrongPasswordError extends Error {
  constructor(message: string = WRONG_PASSWORD_MESSAGE) {
    super(message);
    this.name = 'WrongPasswordError';
  }
}

/**
 * The bytes are not a KDBX file we can read: empty, foreign, damaged, too
 * large or unsupported. `detail` keeps the engine's or a library's own text
 * (English, for a bug report); the message is always ours.
 */
export class VaultFormatError extends Error {
  readonly detail: string | undefined;

  constructor(message: string, detail?: string) {
    super(message);
    this.name = 'VaultFormatError';
    this.detail = detail;
  }
}

export const CANCELLED_MESSAGE = '已取消';

/** The user cancelled the key derivation of an open or a save. */
export class DerivationCancelledError extends Error {
  constructor() {
    super(CANCELLED_MESSAGE);
    this.name = 'DerivationCancelledError';
  }
}

export const FORMAT_MESSAGES = {
  empty: '库文件是空的',
  badSignature: '这不是一个 KDBX 文件（文件签名不匹配）',
  corrupt: '库文件已损坏，无法解析',
  version: '这个 KDBX 版本暂不支持',
  // A field the reader does not know is as likely damage as a newer program.
  unknownCipher: '库文件已损坏，或用了本程序不认识的加密算法',
  unknownCompression: '库文件已损坏，或用了本程序不认识的压缩方式',
  unknownKdf: '库文件已损坏，或用了本程序不认识的密钥派生算法',
  unknownInnerStream: '库文件已损坏，或用了本程序不认识的受保护字段加密方式',
  argon2Extras: '库文件的 Argon2 参数带有本程序不支持的密钥或附加数据',
  badDerivedKey: '密钥派生没有得到可用的密钥，没有打开',
  unsupported: '库文件已损坏，或用了本程序不支持的格式',
  kdfOutOfRange: (parameter: string, value: string, min: number, max: number) =>
    `密钥派生参数超出范围：${parameter} = ${value}（允许 ${min}–${max}）`,
  kdfUnsupported: '库文件的密钥派生参数不受支持',
  tooLarge: (mib: number) => `库文件太大：内容超过 ${mib} MiB，没有打开`,
  tooDeep: (levels: number) => `库里的分组嵌套超过 ${levels} 层，没有打开`,
} as const;

/** Why a write was refused before anything was written. */
export const SAVE_MESSAGES = {
  tooLarge: (mib: number) => `库太大：超过 ${mib} MiB，写出的文件将无法再打开，没有保存`,
  tooDeep: (levels: number) => `分组嵌套超过 ${levels} 层，写出的文件将无法再打开，没有保存`,
} as const;

/** What opening tells the user it repaired. */
export const OPEN_NOTICES = {
  duplicateIds: (n: number) => `库里有 ${n} 条记录与前面的记录用了同一个编号，已给它们换了新编号；每条记录都还在，可以分别编辑`,
} as const;

/** Messages of the session's category and entry operations. */
export const SESSION_MESSAGES = {
  entryGoneOnUpdate: '这条记录已经不在库里了，可能已在别处被删除',
  sessionClosed: '密码库已经锁定，不能再写出',
  entryGone: '这条记录已经不在库里了',
  vaultNameBlank: '请输入库名',
  groupNameBlank: '分类名不能为空',
  groupExists: (name: string) => `分类“${name}”已存在`,
  groupMissing: (name: string) => `找不到分类“${name}”`,
  uncategorizedRename: '“未分类”不能改名',
  uncategorizedRemove: '“未分类”不能删除',
  colorNotInPalette: '这个颜色不在可选色板里',
  reorderMismatch: '排序请求与当前分类对不上，已放弃',
  argon2Missing: 'Argon2 尚未注入：调用 kdbx 之前必须先 installArgon2()',
} as const;

export const GROUP_COLOR_KEY = 'KestrelaneColor';
export const GROUP_ORDER_KEY = 'KestrelaneOrder';
