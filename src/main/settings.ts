// The settings controller: it builds the settings panel over its hooks and
// answers them through one module per concern (the settings changes, the
// backup, the rebuilds, the vault file's actions, the switch, the move, the
// about group). What the panel shows it reads here: the settings record, and
// the open vault's facts and the mirror's status from the store's status,
// which every save's answer fills in. What only the host knows (the history
// versions a move takes along, whether a kept copy of another program's
// content still exists) is asked when the panel opens and when the location
// or the list of copies changes, never for a save.
import * as host from '../host';
import type { BackupStatus } from '../host';
import { SETTINGS_TEXTS as T, type SettingsHooks, type SettingsPanelApi, type VaultFacts } from '../views/settings';
import { moveVaultDialog, type MoveDialogBridge } from '../views/settings/move-dialog';
import { createAbout } from './about';
import { createBackupActions } from './backup';
import type { SettingsApi, SettingsBridge, SettingsContext, SettingsHost, SettingsStore } from './contracts';
import { createRebuilds, headerOf, kdfLine } from './rebuilds';
import { createSettingsChanges } from './settings-changes';
import { checkUpdate } from './update-check';
import { createVaultFileActions } from './vault-file-actions';
import { createVaultMove } from './vault-move';
import { createVaultSwitch } from './vault-switch';

/** How often the mirror's status is read again while a copy the folder has not answered is under way. */
export const BACKUP_AGAIN_MS = 2000;

export const MOVE_BRIDGE: MoveDialogBridge = {
  pickFolder: host.pickFolder,
  vaultMoveCheck: host.vaultMoveCheck,
  listenMoveProgress: host.listenMoveProgress,
};

export const SETTINGS_BRIDGE: SettingsBridge = {
  inHost: host.IN_HOST,
  vaultInfo: host.vaultInfo,
  settingsGet: host.settingsGet,
  settingsUpdate: host.settingsUpdate,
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
  moveDialog: (options) => moveVaultDialog(options, MOVE_BRIDGE),
  checkUpdate: (version) => checkUpdate(version),
};

/** The other modules' sides the controller calls; without `mayLeave` a switch goes on, without `afterChanged` a refusal is only said. */
export type SettingsFlowHost = Pick<SettingsHost, 'onVaultSwitched' | 'configureLock'> &
  Partial<Pick<SettingsHost, 'mayLeave' | 'afterChanged'>>;

export interface SettingsParts {
  /** Builds the panel over the hooks the controller answers. */
  view(hooks: SettingsHooks): SettingsPanelApi;
  store: SettingsStore;
  host: SettingsFlowHost;
  bridge?: SettingsBridge;
}

