// The vault session over the KDBX engine. In the page this is the only module
// that calls the engine: it arrives as the classic script /vendor/kdbx-engine.js
// defining the global `KdbxEngine`, so "engine not loaded" is a real state
// that the boot sequence reports.
import { mark } from '../marks';
import type * as EngineModule from '../engine/index';
import type { Argon2Fn, Entry, Group, Kdbx } from '../engine/index';
import { defaultArgon2Impl } from './argon2';
import { KDF_PRESETS, presetForMemory, presetToKdfParams, type KdfParams, type PresetName } from './kdf';
import { isDotColor, normalizeDotColor, UNCATEGORIZED, type DotColor, type VaultEntry } from './model';
import {
  DerivationCancelledError,
  FORMAT_MESSAGES,
  OPEN_NOTICES,
  SAVE_MESSAGES,
  GROUP_COLOR_KEY,
  GROUP_ORDER_KEY,
  SESSION_MESSAGES as M,
  VaultFormatError,
  WrongPasswordError,
  type CreateVaultOptions,
  type EntryInput,
  type HeaderInfo,
  type VaultSessionApi,
} from './session';

type Engine = typeof EngineModule;

export const ENGINE_MISSING_MESSAGE =
  'KDBX 引擎脚本没有加载（/vendor/kdbx-engine.js 缺失、路径不对，或被内容安全策略拦掉了）';

function engine(): Engine {
  const e = (globalThis as { KdbxEngine?: Engine }).KdbxEngine;
  if (!e || typeof e.Kdbx !== 'function') throw new Error(ENGINE_MISSING_MESSAGE);
  return e;
}

/**
 * What a file's first bytes (lowercase hex, as the host's vault information
 * gives them) already tell before any password: the message an open would
 * end with, or null when they start like a vault or are not known.
 */
export function headProblem(head: string | null | undefined): string | null {
  if (typeof head !== 'string' || !/^(?:[0-9a-f]{2})*$/.test(head)) return null;
  if (head === '') return FORMAT_MESSAGES.empty;
  if (head.length < 16) return FORMAT_MESSAGES.corrupt;
  const u32 = (at: number): number => parseInt(head.slice(at, at + 8).match(/../g)!.reverse().join(''), 16);
  let e: Engine;
  try {
    e = engine();
  } catch {
    return null; // the open will say that the engine is missing
  }
  return u32(0) === e.SIGNATURE_1 && u32(8) === e.SIGNATURE_2 ? null : FORMAT_MESSAGES.badSignature;
}

/**
 * The Argon2 memory, in KiB, that the header at the start of `bytes` names,
 * for the host to make ready before the derivation; null when they name
 * none (or the engine is missing: the open will say so).
 */
export function argon2MemoryOf(bytes: Uint8Array): number | null {
  try {
    return engine().argon2MemoryKiB(bytes);
  } catch {
    return null;
  }
}

export interface EngineInfo {
  kdfArgon2id: string;
  cipherAes: string;
  cipherChaCha20: string;
  randomBytes: number;
}

/** Probes the engine; the random draw reveals an engine without a working random source. */
export function describeEngine(): EngineInfo {
  const e = engine();
  return {
    kdfArgon2id: e.KdfId.Argon2id,
    cipherAes: e.CipherId.Aes256,
    cipherChaCha20: e.CipherId.ChaCha20,
    randomBytes: e.randomBytes(16).length,
  };
}

let argon2Installed = false;

/**
 * Hands the Argon2 adapter to the engine (the host's when the page runs in
 * the program, else the page's WebAssembly); a second call does nothing. Tests
 * and benchmarks may pass their own derivation, which always replaces the
 * installed one.
 */
export function installArgon2(impl?: Argon2Fn): void {
  const e = engine();
  if (argon2Installed && !impl) return;
  e.installArgon2(impl ?? defaultArgon2Impl());
  argon2Installed = true;
}

export function isArgon2Installed(): boolean {
  return argon2Installed;
}

function requireArgon2(): Engine {
  const e = engine();
  if (!argon2Installed) throw new Error(M.argon2Missing);
  return e;
}

// Opens and saves under way; each can be cancelled while it derives its key.
const running = new Set<AbortController>();

/**
 * Cancels every open and save that is under way: the key derivation stops
 * (an Argon2 function gets its signal aborted, the AES-KDF loop stops at its
 * next chunk) and each rejects at once with `DerivationCancelledError`.
 * True when something was running.
 */
export function cancelDerivation(): boolean {
  if (running.size === 0) return false;
  const all = [...running];
  running.clear();
  for (const c of all) c.abort();
  return true;
}

