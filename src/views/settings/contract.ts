// What the settings panel is handed and what its groups share. The groups
// never reach each other: what one changes for another (the rebuild flag, a
// new settings record) goes through the panel.
import type { AppConfig, BackupRun, BackupStatus, SettingsPatch, VaultInfo, VersionInfo } from '../../host';
import type { PresetName } from '../../vault/kdf';
import type { HeaderInfo } from '../../vault/session';
import type { VaultStatus } from '../../vault/store';
import type { MoveDialogOptions, MoveOutcome } from './move-dialog';
import type { CheckState } from './update';

/** What a rebuild or a move was about to do when another program's write stopped it. */
export type ChangedAction = 'password' | 'preset' | 'move';
/** After the question about that write: do it again, the vault was locked, or leave it. */
export type ChangedWay = 'retry' | 'locked' | 'stay';

/** Given by the controller. */
export interface SettingsHost {
  /** The vault was switched to another file; the store has closed its session. */
  onVaultSwitched(): void | Promise<void>;
  /**
   * Asked before the open vault is left for another file: false when the
   * user keeps it (changes it holds could not be written). Absent: go on.
   */
  mayLeave?(): Promise<boolean>;
  /**
   * A rebuild or a move was refused because another program changed the
   * vault file: asks what a refused save asks and carries the answer out.
   * Absent: the refusal is only said.
   */
  afterChanged?(action: ChangedAction): Promise<ChangedWay>;
}

/** What the panel uses of the vault store. */
export interface SettingsStore {
  subscribe(listener: (status: VaultStatus) => void): () => void;
  isOpen(): boolean;
  status(): VaultStatus;
  readonly vaultName: string;
  /** The session holds changes the file lacks. */
  readonly unsaved: boolean;
  /** The copies of another program's content that keeping both made, oldest first. */
  theirsCopies(): readonly string[];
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
  vaultInfo(path?: string | null): Promise<VaultInfo>;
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

/** The panel as its groups see it. */
export interface SettingsPanel {
  readonly store: SettingsStore;
  readonly host: SettingsHost;
  readonly bridge: SettingsBridge;
  /** The last settings record read or answered; always null without a host. */
  readonly config: AppConfig | null;
  /** A rebuild (preset or master password) is running. */
  busy: boolean;
  /** Reads the settings anew and shows them. */
  refresh(): Promise<void>;
  /** Writes one setting; false when it was not saved. */
  patch(keys: SettingsPatch, hint: string): Promise<boolean>;
  /** The vault file's controls follow the rebuild flag and the store. */
  renderVaultActions(): void;
  /** Re-reads the backup status and shows it. */
  renderBackupState(): Promise<void>;
}
