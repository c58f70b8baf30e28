// Reads the XML document into the vault tree. Elements the tree has no model
// for are kept as XNode and written back unchanged. Protected values are
// unmasked strictly in document order.
import { base64ToBytes, bytesToBase64 } from './bytes';
import type { Keystream } from './crypto';
import { KdbxError } from './errors';
import { ProtectedValue } from './protected-value';
import { AutoType, Entry, Group, KdbxBinary, Meta, Times, ZERO_UUID, isZeroUuid, randomUuid, type XNode } from './tree';
import { ErrorCodes, type CustomData, type DeletedObject } from './types';
import { parseXmlDocument } from './xml-parser';
import { parseBool, parseDate, parseInt10, splitTags } from './xml-dates';

export interface ReadXmlResult {
  meta: Meta;
  root: Group;
  deletedObjects: DeletedObject[];
  unknownRoot: XNode[];
  unknownFile: XNode[];
  /** KDBX 3 meta binaries whose bytes are still gzip-compressed. */
  compressedBinaries: KdbxBinary[];
}

const corrupt = (detail: string) => new KdbxError(ErrorCodes.FileCorrupt, detail);

// Code points that XML 1.0 forbids; tab, line feed and carriage return stay.
const FORBIDDEN = /[\u0000-\u0008\u000B\u000C\u000E-\u001F]/g;

export function readXml(text: string, stream: Keystream, pool: KdbxBinary[]): ReadXmlResult {
  const top = parseXmlDocument(text.replace(FORBIDDEN, ''));
  if (top.name !== 'KeePassFile') throw corrupt('no KeePassFile');
  const r = new Reader(stream, pool);
  let meta: Meta | undefined;
  let rootEl: XNode | undefined;
  const unknownFile: XNode[] = [];
  for (const el of top.children) {
    if (typeof el === 'string') continue;
    if (el.name === 'Meta' && !meta) meta = r.meta(el);
    else if (el.name === 'Root' && !rootEl) rootEl = el;
    else unknownFile.push(r.keep(el));
  }
  if (!meta) throw corrupt('no Meta');
  if (!rootEl) throw corrupt('no Root');
  let root: Group | undefined;
  const deletedObjects: DeletedObject[] = [];
  const unknownRoot: XNode[] = [];
  for (const el of rootEl.children) {
    if (typeof el === 'string') continue;
    if (el.name === 'Group' && !root) root = r.group(el, undefined);
    else if (el.name === 'DeletedObjects') {
      for (const d of el.children) {
        if (typeof d === 'string') continue;
        if (d.name !== 'DeletedObject') continue;
        let uuid: string | undefined;
        let deletionTime: Date | undefined;
        for (const c of d.children) {
          if (typeof c === 'string') continue;
          if (c.name === 'UUID') uuid = r.uuid(c);
          else if (c.name === 'DeletionTime') deletionTime = parseDate(r.text(c));
        }
        if (uuid) deletedObjects.push({ uuid, deletionTime });
      }
    } else unknownRoot.push(r.keep(el));
  }
  if (!root) {
    root = new Group();
    root.name = meta.name ?? '';
    root.icon = 49;
    root.times = Times.now();
  }
  return { meta, root, deletedObjects, unknownRoot, unknownFile, compressedBinaries: r.compressed };
}

function attr(el: XNode, name: string): string | undefined {
  for (const [k, v] of el.attrs) if (k === name) return v;
  return undefined;
}

function rawText(el: XNode): string {
  const ch = el.children;
  if (ch.length === 1 && typeof ch[0] === 'string') return ch[0];
  let s = '';
  for (const c of ch) if (typeof c === 'string') s += c;
  return s;
}

const isTrue = (v: string | undefined) => v !== undefined && v.toLowerCase() === 'true';

class Reader {
  readonly compressed: KdbxBinary[] = [];
  /** KDBX 3 pool: meta Binaries by their ID. */
  private readonly poolById = new Map<string, KdbxBinary>();
  /** History states read without a usable UUID: they take their entry's. */
  private readonly missingUuid = new Set<Entry>();

  constructor(private readonly stream: Keystream, private readonly pool: KdbxBinary[]) {}

  private isProtected(el: XNode): boolean {
    return el.attrs.length > 0 && isTrue(attr(el, 'Protected'));
  }

