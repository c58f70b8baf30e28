// Reads the XML document into the vault tree. Elements the tree has no model
// for are kept as XNode and written back unchanged. Protected values are
// unmasked strictly in document order.
import { base64Digit, base64Into, base64Room, base64ToBytes, bytesToBase64, utf8Decode, utf8Encode, utf8Slice } from './bytes';
import type { Keystream } from './crypto';
import { KdbxError } from './errors';
import { ProtectedValue } from './protected-value';
import { AutoType, Entry, Group, KdbxBinary, Meta, Times, ZERO_UUID, isZeroUuid, randomUuid, type XNode } from './tree';
import { ErrorCodes, type CustomData, type DeletedObject } from './types';
import { MAX_GROUP_DEPTH, documentBytes, dropUnrepresentable, standsAt, type XmlCursor } from './xml-cursor';
import { parseXmlDocument } from './xml-document';
import { Attr, El, Newer } from './xml-names';
import { nullableBool, parseBool, parseBoolAt, parseDate, parseDateAt, parseDateMs, parseInt10, parseIntAt, splitTags, trimmed } from './xml-dates';

export interface ReadXmlResult {
  meta: Meta;
  root: Group;
  deletedObjects: DeletedObject[];
  unknownRoot: XNode[];
  unknownFile: XNode[];
  /** KDBX 3 meta binaries whose bytes are still gzip-compressed. */
  compressedBinaries: KdbxBinary[];
  /** Entries that shared a UUID with an earlier entry and got a fresh one. */
  reassignedUuids: ReassignedUuid[];
  /** Buffers that hold secrets as read (the protected values' shared stores), for `Kdbx.wipe`. */
  secretBuffers: Uint8Array[];
  /** The elements of later versions that the document held, whatever its own version. */
  newerElements: Set<Newer>;
}

export interface ReassignedUuid {
  from: string;
  to: string;
}

/**
 * Gives every entry after the first of a UUID a fresh one (its history
 * states too), so each stays separately editable: entries are found by
 * UUID, and an edit of the second would land on the first. The first keeps
 * its UUID, so other clients' references to it stay right.
 */
function reassignDuplicateUuids(root: Group): ReassignedUuid[] {
  const seen = new Set<string>();
  const out: ReassignedUuid[] = [];
  // In the order of allEntries, without a generator step per entry.
  const entries: Entry[] = [];
  const collect = (g: Group) => {
    for (const e of g.entries) entries.push(e);
    for (const c of g.groups) collect(c);
  };
  collect(root);
  for (const e of entries) {
    if (!seen.has(e.uuid)) {
      seen.add(e.uuid);
      continue;
    }
    const from = e.uuid;
    let to = randomUuid();
    while (seen.has(to)) to = randomUuid();
    e.uuid = to;
    for (const h of e.history) if (h.uuid === from) h.uuid = to;
    seen.add(to);
    out.push({ from, to });
  }
  return out;
}

const corrupt = (detail: string) => new KdbxError(ErrorCodes.FileCorrupt, detail);

// Code points that XML 1.0 forbids; tab, line feed and carriage return stay.
// The writer cannot write them, so they are not read either.
const FORBIDDEN = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g;

/**
 * Whether the bytes hold a character FORBIDDEN matches once decoded: a
 * control byte, or U+FFFE or U+FFFF (EF BF BE, EF BF BF; EF only ever
 * starts a character). A document almost never has one, and this look
 * costs far less than decoding it.
 */
function holdsForbidden(b: Uint8Array): boolean {
  for (let i = 0; i < b.length; i++) {
    const c = b[i]!;
    if (c < 32 ? c !== 9 && c !== 10 && c !== 13 : c === 0xef && b[i + 1] === 0xbf && (b[i + 2]! & 0xfe) === 0xbe) return true;
  }
  return false;
}