async function cancellable<T>(work: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const c = new AbortController();
  running.add(c);
  try {
    return await work(c.signal);
  } finally {
    running.delete(c);
  }
}

type EngineFailure = Error & { code?: unknown; detail?: string; range?: EngineModule.KdfRange };

/** What the engine could not handle (its detail of Unsupported), in the user's words. */
const UNSUPPORTED: Readonly<Record<string, string>> = {
  cipher: FORMAT_MESSAGES.unknownCipher,
  'unsupported cipher': FORMAT_MESSAGES.unknownCipher,
  compression: FORMAT_MESSAGES.unknownCompression,
  'bad kdf': FORMAT_MESSAGES.unknownKdf,
  crsAlgorithm: FORMAT_MESSAGES.unknownInnerStream,
  'argon2 secret key': FORMAT_MESSAGES.argon2Extras,
  'argon2 assoc data': FORMAT_MESSAGES.argon2Extras,
  'bad derived key': FORMAT_MESSAGES.badDerivedKey,
};

/**
 * Translates the engine's failure codes into the errors the views tell
 * apart; the engine's own text stays as `detail`. Other errors (those of the
 * Argon2 adapter) pass unchanged.
 */
export function mapOpenError(err: unknown): unknown {
  if (!(err instanceof Error) || err.name !== 'KdbxError') return err;
  const e = err as EngineFailure;
  const detail = e.message;
  switch (e.code) {
    case 'BadSignature':
      return new VaultFormatError(FORMAT_MESSAGES.badSignature, detail);
    case 'FileCorrupt':
      return new VaultFormatError(FORMAT_MESSAGES.corrupt, detail);
    case 'InvalidVersion':
      return new VaultFormatError(FORMAT_MESSAGES.version, detail);
    case 'Unsupported':
      return new VaultFormatError(UNSUPPORTED[e.detail ?? ''] ?? FORMAT_MESSAGES.unsupported, detail);
    case 'UnsupportedParameters': {
      const r = e.range;
      const message = r ? FORMAT_MESSAGES.kdfOutOfRange(r.parameter, r.value, r.min, r.max) : FORMAT_MESSAGES.kdfUnsupported;
      return new VaultFormatError(message, detail);
    }
    case 'TooLarge':
      return new VaultFormatError(FORMAT_MESSAGES.tooLarge(engine().MAX_PAYLOAD_BYTES / 1048576), detail);
    case 'TooDeep':
      return new VaultFormatError(FORMAT_MESSAGES.tooDeep(engine().MAX_GROUP_DEPTH), detail);
    case 'InvalidKey':
      return new WrongPasswordError();
    case 'Cancelled':
      return new DerivationCancelledError();
    default:
      return err;
  }
}

/** A write refused before anything was written has its own message; the rest maps as for an open. */
export function mapSaveError(err: unknown): unknown {
  if (err instanceof Error && err.name === 'KdbxError') {
    const e = err as EngineFailure;
    const withDetail = (message: string) => Object.assign(new Error(message), { detail: e.message });
    if (e.code === 'TooLarge') return withDetail(SAVE_MESSAGES.tooLarge(engine().MAX_PAYLOAD_BYTES / 1048576));
    if (e.code === 'TooDeep') return withDetail(SAVE_MESSAGES.tooDeep(engine().MAX_GROUP_DEPTH));
  }
  return mapOpenError(err);
}

const nameCollator = new Intl.Collator('zh-Hans-CN');
/** The longest stretch a save holds the page's thread for, about. */
const SAVE_SLICE_MS = 25;
const DECIMAL = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;

/** A category's place; null when it has none (missing, empty or not a number). */
function orderValue(g: Group): number | null {
  const raw = g.getCustomData(GROUP_ORDER_KEY)?.trim();
  if (!raw || !DECIMAL.test(raw)) return null;
  const n = Number(raw);
  return Number.isFinite(n) ? n : null;
}

const pad = (n: number) => String(n).padStart(2, '0');
// Entries saved together share their times; the local calendar day of each
// is worked out once.
const days = new Map<number, string>();
function localDate(d: Date): string {
  const ms = d.getTime();
  let s = days.get(ms);
  if (s === undefined) {
    s = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
    if (days.size >= 4096) days.clear();
    days.set(ms, s);
  }
  return s;
}

