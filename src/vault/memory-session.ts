// An unlocked vault that lives only in memory, without a file and without
// encryption, so the whole interface can be clicked through where no host can
// read a file (a plain browser) or where the development unlock failed.
// It is never persistable: its bytes are empty, and the store must never hand
// them to the host, whose save would first keep the real vault as a history
// version and then replace it with a zero-byte file.
import { UNCATEGORIZED, isDotColor, type DotColor, type VaultEntry } from './model';
import { DEFAULT_PRESET, KDF_PRESETS, type PresetName } from './kdf';
import { SESSION_MESSAGES, type EntryInput, type HeaderInfo, type VaultSessionApi } from './session';

export const MEMORY_VAULT_NAME = 'Kestrelane 密码管理（内存预览）';

// The memory session speaks the same messages as the file's session.
const MEMORY_MESSAGES = SESSION_MESSAGES;

const collator = new Intl.Collator('zh-Hans-CN');

function today(): string {
  const d = new Date();
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export class MemorySession implements VaultSessionApi {
  readonly persistable = false;
  private vaultName: string;
  private readonly list: VaultEntry[] = [];
  private readonly categories: string[] = [];
  private seq = 0;
  private readonly colors = new Map<string, DotColor>();
  private readonly order = new Map<string, number>();
  private preset: PresetName = DEFAULT_PRESET;

  constructor(
    name: string = MEMORY_VAULT_NAME,
    entries: readonly Readonly<EntryInput>[] = [],
    groups: readonly string[] = [],
  ) {
    this.vaultName = name;
    for (const g of [...groups, UNCATEGORIZED]) {
      if (!this.categories.includes(g)) this.categories.push(g);
    }
    for (const input of entries) this.createEntry(input);
  }

  get name(): string {
    return this.vaultName;
  }

  header(): HeaderInfo {
    const p = KDF_PRESETS[this.preset];
    return {
      version: '预览',
      memoryMiB: p.memoryMiB,
      iterations: p.iterations,
      parallelism: p.parallelism,
      preset: this.preset,
      cipher: 'AES-256-CBC',
    };
  }

  groups(): string[] {
    const byName = (a: string, b: string) => collator.compare(a, b);
    const placed = this.categories.filter((g) => this.order.has(g));
    const rest = this.categories.filter((g) => !this.order.has(g)).sort(byName);
    placed.sort((a, b) => this.order.get(a)! - this.order.get(b)! || byName(a, b));
    return [...placed, ...rest];
  }

  groupColors(): Map<string, DotColor> {
    const out = new Map<string, DotColor>();
    for (const [name, color] of this.colors) {
      if (this.categories.includes(name)) out.set(name, color);
    }
    return out;
  }

  entries(): VaultEntry[] {
    return this.list.map((e) => ({ ...e }));
  }

  trashCount(): number {
    return 0;
  }

  createEntry(input: EntryInput): VaultEntry {
    this.seq += 1;
    const stored: VaultEntry = {
      id: `mem-${this.seq}`,
      title: input.title,
      userName: input.userName,
      password: input.password,
      url: input.url,
      notes: input.notes,
      group: this.ensureCategory(input.group),
      updatedAt: today(),
    };
    this.list.push(stored);
    return { ...stored };
  }

  updateEntry(entry: VaultEntry): VaultEntry {
    const at = this.list.findIndex((e) => e.id === entry.id);
    if (at < 0) throw new Error(MEMORY_MESSAGES.entryGone);
    const stored: VaultEntry = {
      id: entry.id,
      title: entry.title,
      userName: entry.userName,
      password: entry.password,
      url: entry.url,
      notes: entry.notes,
      group: this.ensureCategory(entry.group),
      updatedAt: today(),
    };
    this.list[at] = stored;
    return { ...stored };
  }

  removeEntry(id: string): void {
    const at = this.list.findIndex((e) => e.id === id);
    if (at >= 0) this.list.splice(at, 1);
  }

  async changeMasterPassword(_next: string): Promise<void> {
    // Nothing to do: this session holds no credentials.
  }

  applyPreset(preset: PresetName): void {
    this.preset = preset;
  }

  renameVault(name: string): string {
    const trimmed = name.trim();
    if (!trimmed) throw new Error(MEMORY_MESSAGES.vaultNameBlank);
    this.vaultName = trimmed;
    return trimmed;
  }

  createGroup(name: string): string {
    const trimmed = name.trim();
    if (!trimmed) throw new Error(MEMORY_MESSAGES.groupNameBlank);
    if (this.categories.includes(trimmed)) throw new Error(MEMORY_MESSAGES.groupExists(trimmed));
    this.categories.push(trimmed);
    return trimmed;
  }

  renameGroup(from: string, to: string): string {
    if (from === UNCATEGORIZED) throw new Error(MEMORY_MESSAGES.uncategorizedRename);
    const trimmed = to.trim();
    if (!trimmed) throw new Error(MEMORY_MESSAGES.groupNameBlank);
    const at = this.categories.indexOf(from);
    if (at < 0) throw new Error(MEMORY_MESSAGES.groupMissing(from));
    if (trimmed !== from && this.categories.includes(trimmed)) throw new Error(MEMORY_MESSAGES.groupExists(trimmed));
    if (trimmed === from) return trimmed;
    this.categories[at] = trimmed;
    for (const e of this.list) if (e.group === from) e.group = trimmed;
    moveKey(this.colors, from, trimmed);
    moveKey(this.order, from, trimmed);
    return trimmed;
  }

  removeGroup(name: string): void {
    if (name === UNCATEGORIZED) throw new Error(MEMORY_MESSAGES.uncategorizedRemove);
    const at = this.categories.indexOf(name);
    if (at < 0) throw new Error(MEMORY_MESSAGES.groupMissing(name));
    this.categories.splice(at, 1);
    for (const e of this.list) if (e.group === name) e.group = UNCATEGORIZED;
    this.colors.delete(name);
    this.order.delete(name);
  }

  setGroupColor(name: string, color: DotColor | null): void {
    if (!this.categories.includes(name)) throw new Error(MEMORY_MESSAGES.groupMissing(name));
    if (color !== null && !isDotColor(color)) throw new Error(MEMORY_MESSAGES.colorNotInPalette);
    if (color === null) this.colors.delete(name);
    else this.colors.set(name, color);
  }

  reorderGroups(names: readonly string[]): void {
    const kept = names.filter((n) => this.categories.includes(n));
    if (kept.length !== this.categories.length || new Set(kept).size !== kept.length) {
      throw new Error(MEMORY_MESSAGES.reorderMismatch);
    }
    kept.forEach((n, i) => this.order.set(n, i + 1));
  }

  async toBytes(): Promise<Uint8Array> {
    return new Uint8Array(0);
  }

  /** The category an entry lands in: blank means uncategorized, a new name is appended. */
  private ensureCategory(group: string): string {
    const name = group.trim() || UNCATEGORIZED;
    if (!this.categories.includes(name)) this.categories.push(name);
    return name;
  }
}

function moveKey<V>(map: Map<string, V>, from: string, to: string): void {
  if (!map.has(from)) return;
  map.set(to, map.get(from)!);
  map.delete(from);
}