/** Reads the document: its UTF-8 bytes as stored, or its text. */
export function readXml(doc: Uint8Array | string, stream: Keystream, pool: KdbxBinary[]): ReadXmlResult {
  const bytes = typeof doc === 'string' ? documentBytes(doc) : doc;
  let body = bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf ? bytes.subarray(3) : bytes;
  const cleaned = holdsForbidden(body);
  if (cleaned) body = utf8Encode(utf8Decode(body).replace(FORBIDDEN, ''));
  const cur = parseXmlDocument(body);
  if (cur.tag() !== El.KeePassFile) throw corrupt('no KeePassFile');
  const r = new Reader(cur, stream, pool);
  let meta: Meta | undefined;
  let root: Group | undefined;
  let sawRoot = false;
  const deletedObjects: DeletedObject[] = [];
  const unknownRoot: XNode[] = [];
  const unknownFile: XNode[] = [];
  while (cur.next(1)) {
    if (cur.tag() === El.Meta && !meta) meta = r.meta();
    else if (cur.tag() === El.Root && !sawRoot) {
      sawRoot = true;
      while (cur.next(2)) {
        if (cur.tag() === El.Group && !root) root = r.group(undefined, 1);
        else if (cur.tag() === El.DeletedObjects) r.deletedObjects(deletedObjects);
        else unknownRoot.push(r.keep());
      }
    } else unknownFile.push(r.keep());
  }
  cur.finish();
  if (!meta) throw corrupt('no Meta');
  if (!sawRoot) throw corrupt('no Root');
  if (!root) {
    root = new Group();
    root.name = meta.name ?? '';
    root.icon = 49;
    root.times = Times.now();
  }
  const reassignedUuids = reassignDuplicateUuids(root);
  const secretBuffers = cleaned ? [body, ...r.stores] : r.stores;
  return { meta, root, deletedObjects, unknownRoot, unknownFile, compressedBinaries: r.compressed, reassignedUuids, secretBuffers, newerElements: r.newer };
}

function attr(attrs: readonly [string, string][], name: string): string | undefined {
  for (const [k, v] of attrs) if (k === name) return v;
  return undefined;
}

function nodeText(el: XNode): string {
  let s = '';
  for (const c of el.children) s += typeof c === 'string' ? c : nodeText(c);
  return s;
}

/** An attachment's base64 text: a damaged one is an error, never an empty attachment written back. */
function attachmentBytes(b64: string): Uint8Array {
  const b = base64ToBytes(b64);
  if (!b) throw corrupt('bad attachment');
  return b;
}

// Every entry has these five: one copy of each name for all of them.
const STANDARD = ['Title', 'UserName', 'Password', 'URL', 'Notes'];
const STANDARD_KEYS = new Map(STANDARD.map((k) => [k, k]));

/** A field name where it stands in the document: a standard one without a string of its own. */
function keyAt(src: Uint8Array, a: number, b: number): string {
  for (let i = 0; i < STANDARD.length; i++) {
    const k = STANDARD[i]!;
    if (k.length === b - a && standsAt(src, k, a)) return k;
  }
  return utf8Slice(src, a, b);
}

/** The size of the stores protected values are unmasked into. */
const STORE_BYTES = 64 * 1024;

const CANONICAL_UUID = /^[A-Za-z0-9+/]{21}[AQgw]==$/;

/** `uuidOf` of the document's text `src[a .. b)`, the usual spelling checked in place. */
function uuidAt(src: Uint8Array, a: number, b: number): string | undefined {
  const text = utf8Slice(src, a, b);
  if (b - a === 24 && src[a + 22] === 61 && src[a + 23] === 61) {
    let ok = true;
    for (let i = a; i < a + 21 && ok; i++) ok = base64Digit(src[i]!) >= 0;
    const last = src[a + 21];
    // The last digit carries two bits of the sixteenth byte, the rest zero.
    if (ok && (last === 65 || last === 81 || last === 103 || last === 119)) return text;
  }
  return uuidOf(text);
}

