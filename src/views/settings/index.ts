// The settings panel over the static pane #pane-settings: auto-lock, lock on
// sleep, pasteboard clearing, the backup mirror and its health, kept versions,
// the rebuild with another KDF preset or master password, the vault file rows
// (name, location, move, export, switch) and the version with the update check.
// Each group of the pane is a part of its own; the panel holds what they share.
//
// Every value shown comes from the settings file, the backup status or the
// open vault's header; the panel keeps no settings of its own. A patch carries
// only the keys that changed, so values the host writes by itself (the backup
// time and error) are never overwritten by an old copy.
import * as host from '../../host';
import type { AppConfig, SettingsPatch } from '../../host';
import { errorText } from '../../errors';
import { must, toast } from '../../ui/dom';
import { AboutGroup } from './about';
import { BackupGroup } from './backup';
import type { SettingsBridge, SettingsHost, SettingsPanel, SettingsStore } from './contract';
import { moveVaultDialog } from './move-dialog';
import { SecurityGroup } from './security';
import { SETTINGS_TEXTS } from './texts';
import { checkUpdate } from './update';
import { VaultFileGroup } from './vault-file';

export type { ChangedAction, ChangedWay, SettingsBridge, SettingsHost, SettingsStore } from './contract';
export { backupView, type BackupView } from './backup';
export { kdfLine, presetHint } from './security';
export { SETTINGS_TEXTS } from './texts';
export { locationMarkup } from './vault-file';

export const SETTINGS_BRIDGE: SettingsBridge = {
  inHost: host.IN_HOST,
  vaultInfo: host.vaultInfo,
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

export class SettingsView implements SettingsPanel {
  /** The last settings record read or answered; always null without a host. */
  config: AppConfig | null = null;
  /** A rebuild (preset or master password) is running. */
  busy = false;

  private readonly vaultFile: VaultFileGroup;
  private readonly backup: BackupGroup;
  private readonly security: SecurityGroup;
  private readonly about: AboutGroup;

  constructor(
    readonly store: SettingsStore,
    readonly host: SettingsHost,
    readonly bridge: SettingsBridge = SETTINGS_BRIDGE,
  ) {
    this.vaultFile = new VaultFileGroup(this);
    this.backup = new BackupGroup(this);
    this.security = new SecurityGroup(this);
    this.about = new AboutGroup(bridge);
    this.store.subscribe(() => this.onStore());
    void this.about.renderVersion();
    void this.refresh();
  }

  /** The parts the start-up check and the development switches look at on screen. */
  get elements(): { close: HTMLElement; kdfCurrent: HTMLElement; kdfChange: HTMLButtonElement; dataGroup: HTMLElement | null } {
    return {
      close: must('#set-close'),
      kdfCurrent: this.security.el.kdfCurrent,
      kdfChange: this.security.el.kdfChange,
      dataGroup: this.vaultFile.el.vaultPath.closest<HTMLElement>('.settings-group'),
    };
  }

  // ------------------------------------------------------------ reading

  /** Reads the settings anew and shows them. */
  async refresh(): Promise<void> {
    if (!this.bridge.inHost) return;
    try {
      this.config = await this.bridge.settingsGet();
    } catch (err) {
      toast(SETTINGS_TEXTS.readFailed(errorText(err)), 'err');
      return;
    }
    this.showConfig(this.config);
    // A copy deleted while the panel was closed is no longer named.
    void this.vaultFile.renderTheirs();
    await this.renderBackupState();
  }

  private showConfig(c: AppConfig): void {
    this.security.showConfig(c);
    this.backup.showConfig(c);
  }

  /** Writes one setting; false when it was not saved. */
  async patch(keys: SettingsPatch, hint: string): Promise<boolean> {
    if (!this.bridge.inHost) {
      toast(SETTINGS_TEXTS.noHostSettings, 'info');
      return false;
    }
    try {
      this.config = await this.bridge.settingsUpdate(keys);
    } catch (err) {
      toast(SETTINGS_TEXTS.failed(hint, errorText(err)), 'err', 3600);
      // The controls must never show a value the file does not hold.
      await this.refresh();
      return false;
    }
    this.showConfig(this.config);
    await this.renderBackupState();
    return true;
  }

  renderVaultActions(): void {
    this.vaultFile.renderActions();
  }

  renderBackupState(): Promise<void> {
    return this.backup.render();
  }

  // ---------------------------------------------------- store reaction

  private onStore(): void {
    this.vaultFile.onStore();
    this.security.syncKdf();
    void this.renderBackupState();
  }

  // ------------------------------------------------- the controller's

  /** Shows the vault file in the file manager. */
  revealVault(): Promise<void> {
    return this.vaultFile.revealVault();
  }

  /** Asks where, writes a copy of the open vault there and toasts the outcome; the path written, or null. */
  exportCopy(): Promise<string | null> {
    return this.vaultFile.exportCopy();
  }

  /** Saves and locks the current vault, then points at another file. */
  openOtherVault(): Promise<void> {
    return this.vaultFile.openOtherVault();
  }

  /** Saves and locks the current vault, then points back at the default location. */
  useDefaultVault(): Promise<void> {
    return this.vaultFile.useDefaultVault();
  }
}
