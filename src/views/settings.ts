// The settings panel over the static pane #pane-settings: auto-lock, lock on
// sleep, pasteboard clearing, the backup mirror and its health, kept versions,
// the rebuild with another KDF preset or master password, the vault file rows
// (name, location, move, export, switch) and the version with the update check.
//
// Every value shown comes from the settings file, the backup status or the
// open vault's header; the panel keeps no settings of its own. A patch carries
// only the keys that changed, so values the host writes by itself (the backup
// time and error) are never overwritten by an old copy.
import * as host from '../host';
import type { AppConfig, BackupRun, BackupStatus, SettingsPatch, VaultInfo, VersionInfo } from '../host';
import { confirmDialog, promptDialog, secretDialog, type SecretProblem } from '../ui/modal';
import { escapeHtml, must, toast } from '../ui/dom';
import { exportFileName, formatSize, friendlyTime, pathParts, shortPath, vaultDisplayName } from '../ui/format';
import { contextMenu } from '../ui/menu';
import { moveVaultDialog, type MoveDialogOptions, type MoveOutcome } from '../ui/move-dialog';
import { weaknessOf } from '../ui/password';
import { REVEAL_LABEL, revealFailed } from '../shell/platform';
import { checkUpdate, DONATE_URL, SITE_URL, type CheckState } from '../ui/update';
import { DEFAULT_PRESET, KDF_PRESETS, PRESET_NAMES, type PresetName } from '../vault/kdf';
import type { HeaderInfo } from '../vault/session';
import { WrongPasswordError } from '../vault/session';
import { samePath, type VaultStatus } from '../vault/store';

/** Given by the controller. */
export interface SettingsHost {
  /** The vault was switched to another file; the store has closed its session. */
  onVaultSwitched(): void | Promise<void>;
  /**
   * Asked before the open vault is left for another file: false when the
   * user keeps it (changes it holds could not be written). Absent: go on.
   */
  mayLeave?(): Promise<boolean>;
}

/** What the panel uses of the vault store. */
export interface SettingsStore {
  subscribe(listener: (status: VaultStatus) => void): () => void;
  isOpen(): boolean;
  status(): VaultStatus;
  readonly vaultName: string;
  session(): { header(): HeaderInfo };
  renameVault(name: string): string;
  moveTo(dir: string): Promise<MoveOutcome>;
  save(): Promise<void>;
  exportTo(path: string): Promise<number>;
  switchPath(path: string | null): Promise<VaultInfo>;
  changePreset(current: string, preset: PresetName): Promise<void>;
  changeMasterPassword(current: string, next: string): Promise<void>;
}

/** What the panel uses of the bridge client; tests hand in their own. */
export interface SettingsBridge {
  readonly inHost: boolean;
  settingsGet(): Promise<AppConfig>;
  settingsUpdate(patch: SettingsPatch): Promise<AppConfig>;
  lockConfigure(minutes: number, lockOnSleep: boolean): Promise<unknown>;
  clipboardConfigure(seconds: number): Promise<unknown>;
  backupStatus(): Promise<BackupStatus>;
  backupRun(manual: boolean): Promise<BackupRun>;
  pickBackupDir(): Promise<string | null>;
  vaultVersions(path?: string | null): Promise<VersionInfo[]>;
  revealInFinder(path: string): Promise<void>;
  pickVaultFile(): Promise<string | null>;
  pickSavePath(defaultName: string): Promise<string | null>;
  appVersion(): Promise<string>;
  openExternal(url: string): Promise<void>;
  reportError(message: string): void;
  moveDialog(options: MoveDialogOptions): Promise<MoveOutcome | null>;
  checkUpdate(version: string): Promise<CheckState>;
}