function uuidOf(text: string): string | undefined {
  const t = trimmed(text);
  if (!t) return undefined;
  // The usual spelling is 16 bytes as it stands; UUIDs are compared as
  // text, so any other spelling becomes the usual one.
  if (CANONICAL_UUID.test(t)) return t;
  const b = base64ToBytes(t);
  return b && b.length === 16 ? bytesToBase64(b) : undefined;
}

/** How the writer marks a protected value, as `leaf` takes it. */
const PROTECTED = ` ${Attr.Protected}="True"`;
const PROTECTED_ATTRS: readonly [string, string][] = Object.freeze([Object.freeze([Attr.Protected, 'True']) as [string, string]]);

const isTrue = (v: string | undefined) => v === 'True' || (v !== undefined && v.toLowerCase() === 'true');

class Reader {
  readonly compressed: KdbxBinary[] = [];
  readonly newer = new Set<Newer>();
  /** KDBX 3 pool: meta Binaries by their ID. */
  private readonly poolById = new Map<string, KdbxBinary>();
  /** History states read without a usable UUID: they take their entry's. */
  private readonly missingUuid = new Set<Entry>();
  /** Where protected values are unmasked into, and its first free byte. */
  private store = new Uint8Array(0);
  private storeAt = 0;
  /** Every store made, so that all of them can be zeroed when the vault closes. */
  readonly stores: Uint8Array[] = [];

  constructor(private readonly cur: XmlCursor, private readonly stream: Keystream, private readonly pool: KdbxBinary[]) {}

  /** A value read from an element of a later version: noted when there is one. */
  private noted<T>(element: Newer, value: T | undefined): T | undefined {
    if (value !== undefined) this.newer.add(element);
    return value;
  }

  private isProtected(attrs: readonly [string, string][] = this.cur.attrs): boolean {
    return attrs.length > 0 && isTrue(attr(attrs, Attr.Protected));
  }

  /** Unmasks protected base64 text (the document's `src[from .. to)`) with the next stream bytes. */
  private unmaskAt(src: Uint8Array, from: number, to: number): ProtectedValue {
    // Each value's bytes and mask go into the current store, not into two
    // buffers of their own: a vault has a password or more per entry.
    const room = base64Room(to - from);
    if (this.storeAt + 2 * room > this.store.length) {
      this.store = new Uint8Array(Math.max(STORE_BYTES, 2 * room));
      this.stores.push(this.store);
      this.storeAt = 0;
    }
    const at = this.storeAt;
    const n = base64Into(src, this.store, at, from, to);
    // Read past, a bad value would shift the stream under every later one.
    if (n < 0) throw corrupt('bad protected value');
    this.stream.takeInto(this.store, at + n, n);
    this.storeAt = at + 2 * n;
    return ProtectedValue.inStore(this.store, at, n);
  }

  /** Unmasks protected base64 text with the next stream bytes. */
  private unmaskText(text: string): ProtectedValue {
    const b = utf8Encode(text);
    return this.unmaskAt(b, 0, b.length);
  }

  /** The current element as a protected value, consuming it. */
  private unmask(): ProtectedValue {
    return this.unmaskText(this.cur.text());
  }

  /**
   * The current element's text, consuming it; a protected one is unmasked
   * (stream order stays right). Such text is written back plain, so it is
   * held to what plain XML text can carry, as the document's own text is.
   */
  text(): string {
    if (this.isProtected()) return dropUnrepresentable(this.unmask().getText());
    return this.cur.text();
  }

  uuid(): string | undefined {
    return uuidOf(this.text());
  }

  private int(): number | undefined {
    return parseInt10(this.text());
  }

  private bool(): boolean | undefined {
    return parseBool(this.text());
  }

  private nullableBool(): boolean | null {
    return nullableBool(this.text());
  }

