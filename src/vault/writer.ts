// The open vault's one write loop: every burst of changes becomes as few
// whole-file writes as possible, a write asked for by a change lets that
// change's frame show first, and each write's outcome goes into the store's
// record. A failed write only delays the write: the change stays in the
// session and the next pass writes everything again.
import { errorText, keptCopyOf } from '../errors';
import { diskSilent, FILE_ANSWER_MS, isVaultChanged, type SaveResult } from '../host';
import { STORE_MESSAGES, type OpenVault } from './open-vault';

/** The host commands a write uses. */
export interface WriterHost {
  readonly inHost: boolean;
  vaultSave(bytes: Uint8Array, path?: string | null, expected?: string | null, keepTheirs?: boolean): Promise<SaveResult>;
  reportError(message: string): void;
  /** What a write started by a change waits for before it takes the thread; without it the write starts at once. */
  painted?(): Promise<void>;
}

/** How a write given up on for now was answered in the end. */
export type LateOutcome = { landed: true } | { landed: false; error: string };

/** A write the host has not answered within the bound, while its answer is out. */
export interface LateWrite {
  /** Settles, never rejects, once the host answers. */
  readonly outcome: Promise<LateOutcome>;
  /** No change has been taken up since it was handed over: it holds all the session held then. */
  readonly whole: boolean;
}

/** How the disk's silence names a write. */
const SAVE_ACTION = '保存库文件';

export class VaultWriter {
  private writing: Promise<void> | null = null;
  /** Ends the wait of a write pass for the frame, while it waits. */
  private hurry: (() => void) | null = null;
  /** The copy the last write that kept another program's content made. */
  private keptCopy: string | null = null;
  /**
   * A write the host has not answered within the bound: it may still land,
   * and the host takes the next one only after it, so the next one waits for
   * its answer (and its token) first. Settles, never rejects, once it is in.
   */
  private landing: Promise<void> | null = null;
  /** The same write, as those who leave the vault before its answer see it. */
  private lateWrite: { outcome: Promise<LateOutcome>; whole: boolean } | null = null;
  /** Writes handed to the host (or given up on while one before them was out), counted: a late answer speaks only for the last. */
  private attempts = 0;

  constructor(
    private readonly vault: OpenVault,
    private readonly host: WriterHost,
    /** What a write must wait for before it starts (a running guarded rebuild); null when nothing. */
    private readonly heldBy: () => Promise<void> | null = () => null,
    /** How long a write's answer is waited for before the write counts as failed for now. */
    private readonly answerMs: number = FILE_ANSWER_MS,
  ) {}

  /** The write whose answer is out past the bound, if any: its outcome is not known yet. */
  get late(): LateWrite | null {
    return this.lateWrite;
  }

  /** A write loop is running. */
  get running(): boolean {
    return this.writing !== null;
  }

  /**
   * This side holds something the file lacks: a change no pass has taken up,
   * a write still running, or one that failed (or whose answer is still out).
   */
  get unwritten(): boolean {
    return this.vault.dirty || this.writing !== null || this.vault.saveState === 'error';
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
    this.vault.changed();
    void this.request(true);
  }

