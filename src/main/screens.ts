// Which view is on screen (the unlock view or the app) and which pane of the
// app (the vault or the settings); the settings button and the pane's own way
// back switch between the panes.
import { mark } from '../marks';
import { must, toast, toggleClass } from '../ui/dom';
import type { VaultSessionApi } from '../vault/session';
import type { AppContext, Screens } from './contracts';
import { APP_TEXTS, NOTICE_TOAST_MS } from './texts';

/** The body's class while the vault is veiled: the unlock view shows, the editor is hidden. */
const VEILED = 'is-veiled';

export function createScreens(ctx: AppContext): Screens {
  const { store, vault, settings, unlock } = ctx;
  const elements = {
    unlockView: must('#view-unlock'),
    appView: must('#view-app'),
    vaultPane: must('#pane-vault'),
    settingsPane: must('#pane-settings'),
  };
  const btnNewEntry = must<HTMLButtonElement>('#btn-new-entry');
  const btnSettings = must('#btn-settings');

  let settingsOpen = false;
  // The session whose repair notices were shown: entering the app again
  // (after the acceptance run, say) must not repeat them.
  let noticedSession: VaultSessionApi | null = null;

  /** A focused control inside a view that is being hidden lets go of the focus (and of the ASCII input). */
  function releaseFocusIn(view: HTMLElement): void {
    const active = document.activeElement;
    if (active instanceof HTMLElement && view.contains(active)) active.blur();
  }

  function paintLock(): void {
    releaseFocusIn(elements.appView);
    document.body.classList.remove(VEILED);
    elements.unlockView.classList.add('is-active');
    elements.appView.classList.remove('is-active');
  }

  function paintApp(): void {
    releaseFocusIn(elements.unlockView);
    document.body.classList.remove(VEILED);
    elements.appView.classList.add('is-active');
    elements.unlockView.classList.remove('is-active');
  }

  function setSettingsOpen(open: boolean): void {
    settingsOpen = open;
    toggleClass(elements.vaultPane, 'is-active', !open);
    toggleClass(elements.settingsPane, 'is-active', open);
    toggleClass(btnSettings, 'is-on', open);
    btnSettings.title = open ? APP_TEXTS.settingsBackTip : APP_TEXTS.settingsTip;
    btnSettings.setAttribute('aria-label', open ? APP_TEXTS.settingsBackName : APP_TEXTS.settingsName);
    btnNewEntry.disabled = open;
    if (!open) releaseFocusIn(elements.settingsPane);
    // The panel's values (the backup state above all) change while it is closed.
    if (open) void settings.refresh();
  }

  function showOpenNotices(): void {
    if (!store.isOpen()) return;
    const session = store.session();
    if (session === noticedSession) return;
    noticedSession = session;
    const notices = session.notices ?? [];
    if (notices.length > 0) toast(notices.join('；'), 'info', NOTICE_TOAST_MS);
  }

  btnSettings.addEventListener('click', () => setSettingsOpen(!settingsOpen));
  settings.elements.close.addEventListener('click', () => setSettingsOpen(false));

  return {
    elements,
    paintLock,
    paintApp,
    veil() {
      paintLock();
      // The editor stays open under the veil, unseen, for a question that may send the user back to it.
      const editorMask = document.getElementById('editor-mask');
      if (editorMask) releaseFocusIn(editorMask);
      document.body.classList.add(VEILED);
    },
    appActive: () => elements.appView.classList.contains('is-active'),
    setSettingsOpen,
    isSettingsOpen: () => settingsOpen,
    enterApp() {
      mark('enter app');
      vault.refresh();
      setSettingsOpen(false);
      paintApp();
      showOpenNotices();
      mark('app shown');
    },
    async backToLock() {
      setSettingsOpen(false);
      paintLock();
      vault.refresh();
      await unlock.prepare();
    },
  };
}