  private date(): Date | null {
    return parseDate(this.text()) ?? null;
  }

  /**
   * Keeps the current element, which the tree has no model for. Its
   * protected parts are unmasked now (in document order) and masked again
   * when written.
   */
  keep(): XNode {
    return this.unmaskNode(this.cur.capture());
  }

  private unmaskNode(el: XNode): XNode {
    if (this.isProtected(el.attrs)) {
      el.protectedValue = this.unmaskText(nodeText(el));
      el.children = [];
      return el;
    }
    for (const c of el.children) if (typeof c !== 'string') this.unmaskNode(c);
    return el;
  }

  /** Skips the current element (its protected parts still take their stream bytes). */
  private skip(): void {
    this.keep();
  }

  deletedObjects(out: DeletedObject[]): void {
    const cur = this.cur;
    const d = cur.depth;
    while (cur.next(d)) {
      if (cur.tag() !== El.DeletedObject) {
        this.skip();
        continue;
      }
      let uuid: string | undefined;
      let deletionTime: Date | undefined;
      const dd = cur.depth;
      while (cur.next(dd)) {
        if (cur.tag() === El.UUID) uuid = this.uuid();
        else if (cur.tag() === El.DeletionTime) deletionTime = parseDate(this.text());
        else this.skip();
      }
      if (uuid) out.push({ uuid, deletionTime });
    }
  }

  meta(): Meta {
    const cur = this.cur;
    const m = new Meta();
    m.hasMemoryProtection = false;
    const d = cur.depth;
    while (cur.next(d)) {
      switch (cur.tag()) {
        case El.Generator: m.generator = this.text(); break;
        case El.HeaderHash: m.headerHash = base64ToBytes(this.text().trim()); break;
        case El.SettingsChanged: m.settingsChanged = this.noted(Newer.SettingsChanged, this.date() ?? undefined); break;
        case El.DatabaseName: m.name = this.text(); break;
        case El.DatabaseNameChanged: m.nameChanged = this.date(); break;
        case El.DatabaseDescription: m.desc = this.text(); break;
        case El.DatabaseDescriptionChanged: m.descChanged = this.date(); break;
        case El.DefaultUserName: m.defaultUser = this.text(); break;
        case El.DefaultUserNameChanged: m.defaultUserChanged = this.date(); break;
        case El.MaintenanceHistoryDays: m.mntncHistoryDays = this.int(); break;
        case El.Color: m.color = this.text(); break;
        case El.MasterKeyChanged: m.keyChanged = this.date(); break;
        case El.MasterKeyChangeRec: m.keyChangeRec = this.int(); break;
        case El.MasterKeyChangeForce: m.keyChangeForce = this.int(); break;
        case El.RecycleBinEnabled: m.recycleBinEnabled = this.bool(); break;
        case El.RecycleBinUUID: m.recycleBinUuid = this.uuid() ?? ZERO_UUID; break;
        case El.RecycleBinChanged: m.recycleBinChanged = this.date(); break;
        case El.EntryTemplatesGroup: m.entryTemplatesGroup = this.uuid() ?? ZERO_UUID; break;
        case El.EntryTemplatesGroupChanged: m.entryTemplatesGroupChanged = this.date(); break;
        case El.HistoryMaxItems: m.historyMaxItems = this.int(); break;
        case El.HistoryMaxSize: m.historyMaxSize = this.int(); break;
        case El.LastSelectedGroup: m.lastSelectedGroup = this.uuid() ?? ZERO_UUID; break;
        case El.LastTopVisibleGroup: m.lastTopVisibleGroup = this.uuid() ?? ZERO_UUID; break;
        case El.MemoryProtection: this.memoryProtection(m); break;
        case El.CustomIcons: m.customIcons = this.keep(); break;
        case El.Binaries: this.binaries(); break;
        case El.CustomData: m.customData = this.customData(); break;
        default: m.unknown.push(this.keep());
      }
    }
    return m;
  }

