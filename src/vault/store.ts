// The page's single switchboard between the views and the vault: it holds the
// open session and where its file lives, broadcasts the save state, and
// creates, opens, switches, moves and exports vaults. Its writer (`writer.ts`)
// turns every burst of changes into as few whole-file writes as possible, and
// its guarded rebuild (`rebuild.ts`) changes the KDF or the master password;
// both work on the store's own record, `OpenVault`, through its transitions.
// The way in, from the bytes read ahead of the unlock to the open session, is
// `opening.ts`.
import * as bridge from '../host';
import type { BackupRun, MoveReport, SaveResult, VaultInfo, VaultRead } from '../host';
import { DEFAULT_PRESET, type PresetName } from './kdf';
import type { DotColor, VaultEntry } from './model';
import type { CreateVaultOptions, EntryInput, VaultSessionApi } from './session';
import { argon2MemoryOf, VaultSession } from './kdbx-session';
import { OpenVault, STORE_MESSAGES, contentToken, type SaveState } from './open-vault';
import { VaultWriter, type LateWrite } from './writer';
import { FileChangedError, GuardedRebuild, RebuildUnansweredError, type LateRebuild, type LockHold } from './rebuild';
import { samePath } from '../paths';
import { errorText } from '../errors';
import { elapsedSince, VaultOpening, type OpeningSessions } from './opening';

export { FileChangedError, RebuildUnansweredError, STORE_MESSAGES, contentToken };

/** How an export answered after the bound. */
export type LateExport = { landed: true; bytes: number } | { landed: false; error: string };

/**
 * The export's disk did not answer within the bound. The copy may still
 * land; `answer` says how it ended (it never rejects).
 */
export class ExportUnansweredError extends Error {
  constructor(message: string, readonly answer: Promise<LateExport>) {
    super(message);
    this.name = 'ExportUnansweredError';
  }
}
export type { LateRebuild, LateWrite, LockHold, SaveState };

export interface VaultStatus {
  /** The file's path; without a file, the label given to `attach`. */
  path: string;
  exists: boolean;
  size: number;
  modifiedAt: number | null;
  /** The location comes from the settings (not the default one), as the host reported. */
  configured: boolean;
  saveState: SaveState;
  savedAt: number | null;
  /** Reason of the last failed write; cleared by the next success. */
  error: string | null;
  /** The backup mirror's outcome of the last write; a failed backup is not a failed save. */
  backup: BackupRun | null;
}

export interface CreateRequest {
  password: string;
  /** The vault name. */
  name: string;
  preset?: PresetName;
  groups?: readonly string[];
  /** Required, so where a new vault lands never depends on which one was opened last. */
  path: string;
}

/** "未分类" is added by the session itself. */
export const DEFAULT_GROUPS: readonly string[] = ['服务器', '办公', '数据库'];

export type StatusListener = (status: VaultStatus) => void;
/** Told the host's failure text when a write was refused because another program changed the file. */
export type ChangedListener = (reason: string) => void;

/** The host commands the store uses: the wrappers of the bridge client. */
export interface StoreHost {
  readonly inHost: boolean;
  vaultInfo(path?: string | null): Promise<VaultInfo>;
  vaultRead(path?: string | null): Promise<Uint8Array>;
  /** The bytes with the identity of the file they were read from. */
  vaultReadFile(path?: string | null): Promise<VaultRead>;
  vaultWrite(bytes: Uint8Array, path?: string | null, expected?: string | null): Promise<number>;
  /** An export whose answer is not dropped when late; without it, `vaultWrite`. */
  vaultExport?(bytes: Uint8Array, path: string): Promise<number>;
  vaultSave(bytes: Uint8Array, path?: string | null, expected?: string | null, keepTheirs?: boolean): Promise<SaveResult>;
  vaultSetPath(path: string | null): Promise<VaultInfo>;
  vaultDefaultPath(): Promise<string>;
  vaultMove(dir: string, expected?: string | null): Promise<MoveReport>;
  backupRun(manual: boolean): Promise<BackupRun>;
  vaultRecover(bytes: Uint8Array): Promise<string>;
  reportError(message: string): void;
  /**
   * What a write started by a change waits for before it takes the thread,
   * so that the change shows first; without it the write starts at once.
   */
  painted?(): Promise<void>;
  /**
   * What a read ahead of the unlock waits for, so that it does not compete
   * with the start's own work; without it the read starts at once.
   */
  settled?(): Promise<void>;
  /** Has the memory of a key derivation of `memoryKiB` made ready (a hint, never awaited). */
  argon2Prepare?(memoryKiB: number): void;
}

