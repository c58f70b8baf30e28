// The guarded rebuild: rewrites the vault file with a changed session (another
// key-derivation preset, another master password), proven against the file on
// disk before the write and read back after it. Whatever step fails, the
// session and the file return to what they were before the change.
import { errorText } from '../errors';
import { isVaultChanged, NO_FILE, type BackupRun, type SaveResult } from '../host';
import { KDF_PRESETS, type PresetName } from './kdf';
import { STORE_MESSAGES, contentToken, type OpenVault, type Shown } from './open-vault';
import type { HeaderInfo, VaultSessionApi } from './session';
import type { VaultWriter } from './writer';

/**
 * The auto-lock's owner, asked to hold it while a rebuild swaps the session:
 * a rebuild takes seconds while idle time keeps counting. `resume` never rejects.
 */
export interface LockHold {
  pause(): Promise<void>;
  resume(): Promise<void>;
}

/** How long a rebuild waits for its write's answer (a save waits FILE_ANSWER_MS). */
export const REBUILD_ANSWER_MS = 120_000;

/** A store nobody locks (a test, a page without the controller) has nothing to hold. */
const NO_HOLD: LockHold = { pause: async () => {}, resume: async () => {} };

/** The host commands a rebuild uses. */
export interface RebuildHost {
  readonly inHost: boolean;
  vaultRead(path?: string | null): Promise<Uint8Array>;
  vaultWrite(bytes: Uint8Array, path?: string | null, expected?: string | null): Promise<number>;
  backupRun(manual: boolean): Promise<BackupRun>;
  reportError(message: string): void;
}

/** How a session over a file's bytes comes to be. */
export interface SessionOpener {
  open(bytes: Uint8Array, password: string): Promise<VaultSessionApi>;
}

/** One rebuild: the password that proves who asks, the one the file has after it, the change and what its header must show. */
interface Plan {
  current: string;
  next: string;
  change(session: VaultSessionApi): void | Promise<void>;
  /** What is wrong with the rebuilt header, or null. */
  check?(header: HeaderInfo): string | null;
}

/**
 * A rebuild refused because another program changed the vault file since
 * this side last read or wrote it: nothing was written, and the session and
 * the status are as they were. The way on is the question a refused save asks.
 */
export class FileChangedError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'FileChangedError';
  }
}

/** How a rebuild's write answered after the bound: whether the file holds the rebuilt vault, and if not why. */
export type LateRebuild = { landed: true } | { landed: false; reason: string };

/**
 * The disk did not answer the rebuild's write within the bound. The write may
 * still land: until its answer is in, the session is the one over the file as
 * it was and takes no changes, and no other write is sent. `answer` says how
 * it ended (it never rejects); a write that landed makes the rebuilt session
 * the open one.
 */
export class RebuildUnansweredError extends Error {
  constructor(message: string, readonly answer: Promise<LateRebuild>) {
    super(message);
    this.name = 'RebuildUnansweredError';
  }
}

/** What a failed rebuild returns to. */
interface Before {
  path: string;
  /** The session the rebuild changes. */
  live: VaultSessionApi;
  /** Its number of entries before the change. */
  count: number;
  /** The session over the file as it was, which replaces the live one on a failure. */
  old: VaultSessionApi;
  /** The file's bytes as they were, and their token. */
  bytes: Uint8Array;
  token: string;
  /** The status as the flag showed it before the rebuild wrote. */
  shown: Shown;
}

export class GuardedRebuild {
  /** The running rebuild, as a promise that never rejects; null when none runs. */
  private rebuilding: Promise<void> | null = null;
  /** The answer of a rebuild's write that came too late for the rebuild, while it is out; it never rejects. */
  private unanswered: Promise<LateRebuild> | null = null;
  /** The rebuilt vault's bytes that write carries, while its answer is out. */
  private unansweredBytes: Uint8Array | null = null;
  private lock: LockHold = NO_HOLD;