export const SETTINGS_BRIDGE: SettingsBridge = {
  inHost: host.IN_HOST,
  settingsGet: host.settingsGet,
  settingsUpdate: host.settingsUpdate,
  lockConfigure: host.lockConfigure,
  clipboardConfigure: host.clipboardConfigure,
  backupStatus: host.backupStatus,
  backupRun: host.backupRun,
  pickBackupDir: host.pickBackupDir,
  vaultVersions: host.vaultVersions,
  revealInFinder: host.revealInFinder,
  pickVaultFile: host.pickVaultFile,
  pickSavePath: host.pickSavePath,
  appVersion: host.appVersion,
  openExternal: host.openExternal,
  reportError: host.reportError,
  moveDialog: (options) => moveVaultDialog(options),
  checkUpdate: (version) => checkUpdate(version),
};

export const SETTINGS_TEXTS = {
  noHostSettings: '浏览器预览里改不了设置，请在应用里试',
  noHostUpdate: '浏览器预览里检查不了更新，请在应用里试',
  notOpen: '库还没打开',
  rebuilding: '重建中…',
  /** A switch or a move while a rebuild runs would take the file away under it. */
  busy: '正在重建库，完成后再试',
  keepCustom: (n: number) => `${n} 份（当前）`,
} as const;

const UPDATE_STATES = {
  checking: { button: '检查中…', line: '', cls: null },
  latest: { button: '立即检查', line: '已是最新版本', cls: null },
  available: { button: '前往下载', line: '', cls: 'is-new' },
  failed: { button: '立即检查', line: '检查失败，请稍后再试', cls: 'is-bad' },
} as const;

/** "主密码不正确" for a wrong password, the message of an error, else its text. */
export function errorText(err: unknown): string {
  if (err instanceof WrongPasswordError) return '主密码不正确';
  if (err instanceof Error) return err.message;
  return String(err);
}

/** A password field of a rebuild dialog: an empty one is refused before any key derivation runs. */
function required(problem: string): (value: string) => string | null {
  return (value) => (value === '' ? problem : null);
}

/** A header number as shown: at most two decimals; a KDF without the number (AES-KDF) as "—". */
function num(n: number): string {
  return Number.isFinite(n) ? String(Math.round(n * 100) / 100) : '—';
}

/** The line under "KDF 强度档位" for an open vault. */
export function kdfLine(header: HeaderInfo): string {
  return header.preset
    ? `当前库：${header.preset} · ${num(header.memoryMiB)} MiB`
    : `当前库：文件自带参数 ${num(header.memoryMiB)} MiB / ${num(header.iterations)} 轮`;
}

export function presetHint(name: PresetName): string {
  const p = KDF_PRESETS[name];
  return `${p.memoryMiB} MiB 内存 · 本机解锁约 ${(p.measuredInWebviewMs / 1000).toFixed(1)} 秒`;
}

/** The backup rows for a status; null stands for "not known" (no host yet). */
export interface BackupView {
  pill: string;
  pillClass: 'ok' | 'warn' | 'bad' | null;
  last: string;
}

export function backupView(status: BackupStatus | null, now: Date = new Date()): BackupView {
  if (!status) return { pill: '—', pillClass: null, last: '读取中…' };
  if (!status.configured) return { pill: '未启用', pillClass: 'warn', last: '—' };
  const when = status.lastAt ? friendlyTime(status.lastAt, now) : null;
  if (status.lastError) {
    return {
      pill: status.stale ? '超过 24 小时未成功' : '上次备份失败',
      pillClass: 'bad',
      last: `${when ?? '从未成功'} · ${status.lastError}`,
    };
  }
  if (!when) return { pill: '等待首次备份', pillClass: null, last: '保存或立即备份后开始' };
  if (status.stale) return { pill: '超过 24 小时未成功', pillClass: 'bad', last: when };
  return { pill: '正常', pillClass: 'ok', last: when };
}

/** The location line's markup: dimmed folders, the bright file name, the size. */
export function locationMarkup(path: string, exists: boolean, size: number): string {
  const parts = pathParts(path, 2);
  let html = '';
  if (parts.clipped) html += '<span class="m">…</span>';
  if (parts.file) html += `<span class="d">/${escapeHtml(parts.dir)}</span>`;
  html += `<span class="f">${parts.file ? escapeHtml(parts.file) : '—'}</span>`;
  if (exists && size > 0) html += `<span class="d"> · ${escapeHtml(formatSize(size))}</span>`;
  return html;
}

