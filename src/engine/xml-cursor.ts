// A small, strict XML reader for the vault document. It is a cursor that
// walks the document's UTF-8 bytes once and builds nothing the reader does
// not ask for: known elements become model values directly, and only
// elements the model does not know are captured as node trees. Markup is
// ASCII and found in the bytes; only the text that is kept is decoded, so
// the document is never one large decoded string. So a 10,000-entry vault
// is read in a fraction of a second on every platform, without a DOM.
//
// It accepts what XML 1.0 documents of this kind contain (declaration,
// comments, processing instructions, CDATA, the predefined and numeric
// character references) and refuses a document type declaration, whose
// entities a vault file never needs.
import { utf8Encode, utf8Slice } from './bytes';
import { KdbxError } from './errors';
import { ErrorCodes } from './types';
import type { XNode } from './tree';

const corrupt = (detail: string) => new KdbxError(ErrorCodes.FileCorrupt, detail);

/**
 * Walks elements in document order. The element just entered is "current";
 * every element entered must be consumed by one of next (until false),
 * text or capture.
 *
 *   const d = cur.depth;
 *   while (cur.next(d)) { switch (cur.tag()) { ... } }
 */
export interface XmlCursor {
  /** Name of the current element. */
  tag(): string;
  /** Attributes of the current element. */
  readonly attrs: readonly [string, string][];
  /** Open elements, the current one included. */
  readonly depth: number;
  /** Enters the next child element of the open element at `depth`; false (and that element consumed) at its end. */
  next(depth: number): boolean;
  /** The current element's text (of all its descendants), consuming it. */
  text(): string;
  /** The current element as a node tree, consuming it. */
  capture(): XNode;
  /**
   * The usual form of a child, read in few comparisons: when the next child
   * of the current element is written `<name>text</name>` or `<name/>`
   * (with `attrs` spelled exactly as given inside the start tag, a leading
   * space included), it is consumed and its text returned, as `next` and
   * `text` would; otherwise nothing is consumed and the result is undefined.
   */
  leaf(name: string, attrs?: string): string | undefined;
  /**
   * The same for a child whose text stands in `source` as it reads (no
   * reference, no carriage return): its start there, its end in `spanEnd`;
   * -1 and nothing consumed otherwise. A reader parses such text in place.
   */
  leafSpan(name: string, attrs?: string): number;
  /** The document bytes `leafSpan` points into. */
  readonly source: Uint8Array;
  /** The end of the text `leafSpan` found. */
  readonly spanEnd: number;
  /** The same for a child written `<name>` with children: entered and made current, as `next` would. */
  enter(name: string): boolean;
  /** The same for the end of the current element when it is `</name>` next: consumed, as `next` would at its end. */
  leave(name: string): boolean;
  /** After the root element: only comments, processing instructions and white space may follow. */
  finish(): void;
}

const ENTITIES = new Map([
  ['lt', '<'],
  ['gt', '>'],
  ['amp', '&'],
  ['quot', '"'],
  ['apos', "'"],
]);

/**
 * Code points XML 1.0 has no character for. A reference to one is dropped,
 * as the raw characters are before parsing: one lost character is better
 * than a vault that does not open. Surrogates are kept for now, because two
 * references may spell one pair; a lone one is dropped after.
 */
const unrepresentable = (cp: number) =>
  (cp < 0x20 && cp !== 9 && cp !== 10 && cp !== 13) || cp === 0xfffe || cp === 0xffff;

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
const UNREPRESENTABLE = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g;

/**
 * Drops what XML 1.0 cannot carry (the control characters other than tab,
 * line feed and carriage return, U+FFFE, U+FFFF, lone surrogates): the
 * writer could not write it back, so a value read with it would change on
 * the first save. Reading without it keeps what is read and what is written
 * the same.
 */
export function dropUnrepresentable(s: string): string {
  return s.replace(UNREPRESENTABLE, '').replace(LONE_SURROGATE, '');
}

function decodeEntities(s: string): string {
  let surrogates = false;
  const out = s.replace(/&([^;&\s]*);?/g, (m, body: string) => {
    if (!m.endsWith(';')) throw corrupt('bad character reference');
    if (body.charCodeAt(0) === 35) {
      const hex = body.charCodeAt(1) === 120;
      const digits = body.slice(hex ? 2 : 1);
      if (!(hex ? /^[0-9a-fA-F]+$/ : /^[0-9]+$/).test(digits)) throw corrupt('bad character reference');
      const cp = parseInt(digits, hex ? 16 : 10);
      if (cp > 0x10ffff) throw corrupt('bad character reference');
      if (cp >= 0xd800 && cp <= 0xdfff) surrogates = true;
      return unrepresentable(cp) ? '' : String.fromCodePoint(cp);
    }
    const v = ENTITIES.get(body);
    if (v === undefined) throw corrupt('unknown entity');
    return v;
  });
  // Two references may spell one pair; one alone is dropped.
  return surrogates ? out.replace(LONE_SURROGATE, '') : out;
}

