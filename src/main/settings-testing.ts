// The settings controller over the page's own panel, with stand-ins for the
// store and the bridge: what the settings modules' tests build it with. Every
// test file that imports it gets a fresh document before each test.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, vi } from 'vitest';
import type { AppConfig, BackupRun, BackupStatus, SettingsPatch, VaultInfo } from '../host';
import type { HostFailure } from '../errors';
import type { PresetName } from '../vault/kdf';
import type { HeaderInfo } from '../vault/session';
import type { VaultStatus } from '../vault/store';
import { SettingsView, type CheckState } from '../views/settings';
import type { MoveDialogOptions, MoveOutcome } from '../views/settings/move-dialog';
import { deferred } from '../views/testing';
import type { SettingsBridge, SettingsHost, SettingsStore } from './contracts';
import { createSettings } from './settings';

const html = readFileSync(path.resolve(__dirname, '../../index.html'), 'utf8');
export const VAULT = '/home/u/Library/Application Support/Kestrelane密码管理/vault.kdbx';

export const DEFAULTS: AppConfig = {
  autoLockMinutes: 5, clipboardClearSeconds: 30, kdfPreset: '均衡', backupDir: null, backupAuto: true, keepVersions: 10,
  lockOnSleep: true, lastOpenedVault: null, lastBackupAt: null, lastBackupError: null,
};

export const HEADER: HeaderInfo = { version: '4.0', memoryMiB: 256, iterations: 3, parallelism: 4, preset: '均衡', cipher: 'AES-256-CBC' };

export class FakeStore implements SettingsStore {
  open = true;
  name = '工作库';
  header: HeaderInfo = { ...HEADER };
  state: VaultStatus = {
    path: VAULT, exists: true, size: 2048, modifiedAt: 1, configured: false, saveState: 'idle', savedAt: null, error: null, backup: null,
  };
  listeners: ((s: VaultStatus) => void)[] = [];
  rebuilds: { kind: string; args: unknown[]; done: ReturnType<typeof deferred<void>> }[] = [];
  switched: (string | null)[] = [];
  exported: string[] = [];
  unsaved = false;
  copies: string[] = [];

  theirsCopies() {
    return [...this.copies];
  }

  subscribe(l: (s: VaultStatus) => void) {
    this.listeners.push(l);
    l(this.status());
    return () => {};
  }
  announce() {
    for (const l of this.listeners) l(this.status());
  }
  isOpen() {
    return this.open;
  }
  status() {
    return { ...this.state };
  }
  get vaultName() {
    return this.open ? this.name : '';
  }
  session() {
    if (!this.open) throw new Error('密码库还没有解锁');
    return { header: () => this.header };
  }
  renameVault(name: string) {
    this.name = name;
    return name;
  }
  async moveTo(dir: string): Promise<MoveOutcome> {
    return { path: `${dir}/vault.kdbx`, versions: 3 };
  }
  async save() {}
  async exportTo(p: string) {
    this.exported.push(p);
    return 1536;
  }
  async switchPath(p: string | null): Promise<VaultInfo> {
    this.switched.push(p);
    this.open = false;
    return { path: p ?? VAULT, exists: true, size: 1, modifiedAt: 1, configured: p !== null };
  }
  private rebuild(kind: string, args: unknown[]) {
    const done = deferred<void>();
    this.rebuilds.push({ kind, args, done });
    return done.promise;
  }
  changePreset(current: string, preset: PresetName) {
    return this.rebuild('preset', [current, preset]);
  }
  changeMasterPassword(current: string, next: string) {
    return this.rebuild('password', [current, next]);
  }
}

/** The host in miniature: a settings record that patches merge into, and a call log. */
export class FakeBridge implements SettingsBridge {
  inHost = true;
  config: AppConfig = { ...DEFAULTS };
  status: BackupStatus | null = null;
  calls: [string, ...unknown[]][] = [];
  failUpdate: string | HostFailure | null = null;
  folder: string | null = null;
  vaultFile: string | null = null;
  versions = 0;
  moveOutcome: MoveOutcome | null = null;
  run: BackupRun | Error | null = null;
  update: CheckState = { kind: 'latest' };
  version = '1.2.2';

  /** Paths that exist, for `vault_info` with a path. */
  present = new Set<string>();