export class SettingsView {
  /** The last settings record read or answered; always null without a host. */
  config: AppConfig | null = null;
  currentVersion = '';
  /** Download address of a newer version found by the last check. */
  pendingUpdate: string | null = null;
  /** A rebuild (preset or master password) is running. */
  busy = false;

  private readonly el = {
    autolock: must<HTMLSelectElement>('#set-autolock'),
    lockOnSleep: must<HTMLInputElement>('#set-lockonsleep'),
    clipclear: must<HTMLSelectElement>('#set-clipclear'),
    changePw: must<HTMLButtonElement>('#set-change-pw'),
    kdfCurrent: must<HTMLElement>('#set-kdf-current'),
    kdfChange: must<HTMLButtonElement>('#set-kdf-change'),
    backupPath: must<HTMLElement>('#set-backup-path'),
    backupPick: must<HTMLButtonElement>('#set-backup-pick'),
    backupAuto: must<HTMLInputElement>('#set-backup-auto'),
    backupLast: must<HTMLElement>('#set-backup-last'),
    backupState: must<HTMLElement>('#set-backup-state'),
    backupNow: must<HTMLButtonElement>('#set-backup-now'),
    keep: must<HTMLSelectElement>('#set-keep'),
    vaultName: must<HTMLElement>('#set-vault-name'),
    rename: must<HTMLButtonElement>('#set-rename-vault'),
    vaultPath: must<HTMLElement>('#set-vault-path'),
    reveal: must<HTMLButtonElement>('#set-reveal'),
    moveSub: must<HTMLElement>('#set-move-sub'),
    move: must<HTMLButtonElement>('#set-move'),
    exportBtn: must<HTMLButtonElement>('#set-export'),
    openOther: must<HTMLButtonElement>('#set-open-other'),
    version: must<HTMLElement>('#set-version'),
    updateState: must<HTMLElement>('#set-update-state'),
    checkUpdate: must<HTMLButtonElement>('#set-check-update'),
    site: must<HTMLButtonElement>('#set-site'),
    donate: must<HTMLButtonElement>('#set-donate'),
  };

  // Answers of reads started by broadcasts may come back out of order; only
  // the latest one is drawn.
  private backupSeq = 0;
  private hintSeq = 0;

  constructor(
    private readonly store: SettingsStore,
    private readonly host: SettingsHost,
    private readonly bridge: SettingsBridge = SETTINGS_BRIDGE,
  ) {
    this.wireVaultFile();
    this.wireBackup();
    this.wireAutoLock();
    this.wireClipboard();
    this.el.kdfChange.addEventListener('click', () => void this.changePreset());
    this.el.changePw.addEventListener('click', () => void this.changeMasterPassword());
    this.wireAbout();
    this.store.subscribe(() => this.onStore());
    void this.renderVersion();
    void this.refresh();
  }

  // ------------------------------------------------------------ reading

  /** Reads the settings anew and shows them. */
  async refresh(): Promise<void> {
    if (!this.bridge.inHost) return;
    try {
      this.config = await this.bridge.settingsGet();
    } catch (err) {
      toast(`读取设置失败：${errorText(err)}`, 'err');
      return;
    }
    this.showConfig(this.config);
    await this.renderBackupState();
  }

  private showConfig(c: AppConfig): void {
    this.el.autolock.value = String(c.autoLockMinutes);
    this.syncKdf();
    this.el.backupAuto.checked = c.backupAuto;
    this.renderKeep(c.keepVersions);
    this.el.lockOnSleep.checked = c.lockOnSleep;
    this.el.clipclear.value = String(c.clipboardClearSeconds);
  }

  /** Writes one setting; false when it was not saved. */
  private async patch(keys: SettingsPatch, hint: string): Promise<boolean> {
    if (!this.bridge.inHost) {
      toast(SETTINGS_TEXTS.noHostSettings, 'info');
      return false;
    }
    try {
      this.config = await this.bridge.settingsUpdate(keys);
    } catch (err) {
      toast(`${hint}：${errorText(err)}`, 'err', 3600);
      // The controls must never show a value the file does not hold.
      await this.refresh();
      return false;
    }
    this.showConfig(this.config);
    await this.renderBackupState();
    return true;
  }

