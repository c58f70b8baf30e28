// The in-memory vault tree: meta data, groups, entries, deleted objects.
import type { AutoTypeAssociation, CustomData, DeletedObject } from './types';
import { ProtectedValue } from './protected-value';
import { bytesToBase64, randomBytes } from './bytes';

export const ZERO_UUID = 'AAAAAAAAAAAAAAAAAAAAAA==';

export function randomUuid(): string {
  return bytesToBase64(randomBytes(16));
}

export function isZeroUuid(uuid: string | undefined): boolean {
  return !uuid || uuid === ZERO_UUID;
}

/**
 * An XML element this engine has no model for, kept so it can be written
 * back unchanged. Protected content is held unmasked as a ProtectedValue and
 * masked again with the new stream on write.
 */
export interface XNode {
  name: string;
  attrs: [string, string][];
  children: (XNode | string)[];
  protectedValue?: ProtectedValue;
}

/** Zeroes the protected parts of kept elements, at any depth. */
export function wipeNodes(nodes: readonly (XNode | string)[] | undefined): void {
  if (!nodes) return;
  for (const n of nodes) {
    if (typeof n === 'string') continue;
    n.protectedValue?.wipe();
    wipeNodes(n.children);
  }
}

/**
 * A time as read (milliseconds since the epoch) stays a number until it is
 * first asked for: a vault has five per entry and group, and the list reads
 * one of them.
 */
type ReadTime = Date | number | undefined;
const asDate = (v: ReadTime): Date | undefined => (typeof v === 'number' ? new Date(v) : v);

/**
 * Times of a group or entry. Dates that are not set are undefined. A date
 * may be set as milliseconds since the epoch; it reads back as a Date.
 */
export class Times {
  private created: ReadTime;
  private modified: ReadTime;
  private accessed: ReadTime;
  private expiry: ReadTime;
  private moved: ReadTime;
  expires = false;
  usageCount = 0;

  get creationTime(): Date | undefined {
    return typeof this.created === 'number' ? (this.created = asDate(this.created)) : this.created;
  }
  set creationTime(v: ReadTime) {
    this.created = v;
  }
  get lastModTime(): Date | undefined {
    return typeof this.modified === 'number' ? (this.modified = asDate(this.modified)) : this.modified;
  }
  set lastModTime(v: ReadTime) {
    this.modified = v;
  }
  get lastAccessTime(): Date | undefined {
    return typeof this.accessed === 'number' ? (this.accessed = asDate(this.accessed)) : this.accessed;
  }
  set lastAccessTime(v: ReadTime) {
    this.accessed = v;
  }
  get expiryTime(): Date | undefined {
    return typeof this.expiry === 'number' ? (this.expiry = asDate(this.expiry)) : this.expiry;
  }
  set expiryTime(v: ReadTime) {
    this.expiry = v;
  }
  get locationChanged(): Date | undefined {
    return typeof this.moved === 'number' ? (this.moved = asDate(this.moved)) : this.moved;
  }
  set locationChanged(v: ReadTime) {
    this.moved = v;
  }

  // Made when first asked for, as an entry's lists are.
  private unknownNodes: XNode[] | undefined;

  get unknown(): XNode[] {
    return (this.unknownNodes ??= []);
  }
  set unknown(v: XNode[]) {
    this.unknownNodes = v;
  }

  static now(): Times {
    const t = new Times();
    const now = nowSeconds();
    t.creationTime = now;
    t.lastModTime = now;
    t.lastAccessTime = now;
    t.expiryTime = now;
    t.locationChanged = now;
    return t;
  }
}

/** The current time, whole seconds (what the file can hold). */
export function nowSeconds(): Date {
  return new Date(Math.floor(Date.now() / 1000) * 1000);
}

export type FieldValue = string | ProtectedValue;

/** An attachment of the pool; entries refer to these objects. */
export class KdbxBinary {
  constructor(public data: Uint8Array, public isProtected: boolean) {}
}

export class AutoType {
  enabled = true;
  obfuscation = 0;
  defaultSequence: string | undefined;
  // Made when first asked for, as an entry's lists are.
  private associationList: AutoTypeAssociation[] | undefined;
  private unknownNodes: XNode[] | undefined;