/** How sessions over a file come to be. */
export interface SessionFactory extends OpeningSessions {
  create(options: CreateVaultOptions): Promise<VaultSessionApi>;
}

export const HOST_BRIDGE: StoreHost = {
  inHost: bridge.IN_HOST,
  vaultInfo: bridge.vaultInfo,
  vaultRead: bridge.vaultRead,
  vaultReadFile: bridge.vaultReadFile,
  vaultWrite: bridge.vaultWrite,
  vaultExport: bridge.vaultExport,
  vaultSave: bridge.vaultSave,
  vaultSetPath: bridge.vaultSetPath,
  vaultDefaultPath: bridge.vaultDefaultPath,
  vaultMove: bridge.vaultMove,
  backupRun: bridge.backupRun,
  vaultRecover: bridge.vaultRecover,
  reportError: bridge.reportError,
  painted: () => afterNextFrame(),
  settled: () => afterIdle(),
  argon2Prepare: bridge.argon2Prepare,
};

export const KDBX_SESSIONS: SessionFactory = {
  create: (options) => VaultSession.create(options),
  open: (bytes, password) => VaultSession.open(bytes, password),
  warmUp: () => VaultSession.warmUp(),
  keyMemoryKiB: argon2MemoryOf,
};

/** `then` in a task of its own, after the messages already waiting (two hops: WebKit lets them in only after the second). */
function afterWaitingMessages(then: () => void): void {
  const hop = (next: () => void) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      ch.port1.close();
      next();
    };
    ch.port2.postMessage(0);
  };
  hop(() => hop(then));
}

/**
 * Resolves after the next frame, the one that shows what the current task
 * changed, once the tasks waiting for it have run. A window that paints no
 * frames (hidden, minimised) waits `ms` at most.
 */
export function afterNextFrame(ms = 100): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    if (typeof requestAnimationFrame !== 'function') return;
    requestAnimationFrame(() => {
      clearTimeout(timer);
      if (typeof MessageChannel === 'function') afterWaitingMessages(resolve);
      else setTimeout(resolve, 0);
    });
  });
}

/**
 * Resolves `ms` after the call, at the first idle period after that when the
 * webview offers them (the start's own work keeps it busy for a while after
 * the card shows).
 */
export function afterIdle(ms = 300): Promise<void> {
  return new Promise((resolve) => {
    setTimeout(() => {
      if (typeof requestIdleCallback === 'function') requestIdleCallback(() => resolve(), { timeout: 1000 });
      else resolve();
    }, ms);
  });
}

export class VaultStore {
  /**
   * The open vault: one record, owned here and shared by reference with the
   * writer and the guarded rebuild; its transitions alone change it.
   */
  private readonly vault = new OpenVault({
    announce: () => this.announce(),
    refused: (reason) => {
      for (const listener of [...this.changedListeners]) listener(reason);
    },
  });
  /** The copies of another program's content that keeping both made, oldest first. */
  private readonly theirs: string[] = [];
  private readonly listeners = new Set<StatusListener>();
  private readonly changedListeners = new Set<ChangedListener>();
  /** The file read ahead and opened: the open vault's way in. */
  private readonly opening: VaultOpening;

  /** Duration of the last unlock and of the last creation, in ms (two decimals). */
  lastUnlockMs: number | null = null;
  lastCreateMs: number | null = null;

