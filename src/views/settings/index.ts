// The settings panel over the static pane #pane-settings: auto-lock, lock on
// sleep, pasteboard clearing, the backup mirror and its health, kept versions,
// the rebuild with another KDF preset or master password, the vault file rows
// (name, location, move, export, switch) and the version with the update check.
// Each group of the pane is a part of its own; the panel holds what they share.
//
// The panel shows what the controller's settings modules hand it (the
// settings record, the backup status, the open vault's facts) and reports
// what the user did; it keeps no settings of its own, and knows neither the
// host nor the vault store.
import { must } from '../../ui/dom';
import type { AppConfig, BackupStatus } from '../../host';
import { AboutGroup } from './about';
import { BackupGroup } from './backup';
import type { CheckState, RebuildKind, SettingsElements, SettingsHooks, SettingsPanelApi, VaultFacts } from './contract';
import { SecurityGroup } from './security';
import { VaultFileGroup } from './vault-file';

export type { CheckState, RebuildKind, SettingsElements, SettingsHooks, SettingsPanelApi, SiteLink, VaultFacts } from './contract';
export { backupView, type BackupView } from './backup';
export { SETTINGS_TEXTS } from './texts';
export { locationMarkup } from './vault-file';

export class SettingsView implements SettingsPanelApi {
  private readonly vaultFile: VaultFileGroup;
  private readonly backup: BackupGroup;
  private readonly security: SecurityGroup;
  private readonly about: AboutGroup;

  /** The facts last shown, drawn again when a rebuild ends. */
  private facts: VaultFacts | null = null;
  private busy = false;

  constructor(hooks: SettingsHooks) {
    this.vaultFile = new VaultFileGroup(hooks);
    this.backup = new BackupGroup(hooks);
    this.security = new SecurityGroup(hooks);
    this.about = new AboutGroup(hooks);
  }

  get elements(): SettingsElements {
    return {
      close: must('#set-close'),
      kdfCurrent: this.security.el.kdfCurrent,
      kdfChange: this.security.el.kdfChange,
      dataGroup: this.vaultFile.el.vaultPath.closest<HTMLElement>('.settings-group'),
    };
  }

  showConfig(config: AppConfig): void {
    this.security.showConfig(config);
    this.backup.showConfig(config);
  }

  showBackup(status: BackupStatus | null): void {
    this.backup.showBackup(status);
  }

  holdBackupNow(on: boolean): void {
    this.backup.holdBackupNow(on);
  }

  offerBackupFolder(): void {
    this.backup.offerBackupFolder();
  }

  showVault(facts: VaultFacts): void {
    this.facts = facts;
    this.vaultFile.showVault(facts, this.busy);
    this.security.showVault(facts, this.busy);
  }

  showMoveHint(versions: number): void {
    this.vaultFile.showMoveHint(versions);
  }

  showTheirs(paths: readonly string[]): void {
    this.vaultFile.showTheirs(paths);
  }

  setBusy(rebuild: RebuildKind | null): void {
    this.busy = rebuild !== null;
    this.security.setBusy(rebuild);
    if (this.facts) this.showVault(this.facts);
  }

  showVersion(version: string | null): void {
    this.about.showVersion(version);
  }

  showUpdate(state: CheckState): void {
    this.about.showUpdate(state);
  }
}