/** Character data as XML reads it: line ends normalised, references resolved. */
function text(raw: string): string {
  let s = raw;
  if (s.indexOf('\r') >= 0) s = s.replace(/\r\n?/g, '\n');
  return s.indexOf('&') >= 0 ? decodeEntities(s) : s;
}

/** An attribute value as XML reads it: each literal white space character becomes a space. */
function attrText(raw: string): string {
  const s = /[\t\n\r]/.test(raw) ? raw.replace(/\r\n|[\t\n\r]/g, ' ') : raw;
  return s.indexOf('&') >= 0 ? decodeEntities(s) : s;
}

/** Whether the ASCII text `s` stands in `src` at `at`: a reader's hottest comparison. */
export function standsAt(src: Uint8Array, s: string, at: number): boolean {
  const n = s.length;
  if (at + n > src.length) return false;
  for (let i = 0; i < n; i++) if (src[at + i] !== s.charCodeAt(i)) return false;
  return true;
}

/** Where the ASCII text `s` first stands in `src` from `from`, or -1. */
function find(src: Uint8Array, s: string, from: number): number {
  const c = s.charCodeAt(0);
  for (let i = src.indexOf(c, from); i >= 0; i = src.indexOf(c, i + 1)) if (standsAt(src, s, i)) return i;
  return -1;
}

const isSpace = (c: number) => c === 32 || c === 10 || c === 13 || c === 9;
export const isBlank = (s: string) => {
  for (let i = 0; i < s.length; i++) if (!isSpace(s.charCodeAt(i))) return false;
  return true;
};
const blankBetween = (src: Uint8Array, a: number, b: number) => {
  for (let i = a; i < b; i++) if (!isSpace(src[i]!)) return false;
  return true;
};

// Shared by every element without attributes or children (most of them);
// never mutated: the first attribute or child gets the element its own list.
const NO_ATTRS = Object.freeze([]) as unknown as [string, string][];

// Element names repeat endlessly; keeping one copy of each spares the
// collector from copying hundreds of thousands of equal strings. They are
// found by length and first byte and compared in place, so a known name
// costs no decoding and no new string at all. Only ASCII names are kept:
// a character of another name could compare equal to one byte.
const names: (string[] | undefined)[] = new Array(64 * 128);
let nameCount = 0;
function nameAt(src: Uint8Array, start: number, end: number, refusal = 'bad name'): string {
  const len = end - start;
  const slot = ((len & 63) << 7) | (src[start]! & 127);
  const bucket = names[slot];
  if (bucket) {
    for (let i = 0; i < bucket.length; i++) {
      const n = bucket[i]!;
      if (n.length === len && standsAt(src, n, start)) return n;
    }
  }
  const name = utf8Slice(src, start, end);
  if (!isName(name)) throw corrupt(refusal);
  if (nameCount >= 1024 || !isAscii(src, start, end)) return name;
  // The script engine's own copy (a property name is one), which the
  // reader's comparisons with the names in its code take at a glance.
  const own = Object.keys({ [name]: 0 })[0]!;
  (names[slot] ??= []).push(own);
  nameCount++;
  return own;
}

function isAscii(src: Uint8Array, a: number, b: number): boolean {
  for (let i = a; i < b; i++) if (src[i]! >= 128) return false;
  return true;
}

function sameBytes(src: Uint8Array, a: number, b: number, n: number): boolean {
  for (let i = 0; i < n; i++) if (src[a + i] !== src[b + i]) return false;
  return true;
}

// XML's Name production. A name outside it would make a written file that
// other readers refuse, so it is refused on reading.
const NAME =
  /^[:A-Z_a-z\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u02FF\u0370-\u037D\u037F-\u1FFF\u200C\u200D\u2070-\u218F\u2C00-\u2FEF\u3001-\uD7FF\uF900-\uFDCF\uFDF0-\uFFFD\u{10000}-\u{EFFFF}][-.0-9\u00B7\u0300-\u036F\u203F\u2040:A-Z_a-z\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u02FF\u0370-\u037D\u037F-\u1FFF\u200C\u200D\u2070-\u218F\u2C00-\u2FEF\u3001-\uD7FF\uF900-\uFDCF\uFDF0-\uFFFD\u{10000}-\u{EFFFF}]*$/u;
