// The backup mirror from the settings panel: the folder's choice (with the
// first copy made at once), its clearing, and a backup on demand, each
// outcome said in words.
import { errorText } from '../errors';
import { toast } from '../ui/dom';
import { formatSize, shortPath } from '../ui/format';
import { SETTINGS_TEXTS as T } from '../views/settings';
import type { SettingsContext } from './contracts';
import type { SettingsChanges } from './settings-changes';
import { picked } from './shared';

export interface BackupActions {
  /** The folder's button: without a folder the chooser at once, with one its menu. */
  folderButton(): Promise<void>;
  chooseDir(): Promise<void>;
  /** Saves the folder (null clears it); a new one is said and gets its first copy. */
  setDir(dir: string | null): Promise<void>;
  now(): Promise<void>;
}

export function createBackupActions(ctx: SettingsContext, changes: Pick<SettingsChanges, 'patch'>): BackupActions {
  const { bridge, panel } = ctx;

  /**
   * With automatic mirroring on, a newly chosen folder gets its copy now rather
   * than at the next save, so a folder that already holds someone else's file
   * of that name is said at once instead of after the user has moved on.
   */
  async function firstMirror(): Promise<void> {
    if (!ctx.store.isOpen() || !ctx.config?.backupAuto) return;
    try {
      const run = await bridge.backupRun(false);
      if (run.error) toast(run.error, 'err', 6400);
    } catch (err) {
      toast(T.backupFailed(errorText(err)), 'err', 4200);
    } finally {
      await ctx.readBackup();
    }
  }

  async function setDir(dir: string | null): Promise<void> {
    const saved = await changes.patch({ backupDir: dir }, T.saveBackupDirFailed);
    if (saved && dir !== null && ctx.config?.backupDir === dir) {
      toast(T.backupDirSet(shortPath(dir)), 'ok', 4200);
      await firstMirror();
    }
  }

  async function chooseDir(): Promise<void> {
    const dir = await picked(() => bridge.pickBackupDir(), T.dirPickerFailed);
    if (dir !== null) await setDir(dir);
  }

  return {
    async folderButton() {
      let dir: string | null;
      try {
        dir = (await bridge.backupStatus()).dir;
      } catch {
        dir = ctx.config?.backupDir ?? null;
      }
      if (!dir) {
        await chooseDir();
        return;
      }
      panel.offerBackupFolder();
    },
    chooseDir,
    setDir,
    async now() {
      panel.holdBackupNow(true);
      try {
        const run = await bridge.backupRun(true);
        if (run.error) toast(T.backupFailedSaved(run.error), 'err', 5200);
        else if (run.skipped) toast(run.skipped, 'info');
        else if (run.outcome?.unchanged) toast(T.backupUnchanged, 'info', 3600);
        else if (run.outcome) toast(T.backedUp(formatSize(run.outcome.bytes), shortPath(run.outcome.dest)), 'ok', 3600);
      } catch (err) {
        toast(T.backupFailed(errorText(err)), 'err', 4200);
      } finally {
        panel.holdBackupNow(false);
        await ctx.readBackup();
      }
    },
  };
}