  /**
   * Writes this side's content over another program's, keeping theirs as a
   * copy beside the vault first. The copy's path, or null when none was needed.
   */
  async keepBoth(): Promise<string | null> {
    this.keptCopy = null;
    this.vault.keepTheirsOnce();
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

  /**
   * The main vault always goes through "vault_save": history version and
   * backup mirror. The answer is waited for `answerMs`; a write the host has
   * not answered by then counts as failed for now, but its answer, whenever
   * it comes, still counts: the host may have written the file, and the next
   * write is held to the token of what it wrote. `answerMs` is longer for
   * a caller that must know how the write went before it goes on; such a
   * caller, whose session the record may no longer hold when the answer
   * comes, is handed the answer by `takeLate` once the bound has passed.
   */
  async commit(bytes: Uint8Array, answerMs: number = this.answerMs, takeLate?: (answer: Promise<SaveResult>) => void): Promise<void> {
    const vault = this.vault;
    const attempt = ++this.attempts;
    if (this.landing) await this.within(this.landing, answerMs);
    const keepTheirs = vault.takeKeepTheirs();
    const session = vault.current;
    let settled = false;
    let late = false;
    const sent = this.host.vaultSave(bytes, vault.filePath, vault.expected, keepTheirs);
    const answered = sent.then(
      (result) => {
        settled = true;
        // A lock or a switch came since: the record is another session's now.
        if (vault.current !== session) return;
        if (!late) return this.took(result);
        // Late, with a change or a write since, only the token counts: the
        // write that follows is held to it and tells how it went.
        if (attempt === this.attempts && !vault.dirty && !this.writing) {
          this.took(result);
          vault.announce();
          return;
        }
        vault.landedAs(result.token);
        // A write given up on while this one was out: now it can go.
        if (!this.writing && vault.saveState === 'error') void this.saveQuietly();
      },
      (err: unknown) => {
        settled = true;
        if (keepTheirs) this.keptBeforeFailing(session, err);
        if (late && attempt === this.attempts) this.failedLate(session, errorText(err));
        throw err;
      },
    );
    try {
      await this.within(answered, answerMs);
    } catch (err) {
      // The answer came on the heels of the bound: it is the outcome.
      if (settled) return answered;
      late = true;
      const landing = answered.then(
        () => {},
        () => {},
      );
      this.landing = landing;
      const lateWrite = {
        outcome: answered.then(
          (): LateOutcome => ({ landed: true }),
          (e: unknown): LateOutcome => ({ landed: false, error: errorText(e) }),
        ),
        whole: true,
      };
      this.lateWrite = lateWrite;
      void landing.then(() => {
        if (this.landing === landing) this.landing = null;
        if (this.lateWrite !== lateWrite) return;
        this.lateWrite = null;
        // What shows the write as still out (the save flag's words) hears that it is in.
        if (vault.current === session && vault.saveState === 'error') vault.announce();
      });
      takeLate?.(sent);
      throw err;
    }
  }

  /** What a landed write tells: the record's, and the copy of another program's content it kept. */
  private took(result: SaveResult): void {
    if (result.keptCopy) this.keptCopy = result.keptCopy;
    this.vault.saved(result);
  }

  /**
   * A write that was to keep another program's content failed after it made
   * the copy: the copy is named as if the write had landed, and the next
   * write keeps their content again, which the host finds in that copy
   * instead of making another.
   */
  private keptBeforeFailing(session: OpenVault['current'], err: unknown): void {
    // The host names the copy beside its sentence, which is only shown.
    const kept = keptCopyOf(err);
    if (kept === null || this.vault.current !== session) return;
    this.keptCopy = kept;
    this.vault.keepTheirsAgain();
  }

  /** A write answered after the bound failed: its own reason replaces the silence, unless a write came since. */
  private failedLate(session: OpenVault['current'], reason: string): void {
    const vault = this.vault;
    if (vault.current !== session || this.writing || vault.saveState !== 'error') return;
    this.failed(reason);
  }

  /** A write did not land: the record, the host's log and the listeners hear why; `changed` by the failure's kind when it came with one. */
  private failed(reason: string, changed = isVaultChanged(reason)): void {
    const vault = this.vault;
    vault.failed(reason);
    this.host.reportError(STORE_MESSAGES.saveFailed(reason));
    vault.announce();
    if (changed) vault.refused(reason);
  }

  /** `answer`, or the disk's silence once `ms` has passed without it. */
  private within<T>(answer: Promise<T>, ms: number): Promise<T> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const silent = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(diskSilent(SAVE_ACTION, ms)), ms);
    });
    return Promise.race([answer, silent]).finally(() => clearTimeout(timer));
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
      vault.takenUp();
      if (!session) return;
      vault.savedInMemory();
      vault.announce();
      return;
    }
    vault.saving();
    vault.announce();
    const wait = this.untilPainted();
    if (wait) await wait;
    // Cleared when the pass takes the content, not by save(): a change followed
    // by `await save()` writes once, and changes made while the pass waited
    // for the frame are in it. A second pass over unchanged content would
    // still give other bytes, defeat the backup's "unchanged" test and push
    // out one more history version.
    // Changes taken up now are not in a write whose answer is still out.
    if (vault.dirty && this.lateWrite) this.lateWrite.whole = false;
    vault.takenUp();
    try {
      await this.commit(await session.toBytes());
    } catch (err) {
      this.failed(errorText(err), isVaultChanged(err));
      return;
    }
    vault.announce();
  }
}
