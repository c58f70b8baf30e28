// The app controller: the one place that knows every view. It builds the store
// and the four views and wires them to the controller's modules, each the one
// owner of its concern: which view and pane are on screen (screens), the entry
// and category actions, the unlock flow and the settings with their own
// modules, the auto-lock, locking and the questions before leaving, the
// bottom bar and its save flag, the host's activity and input source, the
// global shortcuts and the start that ends in the self-check.
import * as bridge from '../host';
import { holdTooltipsOnPress } from '../ui/dom';
import { applyShortcutTips } from '../shell/platform';
import { describeEngine, installArgon2, isArgon2Installed } from '../vault/kdbx-session';
import { argon2SelfTest } from '../vault/argon2';
import { VaultStore } from '../vault/store';
import { reportActivity } from './activity';
import { createAutoLock } from './auto-lock';
import { wireBottomBar } from './bottom-bar';
import { createCategoryActions } from './category-actions';
import { wireConflicts } from './conflict';
import type { App, AppContext, AppOptions, ControllerHost, EngineProbe, SettingsHost, Shell } from './contracts';
import { createEntryActions } from './entry-actions';
import { wireKeys } from './keys';
import { createLeaveQuestions } from './leave-questions';
import { createLocking } from './locking';
import { wireSaveFlag } from './save-flag';
import { createScreens } from './screens';
import { createSettings } from './settings';
import { errorText } from '../errors';
import { start } from './start';
import { createUnlockFlow } from './unlock-flow';

export type * from './contracts';
export * from './texts';

export const CONTROLLER_BRIDGE: ControllerHost = bridge;

export const REAL_ENGINE: EngineProbe = {
  describe: describeEngine,
  selfTest: argon2SelfTest,
  install: () => installArgon2(),
  installed: isArgon2Installed,
};

export function startApp(options: AppOptions): App {
  const host = options.host ?? CONTROLLER_BRIDGE;
  const engine = options.engine ?? REAL_ENGINE;
  const signal = options.signal;

  // Everything below that fails without its own handling ends up on the
  // host's standard output. Installed once per page.
  installReporting(host);
  applyShortcutTips();
  holdTooltipsOnPress(document, signal);

  // The views call back into modules built after them; nothing calls back
  // while they are being built.
  const store = options.store ?? new VaultStore();
  const vault = options.views.vault(store, {
    onNewEntry: () => entries.openNew(),
    onEditEntry: (entry) => entries.edit(entry),
    onDeleteEntry: (entry) => void entries.remove(entry),
    onNewGroup: () => void categories.create(),
    onEditGroup: (name) => void categories.edit(name),
    onDeleteGroup: (name) => void categories.remove(name),
    onReorderGroups: (names) => categories.reorder(names),
  });
  const editor = options.views.editor({
    defaultGroup: () => vault.preset(),
    groups: () => store.groups(),
    onNewCategory: () => categories.createForEditor(),
    onSave: (entry) => void entries.save(entry),
    onDelete: (entry) => entries.remove(entry),
  });
  const settingsHost: SettingsHost = {
    onVaultSwitched: () => screens.backToLock(),
    mayLeave: () => questions.maySwitch(),
    afterChanged: (action) => conflicts.afterChanged(action),
    configureLock: (minutes, lockOnSleep) => autoLock.configure(minutes, lockOnSleep),
  };
  const settings = options.settingsFlow
    ? options.settingsFlow(options.views.settings, settingsHost)
    : createSettings({ view: options.views.settings, store, host: settingsHost });
  const onUnlocked = () => screens.enterApp();
  const unlock = options.unlockFlow
    ? options.unlockFlow(options.views.unlock, onUnlocked)
    : createUnlockFlow({ view: options.views.unlock, store, onUnlocked });
  const ctx: AppContext = { store, host, vault, editor, settings, unlock, signal };

  const autoLock = createAutoLock(ctx);
  const screens = createScreens(ctx);
  const entries = createEntryActions(ctx);
  const categories = createCategoryActions(ctx);
  const locking = createLocking(ctx, screens, entries);
  const questions = createLeaveQuestions(ctx, locking, screens);
  const conflicts = wireConflicts(ctx, locking, entries, questions);
  wireBottomBar(ctx, screens, entries, questions.requestLock);
  wireSaveFlag(ctx);
  reportActivity(host, signal);
  wireKeys(ctx, screens, entries);

  const shell: Shell = {
    store,
    vault,
    editor,
    settings,
    unlock,
    host,
    engine,
    tStart: options.tStart,
    elements: screens.elements,
    paintLock: screens.paintLock,
    paintApp: screens.paintApp,
    setSettingsOpen: screens.setSettingsOpen,
    isSettingsOpen: screens.isSettingsOpen,
    enterApp: screens.enterApp,
    editGroup: categories.edit,
  };

  // A failure that nothing in the start handles ends it and reaches the host
  // through the page's rejection report.
  const started = start({ shell, screens, locking, questions, acceptance: options.acceptance, signal });

  return {
    store,
    vault,
    editor,
    settings,
    unlock,
    started,
    lock: (reason?: string) => locking.lock(reason),
    requestLock: questions.requestLock,
    requestQuit: questions.requestQuit,
    enterApp: screens.enterApp,
    backToLock: screens.backToLock,
    isSettingsOpen: screens.isSettingsOpen,
  };
}


let reportingInstalled = false;

function installReporting(host: ControllerHost): void {
  if (reportingInstalled) return;
  reportingInstalled = true;
  if (host === CONTROLLER_BRIDGE) {
    bridge.installErrorReporting(window);
    return;
  }
  window.addEventListener('error', (ev: ErrorEvent) => {
    host.reportError(`${ev.message} @ ${ev.filename ?? ''}:${ev.lineno ?? 0}`);
  });
  window.addEventListener('unhandledrejection', (ev: PromiseRejectionEvent) => {
    host.reportError(`未处理的拒绝：${errorText(ev.reason)}`);
  });
}