  /** Unmasks a protected element's bytes with the next stream bytes. */
  private unmask(el: XNode): ProtectedValue {
    const raw = base64ToBytes(rawText(el)) ?? new Uint8Array(0);
    const mask = this.stream.take(raw.length);
    return ProtectedValue.fromMasked(raw, mask);
  }

  /** An element's text; a protected one is unmasked (stream order stays right). */
  text(el: XNode): string {
    if (this.isProtected(el)) return this.unmask(el).getText();
    return rawText(el);
  }

  uuid(el: XNode): string | undefined {
    const t = this.text(el).trim();
    if (!t) return undefined;
    const b = base64ToBytes(t);
    return b && b.length === 16 ? (t.length === 24 ? t : bytesToBase64(b)) : undefined;
  }

  private int(el: XNode): number | undefined {
    return parseInt10(this.text(el));
  }

  private bool(el: XNode): boolean | undefined {
    return parseBool(this.text(el));
  }

  private nullableBool(el: XNode): boolean | null {
    const t = this.text(el).trim().toLowerCase();
    if (t === 'true') return true;
    if (t === 'false') return false;
    return null;
  }

  private date(el: XNode): Date | null {
    return parseDate(this.text(el)) ?? null;
  }

  /**
   * Keeps an element the tree has no model for. Its protected parts are
   * unmasked now (in document order) and masked again when written.
   */
  keep(el: XNode): XNode {
    if (this.isProtected(el)) {
      el.protectedValue = this.unmask(el);
      el.children = [];
      return el;
    }
    for (const c of el.children) if (typeof c !== 'string') this.keep(c);
    return el;
  }

  meta(el: XNode): Meta {
    const m = new Meta();
    m.hasMemoryProtection = false;
    for (const c of el.children) {
      if (typeof c === 'string') continue;
      switch (c.name) {
        case 'Generator': m.generator = this.text(c); break;
        case 'HeaderHash': m.headerHash = base64ToBytes(this.text(c).trim()); break;
        case 'SettingsChanged': m.settingsChanged = this.date(c) ?? undefined; break;
        case 'DatabaseName': m.name = this.text(c); break;
        case 'DatabaseNameChanged': m.nameChanged = this.date(c); break;
        case 'DatabaseDescription': m.desc = this.text(c); break;
        case 'DatabaseDescriptionChanged': m.descChanged = this.date(c); break;
        case 'DefaultUserName': m.defaultUser = this.text(c); break;
        case 'DefaultUserNameChanged': m.defaultUserChanged = this.date(c); break;
        case 'MaintenanceHistoryDays': m.mntncHistoryDays = this.int(c); break;
        case 'Color': m.color = this.text(c); break;
        case 'MasterKeyChanged': m.keyChanged = this.date(c); break;
        case 'MasterKeyChangeRec': m.keyChangeRec = this.int(c); break;
        case 'MasterKeyChangeForce': m.keyChangeForce = this.int(c); break;
        case 'RecycleBinEnabled': m.recycleBinEnabled = this.bool(c); break;
        case 'RecycleBinUUID': m.recycleBinUuid = this.uuid(c) ?? ZERO_UUID; break;
        case 'RecycleBinChanged': m.recycleBinChanged = this.date(c); break;
        case 'EntryTemplatesGroup': m.entryTemplatesGroup = this.uuid(c) ?? ZERO_UUID; break;
        case 'EntryTemplatesGroupChanged': m.entryTemplatesGroupChanged = this.date(c); break;
        case 'HistoryMaxItems': m.historyMaxItems = this.int(c); break;
        case 'HistoryMaxSize': m.historyMaxSize = this.int(c); break;
        case 'LastSelectedGroup': m.lastSelectedGroup = this.uuid(c) ?? ZERO_UUID; break;
        case 'LastTopVisibleGroup': m.lastTopVisibleGroup = this.uuid(c) ?? ZERO_UUID; break;
        case 'MemoryProtection': this.memoryProtection(c, m); break;
        case 'CustomIcons': m.customIcons = this.keep(c); break;
        case 'Binaries': this.binaries(c); break;
        case 'CustomData': m.customData = this.customData(c); break;
        default: m.unknown.push(this.keep(c));
      }
    }
    return m;
  }