const isName = (s: string) => NAME.test(s);

/**
 * Groups nest at most this many levels, the root group counting as one.
 * Far deeper than any vault (groups nest a few levels), and shallow enough
 * that reading and writing the tree cannot exhaust the script stack. The
 * limit counts groups, not elements, because the writer adds elements a
 * file may leave out (Times, History, ...): reading and writing agree on it,
 * so whatever is read or written here can be read again.
 */
export const MAX_GROUP_DEPTH = 500;

/**
 * Elements nest at most this deep: KeePassFile, Root, the groups, and below
 * the deepest group an entry with its history state, auto-type association
 * and window (seven more) and room to spare. The writer puts every element
 * it keeps at the depth it was read at, and those it adds at most seven
 * below a group, so its output stays within this too.
 */
export const MAX_DEPTH = MAX_GROUP_DEPTH + 12;

interface Open {
  name: string;
  /** Where the name stands in the start tag, and its length in bytes: the end tag is compared with it. */
  at: number;
  len: number;
  attrs: [string, string][];
  /** `<x/>`: there is no end tag to read. */
  empty: boolean;
}

const enum Mark {
  End,
  Start,
  Text,
  Skip,
}

class ByteCursor implements XmlCursor {
  /**
   * The open elements are `stack[0 .. open - 1]`. The records stay for the
   * next elements at their depth: a vault has hundreds of thousands of
   * elements, and one record each is garbage the collector has to chase.
   */
  private readonly stack: Open[] = [];
  private open = 0;
  private pos: number;
  /** Text of the CDATA section just read. */
  private cdata = '';
  /** Where the text `span` found ends, and where its leaf ends. */
  spanEnd = 0;
  private leafEnd = 0;
  name = '';
  attrs: [string, string][] = NO_ATTRS;

  constructor(private readonly src: Uint8Array) {
    this.pos = src[0] === 0xef && src[1] === 0xbb && src[2] === 0xbf ? 3 : 0;
    for (;;) {
      const lt = this.skipOutside();
      if (lt < 0) throw corrupt('no root element');
      if (this.markup(lt) === Mark.Start) return;
    }
  }

  get depth(): number {
    return this.open;
  }

  tag(): string {
    return this.name;
  }

  private top(): Open | undefined {
    return this.open > 0 ? this.stack[this.open - 1] : undefined;
  }

  /** The document's text in `[a, b)`, decoded. */
  private str(a: number, b: number): string {
    return utf8Slice(this.src, a, b);
  }

  /** Outside the root: only white space before the next markup. */
  private skipOutside(): number {
    const lt = this.src.indexOf(60, this.pos);
    const end = lt < 0 ? this.src.length : lt;
    if (end > this.pos && !blankBetween(this.src, this.pos, end)) throw corrupt('text outside the root element');
    this.pos = end;
    return lt;
  }

  /**
   * Reads the markup at `lt`: a start tag (entered and made current), an end
   * tag of the open element (closed), CDATA (its text in `cdata`), or
   * something skipped.
   */
  private markup(lt: number): Mark {
    const src = this.src;
    const c1 = src[lt + 1];
    if (c1 === 47) {
      const top = this.top();
      if (!top) throw corrupt('mismatched end tag');
      const a = lt + 2;
      const ne = a + top.len;
      // The usual `</x>` without looking further.
      if (src[ne] === 62 && sameBytes(src, top.at, a, top.len)) {
        this.open--;
        this.pos = ne + 1;
        return Mark.End;
      }
      const e = nameEnd(src, a);
      // Different bytes may still read as the same name (two broken sequences are both U+FFFD).
      if (!(e === ne && sameBytes(src, top.at, a, top.len)) && this.str(a, e) !== top.name) throw corrupt('mismatched end tag');
      const gt = src.indexOf(62, e);
      if (gt < 0 || (gt > e && !blankBetween(src, e, gt))) throw corrupt('bad end tag');
      this.open--;
      this.pos = gt + 1;
      return Mark.End;
    }
    if (c1 === 33) {
      if (standsAt(src, '<!--', lt)) {
        const e = find(src, '-->', lt + 4);
        if (e < 0) throw corrupt('unterminated comment');
        this.pos = e + 3;
        return Mark.Skip;
      }
      if (standsAt(src, '<![CDATA[', lt)) {
        const e = find(src, ']]>', lt + 9);
        if (e < 0 || this.open === 0) throw corrupt('bad CDATA section');
        this.cdata = this.str(lt + 9, e).replace(/\r\n?/g, '\n');
        this.pos = e + 3;
        return Mark.Text;
      }
      throw corrupt('document type declarations are not accepted');
    }
    if (c1 === 63) {
      const e = find(src, '?>', lt + 2);
      if (e < 0) throw corrupt('unterminated processing instruction');
      this.pos = e + 2;
      return Mark.Skip;
    }
    this.startTag(lt);
    return Mark.Start;
  }

