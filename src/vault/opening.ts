// The way from the vault file to an open session: the bytes read ahead while
// the unlock card waits (with the key derivation's memory made ready from
// their header), and the open at the click, which takes those bytes only
// while the file is still the one they came from. One turn counter tells
// whether a read ahead is still wanted: every open, lock, switch, move and
// attach drops it, and a read that comes back after that is never kept.
import { mark } from '../marks';
import { samePath } from '../paths';
import type { VaultInfo, VaultRead } from '../host';
import { contentToken, STORE_MESSAGES } from './open-vault';
import type { VaultSessionApi } from './session';

/**
 * A file is read ahead only once it has been still this long: a change
 * within the modification time's resolution (seconds on some file systems,
 * a clock tick on the others) would otherwise leave its facts as they were.
 */
export const STILL_MS = 3000;

/** The host commands the way in uses. */
export interface OpeningHost {
  readonly inHost: boolean;
  vaultInfo(path?: string | null): Promise<VaultInfo>;
  vaultRead(path?: string | null): Promise<Uint8Array>;
  /** The bytes with the facts of the file they were read from. */
  vaultReadFile(path?: string | null): Promise<VaultRead>;
  /** What a read ahead waits for, so that it does not compete with the start's own work. */
  settled?(): Promise<void>;
  /** Has the memory of a key derivation of `memoryKiB` made ready (a hint, never awaited). */
  argon2Prepare?(memoryKiB: number): void;
}

/** How sessions over a file's bytes come to be. */
export interface OpeningSessions {
  open(bytes: Uint8Array, password: string): Promise<VaultSessionApi>;
  /** Has the code of an open compiled ahead of one (a few ms; nothing kept). */
  warmUp?(): void;
  /** The key derivation's memory, in KiB, that a file's bytes name; null when none is known. */
  keyMemoryKiB?(bytes: Uint8Array): number | null;
}

/** An open session with the facts of its file and the token of the bytes it was opened from. */
export interface Opened {
  session: VaultSessionApi;
  info: VaultInfo;
  token: string;
  /** From the start of the open to the session, in ms (two decimals). */
  ms: number;
}

/** The vault file's bytes, read while the card waited, and the facts of the file they came from. */
interface ReadAhead {
  info: VaultInfo;
  bytes: Uint8Array;
}

/**
 * The same file in the same state: the host's identity (device, inode, size,
 * modification and change times in ns) is the same. Size, time and first
 * bytes alone are not: another vault of the same size put in place with the
 * old time (a sync client, `touch -r`) has them too.
 */
function sameFile(a: VaultInfo, b: VaultInfo): boolean {
  return samePath(a.path, b.path) && typeof a.identity === 'string' && a.identity !== '' && a.identity === b.identity;
}

/** How long the file had been unchanged when these facts were taken (negative: a time in the future). */
function stillFor(info: VaultInfo): number {
  return info.modifiedAt === null ? -1 : Date.now() - info.modifiedAt;
}

export function elapsedSince(start: number): number {
  return Math.round((performance.now() - start) * 100) / 100;
}

export class VaultOpening {
  /** The file read ahead of the unlock (running or done); null when none is kept. */
  private ahead: Promise<ReadAhead | null> | null = null;
  /** Bumped whenever what was read ahead may no longer be used. */
  private turn = 0;
  /** The facts of the file as last looked at (a probe, a switch), for the read ahead to start from. */
  private known: VaultInfo | null = null;
  /** The key derivation's memory the bytes read ahead name, while they are kept. */
  private memoryKiB: number | null = null;

  constructor(
    private readonly host: OpeningHost,
    private readonly sessions: OpeningSessions,
    /** A vault is open: nothing is read ahead, warmed or made ready. */
    private readonly isOpen: () => boolean,
  ) {}

  /** The facts of the current file as the store last learnt them; null without a file. */
  saw(info: VaultInfo | null): void {
    this.known = info;
  }

  /** Whatever was read ahead may no longer be used. */
  drop(): void {
    this.turn += 1;
    this.ahead = null;
    this.memoryKiB = null;
  }

  /**
   * Has the code that opens a vault compiled while the password is typed
   * (the sessions' `warmUp`). Never while a vault is open; silent, since an
   * unlock works the same without it.
   */
  warmUp(): void {
    if (this.isOpen()) return;
    try {
      this.sessions.warmUp?.();
    } catch {
      // only a head start is lost
    }
  }

