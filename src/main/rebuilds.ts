// The two rebuilds of the open vault that the settings panel offers: another
// KDF preset and another master password, each run from inside its dialog.
// A wrong current password is answered to the dialog, a weak new one is
// asked about first, and another program's write gets the question a
// refused save asks before the rebuild runs again.
import { toast } from '../ui/dom';
import { confirmDialog, secretDialog, type SecretProblem } from '../ui/modal';
import { weaknessOf } from '../ui/password';
import { weakPasswordQuestion } from '../ui/texts';
import { DEFAULT_PRESET, KDF_PRESETS, PRESET_NAMES, type PresetName } from '../vault/kdf';
import { sessionFailureText, WrongPasswordError, type HeaderInfo } from '../vault/session';
import { FileChangedError, RebuildUnansweredError, type LateRebuild } from '../vault/store';
import { SETTINGS_TEXTS as T, type RebuildKind } from '../views/settings';
import type { SettingsContext, SettingsHost, SettingsStore } from './contracts';
import { LATE_TOAST_MS, round } from './shared';

/** A password field of a rebuild dialog: an empty one is refused before any key derivation runs. */
function required(problem: string): (value: string) => string | null {
  return (value) => (value === '' ? problem : null);
}

/** A header number as shown: at most two decimals; a KDF without the number (AES-KDF) as "—". */
function num(n: number): string {
  return Number.isFinite(n) ? String(round(n)) : T.none;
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

/** The open vault's header, or null when none is open or it cannot be read. */
export function headerOf(store: Pick<SettingsStore, 'session'>): HeaderInfo | null {
  try {
    return store.session().header();
  } catch {
    return null;
  }
}

export interface Rebuilds {
  changePreset(): Promise<void>;
  changeMasterPassword(): Promise<void>;
}

export function createRebuilds(ctx: SettingsContext, afterChanged?: SettingsHost['afterChanged']): Rebuilds {
  const { store } = ctx;

  /**
   * Runs a rebuild from inside its dialog. A wrong current password is
   * answered to the dialog, which stays open with what was typed. A file
   * another program changed gets the question a refused save asks, and the
   * rebuild runs again once both contents are kept. Any other outcome
   * closes the dialog and is toasted.
   */
  async function rebuild(kind: RebuildKind, run: () => Promise<void>, success: string, lateSuccess: string, passwordField: string): Promise<SecretProblem | null> {
    // Checked again after the dialogs: only one rebuild at a time.
    if (ctx.busy) return null;
    ctx.busy = true;
    ctx.panel.setBusy(kind);
    let answerOut: Promise<LateRebuild> | null = null;
    try {
      for (;;) {
        try {
          await run();
          toast(success, 'ok', 4200);
          return null;
        } catch (err) {
          if (err instanceof WrongPasswordError) return { text: sessionFailureText(err), field: passwordField };
          if (err instanceof RebuildUnansweredError) {
            // The dialog goes; the panel stays busy until the disk answers,
            // and the answer says which password the file needs.
            toast(err.message, 'info', LATE_TOAST_MS);
            answerOut = err.answer;
            void answerOut.then((late) => lateAnswer(late, lateSuccess));
            return null;
          }
          if (!(err instanceof FileChangedError) || !afterChanged) {
            toast(T.rebuildFailed(sessionFailureText(err)), 'err', 5600);
            return null;
          }
          // Asked over this dialog, which stays busy until the answer is
          // carried out; the question says what did not happen.
          if ((await afterChanged(kind)) === 'retry') continue;
          return null;
        }
      }
    } finally {
      if (!answerOut) await over();
    }
  }

  /** The rebuild is over: the panel takes input again and shows the vault as it now is. */
  async function over(): Promise<void> {
    ctx.busy = false;
    ctx.panel.setBusy(null);
    ctx.showVault();
    // The rebuild's write made a history version; the mirror ran after it.
    await Promise.all([ctx.readBackup(), ctx.readMoveHint()]);
  }

  async function lateAnswer(late: LateRebuild, success: string): Promise<void> {
    if (late.landed) toast(success, 'ok', LATE_TOAST_MS);
    else toast(T.rebuildLateFailed(late.reason), 'err', LATE_TOAST_MS);
    await over();
  }

  return {
    async changePreset() {
      if (ctx.busy || !store.isOpen()) return;
      const header = headerOf(store);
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
          return rebuild('preset', () => store.changePreset(all.pw!, preset), T.presetDone(preset), T.presetLateDone(preset), 'pw');
        },
      });
    },

    async changeMasterPassword() {
      if (ctx.busy || !store.isOpen()) return;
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
          return rebuild('password', () => store.changeMasterPassword(all.old!, all.next!), T.passwordDone, T.passwordLateDone, 'old');
        },
      });
    },
  };
}