  private startTag(lt: number): void {
    const src = this.src;
    const n = src.length;
    let p = nameEnd(src, lt + 1);
    if (p === lt + 1) throw corrupt('bad start tag');
    const name = nameAt(src, lt + 1, p);
    const nameLen = p - lt - 1;
    if (this.open >= MAX_DEPTH) throw corrupt('elements nested too deeply');
    let attrs = NO_ATTRS;
    let seen: Set<string> | undefined;
    let empty = false;
    for (;;) {
      while (p < n && isSpace(src[p]!)) p++;
      if (p >= n) throw corrupt('unterminated start tag');
      const c = src[p]!;
      if (c === 62) {
        p++;
        break;
      }
      if (c === 47) {
        if (src[p + 1] !== 62) throw corrupt('bad start tag');
        empty = true;
        p += 2;
        break;
      }
      const ae = nameEnd(src, p);
      // Attribute names repeat as element names do.
      const an = nameAt(src, p, ae, 'bad attribute');
      p = ae;
      while (p < n && isSpace(src[p]!)) p++;
      if (src[p] !== 61) throw corrupt('bad attribute');
      p++;
      while (p < n && isSpace(src[p]!)) p++;
      const q = src[p];
      if (q !== 34 && q !== 39) throw corrupt('bad attribute');
      const qe = src.indexOf(q, p + 1);
      if (qe < 0) throw corrupt('bad attribute');
      // One look at the value tells whether it is taken as it stands.
      let plain = true;
      for (let i = p + 1; i < qe; i++) {
        const c = src[i]!;
        if (c === 60) throw corrupt('bad attribute');
        if (c === 38 || c === 9 || c === 10 || c === 13) plain = false;
      }
      if (attrs === NO_ATTRS) attrs = [];
      else if (seen ? seen.has(an) : attrs.some(([k]) => k === an)) throw corrupt('repeated attribute');
      // Elements have a few attributes; a set only for a file that has thousands.
      if (!seen && attrs.length >= 16) seen = new Set(attrs.map(([k]) => k));
      seen?.add(an);
      // `Protected="True"`, once per secret, without a string of its own.
      const value = !plain
        ? attrText(this.str(p + 1, qe))
        : qe - p === 5 && standsAt(src, 'True', p + 1)
          ? 'True'
          : this.str(p + 1, qe);
      attrs.push([an, value]);
      p = qe + 1;
    }
    this.enterAt(name, lt + 1, nameLen, attrs, empty, p);
  }

  private enterAt(name: string, at: number, len: number, attrs: [string, string][], empty: boolean, pos: number): void {
    const frame = this.stack[this.open];
    if (frame) {
      frame.name = name;
      frame.at = at;
      frame.len = len;
      frame.attrs = attrs;
      frame.empty = empty;
    } else this.stack.push({ name, at, len, attrs, empty });
    this.open++;
    this.name = name;
    this.attrs = attrs;
    this.pos = pos;
  }

  /** The next markup inside the open element; the character data before it goes to `onText`. */
  private step(onText?: (s: string) => void): Mark {
    const src = this.src;
    const lt = src.indexOf(60, this.pos);
    if (lt < 0) throw corrupt('unclosed element');
    if (lt > this.pos) {
      if (onText) onText(text(this.str(this.pos, lt)));
      else {
        // Text between elements is layout, but its references must still be well-formed.
        for (let i = this.pos; i < lt; i++) {
          if (src[i] === 38) {
            text(this.str(this.pos, lt));
            break;
          }
        }
      }
    }
    this.pos = lt;
    return this.markup(lt);
  }

  /** Consumes the current element if it was written `<x/>`. */
  private closedEmpty(): boolean {
    const top = this.top()!;
    if (!top.empty) return false;
    this.open--;
    return true;
  }