  /** The one write loop of the open vault. */
  private readonly writer: VaultWriter;
  private readonly rebuilds: GuardedRebuild;
  /** How long an export's answer is waited for before it is told as still out. */
  exportAnswerMs: number = bridge.FILE_ANSWER_MS;

  constructor(
    private readonly host: StoreHost = HOST_BRIDGE,
    private readonly sessions: SessionFactory = KDBX_SESSIONS,
  ) {
    this.opening = new VaultOpening(host, sessions, () => this.vault.current !== null);
    this.writer = new VaultWriter(this.vault, host, () => this.rebuilds.running);
    this.rebuilds = new GuardedRebuild(this.vault, host, sessions, this.writer);
  }

  /** The auto-lock's owner hands itself in; the store never arms the lock itself. */
  holdLockWith(hold: LockHold): void {
    this.rebuilds.holdLockWith(hold);
  }

  // ------------------------------------------------------------ status

  subscribe(listener: StatusListener): () => void {
    this.listeners.add(listener);
    listener(this.status());
    return () => {
      this.listeners.delete(listener);
    };
  }

  status(): VaultStatus {
    const vault = this.vault;
    return {
      path: vault.filePath ?? vault.label,
      exists: vault.exists,
      size: vault.size,
      modifiedAt: vault.modifiedAt,
      configured: vault.configured,
      saveState: vault.saveState,
      savedAt: vault.savedAt,
      error: vault.error,
      backup: vault.backup,
    };
  }

  /** Writes refused because another program changed the file; gives the way to stop listening. */
  onChanged(listener: ChangedListener): () => void {
    this.changedListeners.add(listener);
    return () => {
      this.changedListeners.delete(listener);
    };
  }

  private announce(): void {
    // Listeners hear about it in the order they subscribed; each gets its own copy.
    for (const listener of [...this.listeners]) listener(this.status());
  }

  /** Another vault file takes over: the copies of another program's content belong to the file they were kept beside. */
  private goingTo(path: string): void {
    const before = this.vault.filePath;
    if (before === null || !samePath(before, path)) this.theirs.length = 0;
  }

  /** The file's facts as the host reported them, for the record and for the next read ahead. */
  private located(info: VaultInfo): void {
    this.opening.saw(info);
    this.vault.located(info);
  }

  // ------------------------------------------------- location and session

  async probe(path?: string | null): Promise<VaultInfo> {
    const info = await this.host.vaultInfo(path ?? null);
    this.located(info);
    this.announce();
    return info;
  }

  isOpen(): boolean {
    return this.vault.current !== null;
  }

  session(): VaultSessionApi {
    if (!this.vault.current) throw new Error(STORE_MESSAGES.locked);
    return this.vault.current;
  }

  /**
   * The session for a change. A rebuild that fails goes back to the file as it
   * was before, so a change made while it runs would be dropped unseen.
   */
  private changeable(): VaultSessionApi {
    if (this.rebuilds.running || this.rebuilds.answerOut) throw new Error(STORE_MESSAGES.rebuildBusy);
    return this.session();
  }

  get vaultName(): string {
    return this.vault.current?.name ?? '';
  }

  async create(request: CreateRequest): Promise<void> {
    if (!this.host.inHost) throw new Error(STORE_MESSAGES.createNoHost);
    const path = request.path.trim();
    if (!path) throw new Error(STORE_MESSAGES.createNoPath);
    const info = await this.host.vaultInfo(path);
    if (info.exists) throw new Error(STORE_MESSAGES.createExists(info.path));

    this.opening.drop();
    const start = performance.now();
    const session = await this.sessions.create({
      name: request.name,
      password: request.password,
      preset: request.preset ?? DEFAULT_PRESET,
      groups: request.groups ?? DEFAULT_GROUPS,
    });
    this.opening.saw(info);
    this.goingTo(info.path);
    this.vault.created(session, info);

    // Written at once, empty or not, so nobody believes in a vault that is not
    // on disk. A failed write shows in the status and does not stop the rest.
    await this.writer.saveQuietly();

    // Recorded before the refresh: "vault_info" without a path resolves the
    // vault from the settings and would point the store back at the vault
    // opened before. The default location is never recorded.
    const defaultPath = await this.host.vaultDefaultPath();
    await this.host.vaultSetPath(samePath(path, defaultPath) ? null : path);
    await this.refresh();
    this.lastCreateMs = elapsedSince(start);
  }