  names() {
    return this.calls.map((c) => c[0]);
  }
  async vaultInfo(path?: string | null): Promise<VaultInfo> {
    this.calls.push(['vault_info', path]);
    const p = path ?? VAULT;
    return { path: p, exists: this.present.has(p), size: 1, modifiedAt: 1, configured: false };
  }
  async settingsGet() {
    this.calls.push(['settings_get']);
    return { ...this.config };
  }
  async settingsUpdate(patch: SettingsPatch) {
    this.calls.push(['settings_update', patch]);
    if (this.failUpdate) throw this.failUpdate;
    this.config = { ...this.config, ...patch };
    return { ...this.config };
  }
  /** What the auto-lock's owner sends when the panel hands it changed settings. */
  async lockConfigure(minutes: number, onSleep: boolean) {
    this.calls.push(['lock_configure', minutes, onSleep]);
  }
  async clipboardConfigure(seconds: number) {
    this.calls.push(['clipboard_configure', seconds]);
  }
  async backupStatus(): Promise<BackupStatus> {
    this.calls.push(['backup_status']);
    return this.status ?? {
      configured: this.config.backupDir !== null, auto: this.config.backupAuto, dir: this.config.backupDir,
      keepVersions: this.config.keepVersions, lastAt: null, lastError: null, stale: false,
    };
  }
  async backupRun(manual: boolean): Promise<BackupRun> {
    this.calls.push(['backup_run', manual]);
    if (this.run instanceof Error) throw this.run;
    return this.run!;
  }
  async pickBackupDir() {
    this.calls.push(['pick_backup_dir']);
    return this.folder;
  }
  async vaultVersions() {
    this.calls.push(['vault_versions']);
    return Array.from({ length: this.versions }, (_, i) => ({ path: `/v${i}`, name: `v${i}`, size: 1, modifiedAt: 1 }));
  }
  async revealInFinder(p: string) {
    this.calls.push(['reveal', p]);
  }
  async pickVaultFile() {
    this.calls.push(['pick_vault_file']);
    return this.vaultFile;
  }
  async pickSavePath(name: string) {
    this.calls.push(['pick_save_path', name]);
    return '/tmp/out/copy.kdbx';
  }
  async appVersion() {
    if (!this.inHost) throw new Error('读取版本号需要应用环境，浏览器预览里不可用');
    return this.version;
  }
  async openExternal(url: string) {
    this.calls.push(['open_external', url]);
  }
  reportError(message: string) {
    this.calls.push(['report_error', message]);
  }
  moveOptions: MoveDialogOptions | null = null;
  async moveDialog(options: MoveDialogOptions) {
    this.moveOptions = options;
    this.calls.push(['move_dialog', options.source, options.fileName, options.versions]);
    return this.moveOutcome;
  }
  async checkUpdate(version: string) {
    this.calls.push(['check_update', version]);
    return this.update;
  }
}

export const flush = async () => {
  for (let i = 0; i < 8; i++) await new Promise((r) => setTimeout(r, 0));
};
export const $ = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
export const toastText = () => $('#toast').textContent;
export const toastKind = () => ['ok', 'err', 'info'].find((k) => $('#toast').classList.contains(k));
export const choose = (sel: string, value: string) => {
  const el = $<HTMLSelectElement>(sel);
  el.value = value;
  el.dispatchEvent(new Event('change'));
};
export const flip = (sel: string) => {
  const el = $<HTMLInputElement>(sel);
  el.checked = !el.checked;
  el.dispatchEvent(new Event('change'));
};
/** The dialog on top (the document's own editor mask is not one). */
export const DIALOG = 'body > .mask:not(#editor-mask):last-of-type';
export const modalOk = () => $<HTMLButtonElement>(`${DIALOG} [data-role="ok"]`).click();
export const typeInto = (sel: string, value: string) => {
  const el = $<HTMLInputElement>(sel);
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
};

/** The controller over the page's panel and the stand-ins, settled, with the start's calls forgotten. */
export async function mount(over: {
  bridge?: Partial<FakeBridge>;
  store?: Partial<FakeStore>;
  mayLeave?: () => Promise<boolean>;
  afterChanged?: SettingsHost['afterChanged'];
} = {}) {
  const bridge = Object.assign(new FakeBridge(), over.bridge);
  const store = Object.assign(new FakeStore(), over.store);
  const switched = vi.fn();
  const settings = createSettings({
    view: (hooks) => new SettingsView(hooks),
    store,
    host: {
      onVaultSwitched: switched,
      configureLock: (minutes, onSleep) => bridge.lockConfigure(minutes, onSleep),
      ...(over.mayLeave ? { mayLeave: over.mayLeave } : {}),
      ...(over.afterChanged ? { afterChanged: over.afterChanged } : {}),
    },
    bridge,
  });
  await flush();
  bridge.calls = [];
  return { settings, bridge, store, switched };
}

beforeEach(() => {
  document.documentElement.innerHTML = html.replace(/^[\s\S]*?<html[^>]*>/, '').replace(/<\/html>[\s\S]*$/, '');
});
afterEach(() => {
  document.body.innerHTML = '';
});