  /**
   * Reads the current vault file ahead of its unlock, once the start has
   * settled, so that the click need not wait for it, and has the memory of
   * its key derivation made ready. Silent: anything that goes wrong leaves
   * the unlock to read the file itself.
   *
   * It starts from the facts of the card's own look at the file (a probe);
   * only without them does it look first. The bytes are kept only when the
   * facts the read answers with them say that the file had been still for
   * `STILL_MS` when it was opened for the read.
   */
  readAhead(): void {
    this.drop();
    if (!this.host.inHost || this.isOpen()) return;
    const turn = this.turn;
    const current = () => turn === this.turn && !this.isOpen();
    void (async () => {
      await this.host.settled?.();
      // The first warm-up makes its made-up vault (tens of ms): better now,
      // while the card has only just shown, than after the first keystroke.
      if (current()) this.warmUp();
      if (!current()) return;
      let facts: VaultInfo = this.known ?? (await this.host.vaultInfo(null));
      for (;;) {
        if (!current() || !facts.exists || facts.kind !== 'file' || facts.modifiedAt === null) return;
        const still = Date.now() - facts.modifiedAt;
        // A time in the future tells nothing about the next change.
        if (still < 0) return;
        if (still < STILL_MS) {
          await new Promise((resolve) => setTimeout(resolve, STILL_MS - still));
          if (!current()) return;
        }
        const reading: Promise<VaultRead | null> = this.host.vaultReadFile(facts.path).catch(() => null);
        this.ahead = reading.then((read) => {
          if (read?.info == null) return null;
          // An unlock clicked meanwhile keeps what the read brings, and derives at once.
          if (current()) this.prepareKey(read.bytes);
          // Changed within STILL_MS of the read: a change that recent may
          // share its time with the next.
          return stillFor(read.info) >= STILL_MS ? { info: read.info, bytes: read.bytes } : null;
        });
        const read: VaultRead | null = await reading;
        if (read?.info == null || stillFor(read.info) >= STILL_MS) return;
        // Changed since the look: read again once it has been still.
        facts = read.info;
      }
    })().catch(() => {});
  }

  /** Asks for the memory the bytes' key derivation names, and keeps it for `prepareKeyAgain`. */
  private prepareKey(bytes: Uint8Array): void {
    const kib = this.sessions.keyMemoryKiB?.(bytes) ?? null;
    this.memoryKiB = kib;
    if (kib !== null) this.host.argon2Prepare?.(kib);
  }

  /**
   * Asks again for the memory of the file read ahead (the host lets it go
   * after a while); nothing without one.
   */
  prepareKeyAgain(): void {
    if (this.memoryKiB !== null && !this.isOpen()) this.host.argon2Prepare?.(this.memoryKiB);
  }

  /**
   * Opens the file at `path` (the current vault without one) with
   * `password`: the bytes read ahead when the file is still the one they
   * came from, else the file as it is now.
   */
  async open(password: string, path?: string | null): Promise<Opened> {
    mark('open');
    const ahead = this.ahead;
    this.drop();
    const kept = ahead ? await ahead : null;
    if (kept && (path == null || samePath(path, kept.info.path))) {
      mark('read ahead');
      const start = performance.now();
      // Asked before the session takes the thread, and compared before it is
      // committed: bytes of a file that changed since are never opened.
      const checking = this.host.vaultInfo(path ?? null);
      const token = contentToken(kept.bytes);
      const opening = this.sessions.open(kept.bytes, password);
      let info: VaultInfo;
      try {
        info = await checking;
      } catch (err) {
        await opening.catch(() => {});
        throw err;
      }
      mark('vault_info');
      if (info.exists && sameFile(info, kept.info)) return this.opened(await opening, info, start, await token);
      await opening.catch(() => {});
      return this.openRead(info, password, start);
    }
    const info = await this.host.vaultInfo(path ?? null);
    mark('vault_info');
    return this.openRead(info, password, performance.now());
  }

  private async openRead(info: VaultInfo, password: string, start: number): Promise<Opened> {
    if (!info.exists) throw new Error(STORE_MESSAGES.openMissing(info.path));
    const bytes = await this.host.vaultRead(info.path);
    mark('vault_read');
    const token = contentToken(bytes);
    return this.opened(await this.sessions.open(bytes, password), info, start, await token);
  }

  private opened(session: VaultSessionApi, info: VaultInfo, start: number, token: string): Opened {
    mark('session');
    this.drop();
    return { session, info, token, ms: elapsedSince(start) };
  }
}
