// The open vault as the store shares it with its writer and its guarded
// rebuild: the record they read and change, the words they fail with, and the
// token every write that replaces the file is held to. The store owns the
// record; the writer and the rebuild change it only through this interface.
import { VAULT_CHANGED, type BackupRun } from '../host';
import type { VaultSessionApi } from './session';

export type SaveState = 'idle' | 'saving' | 'saved' | 'error';

export interface OpenVault {
  /** The open session; null while locked. */
  current: VaultSessionApi | null;
  /** The vault file; null without one (a session attached for development). */
  readonly filePath: string | null;
  /**
   * What the file holds as far as the store knows: the token of the bytes
   * last read or written there, NO_FILE before a new vault's first write;
   * every write that replaces it is held to it. Null without a file.
   */
  expected: string | null;
  /** The next write keeps another program's content as a copy instead of being refused. */
  keepTheirs: boolean;
  /** The session changed and no write pass has taken the change up yet. */
  dirty: boolean;
  saveState: SaveState;
  savedAt: number | null;
  error: string | null;
  backup: BackupRun | null;
  size: number;
  modifiedAt: number | null;
  /** Tells the status listeners the record as it now stands. */
  announce(): void;
  /** Tells the store's listeners a write was refused because another program changed the file. */
  refused(reason: string): void;
}

export const STORE_MESSAGES = {
  locked: '密码库还没有解锁',
  createNoHost: '新建库需要应用环境，浏览器预览里不可用',
  createNoPath: '没有指定库文件要保存到哪里',
  createExists: (path: string) => `这个位置已经有一个库了：${path}`,
  openMissing: (path: string) => `找不到库文件：${path}`,
  moveNoHost: '移动库文件需要应用环境，浏览器预览里不可用',
  exportMemory: '内存预览里的库不能导出 —— 它没有可写出的内容',
  exportNoPath: '没有指定导出到哪里',
  rebuildNoHost: '重建库需要应用环境，浏览器预览里不可用',
  rebuildNoPath: '还不知道库文件在哪，无法重建',
  rebuildUnsaved: (reason: string) => `还有改动没能写进磁盘，先不重建：${reason}`,
  rebuildRunning: '已经在重建库了，请等它完成',
  rebuildBusy: '正在重建库，完成后再改',
  countMismatch: (found: number, before: number) => `重建后读出的条目是 ${found} 条，改动前是 ${before} 条`,
  memoryMismatch: (found: number, wanted: number) => `文件头报的内存是 ${found} MiB，与目标的 ${wanted} MiB 不符`,
  checkFailed: (problem: string) => `${problem}，已放弃写入`,
  commitFailed: (reason: string) => `重建后的库没能写进磁盘：${reason}`,
  readBackFailed: (reason: string) => `写盘之后回读校验失败：${reason}`,
  saveFailed: (reason: string) => `保存库失败：${reason}`,
  recoverNothing: '这个库没有可写出的内容，不需要恢复副本',
  /** As the host words its refusal. */
  vaultChanged: (path: string) => `${VAULT_CHANGED}，没有覆盖：${path}`,
} as const;

/**
 * What the host compares the file with before it replaces it: SHA-256 of the
 * bytes, lower-case hex, as the host computes it. The digest copies the bytes
 * at the call, so the session may take them over right after.
 */
export async function contentToken(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes as BufferSource));
  let hex = '';
  for (const b of digest) hex += b.toString(16).padStart(2, '0');
  return hex;
}