  constructor(
    private readonly vault: OpenVault,
    private readonly host: RebuildHost,
    private readonly sessions: SessionOpener,
    private readonly writer: VaultWriter,
  ) {}

  /** The running rebuild, which writes wait for (it never rejects); null when none runs. */
  get running(): Promise<void> | null {
    return this.rebuilding;
  }

  /** A rebuild's write is still out after the rebuild gave up waiting for it; changes wait for its answer. */
  get answerOut(): boolean {
    return this.unanswered !== null;
  }

  /** The rebuilt vault (in the rebuild's password) whose write has not answered yet; null when none is out. */
  get outstanding(): Uint8Array | null {
    return this.unansweredBytes;
  }

  /** The auto-lock's owner hands itself in. */
  holdLockWith(hold: LockHold): void {
    this.lock = hold;
  }

  /** Rebuilds the file with the KDF of `preset`; `current` proves who asks. */
  changePreset(current: string, preset: PresetName): Promise<void> {
    const wanted = KDF_PRESETS[preset].memoryMiB;
    return this.one({
      current,
      next: current,
      change: (session) => session.applyPreset(preset),
      check: (header) => (header.memoryMiB === wanted ? null : STORE_MESSAGES.memoryMismatch(header.memoryMiB, wanted)),
    });
  }

  changeMasterPassword(current: string, next: string): Promise<void> {
    return this.one({ current, next, change: (session) => session.changeMasterPassword(next) });
  }

  /** Two rebuilds at once would each return the session to their own "before". */
  private one(plan: Plan): Promise<void> {
    if (this.rebuilding || this.unanswered) return Promise.reject(new Error(STORE_MESSAGES.rebuildRunning));
    const running = this.rebuild(plan);
    const settled: Promise<void> = running.then(
      () => undefined,
      () => undefined,
    ).then(() => {
      if (this.rebuilding === settled) this.rebuilding = null;
    });
    this.rebuilding = settled;
    return running;
  }

  private async rebuild(plan: Plan): Promise<void> {
    if (!this.host.inHost) throw new Error(STORE_MESSAGES.rebuildNoHost);
    const live = this.vault.current;
    if (!live) throw new Error(STORE_MESSAGES.locked);
    const path = this.vault.filePath;
    if (!path) throw new Error(STORE_MESSAGES.rebuildNoPath);
    const count = live.entries().length;

    // The lock must not fire at the moment the session is replaced.
    await this.lock.pause();
    try {
      await this.savePending();
      await this.backUp();
      const before = await this.proveOnDisk(path, live, count, plan.current);
      try {
        const verified = await this.changeAndVerify(plan, before);
        await this.commit(plan, verified, before);
        await this.readBack(plan, before);
      } finally {
        // The session over the old file is the live one now, or no longer needed.
        if (this.vault.current !== before.old) closeSession(before.old);
      }
      this.vault.announce();
    } finally {
      await this.lock.resume();
    }
  }

  /**
   * The return to the old state re-opens the file, so the file must hold
   * everything the session holds. A pass that failed earlier left the disk
   * behind as well.
   */
  private async savePending(): Promise<void> {
    const vault = this.vault;
    if (!vault.dirty && !this.writer.running && vault.saveState !== 'error') return;
    await this.writer.saveQuietly(() => this.writer.start());
    if (vault.saveState !== 'error') return;
    const reason = vault.error ?? '';
    // The flag already shows the refused write; the question asked about it is the way on.
    if (isVaultChanged(reason)) throw new FileChangedError(STORE_MESSAGES.rebuildUnsaved(reason));
    throw new Error(STORE_MESSAGES.rebuildUnsaved(reason));
  }

  private async backUp(): Promise<void> {
    try {
      await this.host.backupRun(true);
    } catch {
      // the local history version made by the commit still exists
    }
  }

