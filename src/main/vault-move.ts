// A move of the vault file with its history versions into another folder,
// through the move dialog: the store writes first what the file lacks and
// then moves it; a move that another program's write stopped gets the
// question a refused save asks.
import { pathParts, shortPath } from '../ui/format';
import { toast } from '../ui/dom';
import { SETTINGS_TEXTS as T } from '../views/settings';
import type { SettingsContext, SettingsHost } from './contracts';

export interface VaultMove {
  move(): Promise<void>;
}

export function createVaultMove(ctx: SettingsContext, afterChanged?: SettingsHost['afterChanged']): VaultMove {
  const { store, bridge } = ctx;

  return {
    async move() {
      if (!store.isOpen() || ctx.busy) return;
      const path = store.status().path;
      let versions = 0;
      try {
        versions = (await bridge.vaultVersions(path)).length;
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
