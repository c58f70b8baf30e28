// The open vault's one write loop: every burst of changes becomes as few
// whole-file writes as possible, a write asked for by a change lets that
// change's frame show first, and each write's outcome goes into the store's
// record. A failed write only delays the write: the change stays in the
// session and the next pass writes everything again.
import { errorText } from '../errors';
import { isVaultChanged, type SaveResult } from '../host';
import { STORE_MESSAGES, type OpenVault } from './open-vault';

/** The host commands a write uses. */
export interface WriterHost {
  readonly inHost: boolean;
  vaultSave(bytes: Uint8Array, path?: string | null, expected?: string | null, keepTheirs?: boolean): Promise<SaveResult>;
  reportError(message: string): void;
  /** What a write started by a change waits for before it takes the thread; without it the write starts at once. */
  painted?(): Promise<void>;
}

export class VaultWriter {
  private writing: Promise<void> | null = null;
  /** Ends the wait of a write pass for the frame, while it waits. */
  private hurry: (() => void) | null = null;
  /** The copy the last write that kept another program's content made. */
  private keptCopy: string | null = null;

  constructor(
    private readonly vault: OpenVault,
    private readonly host: WriterHost,
    /** What a write must wait for before it starts (a running guarded rebuild); null when nothing. */
    private readonly heldBy: () => Promise<void> | null = () => null,
  ) {}

  /** A write loop is running. */
  get running(): boolean {
    return this.writing !== null;
  }

  /**
   * Writes now. Joins a running write loop (so the caller waits until this batch
   * of changes is on disk) or starts one; always writes at least once, since
   * code that changes the session directly relies on one `save()`.
   */
  save(): Promise<void> {
    return this.request(false);
  }

  /** The session changed: a write follows, after the change's frame. */
  changed(): void {
    this.vault.dirty = true;
    void this.request(true);
  }

  /**
   * Writes this side's content over another program's, keeping theirs as a
   * copy beside the vault first. The copy's path, or null when none was needed.
   */
  async keepBoth(): Promise<string | null> {
    this.keptCopy = null;
    this.vault.keepTheirs = true;
    // The running pass (if any) was sent without it: one more pass.
    this.vault.dirty = true;
    await this.request(false);
    return this.keptCopy;
  }

  /** Waits for a write whose failure the status already shows. */
  async saveQuietly(write: () => Promise<void> = () => this.save()): Promise<void> {
    try {
      await write();
    } catch {
      // a failed write does not stop the operation that waited for it
    }
  }

  /**
   * Joins the running loop or starts one, without waiting for what holds
   * writes: for the holder itself, which must write what is pending first.
   */
  start(): Promise<void> {
    if (this.writing) return this.writing;
    const loop = this.loop();
    this.writing = loop;
    return loop;
  }

  /** The main vault always goes through "vault_save": history version and backup mirror. */
  async commit(bytes: Uint8Array): Promise<void> {
    const vault = this.vault;
    const keepTheirs = vault.keepTheirs;
    vault.keepTheirs = false;
    const result = await this.host.vaultSave(bytes, vault.filePath, vault.expected, keepTheirs);
    // The host's token, of the bytes as they landed: a fault on the way
    // there must not make the file look like another program's.
    vault.expected = result.token;
    if (result.keptCopy) this.keptCopy = result.keptCopy;
    vault.backup = result.backup;
    vault.savedAt = Date.now();
    vault.size = result.bytes;
    vault.modifiedAt = vault.savedAt;
    vault.error = null;
    vault.saveState = 'saved';
  }

  /** `soon`: a change asks; the write may wait for the change's frame, which an explicit save() does not. */
  private request(soon: boolean): Promise<void> {
    // During a rebuild the live session may hold the change before it is
    // verified; a write now (a lock or a switch writes first) would put it on
    // disk unchecked, or overwrite the rebuilt file. It waits for the rebuild.
    const held = this.heldBy();
    if (held) return held.then(() => this.request(soon));
    if (!soon) this.hurry?.();
    return this.start();
  }

  private async loop(): Promise<void> {
    let finished = false;
    try {
      do await this.pass();
      while (this.vault.dirty);
      finished = true;
    } finally {
      this.writing = null;
      if (!finished && this.vault.dirty) void this.save();
    }
  }

  /**
   * A real write of a big vault holds the thread for slices of its work from
   * the start; the frame of the change that asked for it (the closed editor,
   * the list and detail showing the new values, the save flag) goes first.
   * A save() asked for meanwhile ends the wait.
   */
  private untilPainted(): Promise<void> | null {
    const painted = this.host.painted;
    if (!painted) return null;
    let hurry!: () => void;
    const hurried = new Promise<void>((resolve) => (hurry = resolve));
    this.hurry = hurry;
    return Promise.race([painted.call(this.host), hurried]).finally(() => {
      this.hurry = null;
    });
  }

  private async pass(): Promise<void> {
    const vault = this.vault;
    // The session as of the change: a lock right after it still writes it.
    const session = vault.current;
    // Nothing of a memory session may reach the disk, nor anything of a session
    // that has no file of its own: the host would resolve the current vault.
    if (!session || !this.host.inHost || !session.persistable || !vault.filePath) {
      vault.dirty = false;
      if (!session) return;
      vault.savedAt = Date.now();
      vault.saveState = 'saved';
      vault.backup = null;
      vault.announce();
      return;
    }
    vault.saveState = 'saving';
    vault.announce();
    const wait = this.untilPainted();
    if (wait) await wait;
    // Cleared when the pass takes the content, not by save(): a change followed
    // by `await save()` writes once, and changes made while the pass waited
    // for the frame are in it. A second pass over unchanged content would
    // still give other bytes, defeat the backup's "unchanged" test and push
    // out one more history version.
    vault.dirty = false;
    try {
      await this.commit(await session.toBytes());
    } catch (err) {
      const reason = errorText(err);
      vault.error = reason;
      vault.saveState = 'error';
      this.host.reportError(STORE_MESSAGES.saveFailed(reason));
      vault.announce();
      if (isVaultChanged(reason)) vault.refused(reason);
      return;
    }
    vault.announce();
  }
}
