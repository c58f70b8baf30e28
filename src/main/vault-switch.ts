// A switch to another vault file, or back to the default location, from the
// settings or the bottom bar: confirmed first, then the questions a lock asks
// before the open vault is left, then the store points elsewhere and the
// unlock card takes over.
import type { VaultInfo } from '../host';
import { errorText } from '../errors';
import { samePath } from '../paths';
import { toast } from '../ui/dom';
import { shortPath } from '../ui/format';
import { confirmDialog } from '../ui/modal';
import { SETTINGS_TEXTS as T } from '../views/settings';
import type { SettingsContext, SettingsHost } from './contracts';
import { picked } from './shared';

export interface VaultSwitch {
  /** Saves and locks the current vault, then points at another file. */
  openOther(): Promise<void>;
  /** Saves and locks the current vault, then points back at the default location. */
  useDefault(): Promise<void>;
}

export function createVaultSwitch(
  ctx: SettingsContext,
  app: Pick<SettingsHost, 'onVaultSwitched'> & Partial<Pick<SettingsHost, 'mayLeave'>>,
): VaultSwitch {
  const { store, bridge } = ctx;

  /** A rebuild runs, which a switch would take the file away from: said, and nothing starts. */
  function rebuilding(): boolean {
    if (ctx.busy) toast(T.busy, 'info');
    return ctx.busy;
  }

  /** The switch itself, after the confirmation: a rebuild may have started while it was open. */
  async function switchTo(path: string | null, failure: string, done: (info: VaultInfo) => string): Promise<void> {
    if (rebuilding()) return;
    // The switch writes first, and a write that fails would not stop it.
    if (store.isOpen() && app.mayLeave && !(await app.mayLeave())) return;
    let info: VaultInfo;
    try {
      info = await store.switchPath(path);
    } catch (err) {
      toast(T.failed(failure, errorText(err)), 'err', 3600);
      return;
    }
    toast(done(info), 'ok');
    await app.onVaultSwitched();
  }

  return {
    async openOther() {
      if (rebuilding()) return;
      const chosen = await picked(() => bridge.pickVaultFile(), T.pickerFailed);
      if (chosen === null) return;
      const current = store.status().path;
      if (current && !samePath(current, chosen)) {
        const go = await confirmDialog({
          title: T.switchTitle,
          body: T.switchBody(chosen, shortPath(current), store.unsaved),
          confirmText: T.switchConfirm,
        });
        if (!go) return;
      }
      await switchTo(chosen, T.switchFailed, (info) => T.switched(shortPath(info.path)));
    },

    async useDefault() {
      if (rebuilding()) return;
      const go = await confirmDialog({
        title: T.defaultTitle,
        body: T.defaultBody(store.unsaved),
        confirmText: T.switchConfirm,
      });
      if (!go) return;
      await switchTo(null, T.defaultFailed, (info) => T.switchedDefault(shortPath(info.path)));
    },
  };
}
