// The store's stand-ins for the host and the sessions, and the stores the
// tests of the store, its writer and its rebuild start from.
import { createHash } from 'node:crypto';
import type { BackupRun, MoveReport, SaveResult, VaultInfo, VaultRead } from '../host';
import { MemorySession } from './memory-session';
import type { CreateVaultOptions, EntryInput, VaultSessionApi } from './session';
import { VaultStore, type LockHold, type SessionFactory, type StoreHost } from './store';

export const tokenOf = (bytes: Uint8Array): string => createHash('sha256').update(bytes).digest('hex');

export const DATA_DIR = '/home/zoë/Library/Application Support/Kestrelane密码管理';
export const DEFAULT_PATH = `${DATA_DIR}/vault.kdbx`;

export interface Call {
  cmd: string;
  args: unknown[];
}

/**
 * Names compare as on the Mac's file system: composed and decomposed forms are
 * one file. Every file put in is a file of its own, as a new inode would be.
 */
export class FileMap extends Map<string, Uint8Array> {
  private static made = 0;
  private readonly inodes = new Map<string, number>();
  private static key(path: string): string {
    return path.normalize('NFC').replace(/\/+$/, '');
  }
  inode(path: string): number | undefined {
    return this.inodes.get(FileMap.key(path));
  }
  override get(path: string) {
    return super.get(FileMap.key(path));
  }
  override set(path: string, bytes: Uint8Array) {
    this.inodes.set(FileMap.key(path), ++FileMap.made);
    return super.set(FileMap.key(path), bytes);
  }
  override has(path: string) {
    return super.has(FileMap.key(path));
  }
  override delete(path: string) {
    return super.delete(FileMap.key(path));
  }
}

/** The bridge in miniature: a few files, the recorded location, and commands that can be told to fail. */
export class FakeHost implements StoreHost {
  inHost = true;
  calls: Call[] = [];
  files = new FileMap();
  recorded: string | null = null;
  backupError: string | null = null;
  /** The next save lands cut short, as a fault between page and disk would leave it. */
  mangleNextSave = false;
  /** Modification times by path; a file without one was last changed long ago. */
  times = new Map<string, number>();
  /** The `expected` of each replacing write and move, in order. */
  expectations: Array<string | null> = [];
  /** Runs inside the next read, before its bytes are taken: a change while the file is read. */
  duringRead: (() => void) | null = null;
  private failing = new Map<string, { message: string; times: number }>();

  /** The next `times` calls of `cmd` reject with `message` (as the bridge does: a plain string). */
  fail(cmd: string, message: string, times = Infinity): void {
    this.failing.set(cmd, { message, times });
  }

