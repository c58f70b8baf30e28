// The controller's contracts: the sides of the views and of the outside world
// it calls, and what its own modules hand each other. Types only, so that
// every module of the controller can lean on them without leaning on another.
import type { AppConfig, BackupRun, BackupStatus, ClipboardStatus, LockStatus, SettingsPatch, Unsubscribe, VaultInfo, VersionInfo } from '../host';
import type { PresetName } from '../vault/kdf';
import type { VaultEntry } from '../vault/model';
import type { HeaderInfo } from '../vault/session';
import type { VaultStatus, VaultStore } from '../vault/store';
import type { VaultHooks } from '../views/vault';
import type { EditorHost } from '../views/editor';
import type { UnlockCardApi, UnlockHooks } from '../views/unlock';
import type { CheckState, SettingsElements, SettingsHooks, SettingsPanelApi } from '../views/settings';
import type { MoveDialogOptions, MoveOutcome } from '../views/settings/move-dialog';

// ------------------------------------------------------------ view contracts

// The views own their hook types; the controller's own contracts below are the
// narrower sides it calls, so tests can stand in for each view.
export type { VaultHooks } from '../views/vault';
export type { EditorHost } from '../views/editor';
export type { UnlockCardApi, UnlockHooks } from '../views/unlock';
export type { SettingsElements, SettingsHooks, SettingsPanelApi } from '../views/settings';

/** The parts of a view the start-up check and the development switches look at on screen. */
export interface VaultViewElements {
  /** Drawn with the category list, so absent until the list was drawn. */
  readonly newCategory: HTMLElement | null;
  readonly list: HTMLElement;
}

export interface VaultViewApi {
  refresh(): void;
  selectGroup(name: string): void;
  reveal(id: string): void;
  forget(id: string): void;
  preset(): string;
  copyCurrentField(): string | null;
  focusSearch(): void;
  clearSearch(): void;
  /** Says something on the vault screen that stays until the user dismisses it; null takes it away. */
  notice(text: string | null): void;
  readonly elements: VaultViewElements;
}

export interface EntryEditorApi {
  openCreate(): void;
  openEdit(entry: VaultEntry): void;
  close(): void;
  readonly isOpen: boolean;
  /** Open with fields that differ from what it was opened with. */
  readonly hasChanges: boolean;
  /** The entry its own save would hand over (a blank title filled in), or null without changes. */
  draft(): VaultEntry | null;
  readonly elements: { readonly category: HTMLSelectElement };
}

/** The settings controller's side (over the settings panel) that the rest of the controller calls. */
export interface SettingsApi {
  /** Reads the settings anew and shows them, with what the panel reads beside them. */
  refresh(): Promise<void>;
  /** Saves and locks the current vault, then points at another file. */
  openOtherVault(): void | Promise<void>;
  /** Saves and locks the current vault, then points back at the default location. */
  useDefaultVault(): void | Promise<void>;
  /** Shows the vault file in the file manager. */
  revealVault(): void | Promise<void>;
  /** Asks where and writes a copy of the open vault; the path written, or null. */
  exportCopy(): Promise<string | null>;
  /** A rebuild started from the panel runs, from its dialog until the question after it is answered. */
  readonly rebuilding: boolean;
  readonly elements: SettingsElements;
}

/** The unlock flow's side (over the unlock view) that the rest of the controller calls. */
export interface UnlockApi {
  /** Reads the current location and shows the card that fits it. Never throws. */
  prepare(): Promise<void>;
  /** The card a lock paints before its write is over: nothing to type into or pick until the next `prepare`. */
  hold(writing?: boolean): void;
  /** Shown once by the next `prepare`; a lost write is an error, a lock reason only a remark. */
  notice(text: string, kind?: 'err' | 'info'): void;
  /** Replaces the notice shown (or still due) with a later word on the same event, unless the cards are in use. */
  amend(text: string, kind?: 'err' | 'info'): void;
  showCreateCard(create: boolean): void | Promise<void>;
  /** Someone has typed or clicked on the cards since they were last prepared, or an unlock runs. */
  readonly inUse: boolean;
  /** Lays the create card out for `measure`, then puts the cards back as they were: nothing is painted in between. */
  measureCreateCard<T>(measure: (card: HTMLElement) => T): T;
  readonly elements: { readonly createCard: HTMLElement };
}