  private memoryProtection(m: Meta): void {
    const cur = this.cur;
    m.hasMemoryProtection = true;
    const mp = m.memoryProtection;
    const d = cur.depth;
    while (cur.next(d)) {
      const v = this.bool();
      if (v === undefined) continue;
      switch (cur.tag()) {
        case El.ProtectTitle: mp.title = v; break;
        case El.ProtectUserName: mp.userName = v; break;
        case El.ProtectPassword: mp.password = v; break;
        case El.ProtectURL: mp.url = v; break;
        case El.ProtectNotes: mp.notes = v; break;
      }
    }
  }

  /** KDBX 3 meta Binaries: the attachment pool, referred to by ID. */
  private binaries(): void {
    const cur = this.cur;
    const d = cur.depth;
    while (cur.next(d)) {
      if (cur.tag() !== El.Binary) {
        this.skip();
        continue;
      }
      const attrs = cur.attrs;
      const id = attr(attrs, Attr.ID) ?? String(this.poolById.size);
      const prot = this.isProtected();
      const data = prot ? this.unmask().getBytes() : attachmentBytes(cur.text());
      const bin = new KdbxBinary(data, prot);
      if (isTrue(attr(attrs, Attr.Compressed))) this.compressed.push(bin);
      this.poolById.set(id, bin);
    }
  }

  private customData(): CustomData {
    const cur = this.cur;
    const map: CustomData = new Map();
    const d = cur.depth;
    while (cur.next(d)) {
      if (cur.tag() !== El.Item) {
        this.skip();
        continue;
      }
      let key: string | undefined;
      let value = '';
      let lastModified: Date | undefined;
      const dc = cur.depth;
      while (cur.next(dc)) {
        if (cur.tag() === El.Key) key = this.text();
        else if (cur.tag() === El.Value) value = this.text();
        else if (cur.tag() === El.LastModificationTime) lastModified = this.noted(Newer.ItemModified, parseDate(this.text()));
        else this.skip();
      }
      if (key !== undefined) map.set(key, lastModified ? { value, lastModified } : { value });
    }
    return map;
  }

  /**
   * Reads Times into `t`, the owner's own fresh record when this is its
   * first Times element (a vault has one per entry and group: no second
   * record each), else a new one, as a later element replaces an earlier.
   */
  private times(t: Times = new Times()): Times {
    const cur = this.cur;
    // The writer's order first, each in a few comparisons; the loop below
    // reads whatever is left, as it reads any other form.
    const src = cur.source;
    let a: number;
    if ((a = cur.leafSpan(El.CreationTime)) >= 0) t.creationTime = parseDateAt(src, a, cur.spanEnd);
    if ((a = cur.leafSpan(El.LastModificationTime)) >= 0) t.lastModTime = parseDateAt(src, a, cur.spanEnd);
    // KeePassXC writes the creation time second (a second one would replace the first, as below).
    if ((a = cur.leafSpan(El.CreationTime)) >= 0) t.creationTime = parseDateAt(src, a, cur.spanEnd);
    if ((a = cur.leafSpan(El.LastAccessTime)) >= 0) t.lastAccessTime = parseDateAt(src, a, cur.spanEnd);
    if ((a = cur.leafSpan(El.ExpiryTime)) >= 0) t.expiryTime = parseDateAt(src, a, cur.spanEnd);
    if ((a = cur.leafSpan(El.Expires)) >= 0) t.expires = parseBoolAt(src, a, cur.spanEnd) ?? false;
    if ((a = cur.leafSpan(El.UsageCount)) >= 0) t.usageCount = parseIntAt(src, a, cur.spanEnd) ?? 0;
    if ((a = cur.leafSpan(El.LocationChanged)) >= 0) t.locationChanged = parseDateAt(src, a, cur.spanEnd);
    const d = cur.depth;
    if (!cur.leave(El.Times)) while (cur.next(d)) {
      switch (cur.tag()) {
        case El.CreationTime: t.creationTime = parseDateMs(this.text()); break;
        case El.LastModificationTime: t.lastModTime = parseDateMs(this.text()); break;
        case El.LastAccessTime: t.lastAccessTime = parseDateMs(this.text()); break;
        case El.ExpiryTime: t.expiryTime = parseDateMs(this.text()); break;
        case El.Expires: t.expires = this.bool() ?? false; break;
        case El.UsageCount: t.usageCount = this.int() ?? 0; break;
        case El.LocationChanged: t.locationChanged = parseDateMs(this.text()); break;
        default: t.unknown.push(this.keep());
      }
    }
    return t;
  }