  private renderKeep(n: number): void {
    const select = this.el.keep;
    select.querySelector('option[data-custom]')?.remove();
    if (![...select.options].some((o) => Number(o.value) === n)) {
      const option = document.createElement('option');
      option.value = String(n);
      option.dataset.custom = '1';
      option.textContent = SETTINGS_TEXTS.keepCustom(n);
      select.appendChild(option);
    }
    select.value = String(n);
  }

  // ---------------------------------------------------- store reaction

  private onStore(): void {
    this.renderLocation();
    void this.renderMoveHint();
    this.renderName();
    this.el.exportBtn.disabled = !this.store.isOpen() || this.busy;
    this.syncKdf();
    void this.renderBackupState();
  }

  // ----------------------------------------------------------- security

  private wireAutoLock(): void {
    const changed = async (): Promise<void> => {
      const minutes = Number(this.el.autolock.value);
      const onSleep = this.el.lockOnSleep.checked;
      if (!this.bridge.inHost) {
        toast(SETTINGS_TEXTS.noHostSettings, 'info');
        return;
      }
      await this.patch({ autoLockMinutes: minutes, lockOnSleep: onSleep }, '保存自动锁定设置失败');
      // Also after a failed save: the running service follows what the user chose.
      try {
        await this.bridge.lockConfigure(minutes, onSleep);
      } catch (err) {
        this.bridge.reportError(`同步自动锁定设置失败：${errorText(err)}`);
      }
    };
    this.el.autolock.addEventListener('change', () => void changed());
    this.el.lockOnSleep.addEventListener('change', () => void changed());
  }

  private wireClipboard(): void {
    this.el.clipclear.addEventListener('change', async () => {
      const seconds = Number(this.el.clipclear.value);
      if (!this.bridge.inHost) {
        toast(SETTINGS_TEXTS.noHostSettings, 'info');
        return;
      }
      await this.patch({ clipboardClearSeconds: seconds }, '保存剪贴板设置失败');
      try {
        await this.bridge.clipboardConfigure(seconds);
      } catch (err) {
        this.bridge.reportError(`同步剪贴板设置失败：${errorText(err)}`);
      }
    });
  }

  /** Both rebuild buttons follow whether a vault is open; left alone during a rebuild. */
  private syncKdf(): void {
    if (this.busy) return;
    const open = this.store.isOpen();
    this.el.kdfChange.disabled = !open;
    this.el.changePw.disabled = !open;
    if (!open) {
      this.el.kdfCurrent.textContent = SETTINGS_TEXTS.notOpen;
      return;
    }
    this.renderKdf();
  }

  private renderKdf(): void {
    if (this.busy) return;
    const header = this.header();
    this.el.kdfCurrent.textContent = header ? kdfLine(header) : SETTINGS_TEXTS.notOpen;
  }

  private header(): HeaderInfo | null {
    try {
      return this.store.session().header();
    } catch {
      return null;
    }
  }

  private async changePreset(): Promise<void> {
    if (this.busy || !this.store.isOpen()) return;
    const header = this.header();
    if (!header) return;
    const current: PresetName = header.preset ?? DEFAULT_PRESET;
    const shown = header.preset ?? `文件自带参数 ${num(header.memoryMiB)} MiB`;
    const answer = await secretDialog({
      title: '更改 KDF 档位',
      body: [
        '会把整个库按新档位重新加密一次，库越大耗时越长。',
        `当前档位：${shown}。`,
        // True after a master-password change too: each copy keeps the password it was saved with.
        '本地历史版本与备份目录里的旧副本仍是旧参数，各自用保存它们时的主密码打开。',
      ].join('\n'),
      segments: [{
        id: 'preset',
        label: '新档位',
        options: PRESET_NAMES.map((name) => ({ value: name, label: name })),
        value: current,
        describe: (value: string) => presetHint(value as PresetName),
      }],
      fields: [{ id: 'pw', label: '主密码', placeholder: '重建前确认一次', validate: required('请输入主密码') }],
      confirmText: '重建库',
      busyText: SETTINGS_TEXTS.rebuilding,
      validateAll: (all: Record<string, string>) => (all.preset === current ? '与当前档位相同' : null),
      complete: (all) => {
        const preset = all.preset as PresetName;
        return this.rebuild(this.el.kdfChange, '更改…', () => this.store.changePreset(all.pw!, preset), `已按“${preset}”档重建库`, 'pw');
      },
    });
  }

