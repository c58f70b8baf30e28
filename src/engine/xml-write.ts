// Writes the vault tree as the XML document: UTF-8 text without indentation.
// Protected values are masked with the stream in the order they are written,
// which is document order.
import { bytesToBase64, utf8Encode } from './bytes';
import type { Keystream } from './crypto';
import { ProtectedValue } from './protected-value';
import type { Entry, Group, KdbxBinary, Meta, Times, XNode, AutoType } from './tree';
import { ErrorCodes, type CustomData, type DeletedObject } from './types';
import { KdbxError } from './errors';
import { MAX_GROUP_DEPTH } from './xml-cursor';
import { formatDate, joinTags } from './xml-dates';
import { Attr, El, Newer } from './xml-names';

export const GENERATOR = 'Kestrelane';

export interface WriteXmlInput {
  meta: Meta;
  root: Group;
  deletedObjects: DeletedObject[];
  unknownRoot: XNode[];
  unknownFile: XNode[];
  /**
   * The elements of later versions that the file held when it was read:
   * written again in the file's own version, as other readers skip what
   * their version does not know. None for a new vault.
   */
  newerElements?: ReadonlySet<Newer>;
}

export interface WriteXmlOptions {
  versionMajor: number;
  versionMinor: number;
  /** The attachment pool in reference order; entries refer to it by index. */
  pool: KdbxBinary[];
}

/**
 * The document with its content fixed, waiting only for the inner stream
 * (protected values are masked in document order) and, in KDBX 3, the
 * header hash.
 */
export class PreparedXml {
  constructor(
    private readonly parts: string[],
    private readonly secrets: { at: number; value: ProtectedValue }[],
    private readonly headerHashAt: number,
  ) {}

  render(stream: Keystream, headerHash?: Uint8Array): string {
    finish(this.mask(stream, headerHash));
    return this.parts.join('');
  }

  /**
   * The same document as UTF-8 bytes in pieces, in steps (a yield after
   * each slice of protected values and each piece of text): joined, the
   * bytes of `render`'s text. The pieces are left apart so that no step
   * copies the whole document.
   */
  *pieces(stream: Keystream, headerHash?: Uint8Array): Generator<void, Uint8Array[]> {
    yield* this.mask(stream, headerHash);
    const parts = this.parts;
    const pieces: Uint8Array[] = [];
    let text = '';
    for (let i = 0; i < parts.length; i++) {
      text += parts[i]!;
      if (text.length < TEXT_PIECE && i < parts.length - 1) continue;
      // A piece never ends inside a surrogate pair: the pair is encoded with the next piece.
      const c = text.charCodeAt(text.length - 1);
      const carry = c >= 0xd800 && c <= 0xdbff && i < parts.length - 1 ? 1 : 0;
      pieces.push(utf8Encode(carry ? text.slice(0, -1) : text));
      text = carry ? text.slice(-1) : '';
      yield;
    }
    return pieces;
  }

  private *mask(stream: Keystream, headerHash: Uint8Array | undefined): Generator<void, void> {
    const parts = this.parts;
    let n = 0;
    for (const { at, value } of this.secrets) {
      const b = value.getBytes();
      const ks = stream.take(b.length);
      for (let i = 0; i < b.length; i++) b[i]! ^= ks[i]!;
      parts[at] = bytesToBase64(b);
      if (++n % SECRETS_PER_STEP === 0) yield;
    }
    if (this.headerHashAt >= 0) parts[this.headerHashAt] = headerHash ? bytesToBase64(headerHash) : '';
  }
}

/** Characters of text encoded in one step: a few ms of the encoder. */
const TEXT_PIECE = 1 << 18;
/** Protected values masked in one step. */
const SECRETS_PER_STEP = 500;

/** Runs a stepwise task to its end at once. */
export function finish<T>(steps: Generator<void, T>): T {
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
  }
}

