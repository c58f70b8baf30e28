// The open vault as the store shares it with its writer and its guarded
// rebuild: the record they read, the transitions that alone change it, the
// words they fail with, and the token every write that replaces the file is
// held to. The store owns the record; the writer and the rebuild get it by
// reference. What a save, a failure, a lock or a rollback does to the record
// is read here. No transition tells the listeners: the caller does, once its
// whole step is done (a rebuild's write lands before its read-back, and only
// after that may the flag show it).
import { NO_FILE, VAULT_CHANGED, type BackupRun, type SaveResult, type VaultInfo } from '../host';
import type { VaultSessionApi } from './session';

export type SaveState = 'idle' | 'saving' | 'saved' | 'error';

/** What the save flag shows, for a failed rebuild to return to. */
export interface Shown {
  saveState: SaveState;
  error: string | null;
}

/** Who hears about the record: the store's listeners. */
export interface RecordListeners {
  /** Tells the status listeners the record as it now stands. */
  announce(): void;
  /** Tells the listeners a write was refused because another program changed the file. */
  refused(reason: string): void;
}

/** The record with every field settable, as its transitions hold it. */
type Writable<T> = { -readonly [K in keyof T]: T[K] };

export class OpenVault {
  /** The open session; null while locked. */
  readonly current: VaultSessionApi | null = null;
  /** The vault file; null without one (a session attached for development). */
  readonly filePath: string | null = null;
  /** What the status names without a file: the label given to `attach`. */
  readonly label: string = '';
  readonly exists: boolean = false;
  /** The location comes from the settings (not the default one), as the host reported. */
  readonly configured: boolean = false;
  readonly size: number = 0;
  readonly modifiedAt: number | null = null;
  /**
   * What the file holds as far as the store knows: the token of the bytes
   * last read or written there, NO_FILE before a new vault's first write;
   * every write that replaces it is held to it. Null without a file.
   */
  readonly expected: string | null = null;
  /** The next write keeps another program's content as a copy instead of being refused. */
  readonly keepTheirs: boolean = false;
  /** The session changed and no write pass has taken the change up yet. */
  readonly dirty: boolean = false;
  readonly saveState: SaveState = 'idle';
  readonly savedAt: number | null = null;
  /** Reason of the last failed write; cleared by the next success. */
  readonly error: string | null = null;
  /** The backup mirror's outcome of the last write. */
  readonly backup: BackupRun | null = null;

  constructor(private readonly listeners: RecordListeners) {}

  /** The fields are read-only to everyone else; the transitions change them through this. */
  private get rw(): Writable<OpenVault> {
    return this;
  }

  announce(): void {
    this.listeners.announce();
  }

  refused(reason: string): void {
    this.listeners.refused(reason);
  }

  get shown(): Shown {
    return { saveState: this.saveState, error: this.error };
  }

  // ------------------------------------------------- the file and the session

  /** The file's facts as the host reported them: the path and the four facts always change together, never some of them. */
  located(info: VaultInfo): void {
    const rw = this.rw;
    rw.filePath = info.path;
    rw.exists = info.exists;
    rw.size = info.size;
    rw.modifiedAt = info.modifiedAt;
    rw.configured = info.configured;
  }

  /** An unlock: the session over the file `info` names, held to the token of the bytes it was opened from; nothing pending, nothing failed. */
  opened(session: VaultSessionApi, info: VaultInfo, token: string): void {
    this.located(info);
    this.took(session, token);
    this.rw.dirty = false;
    this.rw.saveState = 'idle';
  }

  /** A new vault at `info`'s path: its first write, which follows at once and says how it went, expects no file there. */
  created(session: VaultSessionApi, info: VaultInfo): void {
    this.located(info);
    this.took(session, NO_FILE);
  }

  /** A session without a file (development, host-less use): nothing of it ever reaches the disk. */
  attached(session: VaultSessionApi, label: string): void {
    const rw = this.rw;
    rw.filePath = null;
    rw.label = label;
    rw.exists = true;
    rw.size = 0;
    rw.modifiedAt = null;
    rw.configured = false;
    this.took(session, null);
    rw.dirty = false;
    rw.saveState = 'idle';
  }

  private took(session: VaultSessionApi, token: string | null): void {
    const rw = this.rw;
    rw.current = session;
    rw.expected = token;
    rw.keepTheirs = false;
    rw.error = null;
  }