  private async changeMasterPassword(): Promise<void> {
    if (this.busy || !this.store.isOpen()) return;
    const answer = await secretDialog({
      title: '修改主密码',
      body: [
        '会用新主密码把整个库重新加密一次。改完之后：',
        '· 本地历史版本与备份目录里的旧副本，仍然只能用旧主密码打开',
        '· 主密码丢失后没有找回途径',
      ].join('\n'),
      fields: [
        { id: 'old', label: '当前主密码', validate: required('请输入当前主密码') },
        // An empty master password could never be typed into the unlock card again.
        { id: 'next', label: '新主密码', validate: required('请输入新主密码') },
        { id: 'again', label: '再输一次新主密码' },
      ],
      confirmText: '更改',
      busyText: SETTINGS_TEXTS.rebuilding,
      validateAll: (all: Record<string, string>) => (all.next !== all.again ? '两次输入的新主密码不一致' : null),
      complete: async (all) => {
        const hint = weaknessOf(all.next!);
        if (hint) {
          const go = await confirmDialog({
            title: '主密码偏弱',
            body: `${hint}。\n\n主密码丢失后没有找回途径，请确认你记得住这一串。`,
            confirmText: '仍然使用',
            danger: true,
          });
          // Back to the new password, which stays typed in.
          if (!go) return { text: '', field: 'next' };
        }
        return this.rebuild(this.el.changePw, '修改…', () => this.store.changeMasterPassword(all.old!, all.next!), '主密码已更改', 'old');
      },
    });
  }

  /**
   * Runs a rebuild from inside its dialog. A wrong current password is
   * answered to the dialog, which stays open with what was typed; any other
   * outcome closes it and is toasted.
   */
  private async rebuild(
    button: HTMLButtonElement,
    idle: string,
    run: () => Promise<void>,
    success: string,
    passwordField: string,
  ): Promise<SecretProblem | null> {
    // Checked again after the dialogs: only one rebuild at a time.
    if (this.busy) return null;
    this.busy = true;
    this.el.kdfChange.disabled = true;
    this.el.changePw.disabled = true;
    button.textContent = SETTINGS_TEXTS.rebuilding;
    this.renderVaultActions();
    try {
      await run();
      toast(success, 'ok', 4200);
      return null;
    } catch (err) {
      if (err instanceof WrongPasswordError) return { text: errorText(err), field: passwordField };
      toast(`重建库失败：${errorText(err)}`, 'err', 5600);
      return null;
    } finally {
      this.busy = false;
      button.textContent = idle;
      this.syncKdf();
      this.renderVaultActions();
      await this.renderBackupState();
    }
  }

  // ------------------------------------------------------------- backup

  private wireBackup(): void {
    this.el.backupPick.addEventListener('click', () => void this.backupFolderButton());
    this.el.backupAuto.addEventListener('change', () => {
      void this.patch({ backupAuto: this.el.backupAuto.checked }, '保存“自动镜像”开关失败');
    });
    this.el.backupNow.addEventListener('click', () => void this.backupNow());
    this.el.keep.addEventListener('change', () => {
      const n = Number(this.el.keep.value);
      if (!Number.isFinite(n)) {
        void this.refresh();
        return;
      }
      void this.patch({ keepVersions: n }, '保存历史版本上限失败');
    });
  }

  /** Re-reads the backup status and shows it; a failed read keeps the rows. */
  private async renderBackupState(): Promise<void> {
    const seq = ++this.backupSeq;
    if (!this.bridge.inHost) {
      this.showBackup(null);
      return;
    }
    let status: BackupStatus;
    try {
      status = await this.bridge.backupStatus();
    } catch {
      return;
    }
    if (seq === this.backupSeq) this.showBackup(status);
  }