  heal(cmd: string): void {
    this.failing.delete(cmd);
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  private async call<T>(cmd: string, args: unknown[], body: () => T): Promise<T> {
    this.calls.push({ cmd, args });
    await Promise.resolve();
    const f = this.failing.get(cmd);
    if (f && f.times > 0) {
      f.times -= 1;
      throw f.message;
    }
    return body();
  }

  private currentPath(): string {
    return this.recorded ?? DEFAULT_PATH;
  }

  private info(path: string, configured: boolean): VaultInfo {
    const bytes = this.files.get(path);
    const head = bytes ? [...bytes.subarray(0, 8)].map((b) => b.toString(16).padStart(2, '0')).join('') : null;
    return {
      path,
      exists: bytes !== undefined,
      size: bytes?.length ?? 0,
      modifiedAt: bytes ? this.times.get(path) ?? 1_700_000_000_000 : null,
      configured,
      kind: bytes ? 'file' : null,
      head,
      identity: bytes ? `${this.files.inode(path)}:${bytes.length}:${this.times.get(path) ?? 1_700_000_000_000}` : null,
    };
  }

  private backupRunAnswer(): BackupRun {
    const status = { configured: true, auto: true, dir: '/backup', keepVersions: 10, lastAt: null, lastError: this.backupError, stale: false };
    return { status, outcome: null, skipped: null, error: this.backupError };
  }

  vaultInfo(path?: string | null): Promise<VaultInfo> {
    return this.call('vault_info', [path], () => (path?.trim() ? this.info(path.trim(), false) : this.info(this.currentPath(), this.recorded !== null)));
  }
  vaultRead(path?: string | null): Promise<Uint8Array> {
    return this.vaultReadFile(path).then((read) => read.bytes);
  }
  vaultReadFile(path?: string | null): Promise<VaultRead> {
    return this.call('vault_read', [path], () => {
      const p = path ?? this.currentPath();
      // As the host does: the facts of the file as it was opened, before its bytes are read.
      const facts = path?.trim() ? this.info(p, false) : this.info(p, this.recorded !== null);
      this.duringRead?.();
      this.duringRead = null;
      const bytes = this.files.get(p);
      if (!bytes) throw `库文件不存在：${p}`;
      return { bytes, identity: facts.identity ?? null, info: facts };
    });
  }
  /** As the host holds a replacing write to what the page expects there; the copy kept of other content, if asked. */
  private checkExpected(path: string, expected: string | null | undefined, keepTheirs = false): string | null {
    this.expectations.push(expected ?? null);
    const onDisk = this.files.get(path);
    if (expected == null || onDisk === undefined || tokenOf(onDisk) === expected) return null;
    if (!keepTheirs) throw `库文件已被其他程序修改，没有覆盖：${path}`;
    const kept = `${path.replace(/\.kdbx$/, '')}-其他程序的版本-${this.count('vault_save')}.kdbx`;
    this.files.set(kept, onDisk);
    return kept;
  }
  vaultWrite(bytes: Uint8Array, path?: string | null, expected?: string | null): Promise<number> {
    return this.call('vault_write', [bytes, path], () => {
      this.checkExpected(path ?? this.currentPath(), expected);
      this.files.set(path ?? this.currentPath(), bytes);
      return bytes.length;
    });
  }
  vaultSave(bytes: Uint8Array, path?: string | null, expected?: string | null, keepTheirs?: boolean): Promise<SaveResult> {
    return this.call('vault_save', [bytes, path], () => {
      const keptCopy = this.checkExpected(path ?? this.currentPath(), expected, keepTheirs);
      const landed = this.mangleNextSave ? bytes.slice(0, bytes.length - 40) : bytes;
      this.mangleNextSave = false;
      this.files.set(path ?? this.currentPath(), landed);
      return { bytes: bytes.length, localVersion: null, backup: this.backupRunAnswer(), keptCopy, token: tokenOf(landed) };
    });
  }
  vaultSetPath(path: string | null): Promise<VaultInfo> {
    return this.call('vault_set_path', [path], () => {
      this.recorded = path;
      return this.info(this.currentPath(), path !== null);
    });
  }
  vaultDefaultPath(): Promise<string> {
    return this.call('vault_default_path', [], () => DEFAULT_PATH);
  }
  vaultMove(dir: string, expected?: string | null): Promise<MoveReport> {
    return this.call('vault_move', [dir], () => {
      const from = this.currentPath();
      this.checkExpected(from, expected);
      const to = `${dir}/vault.kdbx`;
      this.files.set(to, this.files.get(from)!);
      this.files.delete(from);
      this.recorded = to;
      return { path: to, versions: 0 };
    });
  }
  backupRun(manual: boolean): Promise<BackupRun> {
    return this.call('backup_run', [manual], () => this.backupRunAnswer());
  }
  vaultRecover(bytes: Uint8Array): Promise<string> {
    return this.call('vault_recover', [bytes], () => {
      const path = `/data/恢复副本-${this.count('vault_recover')}.kdbx`;
      this.files.set(path, bytes);
      return path;
    });
  }
  /** The auto-lock's owner, as the store sees it: its pause and its resume, in order with the commands. */
  readonly lockHold: LockHold = {
    pause: () => this.call('lock_pause', [], () => undefined),
    resume: () => this.call('lock_resume', [], () => undefined),
  };
  reportError(message: string): void {
    this.calls.push({ cmd: 'report_error', args: [message] });
  }
  argon2Prepare(memoryKiB: number): void {
    this.calls.push({ cmd: 'argon2_prepare', args: [memoryKiB] });
  }
  painted?: () => Promise<void>;
}

/** A memory session that pretends to have a file: its bytes are its entries as JSON. */
export function fileSession(entries: EntryInput[] = []): VaultSessionApi {
  const s = new MemorySession('测试库', entries, []);
  return Object.assign(s, {
    persistable: true,
    toBytes: async () => new TextEncoder().encode(JSON.stringify(s.entries().map((e) => e.title))),
  });
}

export function titlesIn(bytes: Uint8Array | undefined): string[] {
  return JSON.parse(new TextDecoder().decode(bytes));
}

export const fakeSessions: SessionFactory = {
  create: async (_options: CreateVaultOptions) => fileSession(),
  open: async () => fileSession(),
};

/** Lets every pending promise chain run out. */
export const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

export const input = (title: string, group = ''): EntryInput => ({ title, userName: '', password: '', url: '', notes: '', group });

export function storeOnFile() {
  const host = new FakeHost();
  host.files.set(DEFAULT_PATH, new Uint8Array([1]));
  const store = new VaultStore(host, fakeSessions);
  return { host, store };
}

export async function opened() {
  const ctx = storeOnFile();
  await ctx.store.open('pw');
  ctx.host.calls = [];
  return ctx;
}