export class VaultSession implements VaultSessionApi {
  readonly persistable = true;
  readonly notices: readonly string[];
  /**
   * The entry list as last built. Every render of the vault view reads it, and
   * building it decodes every entry of the tree; so it is kept until the next
   * change. The records are shared: callers treat them as read-only.
   */
  private listed: VaultEntry[] | null = null;
  /**
   * Each entry's record as last built, so that after one change the list is
   * rebuilt from the records of the entries that did not change (and the
   * view, finding the same records, keeps its order and search texts)
   * instead of decoding every entry again. A change of an entry drops its
   * record; a change of what every record reads (category names) drops all.
   */
  private records = new WeakMap<Entry, VaultEntry>();
  /** Writes under way; a close waits for them before it zeroes anything. */
  private writing = 0;
  private closed = false;

  private constructor(private readonly db: Kdbx) {
    const n = db.reassignedUuids.length;
    this.notices = n > 0 ? [OPEN_NOTICES.duplicateIds(n)] : [];
  }

  /**
   * A new vault in memory; nothing is derived until the first write. `kdf`
   * replaces the preset's parameters (tests and benchmarks use cheap ones).
   */
  static async create(options: CreateVaultOptions, kdf?: KdfParams): Promise<VaultSession> {
    const e = requireArgon2();
    const credentials = new e.Credentials(options.password);
    await credentials.ready();
    const db = e.Kdbx.create(credentials, options.name);
    const session = new VaultSession(db);
    session.applyKdfParams(kdf ?? presetToKdfParams(KDF_PRESETS[options.preset]));
    for (const raw of options.groups ?? []) {
      const name = raw.trim();
      if (name === '' || session.findChild(name)) continue;
      db.createGroup(db.root, name);
    }
    session.ensureCategory(UNCATEGORIZED);
    return session;
  }

  /**
   * Runs what an unlock runs after the key, over the engine's small made-up
   * vault, so that the script engine has compiled it when a real one comes
   * (the engine's `warmUp`). Nothing is kept.
   */
  static warmUp(): void {
    new VaultSession(engine().warmUp()).entries();
  }

  static async open(bytes: Uint8Array | ArrayBuffer, password: string): Promise<VaultSession> {
    const e = requireArgon2();
    if (bytes.byteLength === 0) throw new VaultFormatError(FORMAT_MESSAGES.empty);
    try {
      const credentials = new e.Credentials(password);
      const db = await cancellable((signal) => e.Kdbx.load(bytes, credentials, { signal }));
      mark('loaded');
      // Deleting here always means moving into the bin, so every vault needs one.
      db.ensureRecycleBin();
      return new VaultSession(db);
    } catch (err) {
      throw mapOpenError(err);
    }
  }

  get name(): string {
    return this.db.meta.name ?? '';
  }

  header(): HeaderInfo {
    const h = this.db.header;
    const kdf = h.kdfParameters;
    // KDBX 3 files and the AES-KDF have no Argon2 values: they read as NaN.
    const m = kdf?.getNumber('M') ?? NaN;
    const e = engine();
    let cipher = h.cipherUuid;
    if (cipher === e.CipherId.Aes256) cipher = 'AES-256-CBC';
    else if (cipher === e.CipherId.ChaCha20) cipher = 'ChaCha20';
    return {
      version: `${h.versionMajor}.${h.versionMinor}`,
      memoryMiB: m / 1048576,
      iterations: kdf?.getNumber('I') ?? NaN,
      parallelism: kdf?.getNumber('P') ?? NaN,
      preset: Number.isFinite(m) ? presetForMemory(m) : null,
      cipher,
    };
  }

  groups(): string[] {
    return this.orderedCategories()
      .map((g) => g.name)
      .filter((n): n is string => !!n);
  }

  groupColors(): Map<string, DotColor> {
    const out = new Map<string, DotColor>();
    for (const g of this.orderedCategories()) {
      const stored = g.getCustomData(GROUP_COLOR_KEY);
      if (!g.name || !stored) continue;
      const color = normalizeDotColor(stored);
      if (color) out.set(g.name, color);
    }
    return out;
  }

  entries(): VaultEntry[] {
    if (!this.listed) {
      mark('entry list…');
      const bin = this.db.recycleBin;
      const out: VaultEntry[] = [];
      // In tree order (a group's own entries, then each child group's), the
      // bin and all below it left out; without a generator step per entry.
      const collect = (g: Group) => {
        if (g === bin) return;
        for (const e of g.entries) out.push(this.record(e));
        for (const c of g.groups) collect(c);
      };
      collect(this.db.root);
      this.listed = out;
      mark('entry list');
    }
    // A fresh array, so a caller sorting in place cannot reorder the cache.
    return this.listed.slice();
  }