  /**
   * Proves the typed password against the file the user unlocks next time
   * (the session's own credentials would accept anything), and keeps the
   * session over it that a failure returns to.
   */
  private async proveOnDisk(path: string, live: VaultSessionApi, count: number, password: string): Promise<Before> {
    const bytes = await this.host.vaultRead(path);
    const token = await contentToken(bytes);
    const expected = this.vault.expected;
    // Rebuilt from another program's content, the session would drop this
    // side's without a trace; that file is left to the question a save asks.
    if (expected !== null && expected !== NO_FILE && token !== expected) {
      this.changed(STORE_MESSAGES.vaultChanged(path));
    }
    const old = await this.sessions.open(bytes, password);
    return { path, live, count, old, bytes, token, shown: this.vault.shown };
  }

  /** Changes the live session and opens its bytes with the new password; nothing is written yet. */
  private async changeAndVerify(plan: Plan, before: Before): Promise<Uint8Array> {
    try {
      await plan.change(before.live);
      const verified = await before.live.toBytes();
      const problem = await this.problemIn(plan, before, verified);
      if (problem) throw new Error(STORE_MESSAGES.checkFailed(problem));
      return verified;
    } catch (err) {
      this.restoreSession(before);
      throw err;
    }
  }

  private async commit(plan: Plan, verified: Uint8Array, before: Before): Promise<void> {
    this.vault.saving();
    this.vault.announce();
    let late: Promise<SaveResult> | null = null;
    try {
      // Exactly the verified bytes: a fresh toBytes() would differ. Waited
      // for longer than a save, since a rebuild that must wait on beyond it
      // leaves the vault unchangeable until the disk answers.
      await this.writer.commit(verified, REBUILD_ANSWER_MS, (answer) => (late = answer));
    } catch (err) {
      const reason = errorText(err);
      if (late) this.waitOn(late, plan, verified, before, reason);
      this.restoreSession(before);
      // Another program wrote the file between the proof and the write.
      if (isVaultChanged(reason)) this.changed(STORE_MESSAGES.commitFailed(reason), before);
      this.fail(STORE_MESSAGES.commitFailed(reason), before, false);
    }
  }

  /**
   * The bound passed with the write still out. The disk holds the old file
   * for now, so the session over it is the open one again, and the flag
   * keeps saying that a write is under way; the rebuilt session is kept for
   * the answer. Whatever the answer is, it decides which password the file
   * needs from then on.
   */
  private waitOn(late: Promise<SaveResult>, plan: Plan, verified: Uint8Array, before: Before, reason: string): never {
    this.vault.restoredSession(before.live, before.old);
    const answer = late.then(
      (result) => this.landedLate(result, plan, verified, before),
      (err: unknown) => this.failedLate(errorText(err), before),
    ).catch((err: unknown): LateRebuild => ({ landed: false, reason: errorText(err) }));
    this.unanswered = answer;
    this.unansweredBytes = verified;
    void answer.then(() => {
      if (this.unanswered !== answer) return;
      this.unanswered = null;
      this.unansweredBytes = null;
    });
    const text = STORE_MESSAGES.rebuildUnanswered(reason);
    this.host.reportError(text);
    this.vault.announce();
    throw new RebuildUnansweredError(text, answer);
  }

  /**
   * The write landed after all: the rebuilt session becomes the open one,
   * held to the token of what landed, as if the rebuild had waited for it.
   * A vault closed or switched meanwhile has nothing to take over.
   */
  private async landedLate(result: SaveResult, plan: Plan, verified: Uint8Array, before: Before): Promise<LateRebuild> {
    const vault = this.vault;
    if (vault.current !== before.old) {
      closeSession(before.live);
      return { landed: true };
    }
    // The host's token is of the bytes as they landed: equal to the verified
    // ones, the file is proven; otherwise it is read back as after any write.
    let problem: string | null = null;
    if (result.token !== (await contentToken(verified))) {
      try {
        problem = await this.problemIn(plan, before, await this.host.vaultRead(before.path));
      } catch (err) {
        problem = errorText(err);
      }
    }
    if (vault.current !== before.old) {
      closeSession(before.live);
      return problem ? { landed: false, reason: STORE_MESSAGES.readBackFailed(problem) } : { landed: true };
    }
    if (problem) {
      vault.landedAs(result.token);
      const restored = await this.restoreFile(before);
      closeSession(before.live);
      const text = STORE_MESSAGES.readBackFailed(problem);
      if (restored) vault.showAgain(before.shown);
      else vault.failed(text);
      this.host.reportError(text);
      vault.announce();
      return { landed: false, reason: text };
    }
    vault.adoptedRebuilt(before.old, before.live, result);
    closeSession(before.old);
    vault.announce();
    return { landed: true };
  }