  /** Has the code that opens a vault compiled while the password is typed (never while one is open). */
  warmUp(): void {
    this.opening.warmUp();
  }

  /**
   * Reads the current vault file ahead of its unlock and has the memory of
   * its key derivation made ready (`VaultOpening.readAhead`); silent.
   */
  readAhead(): void {
    this.opening.readAhead();
  }

  /** Asks again for the key derivation's memory of the file read ahead; nothing without one. */
  prepareKeyAgain(): void {
    this.opening.prepareKeyAgain();
  }

  async open(password: string, path?: string | null): Promise<void> {
    const opened = await this.opening.open(password, path);
    this.lastUnlockMs = opened.ms;
    this.opening.saw(opened.info);
    this.vault.opened(opened.session, opened.info, opened.token);
    this.announce();
  }

  async switchPath(path: string | null): Promise<VaultInfo> {
    // Changes kept in memory could never reach the old file once the location
    // changes; and only after the write, or the host would resolve the new
    // file and a later write would put the old content into it.
    if (this.vault.current) await this.writer.saveQuietly(() => this.flush());
    // A write still out may or may not land: what it carries goes to a
    // recovery copy before the session goes, or the switch does not happen.
    if (this.vault.current) await this.keepUnanswered();
    const info = await this.host.vaultSetPath(path);
    this.opening.drop();
    this.opening.saw(info);
    this.goingTo(info.path);
    this.vault.switched(info);
    this.announce();
    return info;
  }

  async moveTo(dir: string): Promise<MoveReport> {
    if (!this.host.inHost) throw new Error(STORE_MESSAGES.moveNoHost);
    // The move takes the file on disk, so everything must be in it first;
    // a file that already holds it all is not written once more for nothing.
    if (this.unsaved) await this.writer.saveQuietly();
    // The file moves as it is: only while it holds what this side wrote.
    const report = await this.host.vaultMove(dir, this.vault.expected);
    this.opening.drop();
    // Asked without a path: the host computes `configured` and the size from
    // the new settings.
    const info = await this.host.vaultInfo(null);
    this.opening.saw(info);
    this.vault.moved(info);
    this.announce();
    return report;
  }

  /** Development and host-less use only: a ready session without a file. */
  attach(session: VaultSessionApi, label: string): void {
    this.opening.drop();
    this.opening.saw(null);
    this.vault.attached(session, label);
    this.announce();
  }

  /** Resolves once the page's latest change is on screen (at once for a host that paints nothing). */
  painted(): Promise<void> {
    return this.host.painted?.() ?? Promise.resolve();
  }

  /**
   * Locks: the caller writes first. A running pass finishes with the session
   * it took, and only then are the session's secret bytes zeroed.
   */
  close(): void {
    this.opening.drop();
    this.vault.dropped();
    this.announce();
  }

  async refresh(): Promise<void> {
    if (!this.vault.filePath || !this.host.inHost) return;
    try {
      // Without a path: naming it would make `configured` false, the meaning
      // of an explicitly named path.
      this.located(await this.host.vaultInfo(null));
      this.announce();
    } catch {
      // the facts stay as they were
    }
  }

  async exportTo(path: string): Promise<number> {
    const session = this.session();
    if (!session.persistable) throw new Error(STORE_MESSAGES.exportMemory);
    // A blank path would let the host resolve the vault itself and overwrite
    // it without a history version.
    if (!path.trim()) throw new Error(STORE_MESSAGES.exportNoPath);
    const bytes = await session.toBytes();
    if (!this.host.vaultExport) return this.host.vaultWrite(bytes, path);
    const sent = this.host.vaultExport(bytes, path);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const bound = new Promise<'late'>((resolve) => {
      timer = setTimeout(() => resolve('late'), this.exportAnswerMs);
    });
    try {
      const first = await Promise.race([sent, bound]);
      if (first !== 'late') return first;
    } finally {
      clearTimeout(timer);
    }
    // The copy may still land: the caller is told how it ends.
    const answer = sent.then(
      (written): LateExport => ({ landed: true, bytes: written }),
      (err: unknown): LateExport => ({ landed: false, error: errorText(err) }),
    );
    throw new ExportUnansweredError(bridge.exportSilent(path, this.exportAnswerMs), answer);
  }