  private showBackup(status: BackupStatus | null): void {
    const view = backupView(status);
    const pill = this.el.backupState;
    pill.classList.remove('ok', 'warn', 'bad');
    if (view.pillClass) pill.classList.add(view.pillClass);
    pill.textContent = view.pill;
    this.el.backupLast.textContent = view.last;
    if (!status) {
      this.el.backupPath.textContent = '—';
      this.el.backupPath.removeAttribute('title');
      this.el.backupNow.disabled = true;
      return;
    }
    this.el.backupPath.textContent = status.dir ? shortPath(status.dir) : '尚未选择';
    this.el.backupPath.title = status.dir ?? '尚未选择备份目录';
    this.el.backupNow.disabled = !status.configured;
    this.el.backupPick.textContent = status.configured ? '更改…' : '选择…';
  }

  private async backupFolderButton(): Promise<void> {
    let dir: string | null;
    try {
      dir = (await this.bridge.backupStatus()).dir;
    } catch {
      dir = this.config?.backupDir ?? null;
    }
    if (!dir) {
      await this.chooseBackupDir();
      return;
    }
    const rect = this.el.backupPick.getBoundingClientRect();
    contextMenu({ x: rect.right - 260, y: rect.bottom + 6 }, [
      { label: '更改目录…', onPick: () => void this.chooseBackupDir() },
      { label: '清除备份目录', onPick: () => void this.setBackupDir(null) },
    ]);
  }

  private async chooseBackupDir(): Promise<void> {
    let dir: string | null;
    try {
      dir = await this.bridge.pickBackupDir();
    } catch (err) {
      toast(`打开目录选择器失败：${errorText(err)}`, 'err', 3600);
      return;
    }
    if (dir === null) return;
    await this.setBackupDir(dir);
  }

  private async setBackupDir(dir: string | null): Promise<void> {
    const saved = await this.patch({ backupDir: dir }, '保存备份目录失败');
    if (saved && dir !== null && this.config?.backupDir === dir) {
      toast(`备份目录已设为 ${shortPath(dir)}`, 'ok', 4200);
      await this.firstMirror();
    }
  }

  /**
   * With automatic mirroring on, a newly chosen folder gets its copy now rather
   * than at the next save, so a folder that already holds someone else's file
   * of that name is said at once instead of after the user has moved on.
   */
  private async firstMirror(): Promise<void> {
    if (!this.store.isOpen() || !this.config?.backupAuto) return;
    try {
      const run = await this.bridge.backupRun(false);
      if (run.error) toast(run.error, 'err', 6400);
    } catch (err) {
      toast(`备份失败：${errorText(err)}`, 'err', 4200);
    } finally {
      await this.renderBackupState();
    }
  }

  private async backupNow(): Promise<void> {
    this.el.backupNow.disabled = true;
    try {
      const run = await this.bridge.backupRun(true);
      if (run.error) toast(`备份失败（库已保存）：${run.error}`, 'err', 5200);
      else if (run.skipped) toast(run.skipped, 'info');
      else if (run.outcome?.unchanged) toast('备份目录里已是最新，没有产生新的历史版本', 'info', 3600);
      else if (run.outcome) toast(`已备份 ${formatSize(run.outcome.bytes)} 到 ${shortPath(run.outcome.dest)}`, 'ok', 3600);
    } catch (err) {
      toast(`备份失败：${errorText(err)}`, 'err', 4200);
    } finally {
      this.el.backupNow.disabled = !this.config?.backupDir;
      await this.renderBackupState();
    }
  }

  // --------------------------------------------------------- vault file

  private wireVaultFile(): void {
    this.el.rename.addEventListener('click', () => void this.renameVault());
    this.el.reveal.textContent = REVEAL_LABEL;
    this.el.reveal.addEventListener('click', () => void this.revealVault());
    this.el.move.addEventListener('click', () => void this.moveVault());
    this.el.exportBtn.addEventListener('click', () => void this.exportCopy());
    this.el.openOther.addEventListener('click', () => void this.openOtherVault());
  }