  private memoryProtection(el: XNode, m: Meta): void {
    m.hasMemoryProtection = true;
    const mp = m.memoryProtection;
    for (const c of el.children) {
      if (typeof c === 'string') continue;
      const v = this.bool(c);
      if (v === undefined) continue;
      switch (c.name) {
        case 'ProtectTitle': mp.title = v; break;
        case 'ProtectUserName': mp.userName = v; break;
        case 'ProtectPassword': mp.password = v; break;
        case 'ProtectURL': mp.url = v; break;
        case 'ProtectNotes': mp.notes = v; break;
      }
    }
  }

  /** KDBX 3 meta Binaries: the attachment pool, referred to by ID. */
  private binaries(el: XNode): void {
    for (const c of el.children) {
      if (typeof c === 'string') continue;
      if (c.name !== 'Binary') continue;
      const id = attr(c, 'ID') ?? String(this.poolById.size);
      const prot = this.isProtected(c);
      const data = prot ? this.unmask(c).getBytes() : base64ToBytes(rawText(c)) ?? new Uint8Array(0);
      const bin = new KdbxBinary(data, prot);
      if (isTrue(attr(c, 'Compressed'))) this.compressed.push(bin);
      this.poolById.set(id, bin);
    }
  }

  private customData(el: XNode): CustomData {
    const map: CustomData = new Map();
    for (const item of el.children) {
      if (typeof item === 'string') continue;
      if (item.name !== 'Item') continue;
      let key: string | undefined;
      let value = '';
      let lastModified: Date | undefined;
      for (const c of item.children) {
        if (typeof c === 'string') continue;
        if (c.name === 'Key') key = this.text(c);
        else if (c.name === 'Value') value = this.text(c);
        else if (c.name === 'LastModificationTime') lastModified = parseDate(this.text(c));
      }
      if (key !== undefined) map.set(key, lastModified ? { value, lastModified } : { value });
    }
    return map;
  }

  private times(el: XNode): Times {
    const t = new Times();
    for (const c of el.children) {
      if (typeof c === 'string') continue;
      switch (c.name) {
        case 'CreationTime': t.creationTime = this.date(c) ?? undefined; break;
        case 'LastModificationTime': t.lastModTime = this.date(c) ?? undefined; break;
        case 'LastAccessTime': t.lastAccessTime = this.date(c) ?? undefined; break;
        case 'ExpiryTime': t.expiryTime = this.date(c) ?? undefined; break;
        case 'Expires': t.expires = this.bool(c) ?? false; break;
        case 'UsageCount': t.usageCount = this.int(c) ?? 0; break;
        case 'LocationChanged': t.locationChanged = this.date(c) ?? undefined; break;
        default: t.unknown.push(this.keep(c));
      }
    }
    return t;
  }

  group(el: XNode, parent: Group | undefined): Group {
    const g = new Group(ZERO_UUID);
    let uuid: string | undefined;
    g.parentGroup = parent;
    for (const c of el.children) {
      if (typeof c === 'string') continue;
      switch (c.name) {
        case 'UUID': uuid = this.uuid(c); break;
        case 'Name': g.name = this.text(c); break;
        case 'Notes': g.notes = this.text(c); break;
        case 'IconID': g.icon = this.int(c) ?? 48; break;
        case 'Tags': g.tags = splitTags(this.text(c)); break;
        case 'CustomIconUUID': g.customIcon = this.uuid(c); break;
        case 'PreviousParentGroup': g.previousParentGroup = this.uuid(c); break;
        case 'CustomData': g.customData = this.customData(c); break;
        case 'Times': g.times = this.times(c); break;
        case 'IsExpanded': g.isExpanded = this.bool(c) ?? true; break;
        case 'DefaultAutoTypeSequence': g.defaultAutoTypeSequence = this.text(c); break;
        case 'EnableAutoType': g.enableAutoType = this.nullableBool(c); break;
        case 'EnableSearching': g.enableSearching = this.nullableBool(c); break;
        case 'LastTopVisibleEntry': g.lastTopVisibleEntry = this.uuid(c) ?? g.lastTopVisibleEntry; break;
        case 'Group': g.groups.push(this.group(c, g)); break;
        case 'Entry': g.entries.push(this.entry(c, g, false)); break;
        default: g.unknown.push(this.keep(c));
      }
    }
    g.uuid = uuid && !isZeroUuid(uuid) ? uuid : randomUuid();
    return g;
  }