  next(depth: number): boolean {
    if (this.open !== depth) throw new Error('xml cursor: element not consumed');
    if (this.closedEmpty()) return false;
    for (;;) {
      const m = this.step();
      if (m === Mark.Start) return true;
      if (m === Mark.End) return false;
    }
  }

  text(): string {
    if (this.closedEmpty()) return '';
    const src = this.src;
    // The usual case, `<x>value</x>`, in one step.
    const lt = src.indexOf(60, this.pos);
    if (lt >= 0 && src[lt + 1] === 47) {
      const a = this.pos;
      this.markup(lt);
      return this.textAt(a, lt);
    }
    let out = '';
    const add = (s: string) => (out += s);
    const depth = this.open;
    for (;;) {
      const m = this.step(add);
      if (m === Mark.End && this.open === depth - 1) return out;
      if (m === Mark.Text) out += this.cdata;
      else if (m === Mark.Start) out += this.text();
    }
  }

  /** Where the next child of the current element starts (white space between elements is layout), or -1. */
  private childAt(): number {
    if (this.open >= MAX_DEPTH || this.stack[this.open - 1]!.empty) return -1;
    return this.markupAt();
  }

  /** Where the next markup starts when only white space comes before it, or -1. */
  private markupAt(): number {
    const src = this.src;
    let p = this.pos;
    let c = src[p]!;
    while (isSpace(c)) c = src[++p]!;
    return c === 60 ? p : -1;
  }

  leave(name: string): boolean {
    const top = this.stack[this.open - 1]!;
    if (top.empty || top.name !== name) return false;
    const lt = this.markupAt();
    if (lt < 0) return false;
    const src = this.src;
    const e = lt + 2 + name.length;
    if (src[lt + 1] !== 47 || !standsAt(src, name, lt + 2) || src[e] !== 62) return false;
    this.open--;
    this.pos = e + 1;
    return true;
  }

  /**
   * The text of the leaf `<name attrs>text</name>` (or `<name attrs/>`) that
   * is the next child, from its start to `spanEnd`, and where the leaf ends
   * in `leafEnd`; -1 when the next child is anything else.
   */
  private span(name: string, attrs: string): number {
    const lt = this.childAt();
    if (lt < 0) return -1;
    const src = this.src;
    const n = name.length;
    if (!standsAt(src, name, lt + 1)) return -1;
    let e = lt + 1 + n;
    if (attrs) {
      if (!standsAt(src, attrs, e)) return -1;
      e += attrs.length;
    }
    const c = src[e];
    if (c === 47) {
      if (src[e + 1] !== 62) return -1;
      this.spanEnd = e;
      this.leafEnd = e + 2;
      return e;
    }
    if (c !== 62) return -1;
    const close = src.indexOf(60, e + 1);
    if (close < 0 || src[close + 1] !== 47 || !standsAt(src, name, close + 2) || src[close + 2 + n] !== 62) {
      return -1;
    }
    this.spanEnd = close;
    this.leafEnd = close + 3 + n;
    return e + 1;
  }

  /** The character data `src[a .. b)` as XML reads it; decoded only once, without a pass that finds nothing to do. */
  private textAt(a: number, b: number): string {
    if (a === b) return '';
    return this.plain(a, b) ? this.str(a, b) : text(this.str(a, b));
  }

  /** Whether `src[a .. b)` reads as it stands: no reference to resolve, no line end to normalise. */
  private plain(a: number, b: number): boolean {
    const src = this.src;
    for (let i = a; i < b; i++) {
      const c = src[i];
      if (c === 38 || c === 13) return false;
    }
    return true;
  }

  leaf(name: string, attrs = ''): string | undefined {
    const a = this.span(name, attrs);
    if (a < 0) return undefined;
    const b = this.spanEnd;
    this.pos = this.leafEnd;
    return this.textAt(a, b);
  }

  leafSpan(name: string, attrs = ''): number {
    const a = this.span(name, attrs);
    if (a < 0 || !this.plain(a, this.spanEnd)) return -1;
    this.pos = this.leafEnd;
    return a;
  }

  get source(): Uint8Array {
    return this.src;
  }

  enter(name: string): boolean {
    const lt = this.childAt();
    if (lt < 0) return false;
    const src = this.src;
    const e = lt + 1 + name.length;
    if (!standsAt(src, name, lt + 1) || src[e] !== 62) return false;
    this.enterAt(name, lt + 1, name.length, NO_ATTRS, false, e + 1);
    return true;
  }