  group(parent: Group | undefined, level: number): Group {
    if (level > MAX_GROUP_DEPTH) throw new KdbxError(ErrorCodes.TooDeep, 'groups nested deeper than ' + MAX_GROUP_DEPTH);
    const cur = this.cur;
    const g = new Group(ZERO_UUID);
    let uuid: string | undefined;
    let times = false;
    g.parentGroup = parent;
    const d = cur.depth;
    while (cur.next(d)) {
      switch (cur.tag()) {
        case El.UUID: uuid = this.uuid(); break;
        case El.Name: g.name = this.text(); break;
        case El.Notes: g.notes = this.text(); break;
        case El.IconID: g.icon = this.int() ?? 48; break;
        case El.Tags: g.tags = splitTags(this.text()); if (g.tags.length) this.newer.add(Newer.GroupTags); break;
        case El.CustomIconUUID: g.customIcon = this.uuid(); break;
        case El.PreviousParentGroup: g.previousParentGroup = this.noted(Newer.PreviousParentGroup, this.uuid()); break;
        case El.CustomData: g.customData = this.customData(); break;
        case El.Times: g.times = this.times(times ? undefined : g.times); times = true; break;
        case El.IsExpanded: g.isExpanded = this.bool() ?? true; break;
        case El.DefaultAutoTypeSequence: g.defaultAutoTypeSequence = this.text(); break;
        case El.EnableAutoType: g.enableAutoType = this.nullableBool(); break;
        case El.EnableSearching: g.enableSearching = this.nullableBool(); break;
        case El.LastTopVisibleEntry: g.lastTopVisibleEntry = this.uuid() ?? g.lastTopVisibleEntry; break;
        case El.Group: g.groups.push(this.group(g, level + 1)); break;
        case El.Entry:
          g.entries.push(this.entry(g, false));
          while (cur.enter(El.Entry)) g.entries.push(this.entry(g, false));
          break;
        default: g.unknown.push(this.keep());
      }
    }
    g.uuid = uuid && !isZeroUuid(uuid) ? uuid : randomUuid();
    return g;
  }