export interface ViewFactories {
  vault(store: VaultStore, hooks: VaultHooks): VaultViewApi;
  editor(host: EditorHost): EntryEditorApi;
  settings(hooks: SettingsHooks): SettingsPanelApi;
  unlock(hooks: UnlockHooks): UnlockCardApi;
}

// ------------------------------------------------------------ outside world

/** The bridge client's wrappers the controller uses; tests hand in their own. */
export interface ControllerHost {
  readonly IN_HOST: boolean;
  reportError(message: string): void;
  reportErrorSync(message: string): Promise<void>;
  reportBoot(report: string): Promise<void>;
  devFlags(): Promise<string[]>;
  devPassword(): Promise<string>;
  vaultDefaultPath(): Promise<string>;
  settingsGet(): Promise<AppConfig>;
  lockActivity(): Promise<LockStatus>;
  lockArm(minutes: number, lockOnSleep: boolean): Promise<LockStatus>;
  lockDisarm(): Promise<LockStatus>;
  lockConfigure(minutes: number, lockOnSleep: boolean): Promise<LockStatus>;
  lockLabel(reason: string): Promise<string>;
  appQuit(now: boolean): Promise<void>;
  clipboardClearNow(): Promise<ClipboardStatus>;
  clipboardConfigure(seconds: number): Promise<ClipboardStatus>;
  asciiInput(on: boolean): void;
  listenLock(cb: (reason: string) => void): Promise<Unsubscribe>;
  listenMenu(cb: (action: string) => void): Promise<Unsubscribe>;
  listenWindowActive(cb: (active: boolean) => void): Promise<Unsubscribe>;
}

/** What the settings controller uses of the vault store. */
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

/** The bridge client's wrappers the settings controller uses; tests hand in their own. */
export interface SettingsBridge {
  readonly inHost: boolean;
  vaultInfo(path?: string | null): Promise<VaultInfo>;
  settingsGet(): Promise<AppConfig>;
  settingsUpdate(patch: SettingsPatch): Promise<AppConfig>;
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
  /** The move dialog over its own bridge. */
  moveDialog(options: MoveDialogOptions): Promise<MoveOutcome | null>;
  checkUpdate(version: string): Promise<CheckState>;
}

/** The engine probe of the start; a test may stand in for the real engine. */
export interface EngineProbe {
  describe(): unknown;
  selfTest(): Promise<number>;
  install(): void;
  installed(): boolean;
}

/** The acceptance branch of the start: given what it needs, it reports by itself. */
export type AcceptanceStart = (ctx: {
  store: VaultStore;
  vault: VaultViewApi;
  settings: SettingsApi;
  showVault: () => void;
}) => Promise<void>;

export interface AppOptions {
  /** The page clock when the entry module started running. */
  tStart: number;
  views: ViewFactories;
  store?: VaultStore;
  host?: ControllerHost;
  engine?: EngineProbe;
  /** Stands in for the unlock flow with its cards (the controller's tests); by default the flow over `views.unlock`. */
  unlockFlow?: (view: ViewFactories['unlock'], onUnlocked: () => void) => UnlockApi;
  /** Stands in for the settings controller with its panel (the controller's tests); by default the controller over `views.settings`. */
  settingsFlow?: (view: ViewFactories['settings'], host: SettingsHost) => SettingsApi;
  /** Loaded only when the `accept` switch asks for it. */
  acceptance?: () => Promise<AcceptanceStart>;
  /** Ends the document and window listeners (tests build several controllers over one document). */
  signal?: AbortSignal;
}

export interface App {
  readonly store: VaultStore;
  readonly vault: VaultViewApi;
  readonly editor: EntryEditorApi;
  readonly settings: SettingsApi;
  readonly unlock: UnlockApi;
  /** The asynchronous start; resolves after the start-up report was sent. */
  readonly started: Promise<void>;
  /** Locks at once: nothing waits for an answer (the host's lock event). */
  lock(reason?: string): Promise<void>;
  /** A lock the user asked for: asks first when something would be lost. */
  requestLock(): Promise<void>;
  /** The host asks whether the program may end (a quit the user asked for). */
  requestQuit(): Promise<void>;
  enterApp(): void;
  backToLock(): Promise<void>;
  isSettingsOpen(): boolean;
}