  /**
   * A write the disk has not answered within the bound and may still take,
   * while its answer is out: what leaves the vault meanwhile cannot call
   * those changes lost, nor written. It outlives the session's close.
   */
  get lateWrite(): LateWrite | null {
    return this.writer.late;
  }

  /**
   * The session holds changes that are not on disk yet: a write is due or
   * running, or the last one failed. Never for a session without a file.
   */
  get unsaved(): boolean {
    const session = this.vault.current;
    if (!session || !session.persistable || !this.vault.filePath || !this.host.inHost) return false;
    return this.writer.unwritten;
  }

  /**
   * Writes what this side holds that the file lacks, after a running rebuild;
   * nothing when the file has it all. Leaving a vault (a lock, a switch)
   * goes through here: an unchanged vault keeps its bytes, its versions and
   * its mirror, and a file another program changed meanwhile is not called a
   * conflict. A failed write shows in the status.
   */
  async flush(): Promise<void> {
    const rebuild = this.rebuilds.running;
    if (rebuild) await rebuild;
    if (this.unsaved) await this.save();
  }

  /**
   * The open vault, encrypted as any save would write it, to a new
   * recovery copy in the data folder: for changes that cannot reach the
   * vault file when the vault must close without asking. Gives its path.
   */
  async saveRecoveryCopy(): Promise<string> {
    const session = this.session();
    if (!this.host.inHost || !session.persistable) throw new Error(STORE_MESSAGES.recoverNothing);
    return this.host.vaultRecover(await session.toBytes());
  }

  /**
   * A write whose outcome is not known yet: a save the disk has not
   * answered within the bound, or a rebuild's write whose answer is out.
   * Outlives the session's close.
   */
  get writeOut(): boolean {
    return this.lateWrite !== null || this.rebuildUnanswered;
  }

  /**
   * While a write's outcome is not known, what it carries goes to a new
   * recovery copy in the data folder (a disk that answers) before the vault
   * leaves memory: the open session after a save past the bound, the
   * rebuilt vault, in the password the rebuild gave it, while a rebuild's
   * answer is out. The copy's path; null when no write is out.
   */
  async keepUnanswered(): Promise<string | null> {
    // A rebuild's write is a late write too, of the rebuilt vault, which the session is not.
    const rebuilt = this.rebuilds.outstanding;
    if (rebuilt !== null && this.host.inHost) return this.host.vaultRecover(rebuilt);
    if (this.lateWrite !== null && this.vault.current) return this.saveRecoveryCopy();
    return null;
  }

  /**
   * After a write was refused because another program changed the file:
   * writes this side's content over it, keeping the other program's content
   * as a copy beside the vault first. The copy's path, or null when the file
   * needed none (a copy made before the write failed is named too); the
   * status tells how the write went.
   */
  async keepBoth(): Promise<string | null> {
    const kept = await this.writer.keepBoth();
    // A write tried again after a failure finds the copy the first one made.
    if (kept !== null && !this.theirs.includes(kept)) {
      this.theirs.push(kept);
      this.announce();
    }
    return kept;
  }

  /** The copies of another program's content that keeping both made beside the current vault file while the page ran, oldest first. */
  theirsCopies(): readonly string[] {
    return [...this.theirs];
  }

  // ------------------------------------------------------------- writing

  /**
   * Writes now. Joins a running write loop (so the caller waits until this batch
   * of changes is on disk) or starts one; always writes at least once, since
   * code that changes `session()` directly relies on one `save()`.
   */
  save(): Promise<void> {
    return this.writer.save();
  }

