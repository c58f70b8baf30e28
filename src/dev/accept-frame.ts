// The frame every phase of the acceptance run shares: the item list, the fixed
// data, the progress marks and the one way back to disk (`reopen`). The run is
// judged on what reached the file or what the host reports, never on memory.
import * as host from '../host';
import type { VaultStore } from '../vault/store';
import type { EntryInput } from '../vault/session';

export interface AcceptItem {
  id: string;
  name: string;
  ok: boolean;
  detail: string;
}

/** What the run needs of the vault view (`VaultView` has it all). */
export interface AcceptVaultView {
  refresh(): void;
  selectGroup(name: string): void;
  copyCurrentField(): string | null;
  currentGroup?(): string;
}

/** What the run uses of the settings panel's controller. */
export interface AcceptSettings {
  /** What opening the panel reads, read and shown. */
  refresh(): Promise<void>;
}

export const VAULT_NAME = 'Kestrelane 密码管理';
export const SEED_GROUPS: readonly string[] = ['服务器', '办公', '数据库'];
export const CREATE_PRESET = '均衡';

export const SAMPLE: Readonly<EntryInput> = Object.freeze({
  title: '堡垒机-生产',
  userName: 'demo.admin',
  password: 'Fake!Hops-02',
  url: '192.0.2.11',
  group: '服务器',
  notes: [
    'JumpServer 堡垒机 v3.10',
    '地址：https://192.0.2.11',
    '端口：443 / SSH 转发 2222',
    '',
    '登录后先选资产组「生产环境」，再选具体机器。',
  ].join('\n'),
});

export const SAMPLE2: Readonly<EntryInput> = Object.freeze({
  title: '公司 VPN',
  userName: 'demo.user',
  password: 'Fake!Gtw-01',
  url: 'vpn.example.com',
  group: '办公',
  notes: ['认证方式：域账号 + 短信二次验证', '连续 3 次失败会锁 30 分钟。'].join('\n'),
});

export const BULK_COUNT = 500;

export function bulkEntry(i: number): EntryInput {
  return {
    title: `压测条目 ${String(i).padStart(3, '0')}`,
    userName: 'bench',
    password: 'Plank!4817',
    url: '10.0.0.1',
    notes: '用于 500 条规模下的读与检索读数。',
    group: '服务器',
  };
}

