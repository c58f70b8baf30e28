// The save flag in the bottom bar: lit while writing, a check for two seconds
// after a write, red (with one toast per distinct error) while the file has
// not taken the changes; a click on the red flag writes again. Nothing that
// leaves the file holding all the changes turns it red.
import { must, toast } from '../ui/dom';
import { clockTime } from '../ui/format';
import { icons } from '../ui/icons';
import type { SaveState, VaultStatus } from '../vault/store';
import type { AppContext } from './contracts';
import { APP_TEXTS, SAVE_ERROR_TOAST_MS, SAVED_FLAG_MS } from './texts';

export function wireSaveFlag(ctx: Pick<AppContext, 'store'>): void {
  const { store } = ctx;
  const saveFlag = must('#save-flag');
  let lastSaveState: SaveState | null = null;
  /** The red flag's words are of a write whose answer is still out. */
  let lastOut = false;
  let lastSaveError: string | null = null;
  let lastSavedAt: number | null = null;
  let saveHideTimer: ReturnType<typeof setTimeout> | null = null;

  function paint(status: VaultStatus): void {
    if (!store.isOpen()) {
      if (saveHideTimer) clearTimeout(saveHideTimer);
      saveHideTimer = null;
      saveFlag.className = 'save-flag';
      saveFlag.title = '';
      lastSaveError = null;
      lastSaveState = null;
      lastOut = false;
      lastSavedAt = null;
      return;
    }
    // The store also announces names, counts and sizes; they must not light
    // the flag again. A failed write whose answer comes in changes the words.
    const out = status.saveState === 'error' && store.lateWrite !== null;
    if (status.saveState === lastSaveState && out === lastOut) return;
    const again = status.saveState === lastSaveState;
    lastSaveState = status.saveState;
    lastOut = out;
    if (again) {
      saveFlag.title = out ? APP_TEXTS.saveUnanswered : APP_TEXTS.saveError;
      return;
    }
    if (saveHideTimer) clearTimeout(saveHideTimer);
    saveHideTimer = null;
    saveFlag.className = 'save-flag';
    switch (status.saveState) {
      case 'saving':
        saveFlag.innerHTML = icons.save();
        saveFlag.title = APP_TEXTS.saving;
        saveFlag.classList.add('is-saving', 'is-on');
        break;
      case 'error':
        saveFlag.innerHTML = icons.saveOff();
        // A write the disk has not answered may still land: not called lost.
        saveFlag.title = out ? APP_TEXTS.saveUnanswered : APP_TEXTS.saveError;
        saveFlag.classList.add('is-error', 'is-on');
        if (status.error !== null && status.error !== lastSaveError) {
          lastSaveError = status.error;
          toast(APP_TEXTS.saveErrorToast(status.error), 'err', SAVE_ERROR_TOAST_MS);
        }
        break;
      case 'saved':
        lastSaveError = null;
        saveFlag.innerHTML = icons.saveCheck();
        saveFlag.title = status.savedAt !== null ? APP_TEXTS.savedAt(clockTime(status.savedAt)) : APP_TEXTS.saved;
        saveFlag.classList.add('is-saved');
        // Back at "saved" without a new write (a rebuild that failed and
        // changed nothing): the check it showed then is not shown again.
        if (status.savedAt === lastSavedAt) break;
        lastSavedAt = status.savedAt;
        saveFlag.classList.add('is-on');
        saveHideTimer = setTimeout(() => {
          saveHideTimer = null;
          saveFlag.classList.remove('is-on');
        }, SAVED_FLAG_MS);
        break;
      default:
        saveFlag.title = '';
    }
  }

  store.subscribe(paint);
  saveFlag.addEventListener('click', () => {
    if (!store.isOpen() || store.status().saveState !== 'error') return;
    // A retry asked for by hand that fails again says so again.
    lastSaveError = null;
    void store.save();
  });
}
