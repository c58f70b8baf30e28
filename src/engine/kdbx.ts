// The database: header, meta, tree, deleted objects and the credentials,
// with the tree operations the session uses.
import { Credentials } from './credentials';
import { KdbxHeader, defaultKdfParameters } from './header';
import { Entry, Group, Meta, Times, ZERO_UUID, isZeroUuid, nowSeconds, wipeNodes, type DeletedObject, type XNode } from './tree';
import { ProtectedValue } from './protected-value';
import { loadFile, saveFile, type OperationOptions } from './container';
import type { ReadXmlResult } from './xml-read';
import type { Newer } from './xml-names';

export class Kdbx {
  header: KdbxHeader;
  meta: Meta;
  /** The root group (the document's single top group). */
  root: Group;
  deletedObjects: DeletedObject[] = [];
  credentials: Credentials;
  /** Elements of Root (besides the group and DeletedObjects) and of KeePassFile that are kept as read. */
  unknownRoot: XNode[] = [];
  unknownFile: XNode[] = [];
  /** Entries that, on reading, shared an earlier entry's UUID and got a fresh one. */
  reassignedUuids: { from: string; to: string }[] = [];
  /** The elements of later versions that the file held; a save writes them again. */
  newerElements: ReadonlySet<Newer> = new Set();
  /** Saves whose document is still being built in slices (`sliceMs`), each as the way to finish it at once. */
  readonly buildingWrites = new Set<() => void>();
  /** Buffers of the file as read that hold secrets (the decrypted document, the protected values' stores). */
  private secretBuffers: Uint8Array[] = [];

  constructor(header: KdbxHeader, meta: Meta, root: Group, credentials: Credentials) {
    this.header = header;
    this.meta = meta;
    this.root = root;
    this.credentials = credentials;
  }

  /** A new vault: 4.0, AES-256-CBC, gzip, ChaCha20 inner stream, Argon2id defaults, the recycle bin. */
  static create(credentials: Credentials, name: string): Kdbx {
    const now = nowSeconds();
    const meta = new Meta();
    meta.settingsChanged = now;
    meta.name = name;
    meta.nameChanged = now;
    meta.desc = '';
    meta.descChanged = now;
    meta.defaultUser = '';
    meta.defaultUserChanged = now;
    meta.mntncHistoryDays = 365;
    meta.color = '';
    meta.keyChanged = null;
    meta.keyChangeRec = -1;
    meta.keyChangeForce = -1;
    meta.recycleBinEnabled = true;
    meta.recycleBinUuid = ZERO_UUID;
    meta.recycleBinChanged = now;
    meta.entryTemplatesGroup = ZERO_UUID;
    meta.entryTemplatesGroupChanged = now;
    meta.historyMaxItems = 10;
    meta.historyMaxSize = 6291456;
    meta.customIcons = { name: 'CustomIcons', attrs: [], children: [] };
    meta.customData = new Map();
    const root = new Group();
    root.name = name;
    root.icon = 49;
    root.times = Times.now();
    meta.lastSelectedGroup = root.uuid;
    meta.lastTopVisibleGroup = root.uuid;
    const db = new Kdbx(KdbxHeader.create(), meta, root, credentials);
    db.ensureRecycleBin();
    // Creation is one instant: the bin's step must not mark a later change.
    meta.recycleBinChanged = now;
    return db;
  }

  /**
   * Reads a file; fails with a KdbxError carrying a code (or the KDF's own
   * error). Aborting `options.signal` cancels it (code Cancelled).
   */
  static async load(data: Uint8Array | ArrayBuffer, credentials: Credentials, options?: OperationOptions): Promise<Kdbx> {
    const { header, document } = await loadFile(data instanceof Uint8Array ? data : new Uint8Array(data), credentials, options);
    return Kdbx.fromDocument(header, document, credentials);
  }

  /** The database of a document as read, under `header`. */
  static fromDocument(header: KdbxHeader, doc: ReadXmlResult, credentials: Credentials): Kdbx {
    const db = new Kdbx(header, doc.meta, doc.root, credentials);
    db.deletedObjects = doc.deletedObjects;
    db.unknownRoot = doc.unknownRoot;
    db.unknownFile = doc.unknownFile;
    db.reassignedUuids = doc.reassignedUuids;
    db.newerElements = doc.newerElements;
    db.secretBuffers = doc.secretBuffers;
    return db;
  }

  /**
   * Zeroes every byte buffer that holds the vault's secrets: the decrypted
   * document it was read from, the stores of its protected values (their
   * masks, the inner stream's bytes, included) and every protected value
   * made since, the attachments, the credentials and the inner stream's key.
   * For a vault being closed: it is of no use after, and a save still
   * running must have finished first. Strings are left to the collector.
   */
  wipe(): void {
    for (const b of this.secretBuffers) b.fill(0);
    this.secretBuffers = [];
    const walk = (g: Group) => {
      wipeNodes(g.unknown);
      for (const e of g.entries) e.wipeSecrets();
      for (const c of g.groups) walk(c);
    };
    walk(this.root);
    wipeNodes(this.meta.unknown);
    wipeNodes(this.unknownRoot);
    wipeNodes(this.unknownFile);
    this.credentials.wipe();
    this.header.protectedStreamKey?.fill(0);
  }

  /**
   * The complete file, in the version, cipher, compression and inner stream
   * read. Aborting `options.signal` cancels it (code Cancelled).
   */
  save(options?: OperationOptions): Promise<Uint8Array> {
    return saveFile(this, options);
  }

