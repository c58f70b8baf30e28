// Byte helpers: base64, UTF-8, little-endian numbers, random bytes.

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const B64_LOOKUP = new Int16Array(128).fill(-1);
for (let i = 0; i < B64.length; i++) B64_LOOKUP[B64.charCodeAt(i)] = i;

export function bytesToBase64(bytes: Uint8Array): string {
  const n = bytes.length;
  // Build in pieces so that long binaries do not go through one giant concat.
  const parts: string[] = [];
  const CHUNK = 3 * 4096;
  for (let start = 0; start < n; start += CHUNK) {
    const end = Math.min(n, start + CHUNK);
    let s = '';
    let i = start;
    for (; i + 2 < end; i += 3) {
      const v = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
      s += B64[v >> 18]! + B64[(v >> 12) & 63]! + B64[(v >> 6) & 63]! + B64[v & 63]!;
    }
    if (i < end) {
      const rest = end - i;
      const v = (bytes[i]! << 16) | (rest > 1 ? bytes[i + 1]! << 8 : 0);
      s += B64[v >> 18]! + B64[(v >> 12) & 63]! + (rest > 1 ? B64[(v >> 6) & 63]! : '=') + '=';
    }
    parts.push(s);
  }
  return parts.length === 1 ? parts[0]! : parts.join('');
}

/** Decodes base64, ignoring white space; undefined for anything malformed. */
export function base64ToBytes(text: string): Uint8Array | undefined {
  // A character outside ASCII is no digit, nor is any byte of its UTF-8.
  const b = utf8Encode(text);
  const out = new Uint8Array(base64Room(b.length));
  const n = base64Into(b, out, 0);
  return n < 0 ? undefined : out.subarray(0, n);
}

/** The most bytes a base64 text of `length` characters can decode to. */
export const base64Room = (length: number): number => Math.floor((length * 3) / 4) + 3;

/** The value of one base64 digit, or -1. */
export const base64Digit = (c: number): number => (c < 128 ? B64_LOOKUP[c]! : -1);

/**
 * Decodes base64 as base64ToBytes does, into `out` from `at` (which must
 * have base64Room bytes there): the number of bytes, or -1 for anything
 * malformed. Only `src[from .. to)` is read, so that a value is decoded
 * where it stands in a larger document.
 */
export function base64Into(src: Uint8Array, out: Uint8Array, at: number, from = 0, to = src.length): number {
  let o = at;
  let acc = 0;
  let bits = 0;
  let pad = 0;
  for (let i = from; i < to; i++) {
    const c = src[i]!;
    if (c === 61) { pad++; continue; } // '='
    if (c === 32 || c === 10 || c === 13 || c === 9) continue;
    if (pad || c >= 128) return -1;
    const v = B64_LOOKUP[c]!;
    if (v < 0) return -1;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (acc >> bits) & 0xff;
    }
  }
  if (pad > 2 || bits >= 6) return -1;
  return o - at;
}

const encoder = new TextEncoder();
// A leading U+FEFF is part of the value (a password may start with one);
// the XML reader skips the document's own byte order mark itself.
const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
export const utf8Encode = (s: string): Uint8Array => encoder.encode(s);
export const utf8Decode = (b: Uint8Array): string => decoder.decode(b);

/** Below this many bytes an ASCII text is built by hand: the decoder's call costs more than the decoding. */
const SHORT_TEXT = 32;
// One list of character codes for each such length, filled in place.
const CODES = Array.from({ length: SHORT_TEXT + 1 }, (_, n) => new Array<number>(n).fill(0));

/**
 * `utf8Decode(b.subarray(from, to))`. A reader cuts a document into pieces
 * at ASCII markup, which never falls inside a character's bytes, and the
 * decoder reads a broken sequence before such a cut as the whole-document
 * decode does (one U+FFFD), so the pieces read as the whole would.
 */
export function utf8Slice(b: Uint8Array, from: number, to: number): string {
  const n = to - from;
  if (n <= SHORT_TEXT) {
    const codes = CODES[n]!;
    let i = 0;
    for (; i < n; i++) {
      const c = b[from + i]!;
      if (c >= 128) break;
      codes[i] = c;
    }
    if (i === n) return String.fromCharCode.apply(null, codes);
  }
  // A view made directly: `subarray` looks up the constructor to use each time.
  return decoder.decode(new Uint8Array(b.buffer, b.byteOffset + from, n));
}

