// The guarded rebuild: rewrites the vault file with a changed session (another
// key-derivation preset, another master password), proven against the file on
// disk before the write and read back after it. Whatever step fails, the
// session and the file return to what they were before the change.
import { errorText } from '../errors';
import { isVaultChanged, NO_FILE, type BackupRun } from '../host';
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
    if (this.rebuilding) return Promise.reject(new Error(STORE_MESSAGES.rebuildRunning));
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
        await this.commit(verified, before);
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

  private async commit(verified: Uint8Array, before: Before): Promise<void> {
    this.vault.saving();
    this.vault.announce();
    try {
      // Exactly the verified bytes: a fresh toBytes() would differ. Waited
      // for longer than a save: given up on early, the rollback would put
      // the old password back here while the file may still take the new one.
      await this.writer.commit(verified, REBUILD_ANSWER_MS);
    } catch (err) {
      this.restoreSession(before);
      const reason = errorText(err);
      // Another program wrote the file between the proof and the write.
      if (isVaultChanged(reason)) this.changed(STORE_MESSAGES.commitFailed(reason), before);
      this.fail(STORE_MESSAGES.commitFailed(reason), before, false);
    }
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