// ------------------------------------------------------------ between the modules

/** What every module of the controller works on: built once, handed in explicitly. */
export interface AppContext {
  readonly store: VaultStore;
  readonly host: ControllerHost;
  readonly vault: VaultViewApi;
  readonly editor: EntryEditorApi;
  readonly settings: SettingsApi;
  readonly unlock: UnlockApi;
  /** Ends the document and window listeners the modules add. */
  readonly signal?: AbortSignal;
}

/** The controller's own parts of the page: the two views and the two panes. */
export interface ShellElements {
  readonly unlockView: HTMLElement;
  readonly appView: HTMLElement;
  readonly vaultPane: HTMLElement;
  readonly settingsPane: HTMLElement;
}

/** Which view and which pane are on screen. */
export interface Screens {
  readonly elements: ShellElements;
  paintLock(): void;
  paintApp(): void;
  /** The vault off the screen while it stays open: the unlock view, with the editor hidden, not closed; `paintApp` or `paintLock` ends it. */
  veil(): void;
  appActive(): boolean;
  setSettingsOpen(open: boolean): void;
  isSettingsOpen(): boolean;
  /** The vault shown after an unlock, with what opening repaired. */
  enterApp(): void;
  backToLock(): Promise<void>;
}

/** What became of the changes that a lock could not write. */
export interface LeaveVerdict {
  /** The user said to let them go. */
  discarded: boolean;
  /** Where the user exported a copy first, if anywhere. */
  exportedTo: string | null;
  /** The recovery copy the program has already made of them, if any. */
  recoveredTo?: string | null;
}

/** What a rebuild or a move was about to do when another program's write stopped it. */
export type ChangedAction = 'password' | 'preset' | 'move';
/** After the question about that write: do it again, the vault was locked, or leave it. */
export type ChangedWay = 'retry' | 'locked' | 'stay';

/** The other modules' sides that the settings controller calls. */
export interface SettingsHost {
  /** The vault was switched to another file; the store has closed its session. */
  onVaultSwitched(): void | Promise<void>;
  /** Asked before the open vault is left for another file: false when the user keeps it. */
  mayLeave(): Promise<boolean>;
  /**
   * A rebuild or a move was refused because another program changed the
   * vault file: asks what a refused save asks and carries the answer out.
   */
  afterChanged(action: ChangedAction): Promise<ChangedWay>;
  /** The running auto-lock takes changed settings. */
  configureLock(minutes: number, lockOnSleep: boolean): Promise<unknown>;
}

/** What the settings controller's modules share: built once by it, handed in explicitly. */
export interface SettingsContext {
  readonly store: SettingsStore;
  readonly bridge: SettingsBridge;
  readonly panel: SettingsPanelApi;
  /** The settings record last read or answered; null before the first read and without a host. */
  config: AppConfig | null;
  /** A rebuild runs (set by the rebuilds alone): nothing may change or take away the file under it. */
  busy: boolean;
  /** Reads the settings anew and shows them, with what the panel reads beside them. */
  refresh(): Promise<void>;
  /** Reads the backup status anew and shows it; a failed read keeps the rows. */
  readBackup(): Promise<void>;
  /** Reads anew how many history versions a move would take along, and shows it. */
  readMoveHint(): Promise<void>;
  /** Shows the open vault's facts as the store has them now. */
  showVault(): void;
}

/** The shell's operations that the development switches and the self-check work through. */
export type Shell = {
  store: VaultStore;
  vault: VaultViewApi;
  editor: EntryEditorApi;
  settings: SettingsApi;
  unlock: UnlockApi;
  host: ControllerHost;
  engine: EngineProbe;
  tStart: number;
  elements: ShellElements;
  paintLock(): void;
  paintApp(): void;
  setSettingsOpen(open: boolean): void;
  isSettingsOpen(): boolean;
  enterApp(): void;
  editGroup(name: string): Promise<void>;
};