  /**
   * Completes the document of every save still building it in slices, so
   * that a change made next belongs to the next save. The tree operations
   * here call it themselves; code that changes the tree directly calls it
   * first.
   */
  settleWrites(): void {
    for (const finish of [...this.buildingWrites]) finish();
  }

  /**
   * Replaces the KDF dictionary by a fresh one for `kdfUuid` (Argon2: "$UUID",
   * a random "S", then P, I, M, V defaults for the caller to overwrite) and
   * marks the settings as changed now. A KDBX 3 header has no place for a KDF
   * dictionary, so such a vault becomes KDBX 4.0 (cipher, compression and
   * inner stream stay); otherwise the new KDF would silently not apply.
   */
  setKdf(kdfUuid: string): void {
    this.settleWrites();
    const params = defaultKdfParameters(kdfUuid);
    const h = this.header;
    if (!h.isKdbx4) {
      h.versionMajor = 4;
      h.versionMinor = 0;
      h.transformSeed = undefined;
      h.transformRounds = undefined;
      h.streamStartBytes = undefined;
    }
    h.kdfParameters = params;
    this.meta.settingsChanged = nowSeconds();
  }

  /** Sets the meta's DatabaseName; a different value marks DatabaseNameChanged. */
  setName(name: string): void {
    this.settleWrites();
    if (this.meta.name !== name) {
      this.meta.name = name;
      this.meta.nameChanged = nowSeconds();
    }
  }

  getGroup(uuid: string): Group | undefined {
    for (const g of this.root.allGroups()) if (g.uuid === uuid) return g;
    return undefined;
  }

  /**
   * Finds an entry anywhere under the root (the recycle bin included), in
   * the order of allEntries. A plain walk: a generator step per entry cost
   * milliseconds over a big vault on every edit.
   */
  getEntry(uuid: string): Entry | undefined {
    const find = (g: Group): Entry | undefined => {
      for (const e of g.entries) if (e.uuid === uuid) return e;
      for (const c of g.groups) {
        const e = find(c);
        if (e) return e;
      }
      return undefined;
    };
    return find(this.root);
  }

  /**
   * The recycle-bin group, when RecycleBinUUID names a group of the tree
   * other than the root: a damaged reference to the root would put the
   * whole vault "in the trash", so it counts as no bin.
   */
  get recycleBin(): Group | undefined {
    const id = this.meta.recycleBinUuid;
    if (isZeroUuid(id)) return undefined;
    const bin = this.getGroup(id!);
    return bin === this.root ? undefined : bin;
  }

  /** A new group appended to the parent's child groups. */
  createGroup(parent: Group, name: string): Group {
    this.settleWrites();
    const g = new Group();
    g.name = name;
    g.icon = 48;
    g.times = Times.now();
    g.parentGroup = parent;
    parent.groups.push(g);
    return g;
  }

  /** A new entry appended to the group's entries, with the five standard fields. */
  createEntry(group: Group): Entry {
    this.settleWrites();
    const e = new Entry();
    e.times = Times.now();
    const mp = this.meta.memoryProtection;
    const field = (name: string, value: string, prot: boolean) =>
      e.fields.set(name, prot ? ProtectedValue.fromText(value) : value);
    field('Title', '', mp.title);
    field('UserName', this.meta.defaultUser ?? '', mp.userName);
    field('Password', '', mp.password);
    field('URL', '', mp.url);
    field('Notes', '', mp.notes);
    e.autoType.enabled = group.enableAutoType !== false;
    e.autoType.obfuscation = 0;
    e.parentGroup = group;
    group.entries.push(e);
    return e;
  }

  /**
   * Moves a group or entry to the end of `target`'s list, recording the old
   * parent and the time of the move.
   */
  move(obj: Group | Entry, target: Group): void {
    this.settleWrites();
    if (obj instanceof Group && obj.contains(target)) {
      throw new Error('a group cannot be moved into itself');
    }
    const from = obj.parentGroup;
    if (from) {
      if (obj instanceof Group) from.groups.splice(from.groups.indexOf(obj), 1);
      else from.entries.splice(from.entries.indexOf(obj), 1);
      obj.previousParentGroup = from.uuid;
    }
    if (obj instanceof Group) target.groups.push(obj);
    else target.entries.push(obj);
    obj.parentGroup = target;
    obj.times.locationChanged = nowSeconds();
  }

  /** Moves a group or entry into the recycle bin (made when needed). */
  remove(obj: Group | Entry): void {
    const bin = this.ensureRecycleBin();
    if (obj === bin) return;
    this.move(obj, bin);
  }

  /**
   * Switches the recycle bin on and makes sure RecycleBinUUID names a group;
   * when not, a "Recycle Bin" group is appended to the root. RecycleBinChanged
   * becomes now whenever either value changes.
   */
  ensureRecycleBin(): Group {
    this.settleWrites();
    let changed = false;
    if (this.meta.recycleBinEnabled !== true) {
      this.meta.recycleBinEnabled = true;
      changed = true;
    }
    let bin = this.recycleBin;
    if (!bin) {
      bin = this.createGroup(this.root, 'Recycle Bin');
      bin.icon = 43;
      bin.enableAutoType = false;
      bin.enableSearching = false;
      this.meta.recycleBinUuid = bin.uuid;
      changed = true;
    }
    if (changed) this.meta.recycleBinChanged = nowSeconds();
    return bin;
  }
}
