// What the settings panel shows and what it reports. The controller's
// settings modules hand it the settings record, the backup status and the
// open vault's facts, and answer what the user did; the panel knows neither
// the host nor the vault store.
import type { AppConfig, BackupStatus } from '../../host';

/** A rebuild of the open vault: with another KDF preset or another master password. */
export type RebuildKind = 'preset' | 'password';

/** The manual update check, as the about group shows it. */
export type CheckState =
  | { kind: 'checking' }
  | { kind: 'latest' }
  | { kind: 'available'; version: string; notes: string; url: string }
  /** `reason` is for diagnosis only; the screen shows its own text. */
  | { kind: 'failed'; reason?: string };

/** The maker's pages the about group links to. */
export type SiteLink = 'site' | 'donate';

/** The open vault's file as the panel shows it. */
export interface VaultFacts {
  /** The vault's own name; '' when none is open. */
  name: string;
  path: string;
  exists: boolean;
  size: number;
  /** A vault is open: it can be renamed, exported and rebuilt. */
  open: boolean;
  /** The line under "KDF 强度档位". */
  kdf: string;
}

/** What the user did on the panel, for the controller to act on. */
export interface SettingsHooks {
  /** The auto-lock's minutes or "lock on sleep" changed; both as the controls now show them. */
  autoLockChanged(minutes: number, lockOnSleep: boolean): void;
  clipboardChanged(seconds: number): void;
  backupAutoChanged(on: boolean): void;
  /** The number of kept versions chosen; NaN when the choice is no number. */
  keepChanged(versions: number): void;
  /** The backup folder's button: choose one, or (with one set) offer the folder's menu. */
  backupFolder(): void;
  /** "更改目录…" in the folder's menu. */
  chooseBackupDir(): void;
  /** "清除备份目录" in the folder's menu. */
  clearBackupDir(): void;
  backupNow(): void;
  changePreset(): void;
  changePassword(): void;
  rename(): void;
  reveal(): void;
  move(): void;
  exportCopy(): void;
  openOther(): void;
  checkUpdate(): void;
  openLink(link: SiteLink): void;
}

/** The parts the start-up check and the development switches look at on screen. */
export interface SettingsElements {
  /** The panel's way back to the vault. */
  readonly close: HTMLElement;
  readonly kdfCurrent: HTMLElement;
  readonly kdfChange: HTMLButtonElement;
  /** The group that names the vault file and its place. */
  readonly dataGroup: HTMLElement | null;
}

/** The panel's side the controller calls. */
export interface SettingsPanelApi {
  /** The settings record's values on the controls. */
  showConfig(config: AppConfig): void;
  /** The backup rows; null when they cannot be known (no host). */
  showBackup(status: BackupStatus | null): void;
  /** "立即备份" held while a backup runs; afterwards it follows the folder of the settings shown. */
  holdBackupNow(on: boolean): void;
  /** The backup folder's menu under its button: change or clear the folder. */
  offerBackupFolder(): void;
  showVault(facts: VaultFacts): void;
  /** The history versions beside the vault that a move takes along. */
  showMoveHint(versions: number): void;
  /** The copies of another program's content that keeping both made and that still exist. */
  showTheirs(paths: readonly string[]): void;
  /**
   * A rebuild runs: its button says so, the KDF line stays as it was, and
   * nothing that would change or take away the file can be started. Null
   * ends it.
   */
  setBusy(rebuild: RebuildKind | null): void;
  /** The program's version; null when it cannot be read. */
  showVersion(version: string | null): void;
  showUpdate(state: CheckState): void;
  readonly elements: SettingsElements;
}