  private renderName(): void {
    const text = vaultDisplayName(this.store.vaultName, this.store.status().path);
    this.el.vaultName.textContent = text;
    this.el.vaultName.title = text;
    this.el.rename.disabled = !this.store.isOpen() || this.busy;
  }

  private renderLocation(): void {
    const { path, exists, size } = this.store.status();
    this.el.vaultPath.innerHTML = locationMarkup(path, exists, size);
    this.el.vaultPath.title = path;
    const gone = !path || !exists;
    this.el.reveal.disabled = gone;
    this.el.move.disabled = gone || this.busy;
  }

  /** The controls a rebuild must not run into: they would change or take away the file under it. */
  private renderVaultActions(): void {
    this.renderName();
    this.renderLocation();
    this.el.exportBtn.disabled = !this.store.isOpen() || this.busy;
    this.el.openOther.disabled = this.busy;
  }

  private async renderMoveHint(): Promise<void> {
    const seq = ++this.hintSeq;
    const path = this.store.status().path;
    if (!path || !this.bridge.inHost) {
      this.el.moveSub.textContent = '';
      return;
    }
    let n = 0;
    try {
      n = (await this.bridge.vaultVersions(path)).length;
    } catch {
      n = 0;
    }
    if (seq !== this.hintSeq) return;
    this.el.moveSub.textContent = n > 0 ? `同目录的 ${n} 份历史版本一起移动` : '';
  }

  private async renameVault(): Promise<void> {
    if (!this.store.isOpen() || this.busy) return;
    const current = this.store.vaultName;
    const name = await promptDialog({
      title: '重命名密码库',
      label: '新的库名',
      value: current,
      placeholder: '例如：公司凭据',
      confirmText: '重命名',
      validate: (value: string) => (value === current ? '与当前库名相同' : null),
    });
    if (name === null || name === current) return;
    try {
      const stored = this.store.renameVault(name);
      toast(`库名已改为“${stored}”`, 'ok');
    } catch (err) {
      toast(`改库名失败：${errorText(err)}`, 'err', 3600);
    }
  }

  /** Shows the vault file in the file manager. */
  async revealVault(): Promise<void> {
    const path = this.store.status().path;
    if (!path) return;
    try {
      await this.bridge.revealInFinder(path);
    } catch (err) {
      toast(revealFailed(errorText(err)), 'err');
    }
  }

  private async moveVault(): Promise<void> {
    if (!this.store.isOpen() || this.busy) return;
    const path = this.store.status().path;
    let versions = 0;
    try {
      versions = (await this.bridge.vaultVersions(path)).length;
    } catch {
      versions = 0;
    }
    const outcome = await this.bridge.moveDialog({
      source: path,
      fileName: pathParts(path).file,
      versions,
      prepare: () => this.store.save(),
      run: (dir) => this.store.moveTo(dir),
    });
    if (!outcome) return;
    const along = outcome.versions > 0 ? ` · 历史版本 ${outcome.versions} 份一起移过去` : '';
    toast(`已移动到 ${shortPath(outcome.path)}${along}`, 'ok', 4600);
    this.renderLocation();
    await this.renderMoveHint();
  }

  /** Asks where, writes a copy of the open vault there and toasts the outcome; the path written, or null. */
  async exportCopy(): Promise<string | null> {
    if (!this.store.isOpen() || this.busy) return null;
    let path: string | null;
    try {
      path = await this.bridge.pickSavePath(exportFileName(this.store.vaultName));
    } catch (err) {
      toast(`打开保存对话框失败：${errorText(err)}`, 'err', 3600);
      return null;
    }
    if (path === null) return null;
    try {
      const bytes = await this.store.exportTo(path);
      toast(`已导出 ${formatSize(bytes)}：${shortPath(path)}`, 'ok', 4200);
      return path;
    } catch (err) {
      toast(`导出失败：${errorText(err)}`, 'err', 4200);
      return null;
    }
  }

