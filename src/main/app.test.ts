// @vitest-environment jsdom
// The controller over the page's own document, with stand-ins for the views
// and the bridge: shortcuts, locking, the session hooks, the save flag, the
// input-source glue and the category actions.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIPBOARD_IDLE, LOCK_IDLE, type AppConfig, type SaveResult, type VaultInfo } from '../host';
import { MemorySession } from '../vault/memory-session';
import { DOT_COLORS, type VaultEntry } from '../vault/model';
import type { VaultSessionApi } from '../vault/session';
import { VaultStore, type SessionFactory, type StoreHost } from '../vault/store';
import {
  APP_TEXTS,
  startApp,
  type App,
  type ControllerHost,
  type EditorHost,
  type EngineProbe,
  type SettingsHost,
  type VaultHooks,
} from './app';

const html = readFileSync(path.resolve(__dirname, '../../index.html'), 'utf8');
const VAULT_PATH = '/home/demo/vault.kdbx';

function loadDocument(): void {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  document.body.className = '';
  document.body.innerHTML = doc.body.innerHTML;
}

async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

const byId = (id: string) => document.getElementById(id)!;

function key(init: KeyboardEventInit & { composing?: boolean }, target: EventTarget = document): KeyboardEvent {
  const ev = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  if (init.composing) Object.defineProperty(ev, 'isComposing', { value: true });
  target.dispatchEvent(ev);
  return ev;
}

// ------------------------------------------------------------ stand-ins

type Calls = string[];