  /** The file moved with what this side wrote: its facts at the new place, and no failure's words left. */
  moved(info: VaultInfo): void {
    this.located(info);
    this.rw.error = null;
  }

  /**
   * A lock or a switch: the session goes, its secret bytes zeroed (a running
   * pass finishes with the session it took first), and with it all that a
   * write of it would need.
   */
  dropped(): void {
    const rw = this.rw;
    rw.current?.close?.();
    rw.current = null;
    rw.expected = null;
    rw.keepTheirs = false;
    rw.dirty = false;
    rw.saveState = 'idle';
    rw.error = null;
    rw.backup = null;
  }

  /** Another file: the session goes as in a lock, and the last file's save time with it. */
  switched(info: VaultInfo): void {
    this.dropped();
    this.rw.savedAt = null;
    this.located(info);
  }

  // ---------------------------------------------------------------- writes

  /** The session changed: a write pass is due. */
  changed(): void {
    this.rw.dirty = true;
  }

  /** The next write keeps another program's content as a copy; a pass running now was sent without it, so one more is due. */
  keepTheirsOnce(): void {
    this.rw.keepTheirs = true;
    this.rw.dirty = true;
  }

  /** The write that was to keep another program's content failed after its copy: the next one keeps it, no pass is due for it alone. */
  keepTheirsAgain(): void {
    this.rw.keepTheirs = true;
  }

  /** Whether the write about to go keeps another program's content: once, never the write after it. */
  takeKeepTheirs(): boolean {
    const keep = this.keepTheirs;
    this.rw.keepTheirs = false;
    return keep;
  }

  /** A pass took the session's content: what changes from now on needs a pass of its own. */
  takenUp(): void {
    this.rw.dirty = false;
  }

  saving(): void {
    this.rw.saveState = 'saving';
  }

  /**
   * A write landed. The host's token is of the bytes as they landed, so a
   * fault on the way there does not make the file look like another program's.
   */
  saved(result: SaveResult): void {
    const rw = this.rw;
    rw.expected = result.token;
    rw.backup = result.backup;
    rw.savedAt = Date.now();
    rw.size = result.bytes;
    rw.modifiedAt = rw.savedAt;
    rw.error = null;
    rw.saveState = 'saved';
  }

  /** A write landed that no longer speaks for the session (a change or a write came since): only its token counts, since the next write is held to it. */
  landedAs(token: string): void {
    this.rw.expected = token;
  }

  /** A pass with nothing to write (a memory session, a session without a file): saved as far as anyone can tell. */
  savedInMemory(): void {
    const rw = this.rw;
    rw.savedAt = Date.now();
    rw.saveState = 'saved';
    rw.backup = null;
  }

  /** A write did not land: the change stays in the session, and the flag says why. */
  failed(reason: string): void {
    this.rw.error = reason;
    this.rw.saveState = 'error';
  }

  // ------------------------------------------------------- a rebuild's return

  /** A failed rebuild left the session and the file agreeing: the flag as it was before. */
  showAgain(shown: Shown): void {
    this.rw.error = shown.error;
    this.rw.saveState = shown.saveState;
  }

  /** `old` replaces `live` as the session, unless a lock or a switch replaced `live` meanwhile; whether it did. */
  restoredSession(live: VaultSessionApi, old: VaultSessionApi): boolean {
    if (this.current !== live) return false;
    this.rw.current = old;
    this.rw.dirty = false;
    return true;
  }

  /** A rebuild's write that landed after the rebuild gave up waiting: `rebuilt` replaces `old` and holds to what landed, unless a lock or a switch replaced `old` meanwhile. */
  adoptedRebuilt(old: VaultSessionApi, rebuilt: VaultSessionApi, result: SaveResult): boolean {
    if (this.current !== old) return false;
    this.rw.current = rebuilt;
    this.rw.dirty = false;
    this.saved(result);
    return true;
  }

  /** The file's old bytes are back, written outside a save: the next write is held to them. */
  restoredFile(token: string, size: number): void {
    const rw = this.rw;
    rw.expected = token;
    rw.size = size;
    rw.modifiedAt = Date.now();
  }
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
  rebuildUnanswered: (reason: string) => `重建后的库还没写完：${reason}。库文件可能稍后才写好，磁盘回应之前库不能改动，结果出来会再告诉你`,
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