  trashCount(): number {
    const bin = this.db.recycleBin;
    if (!bin) return 0;
    let n = 0;
    for (const _ of bin.allEntries()) n++;
    return n;
  }

  createEntry(input: EntryInput): VaultEntry {
    this.listed = null;
    const group = this.ensureCategory(input.group);
    const entry = this.db.createEntry(group);
    entry.autoType.enabled = true;
    this.writeFields(entry, input);
    entry.touch();
    return this.record(entry);
  }

  updateEntry(input: VaultEntry): VaultEntry {
    this.db.settleWrites();
    const listed = this.listed;
    this.listed = null;
    const entry = this.db.getEntry(input.id);
    if (!entry) throw new Error(M.entryGoneOnUpdate);
    const current = this.categoryOf(entry);
    const target = input.group.trim() || UNCATEGORIZED;
    // Decide (and create the category) before writing, so a failure changes nothing.
    const moveTo = current !== input.group && current !== target ? this.ensureCategory(input.group) : undefined;
    this.writeFields(entry, input);
    const moved = !!moveTo && moveTo !== entry.parentGroup;
    if (moved) this.db.move(entry, moveTo);
    entry.touch();
    const old = this.records.get(entry);
    this.records.delete(entry);
    const updated = this.record(entry);
    // An entry that stays in its group keeps its place in the list: only its record changes.
    const at = !moved && listed && old ? listed.indexOf(old) : -1;
    if (at >= 0) {
      listed![at] = updated;
      this.listed = listed;
    }
    return updated;
  }

  removeEntry(id: string): void {
    this.listed = null;
    const entry = this.db.getEntry(id);
    if (!entry) throw new Error(M.entryGone);
    this.db.remove(entry);
    this.records.delete(entry);
  }

  async changeMasterPassword(next: string): Promise<void> {
    await this.db.credentials.setPassword(next);
  }

  applyPreset(preset: PresetName): void {
    this.applyKdfParams(presetToKdfParams(KDF_PRESETS[preset]));
  }

  /**
   * Argon2id with the given parameters and a fresh salt. A KDBX 3 file has
   * no place for them in its header: the engine makes it a KDBX 4.0 file, as
   * other clients do when the KDF changes.
   */
  applyKdfParams(params: KdfParams): void {
    const e = engine();
    this.db.setKdf(e.KdfId.Argon2id);
    const d = this.db.header.kdfParameters!;
    d.set('S', e.VarType.Bytes, e.randomBytes(params.saltBytes));
    d.set('P', e.VarType.UInt32, params.parallelism);
    d.set('M', e.VarType.UInt32, params.memoryBytes);
    d.set('I', e.VarType.UInt32, params.iterations);
    d.set('V', e.VarType.UInt32, params.version);
  }

  renameVault(name: string): string {
    // Entries directly in the root read the vault's name as their category.
    this.dropRecords();
    const t = name.trim();
    if (t === '') throw new Error(M.vaultNameBlank);
    this.db.setName(t);
    this.db.root.name = t;
    return t;
  }

  createGroup(name: string): string {
    const t = name.trim();
    if (t === '') throw new Error(M.groupNameBlank);
    if (t === UNCATEGORIZED) return UNCATEGORIZED;
    if (this.findChild(t)) throw new Error(M.groupExists(t));
    this.db.createGroup(this.db.root, t);
    return t;
  }

  renameGroup(from: string, to: string): string {
    this.db.settleWrites();
    this.dropRecords();
    const group = this.findCategory(from);
    if (!group) throw new Error(M.groupMissing(from));
    const t = to.trim();
    if (t === '') throw new Error(M.groupNameBlank);
    if (t !== from && this.findChild(t)) throw new Error(M.groupExists(t));
    if (from === UNCATEGORIZED) throw new Error(M.uncategorizedRename);
    group.name = t;
    return t;
  }

  removeGroup(name: string): void {
    this.dropRecords();
    if (name === UNCATEGORIZED) throw new Error(M.uncategorizedRemove);
    const group = this.findCategory(name);
    if (!group) throw new Error(M.groupMissing(name));
    const target = this.ensureCategory(UNCATEGORIZED);
    // Nested groups go too, so that no entry stays hidden in a group nobody lists.
    for (const e of [...group.entries]) this.db.move(e, target);
    for (const g of [...group.groups]) this.db.move(g, target);
    this.db.remove(group);
  }

  setGroupColor(name: string, color: DotColor | null): void {
    const group = this.findCategory(name);
    if (!group) throw new Error(M.groupMissing(name));
    if (color !== null && !isDotColor(color)) throw new Error(M.colorNotInPalette);
    this.db.settleWrites();
    group.setCustomData(GROUP_COLOR_KEY, color);
  }