  get associations(): AutoTypeAssociation[] {
    return (this.associationList ??= []);
  }
  set associations(v: AutoTypeAssociation[]) {
    this.associationList = v;
  }
  get unknown(): XNode[] {
    return (this.unknownNodes ??= []);
  }
  set unknown(v: XNode[]) {
    this.unknownNodes = v;
  }
}

export class Group {
  uuid: string;
  /** Undefined when the file's group has no Name element at all. */
  name: string | undefined;
  notes = '';
  icon = 48;
  tags: string[] = [];
  customIcon: string | undefined;
  previousParentGroup: string | undefined;
  /** Undefined when the group has no CustomData; an empty map is still written. */
  customData: CustomData | undefined;
  times: Times = new Times();
  isExpanded = true;
  defaultAutoTypeSequence = '';
  enableAutoType: boolean | null = null;
  enableSearching: boolean | null = null;
  lastTopVisibleEntry: string = ZERO_UUID;
  groups: Group[] = [];
  entries: Entry[] = [];
  parentGroup: Group | undefined;
  unknown: XNode[] = [];

  /** A group with a fresh random UUID (the reader passes the file's). */
  constructor(uuid: string = randomUuid()) {
    this.uuid = uuid;
  }

  getCustomData(key: string): string | undefined {
    return this.customData?.get(key)?.value;
  }

  /** Sets an item (null removes it); the map is created when missing. */
  setCustomData(key: string, value: string | null): void {
    if (!this.customData) this.customData = new Map();
    if (value === null) this.customData.delete(key);
    else this.customData.set(key, { value, lastModified: nowSeconds() });
  }

  /** This group and everything under it, depth first, this group first. */
  *allGroups(): Generator<Group> {
    yield this;
    for (const g of this.groups) yield* g.allGroups();
  }

  /** All entries under this group: own entries first, then each child group in order. */
  *allEntries(): Generator<Entry> {
    yield* this.entries;
    for (const g of this.groups) yield* g.allEntries();
  }

  /** True when `other` is this group or lies below it. */
  contains(other: Group | Entry): boolean {
    let g: Group | undefined = other instanceof Entry ? other.parentGroup : other;
    while (g) {
      if (g === this) return true;
      g = g.parentGroup;
    }
    return false;
  }
}

export class Entry {
  uuid: string;
  icon = 0;
  customIcon: string | undefined;
  fgColor = '';
  bgColor = '';
  overrideUrl = '';
  qualityCheck: boolean | undefined;
  previousParentGroup: string | undefined;
  times: Times = new Times();
  autoType: AutoType = new AutoType();
  customData: CustomData | undefined;
  parentGroup: Group | undefined;
  // Fields set before anything asked for the map, names and values in
  // turn: the map is made when first asked for. A vault is read with tens of
  // thousands of entries whose list reads a few fields of each, and in the
  // webview's script engine a map per entry cost more than the rest of the
  // entry together.
  private fieldList: FieldValue[] | undefined;
  private fieldMap: Map<string, FieldValue> | undefined;
  // The rest is made when first asked for: a vault is read with tens of
  // thousands of entries that have none of it (history, attachments, tags,
  // unknown elements), and a dozen empty lists and maps per entry were
  // garbage the collector had to copy while the vault opened.
  private tagList: string[] | undefined;
  private binaryMap: Map<string, KdbxBinary> | undefined;
  private historyList: Entry[] | undefined;
  private historyUnknownList: { before: number; node: XNode }[] | undefined;
  private unknownNodes: XNode[] | undefined;

  /** String fields in file order. */
  get fields(): Map<string, FieldValue> {
    let m = this.fieldMap;
    if (!m) {
      m = new Map();
      const l = this.fieldList;
      if (l) for (let i = 0; i < l.length; i += 2) m.set(l[i] as string, l[i + 1]!);
      this.fieldList = undefined;
      this.fieldMap = m;
    }
    return m;
  }
  set fields(v: Map<string, FieldValue>) {
    this.fieldMap = v;
    this.fieldList = undefined;
  }