  entry(parent: Group | undefined, inHistory: boolean): Entry {
    const cur = this.cur;
    const e = new Entry(ZERO_UUID);
    let uuid: string | undefined;
    let times = false;
    let autoType = false;
    // Held here, so that an entry without them never makes its lists.
    let tags: string[] | undefined;
    let history: Entry[] | undefined;
    e.parentGroup = parent;
    // The writer's order first, as in `times`.
    const src = cur.source;
    let a: number;
    let s: string | undefined;
    if ((a = cur.leafSpan(El.UUID)) >= 0) uuid = uuidAt(src, a, cur.spanEnd);
    if ((a = cur.leafSpan(El.IconID)) >= 0) e.icon = parseIntAt(src, a, cur.spanEnd) ?? 0;
    if ((s = cur.leaf(El.ForegroundColor)) !== undefined) e.fgColor = s;
    if ((s = cur.leaf(El.BackgroundColor)) !== undefined) e.bgColor = s;
    if ((s = cur.leaf(El.OverrideURL)) !== undefined) e.overrideUrl = s;
    // No tags yet, so an empty Tags needs no list.
    if ((s = cur.leaf(El.Tags))) tags = splitTags(s);
    if (cur.enter(El.Times)) {
      e.times = this.times(e.times);
      times = true;
    }
    while (cur.enter(El.String)) this.string(e);
    if (cur.enter(El.AutoType)) {
      e.autoType = this.autoType(e.autoType);
      autoType = true;
    }
    // No history: nothing to read in it (its text is layout).
    if (!inHistory) cur.leaf(El.History);
    const d = cur.depth;
    if (!cur.leave(El.Entry)) while (cur.next(d)) {
      switch (cur.tag()) {
        case El.UUID: uuid = this.uuid(); break;
        case El.IconID: e.icon = this.int() ?? 0; break;
        case El.CustomIconUUID: e.customIcon = this.uuid(); break;
        case El.ForegroundColor: e.fgColor = this.text(); break;
        case El.BackgroundColor: e.bgColor = this.text(); break;
        case El.OverrideURL: e.overrideUrl = this.text(); break;
        case El.Tags: tags = splitTags(this.text()); break;
        case El.QualityCheck: e.qualityCheck = this.noted(Newer.QualityCheck, this.bool()); break;
        case El.PreviousParentGroup: e.previousParentGroup = this.noted(Newer.PreviousParentGroup, this.uuid()); break;
        case El.Times: e.times = this.times(times ? undefined : e.times); times = true; break;
        case El.String: this.string(e); break;
        case El.Binary: this.binaryRef(e); break;
        case El.AutoType: e.autoType = this.autoType(autoType ? undefined : e.autoType); autoType = true; break;
        case El.CustomData: e.customData = this.customData(); break;
        case El.History: {
          if (inHistory) {
            e.unknown.push(this.keep());
            break;
          }
          const dh = cur.depth;
          while (cur.next(dh)) {
            if (cur.tag() === El.Entry) (history ??= e.history).push(this.entry(undefined, true));
            // Stays inside History: outside it, a String there would become a field of the entry.
            else e.historyUnknown.push({ before: e.history.length, node: this.keep() });
          }
          break;
        }
        default: e.unknown.push(this.keep());
      }
    }
    if (tags?.length) e.tags = tags;
    const valid = uuid && !isZeroUuid(uuid) ? uuid : undefined;
    e.uuid = valid ?? randomUuid();
    if (history) {
      for (const h of history) {
        // States of an entry share its UUID; a fresh entry UUID goes to all of them.
        if (!valid || this.missingUuid.has(h)) h.uuid = e.uuid;
      }
    }
    if (inHistory && !valid) this.missingUuid.add(e);
    return e;
  }