  /** The write failed after all: the file is as it was, and so is the session over it. */
  private failedLate(reason: string, before: Before): LateRebuild {
    closeSession(before.live);
    const text = STORE_MESSAGES.commitFailed(reason);
    if (this.vault.current === before.old) {
      this.vault.showAgain(before.shown);
      this.vault.announce();
    }
    this.host.reportError(text);
    return { landed: false, reason: text };
  }

  /** Catches what the check before the write cannot see: base64, bridge, atomic write. */
  private async readBack(plan: Plan, before: Before): Promise<void> {
    try {
      const problem = await this.problemIn(plan, before, await this.host.vaultRead(before.path));
      if (problem) throw new Error(problem);
    } catch (err) {
      const restored = await this.restoreFile(before);
      this.restoreSession(before);
      // A file left rebuilt under a session returned to the old state: the
      // disk lacks what this side holds, and the next write puts it there.
      this.fail(STORE_MESSAGES.readBackFailed(errorText(err)), before, !restored);
    }
  }

  /** Opens rebuilt bytes with the new password and checks them; the session over them is closed again. */
  private async problemIn(plan: Plan, before: Before, bytes: Uint8Array): Promise<string | null> {
    const rebuilt = await this.sessions.open(bytes, plan.next);
    try {
      return this.problemOf(plan, before, rebuilt);
    } finally {
      closeSession(rebuilt);
    }
  }

  /** Another number of entries than before, or what the plan checks in the header. */
  private problemOf(plan: Plan, before: Before, rebuilt: VaultSessionApi): string | null {
    const found = rebuilt.entries().length;
    if (found !== before.count) return STORE_MESSAGES.countMismatch(found, before.count);
    return plan.check ? plan.check(rebuilt.header()) : null;
  }

  /** The live session gives way to the one over the file as it was, unless a lock or a switch replaced it meanwhile. */
  private restoreSession(before: Before): void {
    if (this.vault.restoredSession(before.live, before.old)) closeSession(before.live);
  }

  /** Whether the file holds the old bytes again. */
  private async restoreFile(before: Before): Promise<boolean> {
    try {
      await this.host.vaultWrite(before.bytes, before.path, this.vault.expected);
      this.vault.restoredFile(before.token, before.bytes.length);
      return true;
    } catch {
      // the history version of the commit still holds the old content
      return false;
    }
  }

  /**
   * A failed rebuild. The save flag shows an error only when the disk lacks
   * what the session holds (`pending`); otherwise the session and the file
   * agree again, and the flag goes back to what it showed before.
   */
  private fail(text: string, before: Before, pending: boolean): never {
    if (pending) this.vault.failed(text);
    else this.vault.showAgain(before.shown);
    this.host.reportError(text);
    this.vault.announce();
    throw new Error(text);
  }

  /** Refused because another program wrote the file: nothing was written, the status stays as it was. */
  private changed(text: string, before?: Before): never {
    if (before) {
      this.vault.showAgain(before.shown);
      this.vault.announce();
    }
    this.host.reportError(text);
    throw new FileChangedError(text);
  }
}

function closeSession(session: VaultSessionApi): void {
  try {
    session.close?.();
  } catch {
    // zeroing is best effort; the session is let go either way
  }
}