function fakeBridge(calls: Calls, config: Partial<AppConfig> = {}): ControllerHost {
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

/** The store's side of the bridge: one vault file whose saves can be made to fail. */
class FileHost implements StoreHost {
  inHost = true;
  saves = 0;
  failSave: string | null = null;
  info = (): VaultInfo => ({ path: VAULT_PATH, exists: true, size: 10, modifiedAt: 0, configured: false });
  vaultInfo = async () => this.info();
  vaultRead = async () => new Uint8Array([1]);
  vaultWrite = async (b: Uint8Array) => b.length;
  vaultSave = async (b: Uint8Array): Promise<SaveResult> => {
    this.saves += 1;
    await Promise.resolve();
    if (this.failSave) throw this.failSave;
    return { bytes: b.length, localVersion: null, backup: null as never };
  };
  vaultSetPath = async () => this.info();
  vaultDefaultPath = async () => VAULT_PATH;
  vaultMove = async () => ({ path: VAULT_PATH, versions: 0 });
  backupRun = async () => null as never;
  recovered: Uint8Array[] = [];
  failRecover: string | null = null;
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
function fileSession(): VaultSessionApi {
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
  unlock: { prepare: ReturnType<typeof vi.fn>; notice: ReturnType<typeof vi.fn>; showCreateCard: ReturnType<typeof vi.fn> };
  settings: Record<string, ReturnType<typeof vi.fn>>;
  settingsHost: SettingsHost;
}

const NEVER_STARTS: EngineProbe = {
  describe: () => ({ engine: 'fake' }),
  selfTest: () => new Promise(() => {}),
  install: () => {},
  installed: () => false,
};

let teardown = new AbortController();

function build(options: { calls: Calls; store: VaultStore; host?: ControllerHost; engine?: EngineProbe }): { app: App; f: Fakes } {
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
          preset: vi.fn(() => '未分类'), focusSearch: vi.fn(), clearSearch: vi.fn(),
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
      settings: (_store, settingsHost) => {
        f.settingsHost = settingsHost;
        const s = {
          refresh: vi.fn(async () => {}), openOtherVault: vi.fn(), useDefaultVault: vi.fn(), revealVault: vi.fn(),
          exportCopy: vi.fn(async (): Promise<string | null> => null),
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
      unlock: () => {
        const u = {
          prepare: vi.fn(async () => {}), notice: vi.fn(), showCreateCard: vi.fn(async () => {}),
          elements: { createCard: byId('lock-create') },
        };
        f.unlock = u;
        return u;
      },
    },
  });
  return { app, f };
}

function sessions(session: () => VaultSessionApi): SessionFactory {
  return { create: async () => session(), open: async () => session() };
}

// ------------------------------------------------------------ tests

let calls: Calls;
let fileHost: FileHost;
let store: VaultStore;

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

async function openApp(): Promise<{ app: App; f: Fakes }> {
  const built = build({ calls, store });
  await store.open('pw');
  built.app.enterApp();
  await settle();
  return built;
}

describe('global shortcuts', () => {
  type Case = [string, KeyboardEventInit & { composing?: boolean }, { settings?: boolean; editor?: boolean; locked?: boolean }, string | null, boolean];
  const cases: Case[] = [
    ['Ctrl+N opens a new entry', { key: 'n', ctrlKey: true }, {}, 'openCreate', true],
    ['Cmd+N opens a new entry', { key: 'n', metaKey: true }, {}, 'openCreate', true],
    ['Ctrl+N with settings open: suppressed, nothing else', { key: 'n', ctrlKey: true }, { settings: true }, null, true],
    ['Ctrl+Shift+N is not ours', { key: 'N', ctrlKey: true, shiftKey: true }, {}, null, false],
    ['Ctrl+F focuses the search', { key: 'f', ctrlKey: true }, {}, 'focusSearch', true],
    ['Ctrl+F on the unlock view: suppressed only', { key: 'f', ctrlKey: true }, { locked: true }, null, true],
    ['Ctrl+Shift+F is not ours', { key: 'F', ctrlKey: true, shiftKey: true }, {}, null, false],
    ['Escape clears the search', { key: 'Escape' }, {}, 'clearSearch', false],
    ['Escape with settings open closes them', { key: 'Escape' }, { settings: true }, 'closeSettings', false],
    ['Escape while composing does nothing', { key: 'Escape', composing: true }, {}, null, false],
    ['Ctrl+N while composing does nothing', { key: 'n', ctrlKey: true, composing: true }, {}, null, false],
    ['keys are the editor\'s while it is open', { key: 'Escape' }, { editor: true }, null, false],
    ['Ctrl+N while the editor is open is left to it', { key: 'n', ctrlKey: true }, { editor: true }, null, false],
  ];

  it.each(cases)('%s', async (_name, init, state, action, prevented) => {
    const { app, f } = await openApp();
    if (state.settings) byId('btn-settings').click();
    if (state.editor) f.editor.isOpen = true;
    if (state.locked) await app.lock();
    f.editor.openCreate.mockClear();
    const ev = key(init);
    expect(ev.defaultPrevented).toBe(prevented);
    const did: string[] = [];
    if (f.editor.openCreate.mock.calls.length) did.push('openCreate');
    if (f.vault.focusSearch!.mock.calls.length) did.push('focusSearch');
    if (f.vault.clearSearch!.mock.calls.length) did.push('clearSearch');
    if (state.settings && !app.isSettingsOpen()) did.push('closeSettings');
    expect(did).toEqual(action ? [action] : []);
  });

  it('tooltips write each shortcut the way this desktop does, closed and open', async () => {
    await openApp();
    const tips = () => ['btn-new-entry', 'btn-lock', 'btn-settings', 'editor-save'].map((id) => byId(id).title);
    expect(tips()).toEqual(['新建条目（Ctrl+N）', '锁定（Ctrl+L）', '设置（Ctrl+,）', '保存（Ctrl+S）']);
    byId('btn-settings').click();
    expect(byId('btn-settings').title).toBe('返回密码库（Ctrl+,）');
    const marks = [...document.querySelectorAll('[title]')].map((el) => el.getAttribute('title')!).filter((t) => /⌘|访达/.test(t));
    expect(marks).toEqual([]);
  });

  it('a second Escape after closing settings clears the search', async () => {
    const { app, f } = await openApp();
    byId('btn-settings').click();
    key({ key: 'Escape' });
    expect(app.isSettingsOpen()).toBe(false);
    expect(f.vault.clearSearch).not.toHaveBeenCalled();
    key({ key: 'Escape' });
    expect(f.vault.clearSearch).toHaveBeenCalledTimes(1);
  });

  it('an Escape a dialog closed on does not also clear the search', async () => {
    const { f } = await openApp();
    document.addEventListener('keydown', (ev) => ev.preventDefault(), { capture: true, once: true });
    key({ key: 'Escape' });
    expect(f.vault.clearSearch).not.toHaveBeenCalled();
  });

  describe('Ctrl+C', () => {
    it('copies the current field and suppresses the system copy', async () => {
      const { f } = await openApp();
      f.vault.copyResult = 'Fake!pw-1';
      expect(key({ key: 'c', ctrlKey: true }).defaultPrevented).toBe(true);
      expect(f.vault.copyCurrentField).toHaveBeenCalledTimes(1);
    });

    it('with nothing to copy leaves the system copy alone', async () => {
      const { f } = await openApp();
      expect(key({ key: 'c', ctrlKey: true }).defaultPrevented).toBe(false);
      expect(f.vault.copyCurrentField).toHaveBeenCalledTimes(1);
    });

    it.each([
      ['a selection in the page', () => {
        byId('detail').textContent = '选中的文字';
        getSelection()!.selectAllChildren(byId('detail'));
      }],
      ['the focus in the search field', () => byId('search').focus()],
      ['settings open', () => byId('btn-settings').click()],
      ['Shift held', () => {}],
    ])('with %s is the system\'s', async (name, arrange) => {
      const { f } = await openApp();
      f.vault.copyResult = 'Fake!pw-1';
      arrange();
      const ev = key({ key: 'c', ctrlKey: true, shiftKey: name === 'Shift held' });
      expect(ev.defaultPrevented).toBe(false);
      expect(f.vault.copyCurrentField).not.toHaveBeenCalled();
      getSelection()!.removeAllRanges();
    });

    it('a blank selection does not count as one', async () => {
      const { f } = await openApp();
      byId('detail').textContent = '   ';
      getSelection()!.selectAllChildren(byId('detail'));
      key({ key: 'c', ctrlKey: true });
      expect(f.vault.copyCurrentField).toHaveBeenCalledTimes(1);
      getSelection()!.removeAllRanges();
    });
  });
});

describe('locking', () => {
  it('writes first, then closes the session, the editor and settings, and shows the reason', async () => {
    const { app, f } = await openApp();
    byId('btn-settings').click();
    f.editor.isOpen = true;
    const savesBefore = fileHost.saves;
    const prepared = f.unlock.prepare.mock.calls.length;
    await app.lock('idle');
    expect(fileHost.saves).toBe(savesBefore + 1);
    expect(store.isOpen()).toBe(false);
    expect(f.editor.close).toHaveBeenCalled();
    expect(app.isSettingsOpen()).toBe(false);
    expect(byId('view-unlock').classList.contains('is-active')).toBe(true);
    expect(byId('view-app').classList.contains('is-active')).toBe(false);
    expect(f.unlock.notice).toHaveBeenCalledWith('长时间未操作，已锁定');
    expect(f.unlock.prepare).toHaveBeenCalledTimes(prepared + 1);
  });

  it.each<[string, { reason?: string; failSave?: string; throws?: string; failRecover?: string }, string]>([
    ['a failed write goes to a recovery copy, and the card says where',
      { failSave: '写入库文件失败：/home/demo/vault.kdbx（No space left on device (os error 28)）' },
      '已锁定。最后的改动没能写进库文件（写入库文件失败：/home/demo/vault.kdbx（No space left on device (os error 28)）），已另存一份恢复副本：/home/demo/data/恢复副本-1.kdbx'],
    ['under a lock reason the reason stays in front', { reason: 'idle', failSave: '磁盘满了' },
      APP_TEXTS.lockRecovered('长时间未操作，已锁定', '磁盘满了', '/home/demo/data/恢复副本-1.kdbx')],
    ['a write that throws counts as failed', { throws: '写的路上出了错' },
      APP_TEXTS.lockRecovered('已锁定', '写的路上出了错', '/home/demo/data/恢复副本-1.kdbx')],
    ['when the copy cannot be written either, the card says both', { failSave: '磁盘满了', failRecover: '数据文件夹也满了' },
      '已锁定。最后的改动没能写进磁盘，已经丢失：磁盘满了；恢复副本也没能写出：数据文件夹也满了'],
  ])('at once, without a question: %s', async (_name, c, notice) => {
    const { app, f } = await openApp();
    store.addEntry({ title: '新条目', userName: '', password: 'x', url: '', notes: '', group: '办公' });
    await store.save();
    if (c.failSave) fileHost.failSave = c.failSave;
    if (c.throws) vi.spyOn(store, 'save').mockRejectedValue(new Error(c.throws));
    if (c.failRecover) fileHost.failRecover = c.failRecover;
    await app.lock(c.reason);
    expect(store.isOpen()).toBe(false);
    expect(byId('view-unlock').classList.contains('is-active')).toBe(true);
    expect(f.unlock.notice).toHaveBeenCalledWith(notice, 'err');
    expect(fileHost.recovered).toEqual(c.failRecover ? [] : [new Uint8Array([7, 7, 7])]);
  });

  it('at once, a changed draft in the editor is saved as its own save would, and written', async () => {
    const { app, f } = await openApp();
    const session = store.session();
    f.editor.openCreate();
    f.editor.hasChanges = true;
    f.editor.draftEntry = { id: '', title: '未命名条目', userName: '', password: 'gen-erated-pw', url: '', notes: '', group: '办公', updatedAt: '' };
    const saves = fileHost.saves;
    await app.lock('idle');
    expect(f.editor.close).toHaveBeenCalled();
    expect(session.entries().map((e) => [e.title, e.password])).toContainEqual(['未命名条目', 'gen-erated-pw']);
    expect(fileHost.saves).toBeGreaterThan(saves);
    expect(f.unlock.notice).toHaveBeenCalledWith(APP_TEXTS.lockDraftSaved('长时间未操作，已锁定'));
    expect(fileHost.recovered).toEqual([]);
  });

  it('a label that cannot be read leaves the lock without a notice', async () => {
    const { app, f } = await openApp();
    await app.lock('slept');
    expect(store.isOpen()).toBe(false);
    expect(f.unlock.notice).not.toHaveBeenCalled();
  });

  it('open dialogs and menus go with the lock', async () => {
    const { app, f } = await openApp();
    f.hooks.onDeleteEntry(store.entries()[0]!);
    byId('btn-vault').click();
    expect(document.querySelector('body > .mask:not(#editor-mask)')).not.toBeNull();
    expect(document.querySelector('.ctxmenu')).not.toBeNull();
    await app.lock();
    expect(document.querySelector('body > .mask:not(#editor-mask)')).toBeNull();
    expect(document.querySelector('.ctxmenu')).toBeNull();
    expect(store.entries()).toHaveLength(0);
  });

  it('the host\'s repeated event and a second request make one lock', async () => {
    let onLock: (reason: string) => void = () => {};
    const host = { ...fakeBridge(calls), listenLock: (cb: (r: string) => void) => { onLock = cb; return Promise.resolve(() => {}); } };
    const engine: EngineProbe = { ...NEVER_STARTS, selfTest: async () => 1 };
    const built = build({ calls, store, host, engine });
    await store.open('pw');
    built.app.enterApp();
    await settle();
    const saves = fileHost.saves;
    onLock('idle');
    onLock('idle');
    await built.app.lock();
    await settle();
    expect(fileHost.saves).toBe(saves + 1);
    onLock('idle'); // five seconds later: nothing open, nothing happens
    await settle();
    expect(fileHost.saves).toBe(saves + 1);
    expect(built.f.unlock.prepare.mock.calls.length).toBeLessThanOrEqual(2);
  });

  it('a memory session writes nothing on a lock', async () => {
    const built = build({ calls, store });
    store.attach(new MemorySession(), '内存预览（数据不落盘）');
    const saves = fileHost.saves;
    await built.app.lock();
    expect(fileHost.saves).toBe(saves);
    expect(store.isOpen()).toBe(false);
  });
});

describe('a lock or a quit the user asked for', () => {
  const dialog = () => document.querySelector<HTMLElement>('body > .mask:not(#editor-mask)');
  const title = () => dialog()?.querySelector('h2')?.textContent ?? null;
  const press = (label: string) => {
    const button = [...dialog()!.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label);
    expect(button, label).toBeDefined();
    button!.click();
  };
  const failingSave = async () => {
    fileHost.failSave = '写入库文件失败：/home/demo/vault.kdbx（Operation not permitted (os error 1)）';
    store.addEntry({ title: '没写进去', userName: '', password: '', url: '', notes: '', group: '办公' });
    await settle();
  };

  it('locks and quits at once when nothing would be lost', async () => {
    const { app } = await openApp();
    await app.requestQuit();
    expect(calls).toContain('appQuit true');
    expect(calls).not.toContain('appQuit false');
    byId('btn-lock').click();
    await settle();
    expect(dialog()).toBeNull();
    expect(store.isOpen()).toBe(false);
  });

  it.each<[string, 'lock' | 'quit', string, boolean]>([
    ['Ctrl+L with a draft, 继续编辑', 'lock', '继续编辑', false],
    ['Ctrl+L with a draft, 放弃并锁定', 'lock', '放弃并锁定', true],
    ['a quit with a draft, 继续编辑', 'quit', '继续编辑', false],
    ['a quit with a draft, 放弃并退出', 'quit', '放弃并退出', true],
  ])('%s', async (_name, how, answer, leaves) => {
    const { app, f } = await openApp();
    f.editor.openEdit(store.entries()[0]!);
    f.editor.hasChanges = true;
    f.editor.draftEntry = { ...store.entries()[0]!, title: '改过的标题' };
    const asked = how === 'lock' ? app.requestLock() : app.requestQuit();
    await settle();
    expect(title()).toBe(how === 'lock' ? '锁定前放弃编辑器里的改动？' : '退出前放弃编辑器里的改动？');
    if (how === 'quit') expect(calls).toContain('appQuit false');
    press(answer);
    await asked;
    expect(f.editor.isOpen).toBe(!leaves);
    if (how === 'lock') expect(store.isOpen()).toBe(!leaves);
    else expect(calls.includes('appQuit true')).toBe(leaves);
    // A discarded draft is not saved behind the user's back.
    expect(store.entries().some((e) => e.title === '改过的标题')).toBe(false);
    expect(fileHost.recovered).toEqual([]);
  });

  it.each<[string, 'lock' | 'quit', string, string | null, 'stays' | 'leaves', [string, ...string[]] | null]>([
    ['a lock after a failed save, 取消', 'lock', '取消', null, 'stays', null],
    ['a lock after a failed save, 仍然锁定', 'lock', '仍然锁定', null, 'leaves',
      ['已锁定。最后的改动没能写进磁盘，已经丢失：写入库文件失败：/home/demo/vault.kdbx（Operation not permitted (os error 1)）', 'err']],
    ['a lock after a failed save, 导出副本… to a file', 'lock', '导出副本…', '/media/usb/副本.kdbx', 'leaves',
      ['已锁定。最后的改动没能写进库文件，副本已导出到：/media/usb/副本.kdbx']],
    ['a lock after a failed save, 导出副本… cancelled', 'lock', '导出副本…', null, 'stays', null],
    ['a quit after a failed save, 取消', 'quit', '取消', null, 'stays', null],
    ['a quit after a failed save, 仍然退出', 'quit', '仍然退出', null, 'leaves', null],
    ['a quit after a failed save, 导出副本…', 'quit', '导出副本…', '/media/usb/副本.kdbx', 'leaves', null],
  ])('%s', async (_name, how, answer, exported, outcome, notice) => {
    const { app, f } = await openApp();
    await failingSave();
    f.settings.exportCopy!.mockResolvedValue(exported);
    const savesBefore = fileHost.saves;
    const asked = how === 'lock' ? app.requestLock() : app.requestQuit();
    await settle();
    // One more try first: the disk may have come back.
    expect(fileHost.saves).toBe(savesBefore + 1);
    expect(title()).toBe('改动没能写进磁盘');
    expect(dialog()!.querySelector('.block-v')!.textContent).toBe(
      `最后的改动只在内存里（写入库文件失败：/home/demo/vault.kdbx（Operation not permitted (os error 1)）），${how === 'lock' ? '锁定后' : '退出后'}就没有了。可以先导出一份副本。`);
    press(answer);
    await asked;
    await settle();
    if (how === 'lock') expect(store.isOpen()).toBe(outcome === 'stays');
    else expect(calls.includes('appQuit true')).toBe(outcome === 'leaves');
    if (notice) expect(f.unlock.notice).toHaveBeenCalledWith(...notice);
    // The user's word decides: no copy is made behind it.
    expect(fileHost.recovered).toEqual([]);
  });

  it.each<[string, boolean, string | null, boolean]>([
    ['nothing unsaved: at once', false, null, true],
    ['a failed save, 仍然切换', true, '仍然切换', true],
    ['a failed save, 取消', true, '取消', false],
  ])('a switch to another vault file asks as a lock does: %s', async (_name, failing, answer, goes) => {
    const { f } = await openApp();
    if (failing) await failingSave();
    const asked = f.settingsHost.mayLeave();
    await settle();
    if (answer) {
      expect(title()).toBe('改动没能写进磁盘');
      press(answer);
    } else {
      expect(dialog()).toBeNull();
    }
    await expect(asked).resolves.toBe(goes);
  });

  it('a save that works on the second try locks without a question', async () => {
    const { app } = await openApp();
    await failingSave();
    fileHost.failSave = null;
    await app.requestLock();
    expect(dialog()).toBeNull();
    expect(store.isOpen()).toBe(false);
  });

  it('a lock nobody asked for does not wait for an open question: the copy is made and the vault locks', async () => {
    const { app, f } = await openApp();
    await failingSave();
    const asked = app.requestLock();
    await settle();
    expect(title()).toBe('改动没能写进磁盘');
    await app.lock('idle');
    await asked;
    expect(dialog()).toBeNull();
    expect(store.isOpen()).toBe(false);
    expect(fileHost.recovered).toHaveLength(1);
    expect(f.unlock.notice).toHaveBeenCalledTimes(1);
  });

  it('a click on the failed-save flag writes again', async () => {
    await openApp();
    const flag = byId('save-flag');
    flag.click();
    await settle();
    const saves = fileHost.saves;
    await failingSave();
    expect(flag.classList.contains('is-error')).toBe(true);
    fileHost.failSave = null;
    flag.click();
    await settle();
    expect(fileHost.saves).toBe(saves + 2);
    expect(store.status().saveState).toBe('saved');
    expect(flag.classList.contains('is-saved')).toBe(true);
  });
});

describe('session hooks', () => {
  it('arm with the settings on opening, disarm and clear on closing, once per change', async () => {
    const { app } = await openApp();
    expect(calls.filter((c) => !c.startsWith('lockActivity'))).toEqual([
      'settingsGet', 'lockArm 15 false', 'clipboardConfigure 60',
    ]);
    calls.length = 0;
    store.addEntry({ title: 'x', userName: '', password: '', url: '', notes: '', group: '' });
    await settle();
    expect(calls).toEqual([]);
    await app.lock();
    expect(calls.filter((c) => c.startsWith('lockDisarm') || c.startsWith('clipboardClearNow'))).toEqual([
      'lockDisarm', 'clipboardClearNow',
    ]);
  });

  it('a failed settings read is reported and the vault stays usable', async () => {
    const host = { ...fakeBridge(calls), settingsGet: () => Promise.reject(new Error('读取设置失败')) };
    build({ calls, store, host });
    await store.open('pw');
    await settle();
    expect(calls).toContain('reportError 启用自动锁定失败：读取设置失败');
    expect(store.isOpen()).toBe(true);
  });
});

describe('open notices', () => {
  it('what opening repaired shows once as an info toast after the unlock', async () => {
    const notice = '库里有 2 条记录与前面的记录用了同一个编号，已给它们换了新编号；每条记录都还在，可以分别编辑';
    const repaired = () => Object.assign(fileSession(), { notices: [notice] });
    store = new VaultStore(fileHost, sessions(repaired));
    const { app } = build({ calls, store });
    await store.open('pw');
    app.enterApp();
    const el = byId('toast');
    expect(el.classList.contains('on') && el.classList.contains('info')).toBe(true);
    expect(el.textContent).toBe(notice);
    // The same session entered again (after the acceptance run, say) does not repeat it.
    el.classList.remove('on');
    app.enterApp();
    expect(el.classList.contains('on')).toBe(false);
  });

  it('a session without notices shows no toast', async () => {
    await openApp();
    expect(byId('toast').classList.contains('on')).toBe(false);
  });
});

describe('save flag', () => {
  it('lights while saving, shows saved for two seconds, and toasts each distinct error once', async () => {
    const { f: _f } = await openApp();
    vi.useFakeTimers();
    const flag = byId('save-flag');
    store.addEntry({ title: 'a', userName: '', password: '', url: '', notes: '', group: '' });
    expect(flag.className).toBe('save-flag is-saving is-on');
    expect(flag.title).toBe('保存中…');
    await vi.advanceTimersByTimeAsync(0);
    expect(flag.classList.contains('is-saved')).toBe(true);
    expect(flag.title).toMatch(/^已保存 \d\d:\d\d$/);
    await vi.advanceTimersByTimeAsync(2000);
    expect(flag.classList.contains('is-on')).toBe(false);

    const toast = byId('toast');
    const failOnce = async (title: string) => {
      toast.classList.remove('on');
      store.addEntry({ title, userName: '', password: '', url: '', notes: '', group: '' });
      await vi.advanceTimersByTimeAsync(0);
    };
    fileHost.failSave = '磁盘满了';
    await failOnce('b1');
    expect(flag.className).toBe('save-flag is-error is-on');
    expect(flag.title).toBe('保存失败，改动只在内存里，退出会丢失');
    expect(toast.classList.contains('on')).toBe(true);
    expect(toast.textContent).toBe('保存失败：磁盘满了');
    await failOnce('b2');
    expect(toast.classList.contains('on')).toBe(false);
    fileHost.failSave = '另一个错误';
    await failOnce('b3');
    expect(toast.textContent).toBe('保存失败：另一个错误');
  });
});

describe('activity and input source', () => {
  it('ten seconds of pointer movement send five or six activity reports, never two within 2 s', async () => {
    await openApp();
    vi.useFakeTimers();
    let now = 100_000;
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    calls.length = 0;
    const sent: number[] = [];
    for (let t = 0; t <= 10_000; t += 16) {
      now = 100_000 + t;
      const before = calls.length;
      document.dispatchEvent(new Event('pointermove', { bubbles: true }));
      if (calls.length > before) sent.push(t);
    }
    expect(sent.length).toBeGreaterThanOrEqual(5);
    expect(sent.length).toBeLessThanOrEqual(6);
    for (let i = 1; i < sent.length; i++) expect(sent[i]! - sent[i - 1]!).toBeGreaterThanOrEqual(2000);
  });

  it('tabbing between two password fields keeps ASCII on; a plain field turns it off', async () => {
    let onActive: (a: boolean) => void = () => {};
    const host = { ...fakeBridge(calls), listenWindowActive: (cb: (a: boolean) => void) => { onActive = cb; return Promise.resolve(() => {}); } };
    build({ calls, store, host, engine: { ...NEVER_STARTS, selfTest: async () => 1 } });
    await settle();
    const pw1 = byId('new-pw');
    const pw2 = byId('new-pw2');
    const name = byId('new-name');
    byId('view-unlock').classList.add('is-active');
    const ascii = () => calls.filter((c) => c.startsWith('ascii'));
    pw1.focus();
    pw2.focus();
    expect(ascii()).toEqual(['ascii true', 'ascii true']);
    name.focus();
    expect(ascii()).toEqual(['ascii true', 'ascii true', 'ascii false']);
    pw1.focus();
    onActive(false);
    expect(document.body.classList.contains('is-blurred')).toBe(true);
    onActive(true);
    expect(document.body.classList.contains('is-blurred')).toBe(false);
    expect(ascii().slice(-3)).toEqual(['ascii true', 'ascii false', 'ascii true']);
  });
});

describe('category actions', () => {
  async function answerGroupDialog(name: string | null, color: string | null | 'keep'): Promise<void> {
    await settle();
    const input = document.querySelector<HTMLInputElement>('#group-name')!;
    if (name !== null) {
      input.value = name;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
    if (color !== 'keep') document.querySelector<HTMLElement>(`.palette-sw[data-color="${color ?? ''}"]`)!.click();
    document.querySelector<HTMLElement>('.mask [data-role="ok"]')!.click();
    await settle();
  }

  const toastText = () => (byId('toast').classList.contains('on') ? byId('toast').textContent : null);

  it.each([
    ['name and colour', '办公室', DOT_COLORS[3], '已更新分类“办公室”'],
    ['only the name', '办公室', 'keep', '已改名为“办公室”'],
    ['only the colour', null, DOT_COLORS[3], '已设置颜色'],
    ['back to automatic', null, null, '已改回自动色'],
    ['nothing', null, 'keep', null],
  ] as const)('editing %s', async (_what, name, color, expected) => {
    const { f } = await openApp();
    if (color === null) store.setGroupColor('办公', DOT_COLORS[1]);
    await settle();
    byId('toast').classList.remove('on');
    const saves = fileHost.saves;
    f.hooks.onEditGroup('办公');
    await answerGroupDialog(name, color);
    await settle();
    expect(toastText()).toBe(expected);
    if (expected === null) expect(fileHost.saves).toBe(saves);
    if (name !== null) expect(f.vault.selectGroup).toHaveBeenCalledWith(name);
  });

  it('deleting asks with the count, or with the empty text', async () => {
    const { f } = await openApp();
    f.hooks.onDeleteGroup('办公');
    await settle();
    const dialog = () => document.querySelector('body > .mask:not(#editor-mask)')!;
    expect(dialog().textContent).toContain('分类“办公”里的 1 条会移入“未分类”，不会被删除。');
    dialog().querySelector<HTMLElement>('[data-role="ok"]')!.click();
    await settle();
    expect(store.groups()).not.toContain('办公');
    expect(f.vault.selectGroup).toHaveBeenCalledWith('全部');
    f.hooks.onDeleteGroup('服务器');
    await settle();
    expect(dialog().textContent).toContain('这个分类是空的，删除后不能撤销。');
  });

  it('a refused order is toasted and redrawn', async () => {
    const { f } = await openApp();
    f.vault.refresh!.mockClear();
    f.hooks.onReorderGroups(['办公']);
    expect(toastText()).toBe('排序请求与当前分类对不上，已放弃');
    expect(f.vault.refresh).toHaveBeenCalledTimes(1);
  });

  it('a new category from the editor is not selected in the list behind it', async () => {
    const { f } = await openApp();
    const created = f.editorHost.onNewCategory();
    await answerGroupDialog('新分类', 'keep');
    expect(await created).toBe('新分类');
    expect(f.vault.selectGroup).not.toHaveBeenCalled();
    expect(toastText()).toBe('已新建分类“新分类”');
  });

  it('saving a new entry reveals it; a failed update is toasted and redrawn', async () => {
    const { f } = await openApp();
    const entry: VaultEntry = { id: '', title: '新', userName: '', password: '', url: '', notes: '', group: '办公', updatedAt: '' };
    f.editorHost.onSave(entry);
    const created = store.entries().find((e) => e.title === '新')!;
    expect(f.vault.reveal).toHaveBeenCalledWith(created.id);
    f.editorHost.onSave({ ...entry, id: 'mem-404' });
    expect(toastText()).toBe('这条记录已经不在库里了');
    expect(f.vault.refresh).toHaveBeenCalled();
  });
});

describe('bottom bar', () => {
  it.each([
    [false, ['切换密码库…', '在文件管理器中显示']],
    [true, ['切换密码库…', '在文件管理器中显示', '用默认位置']],
  ])('the current-vault menu when configured=%s', async (configured, items) => {
    fileHost.info = () => ({ path: VAULT_PATH, exists: true, size: 10, modifiedAt: 0, configured });
    await openApp();
    byId('btn-vault').click();
    expect([...document.querySelectorAll('.ctxmenu button')].map((b) => b.textContent)).toEqual(items);
    expect(byId('vault-name').textContent).toBe('测试库');
    expect(byId('btn-vault').title).toBe(`测试库\n${VAULT_PATH}\n点击切换密码库`);
  });
});

describe('the start', () => {
  it('an engine that fails its probe is reported, and the start still ends with its report', async () => {
    const engine: EngineProbe = {
      describe: () => {
        throw new Error('KDBX 引擎脚本没有加载');
      },
      selfTest: async () => 1,
      install: () => {},
      installed: () => false,
    };
    const { app, f } = build({ calls, store, engine });
    await app.started;
    expect(calls).toContain('reportError 引擎自检失败：KDBX 引擎脚本没有加载');
    const sent = calls.find((c) => c.startsWith('reportBoot '))!;
    const report = JSON.parse(JSON.parse(sent.slice('reportBoot '.length)));
    expect(Object.keys(report)).toEqual([
      'environment', 'devFlags', 'engine', 'wasmSelfTestMs', 'argon2Injected', 'firstPaintMs', 'viewSwitch',
      'shellGeometry', 'uiAffordances', 'editorCategory', 'unlockGeometry', 'unlockParts', 'vault', 'totalMs', 'checkedAt',
    ]);
    expect(report.engine).toBeNull();
    expect(report.argon2Injected).toBe(false);
    expect(report.editorCategory).toBeNull();
    expect(report.vault['数据来源']).toBe('磁盘');
    // It ends where a start without a vault ends: the unlock view, prepared.
    expect(byId('view-unlock').classList.contains('is-active')).toBe(true);
    expect(f.unlock.prepare).toHaveBeenCalledTimes(2);
  });
});