  private string(e: Entry): void {
    const cur = this.cur;
    let key: string | undefined;
    let value: string | ProtectedValue | undefined;
    let valueAttrs: readonly [string, string][] = [];
    // A protected Key can hold what plain XML text cannot; see below.
    let rawKey: { attrs: [string, string][]; value: ProtectedValue } | undefined;
    // The writer's form first, as in `times`: a plain key, then a plain or protected value.
    const src = cur.source;
    const k = cur.leafSpan(El.Key);
    if (k >= 0) {
      key = keyAt(src, k, cur.spanEnd);
      const v = cur.leaf(El.Value);
      if (v !== undefined) value = v;
      else {
        const p = cur.leafSpan(El.Value, PROTECTED);
        if (p >= 0) {
          value = this.unmaskAt(src, p, cur.spanEnd);
          valueAttrs = PROTECTED_ATTRS;
        }
      }
    }
    const d = cur.depth;
    if (!cur.leave(El.String)) while (cur.next(d)) {
      if (cur.tag() === El.Key) {
        if (this.isProtected()) {
          const attrs = [...cur.attrs];
          const pv = this.unmask();
          key = pv.getText();
          rawKey = dropUnrepresentable(key) === key ? undefined : { attrs, value: pv };
        } else {
          const k = cur.text();
          key = STANDARD_KEYS.get(k) ?? k;
          rawKey = undefined;
        }
      } else if (cur.tag() === El.Value) {
        valueAttrs = cur.attrs;
        if (this.isProtected()) value = this.unmask();
        else if (isTrue(attr(cur.attrs, Attr.ProtectInMemory))) value = ProtectedValue.fromText(cur.text());
        else value = cur.text();
      } else this.skip();
    }
    if (rawKey && value !== undefined) {
      // Written as a plain key it would change (and might take another
      // field's name), so the field is kept as read, still protected.
      const v: XNode =
        value instanceof ProtectedValue && this.isProtected(valueAttrs)
          ? { name: El.Value, attrs: [...valueAttrs], children: [], protectedValue: value }
          : { name: El.Value, attrs: [...valueAttrs], children: [typeof value === 'string' ? value : value.getText()] };
      e.unknown.push({
        name: El.String,
        attrs: [],
        children: [{ name: El.Key, attrs: rawKey.attrs, children: [], protectedValue: rawKey.value }, v],
      });
      return;
    }
    if (!key || value === undefined) return;
    e.setField(key, value);
  }

  private binaryRef(e: Entry): void {
    const cur = this.cur;
    let key: string | undefined;
    let bin: KdbxBinary | undefined;
    let dangling: string | undefined;
    const d = cur.depth;
    while (cur.next(d)) {
      if (cur.tag() === El.Key) key = this.text();
      else if (cur.tag() === El.Value) {
        const ref = attr(cur.attrs, Attr.Ref);
        if (ref !== undefined) {
          cur.text();
          bin = this.poolById.size ? this.poolById.get(ref) : /^\d+$/.test(ref) ? this.pool[Number(ref)] : undefined;
          if (!bin) dangling = ref;
        } else if (this.isProtected()) {
          bin = new KdbxBinary(this.unmask().getBytes(), true);
        } else {
          bin = new KdbxBinary(attachmentBytes(cur.text()), false);
        }
      } else this.skip();
    }
    // A reference into nothing is kept as read rather than dropped.
    if (dangling !== undefined) {
      e.unknown.push({
        name: El.Binary,
        attrs: [],
        children: [
          { name: El.Key, attrs: [], children: key ? [key] : [] },
          { name: El.Value, attrs: [[Attr.Ref, dangling]], children: [] },
        ],
      });
    } else if (key && bin) e.binaries.set(key, bin);
  }

  /** Reads AutoType into `a`, as `times` does. */
  private autoType(a: AutoType = new AutoType()): AutoType {
    const cur = this.cur;
    const src = cur.source;
    let at: number;
    if ((at = cur.leafSpan(El.Enabled)) >= 0) a.enabled = parseBoolAt(src, at, cur.spanEnd) ?? true;
    if ((at = cur.leafSpan(El.DataTransferObfuscation)) >= 0) a.obfuscation = parseIntAt(src, at, cur.spanEnd) ?? 0;
    const d = cur.depth;
    if (!cur.leave(El.AutoType)) while (cur.next(d)) {
      switch (cur.tag()) {
        case El.Enabled: a.enabled = this.bool() ?? true; break;
        case El.DataTransferObfuscation: a.obfuscation = this.int() ?? 0; break;
        case El.DefaultSequence: a.defaultSequence = this.text(); break;
        case El.Association: {
          let window = '';
          let keystrokeSequence = '';
          const dx = cur.depth;
          while (cur.next(dx)) {
            if (cur.tag() === El.Window) window = this.text();
            else if (cur.tag() === El.KeystrokeSequence) keystrokeSequence = this.text();
            else this.skip();
          }
          a.associations.push({ window, keystrokeSequence });
          break;
        }
        default: a.unknown.push(this.keep());
      }
    }
    return a;
  }
}