// In unicode mode a surrogate in the class matches only a lone one: a
// well-formed pair is one code point.
const NEEDS_ESCAPE = /[&<>"\r\u0000-\u0008\u000B\u000C\u000E-\u001F\u0085\u2028\u2029\uD800-\uDFFF\uFFFE\uFFFF]/u;
const ESCAPE_ALL = /[&<>"\r\u0000-\u0008\u000B\u000C\u000E-\u001F\u0085\u2028\u2029\uD800-\uDFFF\uFFFE\uFFFF]/gu;
const ATTR_NEEDS_ESCAPE = /[&<>"\t\n\r\u0000-\u0008\u000B\u000C\u000E-\u001F\u0085\u2028\u2029\uD800-\uDFFF\uFFFE\uFFFF]/u;
const ATTR_ESCAPE_ALL = /[&<>"\t\n\r\u0000-\u0008\u000B\u000C\u000E-\u001F\u0085\u2028\u2029\uD800-\uDFFF\uFFFE\uFFFF]/gu;
// Carriage returns, and the line and paragraph separators that some readers
// (xmldom among them) fold into line feeds, go as references so that every
// reader gets them back unchanged; in attributes tab and line feed too,
// which readers turn into spaces.
const ESCAPES: Record<string, string> = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  '\r': '&#13;',
  '\u0085': '&#133;',
  '\u2028': '&#8232;',
  '\u2029': '&#8233;',
};
const ATTR_ESCAPES: Record<string, string> = { ...ESCAPES, '\t': '&#9;', '\n': '&#10;' };

/**
 * Escapes text for element content. Characters XML 1.0 cannot carry at all
 * (most control characters, lone surrogates, U+FFFE and U+FFFF) are dropped,
 * as other KeePass clients do, so the file always opens again.
 */
export function esc(s: string): string {
  if (!NEEDS_ESCAPE.test(s)) return s;
  return s.replace(ESCAPE_ALL, (c) => ESCAPES[c] ?? '');
}

/** Escapes text for a double-quoted attribute value. */
export function escAttr(s: string): string {
  if (!ATTR_NEEDS_ESCAPE.test(s)) return s;
  return s.replace(ATTR_ESCAPE_ALL, (c) => ATTR_ESCAPES[c] ?? '');
}

/** Collects the attachments in tree order (history included), each once. */
export function collectPool(root: Group): KdbxBinary[] {
  const seen = new Set<KdbxBinary>();
  const out: KdbxBinary[] = [];
  const add = (e: Entry) => {
    if (e.binaries.size === 0) return;
    for (const b of e.binaries.values()) {
      if (!seen.has(b)) {
        seen.add(b);
        out.push(b);
      }
    }
  };
  // The order of allEntries, without a generator step per entry: this runs
  // on the thread before a save's first slice.
  const walk = (g: Group) => {
    for (const e of g.entries) {
      add(e);
      for (const h of e.history) add(h);
    }
    for (const c of g.groups) walk(c);
  };
  walk(root);
  return out;
}

/** Builds the document from the tree at once; nothing of the tree is read later. */
export function prepareXml(input: WriteXmlInput, opts: WriteXmlOptions): PreparedXml {
  return finish(prepareXmlSteps(input, opts));
}

/**
 * The same in steps, a yield after each entry: the tree is read until the
 * last step, so it must not change before then (see `Kdbx.settleWrites`).
 */
export function prepareXmlSteps(input: WriteXmlInput, opts: WriteXmlOptions): Generator<void, PreparedXml> {
  return new Writer(opts).document(input);
}

export function writeXml(input: WriteXmlInput, opts: WriteXmlOptions & { stream: Keystream; headerHash?: Uint8Array }): string {
  return prepareXml(input, opts).render(opts.stream, opts.headerHash);
}

/**
 * The text being written: small pieces are joined as they come and handed
 * to the list in large ones, which keeps the final join cheap. A slot is a
 * place filled in later (a protected value, the header hash).
 */
class Out {
  readonly parts: string[] = [];
  private cur = '';

  push(...xs: string[]): void {
    for (const x of xs) this.cur += x;
    if (this.cur.length > 8192) this.flush();
  }

  slot(): number {
    this.flush();
    this.parts.push('');
    return this.parts.length - 1;
  }

  flush(): void {
    if (this.cur) {
      this.parts.push(this.cur);
      this.cur = '';
    }
  }
}

class Writer {
  private readonly o = new Out();
  private readonly kdbx4: boolean;
  private readonly v41: boolean;
  private readonly poolIndex = new Map<KdbxBinary, number>();
  private readonly secrets: { at: number; value: ProtectedValue }[] = [];
  private headerHashAt = -1;
  private newer: ReadonlySet<Newer> | undefined;

  constructor(private readonly opts: WriteXmlOptions) {
    this.kdbx4 = opts.versionMajor >= 4;
    this.v41 = this.kdbx4 && opts.versionMinor >= 1;
    opts.pool.forEach((b, i) => this.poolIndex.set(b, i));
  }

  *document(d: WriteXmlInput): Generator<void, PreparedXml> {
    const o = this.o;
    this.newer = d.newerElements;
    o.push(`<?xml version="1.0" encoding="utf-8" standalone="yes"?><${El.KeePassFile}>`);
    this.meta(d.meta);
    o.push(`<${El.Root}>`);
    yield* this.group(d.root);
    o.push(`<${El.DeletedObjects}>`);
    for (const x of d.deletedObjects) {
      o.push(`<${El.DeletedObject}><${El.UUID}>`, x.uuid, `</${El.UUID}>`);
      this.date(El.DeletionTime, x.deletionTime ?? null);
      o.push(`</${El.DeletedObject}>`);
    }
    o.push(`</${El.DeletedObjects}>`);
    for (const n of d.unknownRoot) this.xnode(n);
    o.push(`</${El.Root}>`);
    for (const n of d.unknownFile) this.xnode(n);
    o.push(`</${El.KeePassFile}>`);
    o.flush();
    return new PreparedXml(o.parts, this.secrets, this.headerHashAt);
  }

  /** Whether an element of a later version goes in: in its own version, or when the file held it. */
  private carries(element: Newer): boolean {
    const own = element === Newer.SettingsChanged ? this.kdbx4 : this.v41;
    return own || this.newer?.has(element) === true;
  }

  private el(name: string, text: string): void {
    this.o.push(text === '' ? `<${name}/>` : `<${name}>${esc(text)}</${name}>`);
  }

  private opt(name: string, text: string | undefined): void {
    if (text !== undefined) this.el(name, text);
  }

  private num(name: string, n: number | undefined): void {
    if (n !== undefined) this.o.push(`<${name}>${n}</${name}>`);
  }

  private bool(name: string, b: boolean | undefined): void {
    if (b !== undefined) this.o.push(b ? `<${name}>True</${name}>` : `<${name}>False</${name}>`);
  }

  private nullableBool(name: string, b: boolean | null): void {
    this.o.push(`<${name}>${b === null ? 'null' : b ? 'True' : 'False'}</${name}>`);
  }

  /** undefined leaves the element out; null writes it empty. */
  private date(name: string, d: Date | null | undefined): void {
    if (d === undefined) return;
    const t = d === null ? '' : formatDate(d, this.kdbx4);
    this.o.push(t === '' ? `<${name}/>` : `<${name}>${t}</${name}>`);
  }

  /** A protected value's place; its masked text is filled in by render(). */
  private secret(pv: ProtectedValue): void {
    this.secrets.push({ at: this.o.slot(), value: pv });
  }

  private meta(m: Meta): void {
    const o = this.o;
    o.push(`<${El.Meta}>`);
    this.el(El.Generator, GENERATOR);
    if (!this.kdbx4) {
      o.push(`<${El.HeaderHash}>`);
      this.headerHashAt = o.slot();
      o.push(`</${El.HeaderHash}>`);
    }
    if (this.carries(Newer.SettingsChanged)) this.date(El.SettingsChanged, m.settingsChanged);
    this.opt(El.DatabaseName, m.name);
    this.date(El.DatabaseNameChanged, m.nameChanged);
    this.opt(El.DatabaseDescription, m.desc);
    this.date(El.DatabaseDescriptionChanged, m.descChanged);
    this.opt(El.DefaultUserName, m.defaultUser);
    this.date(El.DefaultUserNameChanged, m.defaultUserChanged);
    this.num(El.MaintenanceHistoryDays, m.mntncHistoryDays);
    this.opt(El.Color, m.color);
    this.date(El.MasterKeyChanged, m.keyChanged);
    this.num(El.MasterKeyChangeRec, m.keyChangeRec);
    this.num(El.MasterKeyChangeForce, m.keyChangeForce);
    this.bool(El.RecycleBinEnabled, m.recycleBinEnabled);
    this.opt(El.RecycleBinUUID, m.recycleBinUuid);
    this.date(El.RecycleBinChanged, m.recycleBinChanged);
    this.opt(El.EntryTemplatesGroup, m.entryTemplatesGroup);
    this.date(El.EntryTemplatesGroupChanged, m.entryTemplatesGroupChanged);
    this.num(El.HistoryMaxItems, m.historyMaxItems);
    this.num(El.HistoryMaxSize, m.historyMaxSize);
    this.opt(El.LastSelectedGroup, m.lastSelectedGroup);
    this.opt(El.LastTopVisibleGroup, m.lastTopVisibleGroup);
    if (m.hasMemoryProtection) {
      const mp = m.memoryProtection;
      o.push(`<${El.MemoryProtection}>`);
      this.bool(El.ProtectTitle, mp.title);
      this.bool(El.ProtectUserName, mp.userName);
      this.bool(El.ProtectPassword, mp.password);
      this.bool(El.ProtectURL, mp.url);
      this.bool(El.ProtectNotes, mp.notes);
      o.push(`</${El.MemoryProtection}>`);
    }
    if (m.customIcons) this.xnode(m.customIcons);
    if (!this.kdbx4 && this.opts.pool.length) {
      o.push(`<${El.Binaries}>`);
      this.opts.pool.forEach((b, i) => {
        if (b.isProtected) {
          o.push(`<${El.Binary} ${Attr.ID}="${i}" ${Attr.Protected}="True">`);
          this.secret(ProtectedValue.fromBytes(b.data));
          o.push(`</${El.Binary}>`);
        } else {
          o.push(`<${El.Binary} ${Attr.ID}="`, String(i), '">', bytesToBase64(b.data), `</${El.Binary}>`);
        }
      });
      o.push(`</${El.Binaries}>`);
    }
    if (m.customData) this.customData(m.customData);
    for (const n of m.unknown) this.xnode(n);
    o.push(`</${El.Meta}>`);
  }

  private customData(cd: CustomData): void {
    const o = this.o;
    if (cd.size === 0) {
      o.push(`<${El.CustomData}/>`);
      return;
    }
    o.push(`<${El.CustomData}>`);
    for (const [key, item] of cd) {
      if (item.value === '') continue;
      o.push(`<${El.Item}>`);
      this.el(El.Key, key);
      this.el(El.Value, item.value);
      if (item.lastModified && this.carries(Newer.ItemModified)) this.date(El.LastModificationTime, item.lastModified);
      o.push(`</${El.Item}>`);
    }
    o.push(`</${El.CustomData}>`);
  }

  private times(t: Times): void {
    const o = this.o;
    o.push(`<${El.Times}>`);
    this.date(El.CreationTime, t.creationTime ?? null);
    this.date(El.LastModificationTime, t.lastModTime ?? null);
    this.date(El.LastAccessTime, t.lastAccessTime ?? null);
    this.date(El.ExpiryTime, t.expiryTime ?? null);
    this.bool(El.Expires, t.expires);
    this.num(El.UsageCount, t.usageCount);
    this.date(El.LocationChanged, t.locationChanged ?? null);
    for (const n of t.unknown) this.xnode(n);
    o.push(`</${El.Times}>`);
  }

  private *group(g: Group, level = 1): Generator<void, void> {
    // What the reader would refuse is never written.
    if (level > MAX_GROUP_DEPTH) throw new KdbxError(ErrorCodes.TooDeep, 'groups nested deeper than ' + MAX_GROUP_DEPTH);
    const o = this.o;
    o.push(`<${El.Group}><${El.UUID}>${g.uuid}</${El.UUID}>`);
    this.opt(El.Name, g.name);
    this.el(El.Notes, g.notes);
    this.num(El.IconID, g.icon);
    if (g.tags.length && this.carries(Newer.GroupTags)) this.el(El.Tags, joinTags(g.tags));
    if (g.customIcon) this.el(El.CustomIconUUID, g.customIcon);
    if (g.previousParentGroup && this.carries(Newer.PreviousParentGroup)) this.el(El.PreviousParentGroup, g.previousParentGroup);
    if (g.customData) this.customData(g.customData);
    this.times(g.times);
    this.bool(El.IsExpanded, g.isExpanded);
    this.el(El.DefaultAutoTypeSequence, g.defaultAutoTypeSequence);
    this.nullableBool(El.EnableAutoType, g.enableAutoType);
    this.nullableBool(El.EnableSearching, g.enableSearching);
    this.el(El.LastTopVisibleEntry, g.lastTopVisibleEntry);
    for (const n of g.unknown) this.xnode(n);
    for (const c of g.groups) yield* this.group(c, level + 1);
    for (const e of g.entries) {
      this.entry(e, false);
      yield;
    }
    o.push(`</${El.Group}>`);
  }

  private entry(e: Entry, inHistory: boolean): void {
    const o = this.o;
    o.push(`<${El.Entry}><${El.UUID}>${e.uuid}</${El.UUID}>`);
    this.num(El.IconID, e.icon);
    if (e.customIcon) this.el(El.CustomIconUUID, e.customIcon);
    this.el(El.ForegroundColor, e.fgColor);
    this.el(El.BackgroundColor, e.bgColor);
    this.el(El.OverrideURL, e.overrideUrl);
    this.el(El.Tags, joinTags(e.tags));
    if (e.qualityCheck !== undefined && this.carries(Newer.QualityCheck)) this.bool(El.QualityCheck, e.qualityCheck);
    if (e.previousParentGroup && this.carries(Newer.PreviousParentGroup)) this.el(El.PreviousParentGroup, e.previousParentGroup);
    this.times(e.times);
    for (const [key, value] of e.fields) {
      const k = `<${El.String}><${El.Key}>${esc(key)}</${El.Key}>`;
      if (typeof value !== 'string') {
        o.push(`${k}<${El.Value} ${Attr.Protected}="True">`);
        this.secret(value);
        o.push(`</${El.Value}></${El.String}>`);
      }
      else o.push(value === '' ? `${k}<${El.Value}/></${El.String}>` : `${k}<${El.Value}>${esc(value)}</${El.Value}></${El.String}>`);
    }
    for (const [key, bin] of e.binaries) {
      const ref = this.poolIndex.get(bin);
      if (ref === undefined) continue;
      o.push(`<${El.Binary}>`);
      this.el(El.Key, key);
      o.push(`<${El.Value} ${Attr.Ref}="`, String(ref), `"/></${El.Binary}>`);
    }
    this.autoType(e.autoType);
    if (e.customData) this.customData(e.customData);
    if (!inHistory) {
      o.push(`<${El.History}>`);
      const extras = e.historyUnknown;
      let x = 0;
      e.history.forEach((h, i) => {
        for (; x < extras.length && extras[x]!.before <= i; x++) this.xnode(extras[x]!.node);
        this.entry(h, true);
      });
      for (; x < extras.length; x++) this.xnode(extras[x]!.node);
      o.push(`</${El.History}>`);
    }
    for (const n of e.unknown) this.xnode(n);
    o.push(`</${El.Entry}>`);
  }

  private autoType(a: AutoType): void {
    const o = this.o;
    o.push(`<${El.AutoType}>`);
    this.bool(El.Enabled, a.enabled);
    this.num(El.DataTransferObfuscation, a.obfuscation);
    if (a.defaultSequence !== undefined) this.el(El.DefaultSequence, a.defaultSequence);
    for (const x of a.associations) {
      o.push(`<${El.Association}>`);
      this.el(El.Window, x.window);
      this.el(El.KeystrokeSequence, x.keystrokeSequence);
      o.push(`</${El.Association}>`);
    }
    for (const n of a.unknown) this.xnode(n);
    o.push(`</${El.AutoType}>`);
  }

  private xnode(n: XNode): void {
    const o = this.o;
    o.push('<', n.name);
    for (const [k, v] of n.attrs) o.push(' ', k, '="', escAttr(v), '"');
    if (n.protectedValue) {
      o.push('>');
      this.secret(n.protectedValue);
      o.push(`</${n.name}>`);
      return;
    }
    if (n.children.length === 0) {
      o.push('/>');
      return;
    }
    o.push('>');
    for (const c of n.children) {
      if (typeof c === 'string') o.push(esc(c));
      else this.xnode(c);
    }
    o.push('</', n.name, '>');
  }
}
