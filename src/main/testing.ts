// The controller over the page's own document, with stand-ins for the views
// and the bridge: what the controller's tests build it with. Every test file
// that imports it gets a fresh document, call log and store before each test.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, expect, vi } from 'vitest';
import { CLIPBOARD_IDLE, FAILURE_KINDS, HostFailure, LOCK_IDLE, type AppConfig, type SaveResult, type VaultInfo } from '../host';
import { MemorySession } from '../vault/memory-session';
import type { VaultEntry } from '../vault/model';
import type { VaultSessionApi } from '../vault/session';
import { VaultStore, type SessionFactory, type StoreHost } from '../vault/store';
import {
  startApp,
  type App,
  type ControllerHost,
  type EditorHost,
  type EngineProbe,
  type SettingsHost,
  type VaultHooks,
} from './app';

const html = readFileSync(path.resolve(__dirname, '../../index.html'), 'utf8');
export const VAULT_PATH = '/home/demo/vault.kdbx';

function loadDocument(): void {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  document.body.className = '';
  document.body.innerHTML = doc.body.innerHTML;
}

export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

export const byId = (id: string) => document.getElementById(id)!;

/** The toast on screen, or null. */
export const toastText = () => (byId('toast').classList.contains('on') ? byId('toast').textContent : null);

/** The page dialog on top of the editor, its title, and a click on its button with this text. */
export const dialog = () => document.querySelector<HTMLElement>('body > .mask:not(#editor-mask)');
export const title = () => dialog()?.querySelector('h2')?.textContent ?? null;
export function press(label: string): void {
  const button = [...dialog()!.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label);
  expect(button, label).toBeDefined();
  button!.click();
}

export function key(init: KeyboardEventInit & { composing?: boolean }, target: EventTarget = document): KeyboardEvent {
  const ev = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  if (init.composing) Object.defineProperty(ev, 'isComposing', { value: true });
  target.dispatchEvent(ev);
  return ev;
}

// ------------------------------------------------------------ stand-ins

type Calls = string[];

export function fakeBridge(calls: Calls, config: Partial<AppConfig> = {}): ControllerHost {
  const settings: AppConfig = {
    autoLockMinutes: 15, clipboardClearSeconds: 60, kdfPreset: '均衡', backupDir: null, backupAuto: true,
    keepVersions: 10, lockOnSleep: false, lastOpenedVault: null, lastBackupAt: null, lastBackupError: null, ...config,
  };
  const rec = <T>(name: string, value: T) => (...args: unknown[]) => {
    calls.push(args.length ? `${name} ${args.map((a) => JSON.stringify(a)).join(' ')}` : name);
    return Promise.resolve(value);
  };
  return {
    IN_HOST: true,
    reportError: (m: string) => void calls.push(`reportError ${m}`),
    reportErrorSync: rec('reportErrorSync', undefined),
    reportBoot: rec('reportBoot', undefined),
    devFlags: () => Promise.resolve([]),
    devPassword: () => Promise.resolve(''),
    vaultDefaultPath: () => Promise.resolve(VAULT_PATH),
    settingsGet: rec('settingsGet', settings),
    lockActivity: rec('lockActivity', { ...LOCK_IDLE }),
    lockArm: rec('lockArm', { ...LOCK_IDLE }),
    lockDisarm: rec('lockDisarm', { ...LOCK_IDLE }),
    lockConfigure: rec('lockConfigure', { ...LOCK_IDLE }),
    lockLabel: (reason: string) => {
      calls.push(`lockLabel ${reason}`);
      return reason === 'idle' ? Promise.resolve('长时间未操作，已锁定') : Promise.reject(new Error('no label'));
    },
    appQuit: rec('appQuit', undefined),
    clipboardClearNow: rec('clipboardClearNow', { ...CLIPBOARD_IDLE }),
    clipboardConfigure: rec('clipboardConfigure', { ...CLIPBOARD_IDLE }),
    asciiInput: (on: boolean) => void calls.push(`ascii ${on}`),
    listenLock: () => Promise.resolve(() => {}),
    listenMenu: () => Promise.resolve(() => {}),
    listenWindowActive: () => Promise.resolve(() => {}),
  };
}

/**
 * A host failure as the bridge gives it: its sentence with the system
 * errors it tells of, each as `[number, words]` ("No space left on device").
 */
