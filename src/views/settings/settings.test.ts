// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppConfig, BackupRun, BackupStatus, SettingsPatch, VaultInfo } from '../../host';
import type { CheckState } from './update';
import type { MoveDialogOptions, MoveOutcome } from './move-dialog';
import type { PresetName } from '../../vault/kdf';
import { WrongPasswordError, type HeaderInfo } from '../../vault/session';
import { FileChangedError, type VaultStatus } from '../../vault/store';
import { backupView, locationMarkup, SettingsView, type ChangedWay, type SettingsBridge, type SettingsHost, type SettingsStore } from './index';

const html = readFileSync(path.resolve(__dirname, '../../../index.html'), 'utf8');
const VAULT = '/home/u/Library/Application Support/Kestrelane密码管理/vault.kdbx';

const DEFAULTS: AppConfig = {
  autoLockMinutes: 5, clipboardClearSeconds: 30, kdfPreset: '均衡', backupDir: null, backupAuto: true, keepVersions: 10,
  lockOnSleep: true, lastOpenedVault: null, lastBackupAt: null, lastBackupError: null,
};

const HEADER: HeaderInfo = { version: '4.0', memoryMiB: 256, iterations: 3, parallelism: 4, preset: '均衡', cipher: 'AES-256-CBC' };

interface Deferred {
  promise: Promise<void>;
  resolve: () => void;
  reject: (err: unknown) => void;
}
function deferred(): Deferred {
  let resolve!: () => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

class FakeStore implements SettingsStore {
  open = true;
  name = '工作库';
  header: HeaderInfo = { ...HEADER };
  state: VaultStatus = {
    path: VAULT, exists: true, size: 2048, modifiedAt: 1, configured: false, saveState: 'idle', savedAt: null, error: null, backup: null,
  };
  listeners: ((s: VaultStatus) => void)[] = [];
  rebuilds: { kind: string; args: unknown[]; done: Deferred }[] = [];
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
    const done = deferred();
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
class FakeBridge implements SettingsBridge {
  inHost = true;
  config: AppConfig = { ...DEFAULTS };
  status: BackupStatus | null = null;
  calls: [string, ...unknown[]][] = [];
  failUpdate: string | null = null;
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

const flush = async () => {
  for (let i = 0; i < 8; i++) await new Promise((r) => setTimeout(r, 0));
};
const $ = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector<T>(sel)!;
const toastText = () => $('#toast').textContent;
const toastKind = () => ['ok', 'err', 'info'].find((k) => $('#toast').classList.contains(k));
const choose = (sel: string, value: string) => {
  const el = $<HTMLSelectElement>(sel);
  el.value = value;
  el.dispatchEvent(new Event('change'));
};
const flip = (sel: string) => {
  const el = $<HTMLInputElement>(sel);
  el.checked = !el.checked;
  el.dispatchEvent(new Event('change'));
};
/** The dialog on top (the document's own editor mask is not one). */
const DIALOG = 'body > .mask:not(#editor-mask):last-of-type';
const modalOk = () => $<HTMLButtonElement>(`${DIALOG} [data-role="ok"]`).click();
const typeInto = (sel: string, value: string) => {
  const el = $<HTMLInputElement>(sel);
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
};

async function mount(over: {
  bridge?: Partial<FakeBridge>;
  store?: Partial<FakeStore>;
  mayLeave?: () => Promise<boolean>;
  afterChanged?: SettingsHost['afterChanged'];
} = {}) {
  const bridge = Object.assign(new FakeBridge(), over.bridge);
  const store = Object.assign(new FakeStore(), over.store);
  const switched = vi.fn();
  const host: SettingsHost = { onVaultSwitched: switched, ...(over.mayLeave ? { mayLeave: over.mayLeave } : {}), ...(over.afterChanged ? { afterChanged: over.afterChanged } : {}) };
  const view = new SettingsView(store, host, bridge);
  await flush();
  bridge.calls = [];
  return { view, bridge, store, switched };
}

beforeEach(() => {
  document.documentElement.innerHTML = html.replace(/^[\s\S]*?<html[^>]*>/, '').replace(/<\/html>[\s\S]*$/, '');
});
afterEach(() => {
  document.body.innerHTML = '';
});

describe('settings', () => {
  it('shows what the file holds, with an extra option for a kept-version count outside the steps', async () => {
    const { bridge } = await mount({ bridge: { config: { ...DEFAULTS, autoLockMinutes: 30, clipboardClearSeconds: 0, keepVersions: 7, lockOnSleep: false, backupAuto: false } } });
    expect($<HTMLSelectElement>('#set-autolock').value).toBe('30');
    expect($<HTMLSelectElement>('#set-clipclear').value).toBe('0');
    expect($<HTMLInputElement>('#set-lockonsleep').checked).toBe(false);
    expect($<HTMLInputElement>('#set-backup-auto').checked).toBe(false);
    const keep = $<HTMLSelectElement>('#set-keep');
    expect(keep.value).toBe('7');
    expect(keep.selectedOptions[0]!.textContent).toBe('7 份（当前）');

    choose('#set-keep', '10');
    await flush();
    expect(bridge.calls[0]).toEqual(['settings_update', { keepVersions: 10 }]);
    expect([...keep.options].map((o) => o.value)).toEqual(['1', '3', '5', '10', '20', '50']);
  });

  it.each<[string, () => void, unknown[][]]>([
    ['auto-lock', () => choose('#set-autolock', '15'), [['settings_update', { autoLockMinutes: 15, lockOnSleep: true }], ['lock_configure', 15, true]]],
    ['lock on sleep', () => flip('#set-lockonsleep'), [['settings_update', { autoLockMinutes: 5, lockOnSleep: false }], ['lock_configure', 5, false]]],
    ['pasteboard clearing', () => choose('#set-clipclear', '60'), [['settings_update', { clipboardClearSeconds: 60 }], ['clipboard_configure', 60]]],
    ['automatic mirror', () => flip('#set-backup-auto'), [['settings_update', { backupAuto: false }]]],
  ])('%s patches only its keys and then tells the running service', async (_label, act, expected) => {
    const { bridge } = await mount();
    act();
    await flush();
    expect(bridge.calls.filter((c) => c[0] !== 'backup_status')).toEqual(expected);
  });

  it.each<[string, () => void, string, unknown[][]]>([
    ['auto-lock', () => choose('#set-autolock', '15'), '保存自动锁定设置失败', [['lock_configure', 15, true]]],
    ['pasteboard clearing', () => choose('#set-clipclear', '15'), '保存剪贴板设置失败', [['clipboard_configure', 15]]],
    ['automatic mirror', () => flip('#set-backup-auto'), '保存“自动镜像”开关失败', []],
    ['kept versions', () => choose('#set-keep', '3'), '保存历史版本上限失败', []],
  ])('a failed save of %s says so and puts the controls back to the file', async (_label, act, hint, service) => {
    const { bridge } = await mount();
    bridge.failUpdate = '保存设置失败：Read-only file system (os error 30)';
    act();
    await flush();
    expect(toastText()).toBe(`${hint}：保存设置失败：磁盘是只读的`);
    expect(toastKind()).toBe('err');
    expect(bridge.calls.filter((c) => c[0] === 'settings_get')).toHaveLength(1);
    expect(bridge.calls.filter((c) => c[0] === 'lock_configure' || c[0] === 'clipboard_configure')).toEqual(service);
    expect($<HTMLSelectElement>('#set-autolock').value).toBe('5');
    expect($<HTMLSelectElement>('#set-clipclear').value).toBe('30');
    expect($<HTMLInputElement>('#set-backup-auto').checked).toBe(true);
    expect($<HTMLSelectElement>('#set-keep').value).toBe('10');
  });

  it('redraws from the answer, which the host may have snapped', async () => {
    const { bridge } = await mount();
    bridge.settingsUpdate = async (patch) => {
      bridge.config = { ...bridge.config, ...patch, keepVersions: 50 };
      return { ...bridge.config };
    };
    choose('#set-keep', '20');
    await flush();
    expect($<HTMLSelectElement>('#set-keep').value).toBe('50');
  });
});

describe('without a host', () => {
  it('shows "—" and "读取中…", keeps a changed control as chosen, and says what needs the app', async () => {
    const { bridge } = await mount({ bridge: { inHost: false } });
    expect($('#set-version').textContent).toBe('—');
    expect($('#set-backup-last').textContent).toBe('读取中…');
    expect($('#set-backup-state').textContent).toBe('—');
    expect($('#set-backup-path').textContent).toBe('—');
    expect($<HTMLButtonElement>('#set-backup-now').disabled).toBe(true);
    expect($('#set-move-sub').textContent).toBe('');

    choose('#set-autolock', '15');
    await flush();
    expect(toastText()).toBe('浏览器预览里改不了设置，请在应用里试');
    expect(toastKind()).toBe('info');
    expect($<HTMLSelectElement>('#set-autolock').value).toBe('15');

    $('#set-check-update').click();
    await flush();
    expect(toastText()).toBe('浏览器预览里检查不了更新，请在应用里试');
    expect(bridge.calls).toEqual([]);
  });
});

describe('backup', () => {
  const base: BackupStatus = { configured: true, auto: true, dir: '/Volumes/nas/备份', keepVersions: 10, lastAt: null, lastError: null, stale: false };
  const now = new Date(2025, 5, 10, 12, 0, 0);
  const today = '2025-06-10T09:05:00+00:00';
  const todayText = `今天 ${String(new Date(today).getHours()).padStart(2, '0')}:05`;
  it.each<[string, BackupStatus | null, ReturnType<typeof backupView>]>([
    ['unknown', null, { pill: '—', pillClass: null, last: '读取中…' }],
    ['no folder', { ...base, configured: false, dir: null, lastAt: today }, { pill: '未启用', pillClass: 'warn', last: '—' }],
    ['an error with an old success', { ...base, lastAt: today, lastError: '备份目录不可用', stale: true }, { pill: '超过 24 小时未成功', pillClass: 'bad', last: `${todayText} · 备份目录不可用` }],
    ['an error after a recent success', { ...base, lastAt: today, lastError: '写入备份失败', stale: false }, { pill: '上次备份失败', pillClass: 'bad', last: `${todayText} · 写入备份失败` }],
    ['an error and never a success', { ...base, lastError: '备份目录不可用' }, { pill: '上次备份失败', pillClass: 'bad', last: '从未成功 · 备份目录不可用' }],
    ['never mirrored', base, { pill: '等待首次备份', pillClass: null, last: '保存或立即备份后开始' }],
    ['stale', { ...base, lastAt: today, stale: true }, { pill: '超过 24 小时未成功', pillClass: 'bad', last: todayText }],
    ['healthy', { ...base, lastAt: today }, { pill: '正常', pillClass: 'ok', last: todayText }],
  ])('%s', (_label, status, expected) => {
    expect(backupView(status, now)).toEqual(expected);
  });

  it('draws the folder, the pill class and the buttons from the status', async () => {
    const { store } = await mount({ bridge: { status: { ...base, lastError: '备份目录不可用', stale: true } } });
    store.announce();
    await flush();
    expect($('#set-backup-path').textContent).toBe('…/nas/备份');
    expect($('#set-backup-path').title).toBe('/Volumes/nas/备份');
    expect($('#set-backup-state').className).toBe('pill bad');
    expect($<HTMLButtonElement>('#set-backup-now').disabled).toBe(false);
    expect($('#set-backup-pick').textContent).toBe('更改…');
  });

  it('opens the chooser at once without a folder, and says where the new folder is', async () => {
    const { bridge } = await mount({ bridge: { folder: '/mnt/backup/kv', config: { ...DEFAULTS, backupAuto: false } } });
    $('#set-backup-pick').click();
    await flush();
    expect(bridge.names().slice(0, 3)).toEqual(['backup_status', 'pick_backup_dir', 'settings_update']);
    expect(bridge.calls[2]).toEqual(['settings_update', { backupDir: '/mnt/backup/kv' }]);
    expect(toastText()).toBe('备份目录已设为 …/backup/kv');
    expect($('#set-backup-state').textContent).toBe('等待首次备份');
    expect($('#set-backup-state').className).toBe('pill');
  });

  const foreign = '备份目录里已有同名文件 /mnt/backup/kv/vault.kdbx，它不是这个库的备份，没有覆盖。请换一个备份目录，或把那个文件移走。';
  it.each<[string, { auto?: boolean; open?: boolean; run?: BackupRun }, boolean, string, string]>([
    ['a first copy is made at once', { run: { status: { ...base }, outcome: { dest: '/mnt/backup/kv/vault.kdbx', bytes: 10, unchanged: false, rotated: null, pruned: 0 }, skipped: null, error: null } },
      true, '备份目录已设为 …/backup/kv', 'ok'],
    ['a file of that name that is not this vault\'s is said at once', { run: { status: { ...base }, outcome: null, skipped: null, error: foreign } },
      true, foreign, 'err'],
    ['no copy while mirroring is off', { auto: false }, false, '备份目录已设为 …/backup/kv', 'ok'],
    ['no copy without an open vault', { open: false }, false, '备份目录已设为 …/backup/kv', 'ok'],
  ])('a chosen folder: %s', async (_label, c, ran, text, kind) => {
    const { bridge } = await mount({
      bridge: { folder: '/mnt/backup/kv', config: { ...DEFAULTS, backupAuto: c.auto ?? true }, ...(c.run ? { run: c.run } : {}) },
      store: { open: c.open ?? true },
    });
    $('#set-backup-pick').click();
    await flush();
    expect(bridge.calls.some((call) => call[0] === 'backup_run' && call[1] === false)).toBe(ran);
    expect(toastText()).toBe(text);
    expect(toastKind()).toBe(kind);
  });

  it('offers change and clear with a folder; clearing saves null without a success toast', async () => {
    const { bridge } = await mount({ bridge: { config: { ...DEFAULTS, backupDir: '/mnt/b' } } });
    $('#set-backup-pick').click();
    await flush();
    const items = [...document.querySelectorAll<HTMLButtonElement>('.ctxmenu button')];
    expect(items.map((b) => b.textContent)).toEqual(['更改目录…', '清除备份目录']);
    $('#toast').textContent = '';
    items[1]!.click();
    await flush();
    expect(bridge.calls.find((c) => c[0] === 'settings_update')).toEqual(['settings_update', { backupDir: null }]);
    expect(toastText()).toBe('');
    expect($('#set-backup-state').textContent).toBe('未启用');
    expect($('#set-backup-pick').textContent).toBe('选择…');
  });

  const status = { ...base };
  it.each<[string, BackupRun | Error, string, string]>([
    ['a failed run', { status, outcome: null, skipped: null, error: '备份目录不可用（Synology Drive 客户端可能没运行或没登录）：/mnt/b' }, '备份失败（库已保存）：备份目录不可用（Synology Drive 客户端可能没运行或没登录）：/mnt/b', 'err'],
    ['a skip', { status, outcome: null, skipped: '还没有设置备份目录', error: null }, '还没有设置备份目录', 'info'],
    ['an unchanged copy', { status, outcome: { dest: '/mnt/b/vault.kdbx', bytes: 10, unchanged: true, rotated: null, pruned: 0 }, skipped: null, error: null }, '备份目录里已是最新，没有产生新的历史版本', 'info'],
    ['a copy', { status, outcome: { dest: '/mnt/nas/b/vault.kdbx', bytes: 1536, unchanged: false, rotated: null, pruned: 0 }, skipped: null, error: null }, '已备份 1.5 KB 到 …/b/vault.kdbx', 'ok'],
    ['a thrown failure', new Error('执行备份需要应用环境，浏览器预览里不可用'), '备份失败：执行备份需要应用环境，浏览器预览里不可用', 'err'],
  ])('backup now reports %s', async (_label, run, text, kind) => {
    const { bridge } = await mount({ bridge: { run, config: { ...DEFAULTS, backupDir: '/mnt/b' } } });
    $('#set-backup-now').click();
    await flush();
    expect(bridge.calls[0]).toEqual(['backup_run', true]);
    expect(toastText()).toBe(text);
    expect(toastKind()).toBe(kind);
    expect($<HTMLButtonElement>('#set-backup-now').disabled).toBe(false);
  });
});

describe('vault file rows', () => {
  it.each([
    [VAULT, true, 2048, '<span class="m">…</span><span class="d">/Application Support/Kestrelane密码管理/</span><span class="f">vault.kdbx</span><span class="d"> · 2.0 KB</span>'],
    ['/tmp/a/v.kdbx', true, 0, '<span class="d">/tmp/a/</span><span class="f">v.kdbx</span>'],
    ['/v.kdbx', false, 100, '<span class="d">/</span><span class="f">v.kdbx</span>'],
    ['/x/<b>/a&b.kdbx', true, 3, '<span class="d">/x/&lt;b&gt;/</span><span class="f">a&amp;b.kdbx</span><span class="d"> · 3 B</span>'],
    ['', false, 0, '<span class="f">—</span>'],
  ])('location line of %s', (p, exists, size, markup) => {
    expect(locationMarkup(p, exists, size)).toBe(markup);
  });

  it('shows name, location and move hint, and disables what needs an open vault or an existing file', async () => {
    const { store, bridge } = await mount({ bridge: { versions: 4 } });
    store.announce();
    await flush();
    expect($('#set-vault-name').textContent).toBe('工作库');
    expect($('#set-vault-path').title).toBe(VAULT);
    expect($('#set-move-sub').textContent).toBe('同目录的 4 份历史版本一起移动');
    expect($<HTMLButtonElement>('#set-rename-vault').disabled).toBe(false);
    expect($<HTMLButtonElement>('#set-export').disabled).toBe(false);

    bridge.versions = 0;
    store.open = false;
    store.state = { ...store.state, exists: false };
    store.announce();
    await flush();
    expect($('#set-move-sub').textContent).toBe('');
    expect($('#set-vault-name').textContent).toBe('vault.kdbx');
    for (const id of ['#set-rename-vault', '#set-export', '#set-reveal', '#set-move', '#set-kdf-change', '#set-change-pw']) {
      expect($<HTMLButtonElement>(id).disabled).toBe(true);
    }
    expect($('#set-kdf-current').textContent).toBe('库还没打开');
  });

  it('names the copies of another program\'s content that keeping both made, while they exist', async () => {
    const kept = '/home/u/vault-其他程序的版本-20261217-1210.kdbx';
    const { store, bridge } = await mount();
    expect($('#set-theirs-row').classList.contains('hidden')).toBe(true);
    store.copies = [kept, '/home/u/vault-其他程序的版本-gone.kdbx'];
    bridge.present.add(kept);
    store.announce();
    await flush();
    expect($('#set-theirs-row').classList.contains('hidden')).toBe(false);
    expect($('#set-theirs').textContent).toBe(`保留两份时另存的其他程序写的内容：${kept}。可以用“切换密码库…”打开`);
    bridge.present.delete(kept);
    store.announce();
    await flush();
    expect($('#set-theirs-row').classList.contains('hidden')).toBe(true);
  });

  it('renames inside the vault, refusing the unchanged name', async () => {
    const { store } = await mount();
    $('#set-rename-vault').click();
    await flush();
    expect($<HTMLInputElement>('#prompt-inp').value).toBe('工作库');
    modalOk();
    expect($('[data-role="err"]').textContent).toBe('与当前库名相同');
    $<HTMLInputElement>('#prompt-inp').value = ' 公司凭据 ';
    modalOk();
    await flush();
    expect(store.name).toBe('公司凭据');
    expect(toastText()).toBe('库名已改为“公司凭据”');
  });

  it('moves through the dialog with the counted versions and says where the vault went', async () => {
    const { bridge } = await mount({ bridge: { versions: 3, moveOutcome: { path: '/dev/shm/kv/vault.kdbx', versions: 3 } } });
    $('#set-move').click();
    await flush();
    expect(bridge.calls.find((c) => c[0] === 'move_dialog')).toEqual(['move_dialog', VAULT, 'vault.kdbx', 3]);
    expect(toastText()).toBe('已移动到 …/kv/vault.kdbx · 历史版本 3 份一起移过去');
    expect(toastKind()).toBe('ok');
  });

  it('a move writes first only what the file lacks, stops when that write fails, and asks the controller about another program\'s write', async () => {
    const afterChanged = vi.fn(async (): Promise<ChangedWay> => 'stay');
    const { store, bridge } = await mount({ afterChanged });
    const save = vi.spyOn(store, 'save');
    $('#set-move').click();
    await flush();
    const options = bridge.moveOptions!;
    await options.prepare();
    expect(save).not.toHaveBeenCalled();
    store.unsaved = true;
    save.mockImplementation(async () => {
      store.state = { ...store.state, saveState: 'error', error: `库文件已被其他程序修改，没有覆盖：${VAULT}` };
    });
    await expect(options.prepare()).rejects.toThrow(`库文件已被其他程序修改，没有覆盖：${VAULT}`);
    await options.afterChanged!();
    expect(afterChanged).toHaveBeenCalledWith('move');
  });

  it('exports under the proposed name', async () => {
    const { bridge, store } = await mount();
    $('#set-export').click();
    await flush();
    expect(bridge.calls[0]![0]).toBe('pick_save_path');
    expect(bridge.calls[0]![1]).toMatch(/^工作库-\d{4}-\d\d-\d\d\.kdbx$/);
    expect(store.exported).toEqual(['/tmp/out/copy.kdbx']);
    expect(toastText()).toBe('已导出 1.5 KB：…/out/copy.kdbx');
  });

  it.each([
    ['the current file', VAULT, false],
    ['the current file written decomposed', VAULT.normalize('NFD'), false],
    ['another file', '/media/usb/other.kdbx', true],
  ])('switching to %s asks first only when it differs', async (_label, chosen, asks) => {
    const { store, switched, view } = await mount({ bridge: { vaultFile: chosen } });
    const done = view.openOtherVault();
    await flush();
    if (asks) {
      expect($(`${DIALOG} .block-v`).textContent).toBe(`将切换到：\n${chosen}\n\n当前库会先保存，然后锁定。以后要回到 …/Kestrelane密码管理/vault.kdbx 需要重新输入它的主密码。`);
      modalOk();
    }
    await done;
    expect(store.switched).toEqual([chosen]);
    expect(switched).toHaveBeenCalledTimes(1);
    expect(toastKind()).toBe('ok');
  });

  it.each([true, false])('a switch goes on only when the controller lets the vault go (%s)', async (goes) => {
    const mayLeave = vi.fn(async () => goes);
    const { store, switched, view } = await mount({ mayLeave });
    const done = view.useDefaultVault();
    await flush();
    modalOk();
    await done;
    expect(mayLeave).toHaveBeenCalledTimes(1);
    expect(store.switched).toEqual(goes ? [null] : []);
    expect(switched).toHaveBeenCalledTimes(goes ? 1 : 0);
  });

  it('goes back to the default location after a confirmation', async () => {
    const { store, switched, view } = await mount();
    const done = view.useDefaultVault();
    await flush();
    expect($(`${DIALOG} h2`).textContent).toBe('切回默认位置');
    modalOk();
    await done;
    expect(store.switched).toEqual([null]);
    expect(toastText()).toBe('已切回默认位置：…/Kestrelane密码管理/vault.kdbx');
    expect(switched).toHaveBeenCalled();
  });
});

describe('rebuild', () => {
  it.each<[string, Partial<HeaderInfo>, string]>([
    ['a preset', {}, '当前库：均衡 · 256 MiB'],
    ['a foreign KDF', { memoryMiB: 0.0625, iterations: 2, preset: null }, '当前库：文件自带参数 0.06 MiB / 2 轮'],
    ['an AES-KDF file', { memoryMiB: NaN, iterations: NaN, preset: null }, '当前库：文件自带参数 — MiB / — 轮'],
  ])('names the KDF of %s', async (_label, header, line) => {
    await mount({ store: { header: { ...HEADER, ...header } } });
    expect($('#set-kdf-current').textContent).toBe(line);
  });

  it('preselects the default preset for a file without one and refuses it as the same', async () => {
    const { store } = await mount({ store: { header: { ...HEADER, memoryMiB: 64, iterations: 10, preset: null } } });
    $('#set-kdf-change').click();
    await flush();
    expect($(`${DIALOG} .block-v`).textContent).toBe('会把整个库按新档位重新加密一次，库越大耗时越长。\n当前档位：文件自带参数 64 MiB。\n本地历史版本与备份目录里的旧副本仍是旧参数，各自用保存它们时的主密码打开。');
    expect($('.seg-btn.on').dataset.value).toBe('均衡');
    expect($('[data-hint="preset"]').textContent).toBe('256 MiB 内存 · 本机解锁约 0.9 秒');
    typeInto('#secret-pw', 'pw');
    modalOk();
    expect($('[data-role="err"]').textContent).toBe('与当前档位相同');
    $<HTMLButtonElement>('.seg-btn[data-value="安全"]').click();
    modalOk();
    await flush();
    expect(store.rebuilds.map((r) => [r.kind, r.args])).toEqual([['preset', ['pw', '安全']]]);
  });

  it('keeps both buttons off during a rebuild whatever the store says, then follows the vault again', async () => {
    const { store, view } = await mount();
    $('#set-kdf-change').click();
    await flush();
    $<HTMLButtonElement>('.seg-btn[data-value="流畅"]').click();
    typeInto('#secret-pw', 'pw');
    modalOk();
    await flush();
    const kdf = $<HTMLButtonElement>('#set-kdf-change');
    const pw = $<HTMLButtonElement>('#set-change-pw');
    expect(view.busy).toBe(true);
    expect(kdf.textContent).toBe('重建中…');
    store.announce(); // a rebuild saves, and each save broadcasts
    await flush();
    expect([kdf.disabled, pw.disabled]).toEqual([true, true]);
    expect($<HTMLButtonElement>('#set-move').disabled).toBe(true);
    expect($<HTMLButtonElement>('#set-open-other').disabled).toBe(true);

    // The dialog stays up while its rebuild runs, its controls off and Escape refused.
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(1);
    expect($<HTMLButtonElement>(`${DIALOG} [data-role="ok"]`).textContent).toBe('重建中…');
    expect($<HTMLInputElement>('#secret-pw').disabled).toBe(true);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(1);
    pw.disabled = false; // even a click that gets through starts nothing
    pw.click();
    await flush();
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(1);
    await view.openOtherVault();
    expect(toastText()).toBe('正在重建库，完成后再试');

    store.header = { ...HEADER, memoryMiB: 128, preset: '流畅' };
    store.rebuilds[0]!.done.resolve();
    await flush();
    expect(toastText()).toBe('已按“流畅”档重建库');
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(0);
    expect([kdf.textContent, kdf.disabled, pw.disabled]).toEqual(['更改…', false, false]);
    expect($('#set-kdf-current').textContent).toBe('当前库：流畅 · 128 MiB');
    expect($<HTMLButtonElement>('#set-open-other').disabled).toBe(false);
    expect(store.rebuilds).toHaveLength(1);
  });

  it('a wrong password keeps the dialog with its choice and says so under the field; another failure closes it and says which step', async () => {
    const { store } = await mount();
    $('#set-kdf-change').click();
    await flush();
    $<HTMLButtonElement>('.seg-btn[data-value="安全"]').click();
    typeInto('#secret-pw', 'wrong');
    modalOk();
    await flush();
    const toastBefore = toastText();
    store.rebuilds[0]!.done.reject(new WrongPasswordError('wrapped'));
    await flush();
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(1);
    expect($(`${DIALOG} [data-role="err"]`).textContent).toBe('主密码不正确');
    expect($('.seg-btn.on').dataset.value).toBe('安全');
    expect($<HTMLInputElement>('#secret-pw').value).toBe('wrong');
    expect($<HTMLInputElement>('#secret-pw').disabled).toBe(false);
    expect(document.activeElement).toBe($('#secret-pw'));
    expect($(`${DIALOG} [data-role="ok"]`).textContent).toBe('重建库');
    expect(toastText()).toBe(toastBefore);
    expect($<HTMLButtonElement>('#set-kdf-change').textContent).toBe('更改…');
    expect($<HTMLButtonElement>('#set-kdf-change').disabled).toBe(false);

    typeInto('#secret-pw', 'right');
    expect($(`${DIALOG} [data-role="err"]`).textContent).toBe('');
    modalOk();
    await flush();
    expect(store.rebuilds.map((r) => r.args)).toEqual([['wrong', '安全'], ['right', '安全']]);
    store.rebuilds[1]!.done.reject(new Error('读回校验失败'));
    await flush();
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(0);
    expect(toastText()).toBe('重建库失败：读回校验失败');
    expect(toastKind()).toBe('err');
    expect($<HTMLButtonElement>('#set-kdf-change').disabled).toBe(false);
  });

  it('a wrong current password keeps all three fields of the password dialog', async () => {
    const { store } = await mount();
    await passwordDialog('correct horse battery staple');
    store.rebuilds[0]!.done.reject(new WrongPasswordError());
    await flush();
    expect($(`${DIALOG} [data-role="err"]`).textContent).toBe('主密码不正确');
    expect(['old', 'next', 'again'].map((id) => $<HTMLInputElement>(`#secret-${id}`).value))
      .toEqual(['old pw', 'correct horse battery staple', 'correct horse battery staple']);
    expect(document.activeElement).toBe($('#secret-old'));
    expect($('#set-change-pw').textContent).toBe('修改…');
  });

  it.each<[ChangedWay, number, number]>([
    // answer, rebuilds run, dialogs left open
    ['retry', 2, 0],
    ['stay', 1, 0],
    ['locked', 1, 0],
  ])('a file another program changed gets the question over the dialog; "%s" after it', async (way, runs, left) => {
    const afterChanged = vi.fn(async () => way);
    const { store } = await mount({ afterChanged });
    await passwordDialog('correct horse battery staple');
    const toastBefore = toastText();
    store.rebuilds[0]!.done.reject(new FileChangedError(`库文件已被其他程序修改，没有覆盖：${VAULT}`));
    await flush();
    expect(afterChanged).toHaveBeenCalledWith('password');
    if (way === 'retry') {
      // Again with what was typed; the dialog stayed busy meanwhile.
      expect(store.rebuilds[1]!.args).toEqual(['old pw', 'correct horse battery staple']);
      expect($(`${DIALOG} [data-role="ok"]`).textContent).toBe('重建中…');
      store.rebuilds[1]!.done.resolve();
      await flush();
      expect(toastText()).toBe('主密码已更改');
    } else {
      // The question said what did not happen; no second word on it.
      expect(toastText()).toBe(toastBefore);
    }
    expect(store.rebuilds).toHaveLength(runs);
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(left);
    expect($<HTMLButtonElement>('#set-change-pw').disabled).toBe(false);
  });

  async function passwordDialog(next: string, again = next) {
    $('#set-change-pw').click();
    await flush();
    typeInto('#secret-old', 'old pw');
    typeInto('#secret-next', next);
    typeInto('#secret-again', again);
    modalOk();
    await flush();
  }

  it.each([
    ['the KDF dialog', '#set-kdf-change', {}, '请输入主密码'],
    ['an empty current password', '#set-change-pw', { next: 'correct horse battery', again: 'correct horse battery' }, '请输入当前主密码'],
    ['an empty new password', '#set-change-pw', { old: 'old pw' }, '请输入新主密码'],
  ])('refuses %s with an empty password before any rebuild', async (_label, button, fill, problem) => {
    const { store } = await mount();
    $(button).click();
    await flush();
    $<HTMLButtonElement>('.seg-btn[data-value="安全"]')?.click();
    for (const [id, value] of Object.entries(fill)) typeInto(`#secret-${id}`, value);
    modalOk();
    await flush();
    expect($('[data-role="err"]').textContent).toBe(problem);
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(1);
    expect(store.rebuilds).toHaveLength(0);
  });

  it('refuses two different new passwords, warns about a weak one, and rebuilds with a strong one', async () => {
    const { store } = await mount();
    await passwordDialog('correct horse battery', 'correct horse battery!');
    expect($('[data-role="err"]').textContent).toBe('两次输入的新主密码不一致');
    $<HTMLButtonElement>(`${DIALOG} [data-role="cancel"]`).click();
    await flush();

    await passwordDialog('short');
    expect($(`${DIALOG} h2`).textContent).toBe('主密码偏弱');
    expect($(`${DIALOG} .block-v`).textContent).toBe('只有 5 位，至少 12 位。\n\n主密码丢失后没有找回途径，请确认你记得住这一串。');
    expect($(`${DIALOG} [data-role="ok"]`).textContent).toBe('仍然使用');
    $<HTMLButtonElement>(`${DIALOG} [data-role="cancel"]`).click();
    await flush();
    expect(store.rebuilds).toHaveLength(0);
    // Declined: back in the password dialog, at the new password.
    expect($(`${DIALOG} h2`).textContent).toBe('修改主密码');
    expect(document.activeElement).toBe($('#secret-next'));

    typeInto('#secret-next', 'correct horse battery staple');
    typeInto('#secret-again', 'correct horse battery staple');
    modalOk();
    await flush();
    expect(store.rebuilds.map((r) => [r.kind, r.args])).toEqual([['password', ['old pw', 'correct horse battery staple']]]);
    expect($('#set-change-pw').textContent).toBe('重建中…');
    store.rebuilds[0]!.done.resolve();
    await flush();
    expect(toastText()).toBe('主密码已更改');
    expect($('#set-change-pw').textContent).toBe('修改…');
  });
});

describe('about', () => {
  it('shows the version, finds a newer one, and the next click opens its address without checking again', async () => {
    const url = 'https://kestrelane.example.com/vault/download/1.3.0';
    const { bridge } = await mount({ bridge: { update: { kind: 'available', version: '1.3.0', notes: '', url } } });
    expect($('#set-version').textContent).toBe('v1.2.2');
    $('#set-check-update').click();
    await flush();
    expect(bridge.calls).toEqual([['check_update', '1.2.2']]);
    expect($('#set-update-state').textContent).toBe('发现新版本 v1.3.0');
    expect($('#set-update-state').className).toBe('srow-sub is-new');
    expect($('#set-check-update').textContent).toBe('前往下载');
    $('#set-check-update').click();
    await flush();
    expect(bridge.calls).toEqual([['check_update', '1.2.2'], ['open_external', url]]);
  });

  it.each<[CheckState, string, string]>([
    [{ kind: 'latest' }, '已是最新版本', 'srow-sub'],
    [{ kind: 'failed' }, '检查失败，请稍后再试', 'srow-sub is-bad'],
  ])('shows %o', async (state, line, cls) => {
    await mount({ bridge: { update: state } });
    $('#set-check-update').click();
    await flush();
    expect($('#set-update-state').textContent).toBe(line);
    expect($('#set-update-state').className).toBe(cls);
    expect($('#set-check-update').textContent).toBe('立即检查');
  });

  it('shows the checking state while the request runs', async () => {
    let answer!: (s: CheckState) => void;
    const { bridge } = await mount();
    bridge.checkUpdate = () => new Promise((r) => (answer = r));
    $('#set-check-update').click();
    await flush();
    expect($('#set-check-update').textContent).toBe('检查中…');
    expect($<HTMLButtonElement>('#set-check-update').disabled).toBe(true);
    answer({ kind: 'latest' });
    await flush();
    expect($<HTMLButtonElement>('#set-check-update').disabled).toBe(false);
  });

  it('opens the two outside links and says when the host refuses', async () => {
    const { bridge } = await mount();
    $('#set-site').click();
    $('#set-donate').click();
    await flush();
    expect(bridge.calls).toEqual([['open_external', 'https://kestrelane.example.com/vault/'], ['open_external', 'https://donate.example.com/kestrelane/']]);
    bridge.openExternal = () => Promise.reject('不允许打开这个链接');
    $('#set-site').click();
    await flush();
    expect(toastText()).toBe('打开链接失败：不允许打开这个链接');
  });
});
