import { randomBytes, utf8Decode, utf8Encode } from './bytes';

/** Values up to this many bytes may be read through `scratch`. */
const SHORT = 64;
// Wiped after every read.
const scratch = new Uint16Array(SHORT);

/**
 * A secret held XOR-masked in memory, so that the plain bytes are never kept
 * in one piece for longer than a read.
 */
export class ProtectedValue {
  private constructor(private readonly masked: Uint8Array, private readonly mask: Uint8Array) {}

  /** Takes value bytes already combined with `mask` (as they come out of a stream cipher). */
  static fromMasked(masked: Uint8Array, mask: Uint8Array): ProtectedValue {
    return new ProtectedValue(masked, mask);
  }

  static fromBytes(bytes: Uint8Array): ProtectedValue {
    const mask = randomBytes(bytes.length);
    const masked = new Uint8Array(bytes.length);
    for (let i = 0; i < bytes.length; i++) masked[i] = bytes[i]! ^ mask[i]!;
    return new ProtectedValue(masked, mask);
  }

  static fromText(text: string): ProtectedValue {
    const bytes = utf8Encode(text);
    const pv = ProtectedValue.fromBytes(bytes);
    bytes.fill(0);
    return pv;
  }

  get byteLength(): number {
    return this.masked.length;
  }

  getBytes(): Uint8Array {
    const out = new Uint8Array(this.masked.length);
    for (let i = 0; i < out.length; i++) out[i] = this.masked[i]! ^ this.mask[i]!;
    return out;
  }

  getText(): string {
    const n = this.masked.length;
    if (n <= SHORT) {
      // Most secrets are short ASCII: read without the decoder, whose call
      // costs more than the decoding (a list of 10,000 passwords reads them all).
      const m = this.masked;
      const k = this.mask;
      let i = 0;
      for (; i < n; i++) {
        const c = m[i]! ^ k[i]!;
        if (c >= 0x80) break;
        scratch[i] = c;
      }
      if (i === n) {
        const s = String.fromCharCode.apply(null, scratch.subarray(0, n) as unknown as number[]);
        scratch.fill(0, 0, n);
        return s;
      }
      scratch.fill(0, 0, i);
    }
    const b = this.getBytes();
    const s = utf8Decode(b);
    b.fill(0);
    return s;
  }

  equals(other: ProtectedValue): boolean {
    return this.getText() === other.getText();
  }
}