  // ------------------------------------------------------------- changes

  addEntry(input: EntryInput): VaultEntry {
    const entry = this.changeable().createEntry(input);
    this.writer.changed();
    return entry;
  }

  updateEntry(entry: VaultEntry): VaultEntry {
    const updated = this.changeable().updateEntry(entry);
    this.writer.changed();
    return updated;
  }

  removeEntry(id: string): void {
    this.changeable().removeEntry(id);
    this.writer.changed();
  }

  moveEntryGroup(from: string, to: string): number {
    const session = this.changeable();
    let moved = 0;
    try {
      for (const entry of session.entries()) {
        if (entry.group !== from) continue;
        session.updateEntry({ ...entry, group: to });
        moved += 1;
      }
    } finally {
      // Entries already moved before a failure must still reach the disk.
      if (moved > 0) this.writer.changed();
    }
    return moved;
  }

  createGroup(name: string, color: DotColor | null = null): string {
    const session = this.changeable();
    const stored = session.createGroup(name);
    try {
      if (color !== null) session.setGroupColor(stored, color);
    } finally {
      this.writer.changed();
    }
    return stored;
  }

  renameGroup(from: string, to: string): string {
    const stored = this.changeable().renameGroup(from, to);
    this.writer.changed();
    return stored;
  }

  /** The category panel's single commit of name and colour. */
  updateGroup(from: string, name: string, color: DotColor | null): string {
    const session = this.changeable();
    const oldColor = session.groupColors().get(from) ?? null;
    if (name === from && color === oldColor) return from;
    let final = from;
    let renamed = false;
    try {
      if (name !== from) {
        final = session.renameGroup(from, name);
        renamed = true;
      }
      if (color !== oldColor) session.setGroupColor(final, color);
      this.writer.changed();
    } catch (err) {
      // A rename that went through before the colour failed must still be written.
      if (renamed) this.writer.changed();
      throw err;
    }
    return final;
  }

  renameVault(name: string): string {
    const stored = this.changeable().renameVault(name);
    this.writer.changed();
    return stored;
  }

  removeGroup(name: string): void {
    this.changeable().removeGroup(name);
    this.writer.changed();
  }

  setGroupColor(name: string, color: DotColor | null): void {
    this.changeable().setGroupColor(name, color);
    this.writer.changed();
  }

  reorderGroups(names: readonly string[]): void {
    this.changeable().reorderGroups(names);
    this.writer.changed();
  }

  // ------------------------------------------------------------- queries

  groups(): string[] {
    return this.vault.current?.groups() ?? [];
  }

  groupColors(): Map<string, DotColor> {
    return this.vault.current?.groupColors() ?? new Map();
  }

  entries(): VaultEntry[] {
    return this.vault.current?.entries() ?? [];
  }

  trashCount(): number {
    return this.vault.current?.trashCount() ?? 0;
  }

  /** Every category first, in display order, then any category only entries name. */
  groupCounts(): Map<string, number> {
    const counts = new Map<string, number>();
    for (const name of this.groups()) counts.set(name, 0);
    for (const entry of this.entries()) counts.set(entry.group, (counts.get(entry.group) ?? 0) + 1);
    return counts;
  }

  // ------------------------------------------------------ guarded rebuild

  /** Rebuilds the file with the KDF of `preset`; `current` proves who asks. */
  changePreset(current: string, preset: PresetName): Promise<void> {
    return this.rebuilds.changePreset(current, preset);
  }

  changeMasterPassword(current: string, next: string): Promise<void> {
    return this.rebuilds.changeMasterPassword(current, next);
  }

  /** Whether a guarded rebuild is running (writes wait for it, a second one is refused). */
  get rebuildRunning(): boolean {
    return this.rebuilds.running !== null;
  }

  /** Whether a rebuild's write is still out after the rebuild stopped waiting for it (changes are refused until it answers). */
  get rebuildUnanswered(): boolean {
    return this.rebuilds.answerOut;
  }
}