/** Passwords made from the development one; none of them is ever stored or printed. */
export function passwordsOf(dev: string) {
  const next = `${dev}-改过`;
  return { wrong: `${dev}不对`, next, wrongNext: `${next} 不对`, wrongerNext: `${next} 更不对` };
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** "Name: message" for an error object, else the value as text. */
export function errText(err: unknown): string {
  if (err instanceof Error) return `${err.name}: ${err.message}`;
  return String(err);
}

export function dirname(path: string): string {
  const at = path.lastIndexOf('/');
  return at <= 0 ? '/' : path.slice(0, at);
}

export function basename(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

export function join(dir: string, name: string): string {
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

/** Checks `test` up to `times` times, `every` ms apart; answers the last reading. */
export async function waitFor<T>(test: () => T, times = 40, every = 25): Promise<T> {
  let value = test();
  for (let i = 0; i < times && !value; i++) {
    await sleep(every);
    value = test();
  }
  return value;
}

export interface Paths {
  /** The default vault path (the data folder's "vault.kdbx"). */
  defaultPath: string;
  /** The data folder: where the vault was created and where the move targets live. */
  dir: string;
  decoy: string;
  exportPath: string;
  kdfExport: string;
  backup: string;
  unreachable: string;
  moveOut: string;
  moveOut2: string;
  missing: string;
}

export function pathsFor(defaultPath: string, dir = dirname(defaultPath)): Paths {
  return {
    defaultPath,
    dir,
    decoy: `${defaultPath}.decoy`,
    exportPath: join(dir, 'export-check.kdbx'),
    kdfExport: join(dir, 'kdf-check.kdbx'),
    backup: join(dir, 'backup'),
    unreachable: join(dir, '挂载点不在了'),
    moveOut: join(dir, 'move-out'),
    moveOut2: join(dir, 'move-out2'),
    missing: join(dir, '没有这个文件夹'),
  };
}

/** What every phase works with. */
export class Run {
  readonly items: AcceptItem[] = [];
  paths: Paths;
  readonly pw: ReturnType<typeof passwordsOf>;

  constructor(
    readonly store: VaultStore,
    readonly password: string,
    readonly vault: AcceptVaultView,
    readonly settings: AcceptSettings,
    readonly showVault: () => void,
    defaultPath = '',
  ) {
    this.pw = passwordsOf(password);
    this.paths = pathsFor(defaultPath);
  }

  check(id: string, name: string, ok: boolean, detail = ''): boolean {
    this.items.push({ id, name, ok: Boolean(ok), detail });
    return Boolean(ok);
  }

  /** On standard output before the next step, so a stuck run shows where it stopped. */
  async mark(where: string): Promise<void> {
    await host.reportErrorSync(`验收进度：${where}`);
  }

  /** Saves, closes and unlocks again from the file: what follows reads the disk. */
  async reopen(): Promise<void> {
    await this.mark('reopen: 保存');
    await this.store.save();
    await this.mark('reopen: 关闭会话');
    this.store.close();
    await this.mark('reopen: 重新解锁');
    await this.store.open(this.password);
    await this.mark('reopen: 完成');
  }

  async ensureOpen(): Promise<void> {
    if (!this.store.isOpen()) await this.store.open(this.password);
  }

  async versionCount(path?: string | null): Promise<number> {
    return (await host.vaultVersions(path ?? null)).length;
  }
}

/** Finds `needle` in `hay` byte for byte. */
export function containsBytes(hay: Uint8Array, needle: Uint8Array): boolean {
  if (needle.length === 0) return true;
  const first = needle[0];
  outer: for (let i = hay.indexOf(first!); i >= 0 && i <= hay.length - needle.length; i = hay.indexOf(first!, i + 1)) {
    for (let j = 1; j < needle.length; j++) if (hay[i + j] !== needle[j]) continue outer;
    return true;
  }
  return false;
}

export function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** Length, a colon and the 32-bit FNV-1a hash in hex: a fingerprint without a crypto service. */
export function fingerprint(bytes: Uint8Array): string {
  let h = 0x811c9dc5;
  for (const b of bytes) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return `${bytes.length}:${h.toString(16).padStart(8, '0')}`;
}

/** "#rrggbb" as the "rgb(r, g, b)" a computed style answers. */
export function hexToRgb(hex: string): string {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
}

export function sameSet<T>(a: readonly T[], b: readonly T[]): boolean {
  const sa = new Set(a);
  const sb = new Set(b);
  return sa.size === sb.size && [...sa].every((x) => sb.has(x));
}

// ------------------------------------------------------------ page helpers

export function $(selector: string): HTMLElement | null {
  return document.querySelector<HTMLElement>(selector);
}

export function $$(selector: string, root: ParentNode = document): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(selector)];
}

export function text(el: Element | null | undefined): string {
  return (el?.textContent ?? '').trim();
}

export function menuItems(): string[] {
  return $$('.ctxmenu button').map((b) => text(b));
}

/** The `use` reference of the first icon inside `el`. */
export function iconRef(el: Element | null | undefined): string | null {
  const use = el?.querySelector('use');
  return use ? (use.getAttribute('href') ?? use.getAttribute('xlink:href')) : null;
}

/** A key press as a real one arrives; composing forms set on the event itself. */
export function keydown(
  target: EventTarget,
  key: string,
  form: 'plain' | 'composing' | 'legacy' = 'plain',
  init: KeyboardEventInit = {},
): KeyboardEvent {
  const ev = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
  if (form === 'composing') Object.defineProperty(ev, 'isComposing', { value: true });
  if (form === 'legacy') Object.defineProperty(ev, 'keyCode', { value: 229 });
  target.dispatchEvent(ev);
  return ev;
}

export function setInput(el: HTMLInputElement, value: string): void {
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
}

/** Finds a keyframes rule by name among every style sheet the page can read. */
export function hasKeyframes(name: string): boolean {
  const walk = (rules: CSSRuleList): boolean => {
    for (const rule of [...rules]) {
      if (rule instanceof CSSKeyframesRule && rule.name === name) return true;
      if ('cssRules' in rule && rule.cssRules && walk(rule.cssRules as CSSRuleList)) return true;
    }
    return false;
  };
  for (const sheet of [...document.styleSheets]) {
    try {
      if (walk(sheet.cssRules)) return true;
    } catch {
      // a sheet the page may not read
    }
  }
  return false;
}

/** Closes whatever dialog a failed step left open, so the next step starts clean. */
export function dismissDialogs(): void {
  for (const mask of $$('.mask')) {
    if (mask.id === 'editor-mask') continue;
    mask.querySelector<HTMLElement>('[data-role="cancel"]')?.click();
  }
}
