// The group "安全": auto-lock and lock on sleep, the pasteboard's clearing,
// and the two rebuilds of the open vault (another KDF preset, another master
// password), each run from inside its dialog.
import { errorText } from '../../errors';
import type { AppConfig } from '../../host';
import { must, toast } from '../../ui/dom';
import { confirmDialog, secretDialog, type SecretProblem } from '../../ui/modal';
import { weaknessOf } from '../../ui/password';
import { weakPasswordQuestion } from '../../ui/texts';
import { DEFAULT_PRESET, KDF_PRESETS, PRESET_NAMES, type PresetName } from '../../vault/kdf';
import { sessionFailureText, WrongPasswordError, type HeaderInfo } from '../../vault/session';
import { FileChangedError } from '../../vault/store';
import type { ChangedAction, SettingsPanel } from './contract';
import { SETTINGS_TEXTS as T } from './texts';

/** A password field of a rebuild dialog: an empty one is refused before any key derivation runs. */
function required(problem: string): (value: string) => string | null {
  return (value) => (value === '' ? problem : null);
}

/** A header number as shown: at most two decimals; a KDF without the number (AES-KDF) as "—". */
function num(n: number): string {
  return Number.isFinite(n) ? String(Math.round(n * 100) / 100) : T.none;
}

/** The line under "KDF 强度档位" for an open vault. */
export function kdfLine(header: HeaderInfo): string {
  return header.preset
    ? T.kdfPreset(header.preset, num(header.memoryMiB))
    : T.kdfOwn(num(header.memoryMiB), num(header.iterations));
}

export function presetHint(name: PresetName): string {
  const p = KDF_PRESETS[name];
  return T.presetHint(p.memoryMiB, (p.measuredInWebviewMs / 1000).toFixed(1));
}

export class SecurityGroup {
  readonly el = {
    autolock: must<HTMLSelectElement>('#set-autolock'),
    lockOnSleep: must<HTMLInputElement>('#set-lockonsleep'),
    clipclear: must<HTMLSelectElement>('#set-clipclear'),
    changePw: must<HTMLButtonElement>('#set-change-pw'),
    kdfCurrent: must<HTMLElement>('#set-kdf-current'),
    kdfChange: must<HTMLButtonElement>('#set-kdf-change'),
  };

  constructor(private readonly panel: SettingsPanel) {
    this.wireAutoLock();
    this.wireClipboard();
    this.el.kdfChange.addEventListener('click', () => void this.changePreset());
    this.el.changePw.addEventListener('click', () => void this.changeMasterPassword());
  }

  showConfig(c: AppConfig): void {
    this.el.autolock.value = String(c.autoLockMinutes);
    this.syncKdf();
    this.el.lockOnSleep.checked = c.lockOnSleep;
    this.el.clipclear.value = String(c.clipboardClearSeconds);
  }

  private wireAutoLock(): void {
    const { bridge } = this.panel;
    const changed = async (): Promise<void> => {
      const minutes = Number(this.el.autolock.value);
      const onSleep = this.el.lockOnSleep.checked;
      if (!bridge.inHost) {
        toast(T.noHostSettings, 'info');
        return;
      }
      await this.panel.patch({ autoLockMinutes: minutes, lockOnSleep: onSleep }, T.saveAutoLockFailed);
      // Also after a failed save: the running service follows what the user chose.
      try {
        await bridge.lockConfigure(minutes, onSleep);
      } catch (err) {
        bridge.reportError(T.syncAutoLockFailed(errorText(err)));
      }
    };
    this.el.autolock.addEventListener('change', () => void changed());
    this.el.lockOnSleep.addEventListener('change', () => void changed());
  }

  private wireClipboard(): void {
    const { bridge } = this.panel;
    this.el.clipclear.addEventListener('change', async () => {
      const seconds = Number(this.el.clipclear.value);
      if (!bridge.inHost) {
        toast(T.noHostSettings, 'info');
        return;
      }
      await this.panel.patch({ clipboardClearSeconds: seconds }, T.saveClipboardFailed);
      try {
        await bridge.clipboardConfigure(seconds);
      } catch (err) {
        bridge.reportError(T.syncClipboardFailed(errorText(err)));
      }
    });
  }

  /** Both rebuild buttons follow whether a vault is open; left alone during a rebuild. */
  syncKdf(): void {
    if (this.panel.busy) return;
    const open = this.panel.store.isOpen();
    this.el.kdfChange.disabled = !open;
    this.el.changePw.disabled = !open;
    if (!open) {
      this.el.kdfCurrent.textContent = T.notOpen;
      return;
    }
    this.renderKdf();
  }

