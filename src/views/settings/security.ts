// The group "安全": auto-lock and lock on sleep, the pasteboard's clearing,
// and the buttons of the two rebuilds of the open vault (another KDF preset,
// another master password), whose dialogs the controller opens.
import type { AppConfig } from '../../host';
import { must } from '../../ui/dom';
import type { RebuildKind, SettingsHooks, VaultFacts } from './contract';
import { SETTINGS_TEXTS as T } from './texts';

export class SecurityGroup {
  readonly el = {
    autolock: must<HTMLSelectElement>('#set-autolock'),
    lockOnSleep: must<HTMLInputElement>('#set-lockonsleep'),
    clipclear: must<HTMLSelectElement>('#set-clipclear'),
    changePw: must<HTMLButtonElement>('#set-change-pw'),
    kdfCurrent: must<HTMLElement>('#set-kdf-current'),
    kdfChange: must<HTMLButtonElement>('#set-kdf-change'),
  };

  constructor(hooks: SettingsHooks) {
    const autoLock = () => hooks.autoLockChanged(Number(this.el.autolock.value), this.el.lockOnSleep.checked);
    this.el.autolock.addEventListener('change', autoLock);
    this.el.lockOnSleep.addEventListener('change', autoLock);
    this.el.clipclear.addEventListener('change', () => hooks.clipboardChanged(Number(this.el.clipclear.value)));
    this.el.kdfChange.addEventListener('click', () => hooks.changePreset());
    this.el.changePw.addEventListener('click', () => hooks.changePassword());
  }

  showConfig(c: AppConfig): void {
    this.el.autolock.value = String(c.autoLockMinutes);
    this.el.lockOnSleep.checked = c.lockOnSleep;
    this.el.clipclear.value = String(c.clipboardClearSeconds);
  }

  /** Both rebuild buttons follow whether a vault is open; left alone during a rebuild. */
  showVault(facts: VaultFacts, busy: boolean): void {
    if (busy) return;
    this.el.kdfChange.disabled = !facts.open;
    this.el.changePw.disabled = !facts.open;
    this.el.kdfCurrent.textContent = facts.kdf;
  }

  /** The running rebuild's button says so; both are off until it ends. */
  setBusy(rebuild: RebuildKind | null): void {
    this.el.kdfChange.textContent = rebuild === 'preset' ? T.rebuilding : T.presetIdle;
    this.el.changePw.textContent = rebuild === 'password' ? T.rebuilding : T.passwordIdle;
    if (rebuild === null) return;
    this.el.kdfChange.disabled = true;
    this.el.changePw.disabled = true;
  }
}