  entry(el: XNode, parent: Group | undefined, inHistory: boolean): Entry {
    const e = new Entry(ZERO_UUID);
    let uuid: string | undefined;
    e.parentGroup = parent;
    for (const c of el.children) {
      if (typeof c === 'string') continue;
      switch (c.name) {
        case 'UUID': uuid = this.uuid(c); break;
        case 'IconID': e.icon = this.int(c) ?? 0; break;
        case 'CustomIconUUID': e.customIcon = this.uuid(c); break;
        case 'ForegroundColor': e.fgColor = this.text(c); break;
        case 'BackgroundColor': e.bgColor = this.text(c); break;
        case 'OverrideURL': e.overrideUrl = this.text(c); break;
        case 'Tags': e.tags = splitTags(this.text(c)); break;
        case 'QualityCheck': e.qualityCheck = this.bool(c); break;
        case 'PreviousParentGroup': e.previousParentGroup = this.uuid(c); break;
        case 'Times': e.times = this.times(c); break;
        case 'String': this.string(c, e); break;
        case 'Binary': this.binaryRef(c, e); break;
        case 'AutoType': e.autoType = this.autoType(c); break;
        case 'CustomData': e.customData = this.customData(c); break;
        case 'History':
          if (inHistory) {
            e.unknown.push(this.keep(c));
            break;
          }
          for (const h of c.children) {
            if (typeof h === 'string') continue;
            if (h.name === 'Entry') e.history.push(this.entry(h, undefined, true));
            else e.unknown.push(this.keep(h));
          }
          break;
        default: e.unknown.push(this.keep(c));
      }
    }
    const valid = uuid && !isZeroUuid(uuid) ? uuid : undefined;
    e.uuid = valid ?? randomUuid();
    for (const h of e.history) {
      // States of an entry share its UUID; a fresh entry UUID goes to all of them.
      if (!valid || this.missingUuid.has(h)) h.uuid = e.uuid;
    }
    if (inHistory && !valid) this.missingUuid.add(e);
    return e;
  }

  private string(el: XNode, e: Entry): void {
    let key: string | undefined;
    let value: string | ProtectedValue | undefined;
    for (const c of el.children) {
      if (typeof c === 'string') continue;
      if (c.name === 'Key') key = this.text(c);
      else if (c.name === 'Value') {
        if (this.isProtected(c)) value = this.unmask(c);
        else if (isTrue(attr(c, 'ProtectInMemory'))) value = ProtectedValue.fromText(rawText(c));
        else value = rawText(c);
      }
    }
    if (!key || value === undefined) return;
    e.fields.set(key, value);
  }

  private binaryRef(el: XNode, e: Entry): void {
    let key: string | undefined;
    let bin: KdbxBinary | undefined;
    let dangling = false;
    for (const c of el.children) {
      if (typeof c === 'string') continue;
      if (c.name === 'Key') key = this.text(c);
      else if (c.name === 'Value') {
        const ref = attr(c, 'Ref');
        if (ref !== undefined) {
          bin = this.poolById.size ? this.poolById.get(ref) : /^\d+$/.test(ref) ? this.pool[Number(ref)] : undefined;
          dangling = !bin;
        } else if (this.isProtected(c)) {
          bin = new KdbxBinary(this.unmask(c).getBytes(), true);
        } else {
          bin = new KdbxBinary(base64ToBytes(rawText(c)) ?? new Uint8Array(0), false);
        }
      }
    }
    // A reference into nothing is kept as read rather than dropped.
    if (dangling) e.unknown.push(el);
    else if (key && bin) e.binaries.set(key, bin);
  }

  private autoType(el: XNode): AutoType {
    const a = new AutoType();
    for (const c of el.children) {
      if (typeof c === 'string') continue;
      switch (c.name) {
        case 'Enabled': a.enabled = this.bool(c) ?? true; break;
        case 'DataTransferObfuscation': a.obfuscation = this.int(c) ?? 0; break;
        case 'DefaultSequence': a.defaultSequence = this.text(c); break;
        case 'Association': {
          let window = '';
          let keystrokeSequence = '';
          for (const x of c.children) {
            if (typeof x === 'string') continue;
            if (x.name === 'Window') window = this.text(x);
            else if (x.name === 'KeystrokeSequence') keystrokeSequence = this.text(x);
          }
          a.associations.push({ window, keystrokeSequence });
          break;
        }
        default: a.unknown.push(this.keep(c));
      }
    }
    return a;
  }
}