  private renderKdf(): void {
    if (this.panel.busy) return;
    const header = this.header();
    this.el.kdfCurrent.textContent = header ? kdfLine(header) : T.notOpen;
  }

  private header(): HeaderInfo | null {
    try {
      return this.panel.store.session().header();
    } catch {
      return null;
    }
  }

  private async changePreset(): Promise<void> {
    const { store } = this.panel;
    if (this.panel.busy || !store.isOpen()) return;
    const header = this.header();
    if (!header) return;
    const current: PresetName = header.preset ?? DEFAULT_PRESET;
    const shown = header.preset ?? T.ownPreset(num(header.memoryMiB));
    await secretDialog({
      title: T.presetTitle,
      body: T.presetBody(shown),
      segments: [{
        id: 'preset',
        label: T.presetLabel,
        options: PRESET_NAMES.map((name) => ({ value: name, label: name })),
        value: current,
        describe: (value: string) => presetHint(value as PresetName),
      }],
      fields: [{ id: 'pw', label: T.presetPassword, placeholder: T.presetPasswordHint, validate: required(T.noPassword) }],
      confirmText: T.presetConfirm,
      busyText: T.rebuilding,
      validateAll: (all: Record<string, string>) => (all.preset === current ? T.samePreset : null),
      complete: (all) => {
        const preset = all.preset as PresetName;
        return this.rebuild(this.el.kdfChange, T.presetIdle, () => store.changePreset(all.pw!, preset), T.presetDone(preset), 'pw', 'preset');
      },
    });
  }

  private async changeMasterPassword(): Promise<void> {
    const { store } = this.panel;
    if (this.panel.busy || !store.isOpen()) return;
    await secretDialog({
      title: T.passwordTitle,
      body: T.passwordBody,
      fields: [
        { id: 'old', label: T.currentPassword, validate: required(T.noCurrentPassword) },
        // An empty master password could never be typed into the unlock card again.
        { id: 'next', label: T.newPassword, validate: required(T.noNewPassword) },
        { id: 'again', label: T.newPasswordAgain },
      ],
      confirmText: T.passwordConfirm,
      busyText: T.rebuilding,
      validateAll: (all: Record<string, string>) => (all.next !== all.again ? T.passwordMismatch : null),
      complete: async (all) => {
        const hint = weaknessOf(all.next!);
        if (hint) {
          const go = await confirmDialog(weakPasswordQuestion(hint));
          // Back to the new password, which stays typed in.
          if (!go) return { text: '', field: 'next' };
        }
        return this.rebuild(this.el.changePw, T.passwordIdle, () => store.changeMasterPassword(all.old!, all.next!), T.passwordDone, 'old', 'password');
      },
    });
  }

  /**
   * Runs a rebuild from inside its dialog. A wrong current password is
   * answered to the dialog, which stays open with what was typed. A file
   * another program changed gets the question a refused save asks, and the
   * rebuild runs again once both contents are kept. Any other outcome
   * closes the dialog and is toasted.
   */
  private async rebuild(
    button: HTMLButtonElement,
    idle: string,
    run: () => Promise<void>,
    success: string,
    passwordField: string,
    action: ChangedAction,
  ): Promise<SecretProblem | null> {
    const panel = this.panel;
    // Checked again after the dialogs: only one rebuild at a time.
    if (panel.busy) return null;
    panel.busy = true;
    this.el.kdfChange.disabled = true;
    this.el.changePw.disabled = true;
    button.textContent = T.rebuilding;
    panel.renderVaultActions();
    try {
      for (;;) {
        try {
          await run();
          toast(success, 'ok', 4200);
          return null;
        } catch (err) {
          if (err instanceof WrongPasswordError) return { text: sessionFailureText(err), field: passwordField };
          const ask = panel.host.afterChanged;
          if (!(err instanceof FileChangedError) || !ask) {
            toast(T.rebuildFailed(sessionFailureText(err)), 'err', 5600);
            return null;
          }
          // Asked over this dialog, which stays busy until the answer is
          // carried out; the question says what did not happen.
          if ((await ask(action)) === 'retry') continue;
          return null;
        }
      }
    } finally {
      panel.busy = false;
      button.textContent = idle;
      this.syncKdf();
      panel.renderVaultActions();
      await panel.renderBackupState();
    }
  }
}
