// A move of the vault file with its history versions into another folder,
// through the move dialog: the store writes first what the file lacks and
// then moves it; a move that another program's write stopped gets the
// question a refused save asks.
import { pathParts, shortPath } from '../ui/format';
import { toast } from '../ui/dom';
import { SETTINGS_TEXTS as T } from '../views/settings';
import type { SettingsContext, SettingsHost } from './contracts';

/** How long the move dialog waits for the count of the versions before it opens without it. */
const VERSIONS_WAIT_MS = 800;

export interface VaultMove {
  move(): Promise<void>;
}

export function createVaultMove(ctx: SettingsContext, afterChanged?: SettingsHost['afterChanged']): VaultMove {
  const { store, bridge } = ctx;

  return {
    async move() {
      if (!store.isOpen() || ctx.busy) return;
      const path = store.status().path;
      // The count is the dialog's first words only: a disk that does not
      // answer at once does not hold the dialog back (the check after the
      // folder is picked counts them again).
      let versions = -1;
      try {
        const counted = bridge.vaultVersions(path).then((list) => list.length);
        versions = await Promise.race([counted, new Promise<number>((resolve) => setTimeout(() => resolve(-1), VERSIONS_WAIT_MS))]);
      } catch {
        versions = 0;
      }
      const outcome = await bridge.moveDialog({
        source: path,
        fileName: pathParts(path).file,
        versions,
        prepare: async () => {
          // A file that holds everything is moved as it is, not written once more.
          if (!store.unsaved) return;
          await store.save();
          const after = store.status();
          if (after.saveState === 'error') throw new Error(after.error ?? '');
        },
        run: (dir) => store.moveTo(dir),
        afterChanged: afterChanged ? () => afterChanged('move') : undefined,
      });
      if (!outcome) return;
      // The store's new location redraws the panel, the move hint with it.
      const along = outcome.versions > 0 ? T.movedAlong(outcome.versions) : '';
      toast(T.moved(shortPath(outcome.path), along), 'ok', 4600);
    },
  };
}
