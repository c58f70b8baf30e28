// Date and value codecs of the XML document.
import { base64Digit, base64ToBytes, bytesToBase64, utf8Slice } from './bytes';
import { standsAt } from './xml-cursor';

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
const EPOCH_OFFSET = 62135596800;

/** A date element's text: base64 seconds (KDBX 4) or ISO 8601 (KDBX 3). */
export function parseDate(text: string): Date | undefined {
  const ms = parseDateMs(text);
  return ms === undefined ? undefined : new Date(ms);
}

/** The same as milliseconds since the epoch. */
export function parseDateMs(text: string): number | undefined {
  const t = trimmed(text);
  if (!t) return undefined;
  const known = parseCache.get(t);
  if (known !== undefined) return known;
  const ms = parseDateText(t);
  if (ms !== undefined) {
    if (parseCache.size > 4096) parseCache.clear();
    parseCache.set(t, ms);
  }
  return ms;
}

const parseCache = new Map<string, number>();

/**
 * `parseDateMs` of the document's text `src[a .. b)`, the usual KDBX 4 form
 * (eight bytes in eleven base64 digits and one `=`) decoded where it
 * stands: a vault has five dates per entry, and the text of each would be
 * garbage at once.
 */
export function parseDateAt(src: Uint8Array, a: number, b: number): number | undefined {
  if (b - a === 12 && src[a + 11] === 61) {
    let v0 = 0;
    let v1 = 0;
    let v2 = 0;
    let bad = 0;
    for (let i = 0; i < 4; i++) {
      const x = base64Digit(src[a + i]!);
      const y = base64Digit(src[a + 4 + i]!);
      bad |= x | y;
      v0 = (v0 << 6) | x;
      v1 = (v1 << 6) | y;
    }
    for (let i = 8; i < 11; i++) {
      const z = base64Digit(src[a + i]!);
      bad |= z;
      v2 = (v2 << 6) | z;
    }
    if (bad >= 0) {
      // v0, v1: three bytes each; v2: the last two and two spare bits.
      const lo = ((v0 >>> 16) | (((v0 >>> 8) & 255) << 8) | ((v0 & 255) << 16) | ((v1 >>> 16) << 24)) >>> 0;
      const hi = (((v1 >>> 8) & 255) | ((v1 & 255) << 8) | ((v2 >>> 10) << 16) | (((v2 >>> 2) & 255) << 24)) >>> 0;
      const ms = (lo + hi * 4294967296 - EPOCH_OFFSET) * 1000;
      // What a Date can hold (its time value's limit).
      return Math.abs(ms) <= 8.64e15 ? ms : undefined;
    }
  }
  return parseDateMs(utf8Slice(src, a, b));
}

function parseDateText(t: string): number | undefined {
  if (t.length === 12 && !t.includes('-') && !t.includes(':')) {
    const b = base64ToBytes(t);
    if (b && b.length === 8) {
      const v = new DataView(b.buffer, b.byteOffset, 8);
      const secs = v.getUint32(0, true) + v.getUint32(4, true) * 4294967296;
      const ms = new Date((secs - EPOCH_OFFSET) * 1000).getTime();
      return Number.isNaN(ms) ? undefined : ms;
    }
  }
  // KDBX 3 dates are UTC; a text without a zone is read as UTC too.
  const ms = Date.parse(/^\d{4}-\d\d-\d\dT\d\d:\d\d(:\d\d(\.\d+)?)?$/.test(t) ? t + 'Z' : t);
  return Number.isNaN(ms) ? undefined : ms;
}

// Vaults hold many equal dates (entries made or saved in the same second).
const dateCache = new Map<number, string>();
const dateBytes = new Uint8Array(8);
const dateView = new DataView(dateBytes.buffer);

export function formatDate(d: Date, kdbx4: boolean): string {
  const ms = d.getTime();
  if (!Number.isFinite(ms)) return '';
  if (!kdbx4) return d.toISOString().replace(/\.\d{3}Z$/, 'Z');
  const secs = Math.floor(ms / 1000) + EPOCH_OFFSET;
  let s = dateCache.get(secs);
  if (s === undefined) {
    dateView.setUint32(0, secs % 4294967296, true);
    dateView.setUint32(4, Math.floor(secs / 4294967296), true);
    s = bytesToBase64(dateBytes);
    if (dateCache.size > 4096) dateCache.clear();
    dateCache.set(secs, s);
  }
  return s;
}

/**
 * `text.trim()`, without the call when the text starts and ends with a
 * printable ASCII character (as nearly every value in a vault does).
 */
export function trimmed(text: string): string {
  const n = text.length;
  if (n === 0) return text;
  const a = text.charCodeAt(0);
  const z = text.charCodeAt(n - 1);
  return a > 32 && a < 127 && z > 32 && z < 127 ? text : text.trim();
}

export function parseBool(text: string): boolean | undefined {
  // The usual spellings first: a vault has thousands.
  if (text === 'True') return true;
  if (text === 'False') return false;
  const t = text.trim().toLowerCase();
  if (t === 'true' || t === '1') return true;
  if (t === 'false' || t === '0') return false;
  return undefined;
}

/** `parseBool` of the document's text `src[a .. b)`, the usual spellings compared in place. */
export function parseBoolAt(src: Uint8Array, a: number, b: number): boolean | undefined {
  if (b - a === 4 && standsAt(src, 'True', a)) return true;
  if (b - a === 5 && standsAt(src, 'False', a)) return false;
  return parseBool(utf8Slice(src, a, b));
}

/** `parseInt10` of the document's text `src[a .. b)`, plain digits read in place. */
export function parseIntAt(src: Uint8Array, a: number, b: number): number | undefined {
  if (b > a && b - a <= 15) {
    let v = 0;
    let i = a;
    for (; i < b; i++) {
      const c = src[i]! - 48;
      if (c < 0 || c > 9) break;
      v = v * 10 + c;
    }
    if (i === b) return v;
  }
  return parseInt10(utf8Slice(src, a, b));
}

/** A boolean that may also be `null` (anything else reads as null). */
export function nullableBool(text: string): boolean | null {
  if (text === 'True') return true;
  if (text === 'False') return false;
  if (text === 'null') return null;
  const t = text.trim().toLowerCase();
  if (t === 'true') return true;
  if (t === 'false') return false;
  return null;
}

export function parseInt10(text: string): number | undefined {
  const t = trimmed(text);
  if (!/^[-+]?\d+$/.test(t)) return undefined;
  return Number(t);
}

/** Tags are joined with ", " and split at ";", "," or ":". */
export function splitTags(text: string): string[] {
  if (text === '') return [];
  return text.split(/[;,:]/).map((s) => s.trim()).filter((s) => s.length > 0);
}

export function joinTags(tags: string[]): string {
  return tags.join(', ');
}