  capture(): XNode {
    const top = this.top()!;
    const node: XNode = { name: top.name, attrs: top.attrs, children: [] };
    if (this.closedEmpty()) return node;
    const children = node.children;
    let elements = false;
    const add = (s: string) => children.push(s);
    const depth = this.open;
    for (;;) {
      const m = this.step(add);
      if (m === Mark.End && this.open === depth - 1) break;
      if (m === Mark.Text) children.push(this.cdata);
      else if (m === Mark.Start) {
        elements = true;
        children.push(this.capture());
      }
    }
    // Between elements, white space is layout.
    if (elements) node.children = children.filter((c) => typeof c !== 'string' || !isBlank(c));
    return node;
  }

  finish(): void {
    if (this.open) throw corrupt('unclosed element');
    for (;;) {
      const lt = this.skipOutside();
      if (lt < 0) return;
      if (this.markup(lt) === Mark.Start) throw corrupt('more than one root element');
    }
  }
}

function nameEnd(src: Uint8Array, i: number): number {
  const n = src.length;
  while (i < n) {
    const c = src[i]!;
    if (isSpace(c) || c === 47 || c === 62 || c === 61) break; // / > =
    i++;
  }
  return i;
}

/** The same walk over a node tree (a document from an injected DOM parser). */
class TreeCursor implements XmlCursor {
  private readonly stack: { node: XNode; at: number }[] = [];
  name: string;
  attrs: readonly [string, string][];

  constructor(root: XNode) {
    this.stack.push({ node: root, at: 0 });
    this.name = root.name;
    this.attrs = root.attrs;
  }

  get depth(): number {
    return this.stack.length;
  }

  tag(): string {
    return this.name;
  }

  next(depth: number): boolean {
    if (this.stack.length !== depth) throw new Error('xml cursor: element not consumed');
    const top = this.stack[depth - 1]!;
    const ch = top.node.children;
    while (top.at < ch.length) {
      const c = ch[top.at++]!;
      if (typeof c === 'string') continue;
      this.stack.push({ node: c, at: 0 });
      this.name = c.name;
      this.attrs = c.attrs;
      return true;
    }
    this.stack.pop();
    return false;
  }

  text(): string {
    const textOf = (n: XNode): string => n.children.map((c) => (typeof c === 'string' ? c : textOf(c))).join('');
    return textOf(this.stack.pop()!.node);
  }

  capture(): XNode {
    return this.stack.pop()!.node;
  }

  leaf(): string | undefined {
    return undefined;
  }

  leafSpan(): number {
    return -1;
  }

  readonly source = new Uint8Array(0);
  readonly spanEnd = 0;

  enter(): boolean {
    return false;
  }

  leave(): boolean {
    return false;
  }

  finish(): void {}
}

/** A cursor on the root element of the document's UTF-8 bytes. */
export function openXml(src: Uint8Array): XmlCursor {
  return new ByteCursor(src);
}

/** A cursor on a node tree's root. */
export function openTree(root: XNode): XmlCursor {
  return new TreeCursor(root);
}

/**
 * A document's text as the bytes a file would hold. A lone surrogate has no
 * UTF-8 (it would become U+FFFD); the writer drops one, so it is dropped
 * here, and what is read from the text is written as it was before.
 */
export function documentBytes(text: string): Uint8Array {
  return utf8Encode(text.replace(LONE_SURROGATE, ''));
}

/** Parses a whole document (its text, or its UTF-8 bytes) into a node tree. */
export function parseXml(src: string | Uint8Array): XNode {
  const cur = openXml(typeof src === 'string' ? documentBytes(src) : src);
  const root = cur.capture();
  cur.finish();
  return root;
}

/** Converts a DOM element (from an injected DOMParser) into plain nodes. */
export function fromDom(el: Element, depth = 1): XNode {
  if (depth > MAX_DEPTH) throw corrupt('elements nested too deeply');
  const node: XNode = { name: el.tagName, attrs: [], children: [] };
  for (let k = 0; k < el.attributes.length; k++) {
    const a = el.attributes[k]!;
    node.attrs.push([a.name, a.value]);
  }
  let elements = false;
  for (let c = el.firstChild; c; c = c.nextSibling) {
    if (c.nodeType === 1) {
      elements = true;
      node.children.push(fromDom(c as Element, depth + 1));
    } else if (c.nodeType === 3 || c.nodeType === 4) node.children.push(c.nodeValue ?? '');
  }
  if (elements) node.children = node.children.filter((c) => typeof c !== 'string' || !isBlank(c));
  return node;
}
