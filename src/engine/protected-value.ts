import { fillRandom, utf8Decode, utf8Encode } from './bytes';

/** Values up to this many bytes may be read through `scratch`. */
const SHORT = 64;
// Wiped after every read.
const scratch = new Uint16Array(SHORT);

/**
 * A secret held XOR-masked in memory, so that the plain bytes are never kept
 * in one piece for longer than a read.
 */
export class ProtectedValue {
  /**
   * The masked bytes are `store[at .. at + byteLength)`, their mask the
   * `byteLength` bytes right after. A vault read puts all its values into a
   * few shared stores instead of two buffers each.
   */
  private constructor(private readonly store: Uint8Array, private readonly at: number, readonly byteLength: number) {}

  /** Takes value bytes already combined with `mask` (as they come out of a stream cipher). */
  static fromMasked(masked: Uint8Array, mask: Uint8Array): ProtectedValue {
    const n = masked.length;
    const store = new Uint8Array(2 * n);
    store.set(masked);
    store.set(mask.subarray(0, n), n);
    return new ProtectedValue(store, 0, n);
  }

  /** A value whose masked bytes lie at `at` in `store`, followed by as many bytes of mask. */
  static inStore(store: Uint8Array, at: number, byteLength: number): ProtectedValue {
    return new ProtectedValue(store, at, byteLength);
  }

  static fromBytes(bytes: Uint8Array): ProtectedValue {
    const n = bytes.length;
    const store = new Uint8Array(2 * n);
    const mask = store.subarray(n);
    fillRandom(mask);
    for (let i = 0; i < n; i++) store[i] = bytes[i]! ^ mask[i]!;
    return new ProtectedValue(store, 0, n);
  }

  static fromText(text: string): ProtectedValue {
    const bytes = utf8Encode(text);
    const pv = ProtectedValue.fromBytes(bytes);
    bytes.fill(0);
    return pv;
  }

  getBytes(): Uint8Array {
    const n = this.byteLength;
    const out = new Uint8Array(n);
    const s = this.store;
    const a = this.at;
    for (let i = 0; i < n; i++) out[i] = s[a + i]! ^ s[a + n + i]!;
    return out;
  }

  getText(): string {
    const n = this.byteLength;
    if (n <= SHORT) {
      // Most secrets are short ASCII: read without the decoder, whose call
      // costs more than the decoding (a list of 10,000 passwords reads them all).
      const s = this.store;
      const a = this.at;
      let i = 0;
      for (; i < n; i++) {
        const c = s[a + i]! ^ s[a + n + i]!;
        if (c >= 0x80) break;
        scratch[i] = c;
      }
      if (i === n) {
        const t = String.fromCharCode.apply(null, scratch.subarray(0, n) as unknown as number[]);
        scratch.fill(0, 0, n);
        return t;
      }
      scratch.fill(0, 0, i);
    }
    const b = this.getBytes();
    const s = utf8Decode(b);
    b.fill(0);
    return s;
  }

  /** Zeroes the masked bytes and their mask: the value reads as zero bytes from now on. */
  wipe(): void {
    this.store.fill(0, this.at, this.at + 2 * this.byteLength);
  }

  equals(other: ProtectedValue): boolean {
    return this.getText() === other.getText();
  }
}
