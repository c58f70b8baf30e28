// The sidebar's bottom bar: the current vault (its name, its path in the
// tooltip, a menu to switch, reveal or go back to the default place), the
// new-entry button and the lock button.
import { must } from '../ui/dom';
import { vaultDisplayName } from '../ui/format';
import { contextMenu, type MenuItem } from '../ui/menu';
import type { AppContext, Screens } from './contracts';
import type { EntryActions } from './entry-actions';
import { APP_TEXTS } from './texts';

export function wireBottomBar(
  ctx: AppContext,
  screens: Screens,
  entries: EntryActions,
  requestLock: () => Promise<void>,
): void {
  const { store, settings } = ctx;
  const btnVault = must('#btn-vault');
  const vaultName = must('#vault-name');

  store.subscribe((status) => {
    const label = vaultDisplayName(store.vaultName, status.path);
    vaultName.textContent = label;
    btnVault.title = status.path ? APP_TEXTS.vaultTipKnown(label, status.path) : APP_TEXTS.vaultTipUnknown;
  });

  btnVault.addEventListener('click', () => {
    const items: MenuItem[] = [
      { label: APP_TEXTS.switchVault, onPick: () => void settings.openOtherVault() },
      { label: APP_TEXTS.revealVault, onPick: () => void settings.revealVault() },
    ];
    if (store.status().configured) items.push({ label: APP_TEXTS.defaultVault, onPick: () => void settings.useDefaultVault() });
    const rect = btnVault.getBoundingClientRect();
    // Upwards; the menu clamps a wrong estimate of its height into the window.
    contextMenu({ x: rect.left, y: rect.top - 6 - (30 * items.length + 12) }, items);
  });
  must('#btn-new-entry').addEventListener('click', () => {
    if (!screens.isSettingsOpen()) entries.openNew();
  });
  must('#btn-lock').addEventListener('click', () => void requestLock());
}