export function concatBytes(...parts: Uint8Array[]): Uint8Array {
  let total = 0;
  for (const p of parts) total += p.length;
  const out = new Uint8Array(total);
  let o = 0;
  for (const p of parts) {
    out.set(p, o);
    o += p.length;
  }
  return out;
}

export function bytesEqual(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let d = 0;
  for (let i = 0; i < a.length; i++) d |= a[i]! ^ b[i]!;
  return d === 0;
}

export function randomBytes(length: number): Uint8Array {
  const out = new Uint8Array(length);
  fillRandom(out);
  return out;
}

export function fillRandom(out: Uint8Array): void {
  const length = out.length;
  // getRandomValues refuses more than 65536 bytes per call.
  for (let o = 0; o < length; o += 65536) {
    globalThis.crypto.getRandomValues(out.subarray(o, Math.min(length, o + 65536)));
  }
}

export function zeroize(b: Uint8Array): void {
  b.fill(0);
}

export function u32le(n: number): Uint8Array {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, n >>> 0, true);
  return b;
}

export function u64le(n: bigint): Uint8Array {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt.asUintN(64, n), true);
  return b;
}

/** A plain ArrayBuffer copy of the view, for APIs that refuse shared or offset views. */
export function toArrayBuffer(b: Uint8Array): ArrayBuffer {
  if (b.byteOffset === 0 && b.byteLength === b.buffer.byteLength && b.buffer instanceof ArrayBuffer) return b.buffer;
  return b.slice().buffer as ArrayBuffer;
}

/** Grows as bytes are appended; one copy at the end. */
export class ByteWriter {
  private buf: Uint8Array;
  private len = 0;

  constructor(initial = 1024) {
    this.buf = new Uint8Array(initial);
  }

  private ensure(extra: number): void {
    if (this.len + extra <= this.buf.length) return;
    let cap = this.buf.length * 2;
    while (cap < this.len + extra) cap *= 2;
    const next = new Uint8Array(cap);
    next.set(this.buf.subarray(0, this.len));
    this.buf = next;
  }

  bytes(b: Uint8Array): this {
    this.ensure(b.length);
    this.buf.set(b, this.len);
    this.len += b.length;
    return this;
  }

  u8(n: number): this {
    this.ensure(1);
    this.buf[this.len++] = n & 0xff;
    return this;
  }

  u16(n: number): this {
    this.ensure(2);
    this.buf[this.len++] = n & 0xff;
    this.buf[this.len++] = (n >>> 8) & 0xff;
    return this;
  }

  u32(n: number): this {
    return this.bytes(u32le(n));
  }

  u64(n: bigint): this {
    return this.bytes(u64le(n));
  }

  get length(): number {
    return this.len;
  }

  result(): Uint8Array {
    return this.buf.slice(0, this.len);
  }
}

/** Reads little-endian values; `need` reports running past the end. */
export class ByteReader {
  private readonly view: DataView;
  pos = 0;

  constructor(readonly data: Uint8Array, private readonly onShort: () => Error) {
    this.view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  }

  get remaining(): number {
    return this.data.length - this.pos;
  }

  private need(n: number): void {
    if (n < 0 || this.pos + n > this.data.length) throw this.onShort();
  }

  /** A value of `n` bytes, read by `get` at the position, which then moves past it. */
  private fixed<T>(n: number, get: (at: number) => T): T {
    this.need(n);
    const v = get(this.pos);
    this.pos += n;
    return v;
  }

  u8(): number {
    this.need(1);
    return this.data[this.pos++]!;
  }

  u16(): number {
    return this.fixed(2, (at) => this.view.getUint16(at, true));
  }

  u32(): number {
    return this.fixed(4, (at) => this.view.getUint32(at, true));
  }

  i32(): number {
    return this.fixed(4, (at) => this.view.getInt32(at, true));
  }

  u64(): bigint {
    return this.fixed(8, (at) => this.view.getBigUint64(at, true));
  }

  bytes(n: number): Uint8Array {
    this.need(n);
    const b = this.data.subarray(this.pos, this.pos + n);
    this.pos += n;
    return b;
  }
}