  reorderGroups(names: readonly string[]): void {
    const current = this.orderedCategories().filter((g) => !!g.name);
    const pool = new Map<string, Group[]>();
    for (const g of current) pool.set(g.name!, [...(pool.get(g.name!) ?? []), g]);
    const wanted = new Map<string, number>();
    for (const [n, gs] of pool) wanted.set(n, gs.length);
    // A missing name would push that category to the end and a repeated one
    // means a stale list: refuse both, the caller refreshes.
    const kept = names.filter((n) => pool.has(n));
    const seen = new Map<string, number>();
    for (const n of kept) seen.set(n, (seen.get(n) ?? 0) + 1);
    const complete = kept.length === current.length && [...wanted].every(([n, c]) => seen.get(n) === c);
    if (!complete) throw new Error(M.reorderMismatch);
    this.db.settleWrites();
    kept.forEach((n, i) => {
      const g = pool.get(n)!.shift()!;
      g.setCustomData(GROUP_ORDER_KEY, String(i + 1));
    });
  }

  async toBytes(): Promise<Uint8Array> {
    if (this.closed) throw new Error(M.sessionClosed);
    this.writing += 1;
    try {
      // In slices, so that saving a big vault never freezes the window. A
      // change meanwhile completes the save's document first: every change
      // here goes through the engine's tree operations or settles the
      // writes itself before it touches the tree.
      return await cancellable((signal) => this.db.save({ signal, sliceMs: SAVE_SLICE_MS }));
    } catch (err) {
      throw mapSaveError(err);
    } finally {
      this.writing -= 1;
      if (this.closed && this.writing === 0) this.db.wipe();
    }
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.listed = null;
    this.records = new WeakMap();
    if (this.writing === 0) this.db.wipe();
  }

  // ---- the tree as categories and entries ----

  private record(e: Entry): VaultEntry {
    let r = this.records.get(e);
    if (!r) {
      r = this.toVaultEntry(e);
      this.records.set(e, r);
    }
    return r;
  }

  private dropRecords(): void {
    this.listed = null;
    this.records = new WeakMap();
  }

  private toVaultEntry(e: Entry): VaultEntry {
    return {
      id: e.uuid,
      title: e.getFieldText('Title'),
      userName: e.getFieldText('UserName'),
      password: e.getFieldText('Password'),
      url: e.getFieldText('URL'),
      notes: e.getFieldText('Notes'),
      group: this.categoryOf(e),
      updatedAt: localDate(e.times.lastModTime ?? new Date()),
    };
  }

  private categoryOf(e: Entry): string {
    const parent = e.parentGroup;
    if (!parent) return UNCATEGORIZED;
    return parent.name === undefined ? UNCATEGORIZED : parent.name;
  }

  private writeFields(entry: Entry, input: EntryInput): void {
    const e = engine();
    entry.setField('Title', input.title);
    entry.setField('UserName', input.userName);
    entry.setField('Password', e.ProtectedValue.fromText(input.password));
    entry.setField('URL', input.url);
    entry.setField('Notes', input.notes);
  }

  /** The first child group of the root with exactly this name, the recycle bin included. */
  private findChild(name: string): Group | undefined {
    return this.db.root.groups.find((g) => g.name === name);
  }

  /** Like findChild, but never the recycle bin: it is no category to rename, colour or delete. */
  private findCategory(name: string): Group | undefined {
    const bin = this.db.recycleBin;
    return this.db.root.groups.find((g) => g.name === name && g !== bin);
  }

  private ensureCategory(raw: string): Group {
    const name = raw.trim() || UNCATEGORIZED;
    return this.findChild(name) ?? this.db.createGroup(this.db.root, name);
  }

  private orderedCategories(): Group[] {
    const bin = this.db.recycleBin;
    const all = this.db.root.groups.filter((g) => g !== bin);
    const byName = (a: Group, b: Group) => nameCollator.compare(a.name ?? '', b.name ?? '');
    const withOrder = all.map((g) => ({ g, o: orderValue(g) }));
    if (withOrder.every((x) => x.o === null)) return [...all].sort(byName);
    const ordered = withOrder.filter((x) => x.o !== null).sort((a, b) => a.o! - b.o! || byName(a.g, b.g));
    const rest = withOrder.filter((x) => x.o === null).sort((a, b) => byName(a.g, b.g));
    return [...ordered, ...rest].map((x) => x.g);
  }
}