  /** Saves and locks the current vault, then points at another file. */
  async openOtherVault(): Promise<void> {
    if (this.busy) {
      toast(SETTINGS_TEXTS.busy, 'info');
      return;
    }
    let chosen: string | null;
    try {
      chosen = await this.bridge.pickVaultFile();
    } catch (err) {
      toast(`打开文件选择器失败：${errorText(err)}`, 'err', 3600);
      return;
    }
    if (chosen === null) return;
    const current = this.store.status().path;
    if (current && !samePath(current, chosen)) {
      const go = await confirmDialog({
        title: '切换密码库',
        body: `将切换到：\n${chosen}\n\n当前库会先保存，然后锁定。以后要回到 ${shortPath(current)} 需要重新输入它的主密码。`,
        confirmText: '切换',
      });
      if (!go) return;
    }
    await this.switchTo(chosen, '换库失败', (info) => `已切换到 ${shortPath(info.path)}`);
  }

  /** Saves and locks the current vault, then points back at the default location. */
  async useDefaultVault(): Promise<void> {
    if (this.busy) {
      toast(SETTINGS_TEXTS.busy, 'info');
      return;
    }
    const go = await confirmDialog({
      title: '切回默认位置',
      body: '将切回默认位置。当前库会先保存，然后锁定。',
      confirmText: '切换',
    });
    if (!go) return;
    await this.switchTo(null, '切换失败', (info) => `已切回默认位置：${shortPath(info.path)}`);
  }

  /** The switch itself, after the confirmation: a rebuild may have started while it was open. */
  private async switchTo(path: string | null, failure: string, done: (info: VaultInfo) => string): Promise<void> {
    if (this.busy) {
      toast(SETTINGS_TEXTS.busy, 'info');
      return;
    }
    // The switch writes first, and a write that fails would not stop it.
    if (this.store.isOpen() && this.host.mayLeave && !(await this.host.mayLeave())) return;
    let info: VaultInfo;
    try {
      info = await this.store.switchPath(path);
    } catch (err) {
      toast(`${failure}：${errorText(err)}`, 'err', 3600);
      return;
    }
    toast(done(info), 'ok');
    await this.host.onVaultSwitched();
  }

  // -------------------------------------------------------------- about

  private wireAbout(): void {
    this.el.checkUpdate.addEventListener('click', () => void this.checkForUpdate());
    this.el.site.addEventListener('click', () => void this.openLink(SITE_URL));
    this.el.donate.addEventListener('click', () => void this.openLink(DONATE_URL));
  }

  private async renderVersion(): Promise<void> {
    try {
      this.currentVersion = await this.bridge.appVersion();
      this.el.version.textContent = `v${this.currentVersion}`;
    } catch {
      this.el.version.textContent = '—';
    }
  }

  private async checkForUpdate(): Promise<void> {
    if (this.pendingUpdate) {
      await this.openLink(this.pendingUpdate);
      return;
    }
    if (!this.bridge.inHost) {
      toast(SETTINGS_TEXTS.noHostUpdate, 'info');
      return;
    }
    if (!this.currentVersion) await this.renderVersion();
    if (!this.currentVersion) {
      this.showUpdate({ kind: 'failed' });
      return;
    }
    const button = this.el.checkUpdate;
    button.disabled = true;
    this.showUpdate({ kind: 'checking' });
    const state = await this.bridge.checkUpdate(this.currentVersion);
    button.disabled = false;
    this.showUpdate(state);
  }

  private showUpdate(state: CheckState): void {
    const look = UPDATE_STATES[state.kind];
    this.el.checkUpdate.textContent = look.button;
    const line = this.el.updateState;
    line.classList.remove('is-new', 'is-bad');
    if (look.cls) line.classList.add(look.cls);
    if (state.kind === 'available') {
      line.textContent = `发现新版本 v${state.version}`;
      this.pendingUpdate = state.url;
    } else {
      line.textContent = look.line;
      this.pendingUpdate = null;
    }
  }

  private async openLink(url: string): Promise<void> {
    try {
      await this.bridge.openExternal(url);
    } catch (err) {
      toast(`打开链接失败：${errorText(err)}`, 'err', 3600);
    }
  }
}