export function createSettings(parts: SettingsParts): SettingsApi {
  const { store, host: app } = parts;
  const bridge = parts.bridge ?? SETTINGS_BRIDGE;

  // The hooks call into modules built after the panel; nothing calls back
  // while it is being built.
  const panel = parts.view({
    autoLockChanged: (minutes, lockOnSleep) => void changes.autoLock(minutes, lockOnSleep),
    clipboardChanged: (seconds) => void changes.clipboard(seconds),
    backupAutoChanged: (on) => void changes.backupAuto(on),
    keepChanged: (versions) => void changes.keep(versions),
    backupFolder: () => void backup.folderButton(),
    chooseBackupDir: () => void backup.chooseDir(),
    clearBackupDir: () => void backup.setDir(null),
    backupNow: () => void backup.now(),
    changePreset: () => void rebuilds.changePreset(),
    changePassword: () => void rebuilds.changeMasterPassword(),
    rename: () => void file.rename(),
    reveal: () => void file.reveal(),
    move: () => void move.move(),
    exportCopy: () => void file.exportCopy(),
    openOther: () => void switching.openOther(),
    checkUpdate: () => void about.checkUpdate(),
    openLink: (link) => void about.openLink(link),
  });

  // Answers of reads may come back out of order; only the latest is drawn.
  let backupSeq = 0;
  let hintSeq = 0;
  let theirsSeq = 0;

  const ctx: SettingsContext = {
    store,
    bridge,
    panel,
    config: null,
    busy: false,
    async refresh() {
      if (!bridge.inHost) {
        panel.showBackup(null);
        return;
      }
      if (!(await changes.read())) return;
      // A copy deleted or a version added while the panel was closed is shown as it is now.
      await Promise.all([readTheirs(), readMoveHint(), ctx.readBackup()]);
    },
    async readBackup() {
      const seq = ++backupSeq;
      if (!bridge.inHost) {
        panel.showBackup(null);
        return;
      }
      let status;
      try {
        status = await bridge.backupStatus();
      } catch {
        return;
      }
      if (seq === backupSeq) showBackup(status);
    },
    readMoveHint: () => readMoveHint(),
    showVault: () => panel.showVault(facts()),
  };

  const changes = createSettingsChanges(ctx, app.configureLock);
  const backup = createBackupActions(ctx, changes);
  const rebuilds = createRebuilds(ctx, app.afterChanged);
  const file = createVaultFileActions(ctx);
  const switching = createVaultSwitch(ctx, app);
  const move = createVaultMove(ctx, app.afterChanged);
  const about = createAbout(ctx);

  /** The next read of a copy still under way, while one is due. */
  let backupAgain: ReturnType<typeof setTimeout> | null = null;

  /**
   * Shows the mirror's status; while a copy is still under way, it is read
   * again until the copy has landed or failed, so the panel never keeps
   * words the settings file no longer holds.
   */
  function showBackup(status: BackupStatus): void {
    panel.showBackup(status);
    if (!status.pending || backupAgain !== null) return;
    backupAgain = setTimeout(() => {
      backupAgain = null;
      void ctx.readBackup();
    }, BACKUP_AGAIN_MS);
  }

  function facts(status = store.status()): VaultFacts {
    const header = store.isOpen() ? headerOf(store) : null;
    return {
      name: store.vaultName,
      path: status.path,
      exists: status.exists,
      size: status.size,
      open: store.isOpen(),
      kdf: header ? kdfLine(header) : T.notOpen,
    };
  }

  async function readMoveHint(): Promise<void> {
    const seq = ++hintSeq;
    const path = store.status().path;
    if (!path || !bridge.inHost) {
      panel.showMoveHint(0);
      return;
    }
    let n = 0;
    try {
      n = (await bridge.vaultVersions(path)).length;
    } catch {
      n = 0;
    }
    if (seq === hintSeq) panel.showMoveHint(n);
  }

  /**
   * Where keeping both put another program's content, as long as the copy
   * is there: the toast that said it is long gone.
   */
  async function readTheirs(): Promise<void> {
    const seq = ++theirsSeq;
    const there: string[] = [];
    if (bridge.inHost) {
      for (const path of store.theirsCopies()) {
        try {
          if ((await bridge.vaultInfo(path)).exists) there.push(path);
        } catch {
          // a copy that cannot be looked at is not named
        }
      }
    }
    if (seq === theirsSeq) panel.showTheirs(there);
  }

  /** What the last status showed, so that only what changed is asked again. */
  let seen: { path: string; exists: boolean; copies: number; savedAt: number | null } | null = null;
  store.subscribe((status) => {
    panel.showVault(facts(status));
    const copies = store.theirsCopies().length;
    const moved = seen === null || seen.path !== status.path || seen.exists !== status.exists;
    if (moved) void readMoveHint();
    if (moved || seen!.copies !== copies) void readTheirs();
    // A save's answer carries the mirror's status: a read started before it is older.
    if (status.backup && status.savedAt !== seen?.savedAt) {
      backupSeq += 1;
      showBackup(status.backup.status);
    }
    seen = { path: status.path, exists: status.exists, copies, savedAt: status.savedAt };
  });
  void ctx.refresh();

  return {
    refresh: ctx.refresh,
    openOtherVault: switching.openOther,
    useDefaultVault: switching.useDefault,
    revealVault: file.reveal,
    exportCopy: file.exportCopy,
    get rebuilding() {
      return ctx.busy;
    },
    get elements() {
      return panel.elements;
    },
  };
}
