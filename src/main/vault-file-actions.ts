// What the settings' group "库文件" does with the open vault's file without
// leaving it: rename the vault, show the file in the file manager, export a
// copy. None of it runs into a rebuild.
import { errorText } from '../errors';
import { revealFailed } from '../shell/platform';
import { toast } from '../ui/dom';
import { exportFileName, formatSize, shortPath } from '../ui/format';
import { promptDialog } from '../ui/modal';
import { SETTINGS_TEXTS as T } from '../views/settings';
import type { SettingsContext } from './contracts';
import { LATE_TOAST_MS, picked } from './shared';
import { ExportUnansweredError } from '../vault/store';

export interface VaultFileActions {
  rename(): Promise<void>;
  /** Shows the vault file in the file manager. */
  reveal(): Promise<void>;
  /** Asks where, writes a copy of the open vault there and toasts the outcome; the path written, or null. */
  exportCopy(): Promise<string | null>;
}

export function createVaultFileActions(ctx: SettingsContext): VaultFileActions {
  const { store, bridge } = ctx;

  return {
    async rename() {
      if (!store.isOpen() || ctx.busy) return;
      const current = store.vaultName;
      const name = await promptDialog({
        title: T.renameTitle,
        label: T.renameLabel,
        value: current,
        placeholder: T.renamePlaceholder,
        confirmText: T.renameConfirm,
        validate: (value: string) => (value === current ? T.sameName : null),
      });
      if (name === null || name === current) return;
      try {
        const stored = store.renameVault(name);
        toast(T.renamed(stored), 'ok');
      } catch (err) {
        toast(T.renameFailed(errorText(err)), 'err', 3600);
      }
    },

    async reveal() {
      const path = store.status().path;
      if (!path) return;
      try {
        await bridge.revealInFinder(path);
      } catch (err) {
        toast(revealFailed(errorText(err)), 'err');
      }
    },

    async exportCopy() {
      if (!store.isOpen() || ctx.busy) return null;
      const path = await picked(() => bridge.pickSavePath(exportFileName(store.vaultName)), T.saveDialogFailed);
      if (path === null) return null;
      try {
        const bytes = await store.exportTo(path);
        toast(T.exported(formatSize(bytes), shortPath(path)), 'ok', 4200);
        return path;
      } catch (err) {
        if (err instanceof ExportUnansweredError) {
          // Not called failed: the copy may land yet, and then that is told.
          toast(T.exportUnanswered(err.message), 'info', LATE_TOAST_MS);
          void err.answer.then((late) => {
            if (late.landed) toast(T.exported(formatSize(late.bytes), shortPath(path)), 'ok', LATE_TOAST_MS);
            else toast(T.exportFailed(late.error), 'err', LATE_TOAST_MS);
          });
          return null;
        }
        toast(T.exportFailed(errorText(err)), 'err', 4200);
        return null;
      }
    },
  };
}