export function failedWith(sentence: string, ...system: [number, string][]): HostFailure {
  return new HostFailure(sentence, [], null, system.map(([code, words]) => ({ code, text: `${words} (os error ${code})` })));
}

/** The store's side of the bridge: one vault file whose saves can be made to fail. */
class FileHost implements StoreHost {
  inHost = true;
  saves = 0;
  failSave: string | HostFailure | null = null;
  /** While set, a save waits for it before it answers (a disk that is slow to answer). */
  gate: Promise<void> | null = null;
  info = (): VaultInfo => ({ path: VAULT_PATH, exists: true, size: 10, modifiedAt: 0, configured: false });
  vaultInfo = async () => this.info();
  vaultRead = async () => new Uint8Array([1]);
  vaultReadFile = async () => ({ bytes: new Uint8Array([1]), identity: null, info: null });
  vaultWrite = async (b: Uint8Array) => b.length;
  /** Another program wrote the file: saves are refused until one keeps its content. */
  theirs = false;
  keptTheirs = 0;
  /** A write that keeps their content fails after the copy with this reason, as a folder that takes new files but no rename would. */
  failAfterKeep: string | null = null;
  /** The copies kept, by their content's turn: a second try over the same content finds the first copy. */
  private keptOf = new Map<number, string>();
  private theirsTurn = 0;
  vaultSave = async (b: Uint8Array, _path?: string | null, _expected?: string | null, keepTheirs = false): Promise<SaveResult> => {
    this.saves += 1;
    await Promise.resolve();
    if (this.gate) await this.gate;
    if (this.failSave) throw this.failSave;
    let keptCopy: string | null = null;
    if (this.theirs) {
      if (!keepTheirs) throw `库文件已被其他程序修改，没有覆盖：${VAULT_PATH}`;
      keptCopy = this.keptOf.get(this.theirsTurn) ?? null;
      if (keptCopy === null) {
        this.keptTheirs += 1;
        keptCopy = `/home/demo/vault-其他程序的版本-${this.keptTheirs}.kdbx`;
        this.keptOf.set(this.theirsTurn, keptCopy);
      }
      if (this.failAfterKeep)
        throw new HostFailure(`${this.failAfterKeep}；其他程序写的内容已另存为 ${keptCopy}`, [FAILURE_KINDS.theirsKept], keptCopy);
      this.theirs = false;
      this.theirsTurn += 1;
    }
    return { bytes: b.length, localVersion: null, backup: null as never, keptCopy, token: '' };
  };
  vaultSetPath = async (path: string | null) => ({ ...this.info(), path: path ?? VAULT_PATH });
  vaultDefaultPath = async () => VAULT_PATH;
  vaultMove = async () => ({ path: VAULT_PATH, versions: 0 });
  backupRun = async () => null as never;
  recovered: Uint8Array[] = [];
  failRecover: string | HostFailure | null = null;
  vaultRecover = async (b: Uint8Array) => {
    if (this.failRecover) throw this.failRecover;
    this.recovered.push(b);
    return `/home/demo/data/恢复副本-${this.recovered.length}.kdbx`;
  };
  lockDisarm = async () => undefined;
  lockArm = async () => undefined;
  settingsGet = async () => ({ autoLockMinutes: 5, lockOnSleep: true });
  reportError = () => {};
}

/** A memory session that pretends to have a file, so the store writes it. */
export function fileSession(): VaultSessionApi {
  const s = new MemorySession('测试库', [
    { title: '邮箱', userName: 'demo', password: 'Fake!pw-1', url: '', notes: '', group: '办公' },
  ], ['办公', '服务器']);
  Object.defineProperty(s, 'persistable', { value: true });
  s.toBytes = async () => new Uint8Array([7, 7, 7]);
  return s;
}

interface Fakes {
  hooks: VaultHooks;
  editorHost: EditorHost;
  vault: Record<string, ReturnType<typeof vi.fn>> & { copyResult: string | null };
  editor: {
    isOpen: boolean; hasChanges: boolean; draftEntry: VaultEntry | null;
    openCreate: ReturnType<typeof vi.fn>; openEdit: ReturnType<typeof vi.fn>; close: ReturnType<typeof vi.fn>; draft: () => VaultEntry | null;
  };
  unlock: { prepare: ReturnType<typeof vi.fn>; hold: ReturnType<typeof vi.fn>; notice: ReturnType<typeof vi.fn>; amend: ReturnType<typeof vi.fn>; showCreateCard: ReturnType<typeof vi.fn>; inUse: boolean };
  settings: Record<string, ReturnType<typeof vi.fn>>;
  settingsHost: SettingsHost;
}