  get tags(): string[] {
    return (this.tagList ??= []);
  }
  set tags(v: string[]) {
    this.tagList = v;
  }
  /** Attachments by name. */
  get binaries(): Map<string, KdbxBinary> {
    return (this.binaryMap ??= new Map());
  }
  set binaries(v: Map<string, KdbxBinary>) {
    this.binaryMap = v;
  }
  get history(): Entry[] {
    return (this.historyList ??= []);
  }
  set history(v: Entry[]) {
    this.historyList = v;
  }
  /**
   * Children of History that are not entries, each with the number of
   * history entries read before it, so it is written back in its place.
   */
  get historyUnknown(): { before: number; node: XNode }[] {
    return (this.historyUnknownList ??= []);
  }
  set historyUnknown(v: { before: number; node: XNode }[]) {
    this.historyUnknownList = v;
  }
  get unknown(): XNode[] {
    return (this.unknownNodes ??= []);
  }
  set unknown(v: XNode[]) {
    this.unknownNodes = v;
  }

  /** An entry with a fresh random UUID (the reader passes the file's). */
  constructor(uuid: string = randomUuid()) {
    this.uuid = uuid;
  }

  /**
   * Zeroes its protected fields, its attachments' bytes and its history's,
   * without making the lists it has not made yet.
   */
  wipeSecrets(): void {
    const values = this.fieldMap ? this.fieldMap.values() : (this.fieldList ?? []);
    for (const v of values) if (v instanceof ProtectedValue) v.wipe();
    if (this.binaryMap) for (const b of this.binaryMap.values()) b.data.fill(0);
    if (this.historyList) for (const h of this.historyList) h.wipeSecrets();
    if (this.historyUnknownList) wipeNodes(this.historyUnknownList.map((u) => u.node));
    wipeNodes(this.unknownNodes);
  }

  /** Plain text of a field; empty text when missing. */
  getFieldText(name: string): string {
    const v = this.fieldValue(name);
    if (v === undefined) return '';
    return typeof v === 'string' ? v : v.getText();
  }

  private fieldValue(name: string): FieldValue | undefined {
    if (this.fieldMap) return this.fieldMap.get(name);
    const l = this.fieldList;
    if (l) for (let i = l.length - 2; i >= 0; i -= 2) if (l[i] === name) return l[i + 1];
    return undefined;
  }

  /** Replacing keeps the field's place; a new field goes to the end. */
  setField(name: string, value: FieldValue): void {
    if (this.fieldMap) this.fieldMap.set(name, value);
    else if (this.fieldList) this.fieldList.push(name, value);
    else this.fieldList = [name, value];
  }

  /** LastModificationTime and LastAccessTime become now. */
  touch(): void {
    const now = nowSeconds();
    this.times.lastModTime = now;
    this.times.lastAccessTime = now;
  }
}

export interface MemoryProtection {
  title: boolean;
  userName: boolean;
  password: boolean;
  url: boolean;
  notes: boolean;
}

/**
 * Meta data of the vault. Optional values are undefined when a file that was
 * read did not carry the element; such elements are not written. A date that
 * is null is written as an empty element.
 */
export class Meta {
  generator: string | undefined;
  headerHash: Uint8Array | undefined;
  settingsChanged: Date | undefined;
  name: string | undefined;
  nameChanged: Date | null | undefined;
  desc: string | undefined;
  descChanged: Date | null | undefined;
  defaultUser: string | undefined;
  defaultUserChanged: Date | null | undefined;
  mntncHistoryDays: number | undefined;
  color: string | undefined;
  keyChanged: Date | null | undefined;
  keyChangeRec: number | undefined;
  keyChangeForce: number | undefined;
  recycleBinEnabled: boolean | undefined;
  recycleBinUuid: string | undefined;
  recycleBinChanged: Date | null | undefined;
  entryTemplatesGroup: string | undefined;
  entryTemplatesGroupChanged: Date | null | undefined;
  historyMaxItems: number | undefined;
  historyMaxSize: number | undefined;
  lastSelectedGroup: string | undefined;
  lastTopVisibleGroup: string | undefined;
  memoryProtection: MemoryProtection = { title: false, userName: false, password: true, url: false, notes: false };
  /** Written only when the file had the element (or for a new vault). */
  hasMemoryProtection = true;
  /** CustomIcons as read, written back unchanged. */
  customIcons: XNode | undefined;
  customData: CustomData | undefined;
  unknown: XNode[] = [];
}

export type { DeletedObject };
