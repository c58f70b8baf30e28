import { randomBytes, utf8Encode } from './bytes';
import { sha256 } from './crypto';

/**
 * The master password, held only as its SHA-256, masked with random bytes.
 * Hashing is asynchronous; readers wait for `ready()`. A new password may be
 * set at any time; the next write uses it.
 */
export class Credentials {
  private masked: Uint8Array = new Uint8Array(32);
  private mask: Uint8Array = new Uint8Array(32);
  private pending: Promise<void>;

  constructor(password: string) {
    this.pending = this.setPassword(password);
  }

  private generation = 0;

  setPassword(password: string): Promise<void> {
    // Hashes may finish out of order; only the latest password may land.
    const generation = ++this.generation;
    const run = (async () => {
      const bytes = utf8Encode(password);
      const hash = await sha256(bytes);
      bytes.fill(0);
      if (generation !== this.generation) {
        hash.fill(0);
        return;
      }
      const mask = randomBytes(32);
      const masked = new Uint8Array(32);
      for (let i = 0; i < 32; i++) masked[i] = hash[i]! ^ mask[i]!;
      hash.fill(0);
      this.masked = masked;
      this.mask = mask;
    })();
    this.pending = run;
    return run;
  }

  /** Zeroes the password's masked hash; a hash still under way is dropped when it lands. */
  wipe(): void {
    this.generation += 1;
    this.masked.fill(0);
    this.mask.fill(0);
  }

  /** Waits until the latest password has been hashed. */
  async ready(): Promise<void> {
    let p: Promise<void>;
    do {
      p = this.pending;
      await p;
    } while (p !== this.pending);
  }

  /** The composite key: SHA-256 of the password hash (the only component). */
  async compositeKey(): Promise<Uint8Array> {
    await this.ready();
    const h = this.passwordHash();
    const key = await sha256(h);
    h.fill(0);
    return key;
  }

  private passwordHash(): Uint8Array {
    const out = new Uint8Array(32);
    for (let i = 0; i < 32; i++) out[i] = this.masked[i]! ^ this.mask[i]!;
    return out;
  }
}