export const NEVER_STARTS: EngineProbe = {
  describe: () => ({ engine: 'fake' }),
  selfTest: () => new Promise(() => {}),
  install: () => {},
  installed: () => false,
};

let teardown = new AbortController();

export function build(options: { calls: Calls; store: VaultStore; host?: ControllerHost; engine?: EngineProbe }): { app: App; f: Fakes } {
  const f = {} as Fakes;
  const app = startApp({
    tStart: 0,
    signal: teardown.signal,
    store: options.store,
    host: options.host ?? fakeBridge(options.calls),
    // The start itself is exercised end to end; here its report never comes.
    engine: options.engine ?? NEVER_STARTS,
    views: {
      vault: (_store, hooks) => {
        f.hooks = hooks;
        const v = {
          copyResult: null as string | null,
          refresh: vi.fn(), selectGroup: vi.fn(), reveal: vi.fn(), forget: vi.fn(),
          preset: vi.fn(() => '未分类'), focusSearch: vi.fn(), clearSearch: vi.fn(), notice: vi.fn(),
          copyCurrentField: vi.fn(() => v.copyResult),
          // The page's own markup stands in for what the views would draw.
          elements: { newCategory: null, list: byId('list') },
        };
        f.vault = v as never;
        return v;
      },
      editor: (host) => {
        f.editorHost = host;
        const e = {
          isOpen: false,
          hasChanges: false,
          draftEntry: null as VaultEntry | null,
          openCreate: vi.fn(() => { e.isOpen = true; }),
          openEdit: vi.fn(() => { e.isOpen = true; }),
          close: vi.fn(() => { e.isOpen = false; e.hasChanges = false; }),
          draft: () => (e.hasChanges ? e.draftEntry : null),
          elements: { category: byId('f-cat') as HTMLSelectElement },
        };
        f.editor = e;
        return e;
      },
      // The settings and unlock flows below stand in for the panel and the cards too.
      settings: () => {
        throw new Error('the fake settings flow builds no panel');
      },
      unlock: () => {
        throw new Error('the fake unlock flow builds no cards');
      },
    },
    settingsFlow: (_view, settingsHost) => {
      f.settingsHost = settingsHost;
      const s = {
        refresh: vi.fn(async () => {}), openOtherVault: vi.fn(), useDefaultVault: vi.fn(), revealVault: vi.fn(),
        exportCopy: vi.fn(async (): Promise<string | null> => null),
        rebuilding: false,
        elements: {
          close: byId('set-close'),
          kdfCurrent: byId('set-kdf-current'),
          kdfChange: byId('set-kdf-change') as HTMLButtonElement,
          dataGroup: byId('set-vault-path').closest<HTMLElement>('.settings-group'),
        },
      };
      f.settings = s as never;
      return s;
    },
    unlockFlow: () => {
      const u = {
        prepare: vi.fn(async () => {}), hold: vi.fn(), notice: vi.fn(), amend: vi.fn(), showCreateCard: vi.fn(async () => {}),
        inUse: false, measureCreateCard: <T>(measure: (card: HTMLElement) => T) => measure(byId('lock-create')),
        elements: { createCard: byId('lock-create') },
      };
      f.unlock = u;
      return u;
    },
  });
  return { app, f };
}

export function sessions(session: () => VaultSessionApi): SessionFactory {
  return { create: async () => session(), open: async () => session() };
}

// ------------------------------------------------------------ tests

export let calls: Calls;
export let fileHost: FileHost;
export let store: VaultStore;

/** A test that needs a store of its own builds it before `openApp`. */
export function replaceStore(next: VaultStore): void {
  store = next;
}

beforeEach(() => {
  loadDocument();
  calls = [];
  fileHost = new FileHost();
  store = new VaultStore(fileHost, sessions(fileSession));
});

afterEach(() => {
  teardown.abort();
  teardown = new AbortController();
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.querySelectorAll('body > .mask').forEach((m) => m.remove());
});

export async function openApp(): Promise<{ app: App; f: Fakes }> {
  const built = build({ calls, store });
  await store.open('pw');
  built.app.enterApp();
  await settle();
  return built;
}
