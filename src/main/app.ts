// The app controller: the one place that knows every view. It builds the store
// and the four views and wires their callbacks, switches between the unlock
// view and the app view and between the vault pane and the settings pane,
// owns the page's only table of global shortcuts, glues the page to the host's
// auto-lock, pasteboard clearing, menu and input-source services, draws the
// save flag and the current vault in the sidebar's bottom bar, runs the
// category and entry actions that need a confirmation or a toast, locks, and
// runs the start that ends in the start-up self-check.
import * as bridge from '../host';
import type { AppConfig, ClipboardStatus, LockStatus, Unsubscribe } from '../host';
import { choiceDialog, confirmDialog } from '../ui/modal';
import { holdTooltipsOnPress, isComposing, must, toast, toggleClass } from '../ui/dom';
import { clockTime, vaultDisplayName } from '../ui/format';
import { icons } from '../ui/icons';
import { closeContextMenu, contextMenu, type MenuItem } from '../ui/menu';
import { groupDialog } from '../ui/palette';
import { applyShortcutTips, REVEAL_LABEL, withShortcut } from '../shell/platform';
import { describeEngine, installArgon2, isArgon2Installed } from '../vault/kdbx';
import { argon2SelfTest } from '../vault/argon2';
import { ALL_GROUP, type DotColor, type VaultEntry } from '../vault/model';
import type { EntryInput, VaultSessionApi } from '../vault/session';
import { VaultStore, type SaveState, type VaultStatus } from '../vault/store';
import { devUnlock } from './dev';
import { selfCheck } from './self-check';
import { errorText, type Shell } from './shared';
import type { VaultHooks } from '../views/vault';
import { EDITOR_TEXTS, type EditorHost } from '../views/editor';


// ------------------------------------------------------------ view contracts

// The views own their hook types; the controller's own contracts below are the
// narrower sides it calls, so tests can stand in for each view.
export type { VaultHooks } from '../views/vault';
export type { EditorHost } from '../views/editor';

export interface SettingsHost {
  onVaultSwitched(): void | Promise<void>;
  mayLeave(): Promise<boolean>;
}

export interface VaultViewApi {
  refresh(): void;
  selectGroup(name: string): void;
  reveal(id: string): void;
  forget(id: string): void;
  preset(): string;
  copyCurrentField(): string | null;
  focusSearch(): void;
  clearSearch(): void;
}

export interface EntryEditorApi {
  openCreate(): void;
  openEdit(entry: VaultEntry): void;
  close(): void;
  readonly isOpen: boolean;
  /** Open with fields that differ from what it was opened with. */
  readonly hasChanges: boolean;
  /** The entry its own save would hand over (a blank title filled in), or null without changes. */
  draft(): VaultEntry | null;
}

export interface SettingsViewApi {
  refresh(): Promise<void>;
  openOtherVault(): void | Promise<void>;
  useDefaultVault(): void | Promise<void>;
  revealVault(): void | Promise<void>;
  /** Asks where and writes a copy of the open vault; the path written, or null. */
  exportCopy(): Promise<string | null>;
}

export interface UnlockViewApi {
  prepare(): Promise<void>;
  /** Shown once by the next `prepare`; a lost write is an error, a lock reason only a remark. */
  notice(text: string, kind?: 'err' | 'info'): void;
  showCreateCard(create: boolean): void | Promise<void>;
}

export interface ViewFactories {
  vault(store: VaultStore, hooks: VaultHooks): VaultViewApi;
  editor(host: EditorHost): EntryEditorApi;
  settings(store: VaultStore, host: SettingsHost): SettingsViewApi;
  unlock(store: VaultStore, onUnlocked: () => void): UnlockViewApi;
}

// ------------------------------------------------------------ outside world

/** The bridge client's wrappers the controller uses; tests hand in their own. */
export interface ControllerHost {
  readonly IN_HOST: boolean;
  reportError(message: string): void;
  reportErrorSync(message: string): Promise<void>;
  reportBoot(report: string): Promise<void>;
  devFlags(): Promise<string[]>;
  devPassword(): Promise<string>;
  vaultDefaultPath(): Promise<string>;
  settingsGet(): Promise<AppConfig>;
  lockActivity(): Promise<LockStatus>;
  lockArm(minutes: number, lockOnSleep: boolean): Promise<LockStatus>;
  lockDisarm(): Promise<LockStatus>;
  lockLabel(reason: string): Promise<string>;
  appQuit(now: boolean): Promise<void>;
  clipboardClearNow(): Promise<ClipboardStatus>;
  clipboardConfigure(seconds: number): Promise<ClipboardStatus>;
  asciiInput(on: boolean): void;
  listenLock(cb: (reason: string) => void): Promise<Unsubscribe>;
  listenMenu(cb: (action: string) => void): Promise<Unsubscribe>;
  listenWindowActive(cb: (active: boolean) => void): Promise<Unsubscribe>;
}

export const CONTROLLER_BRIDGE: ControllerHost = bridge;

/** The engine probe of the start; a test may stand in for the real engine. */
export interface EngineProbe {
  describe(): unknown;
  selfTest(): Promise<number>;
  install(): void;
  installed(): boolean;
}

export const REAL_ENGINE: EngineProbe = {
  describe: describeEngine,
  selfTest: argon2SelfTest,
  install: () => installArgon2(),
  installed: isArgon2Installed,
};

/** The acceptance branch of the start: given what it needs, it reports by itself. */
export type AcceptanceStart = (ctx: {
  store: VaultStore;
  vault: VaultViewApi;
  showVault: () => void;
}) => Promise<void>;

export interface AppOptions {
  /** The page clock when the entry module started running. */
  tStart: number;
  views: ViewFactories;
  store?: VaultStore;
  host?: ControllerHost;
  engine?: EngineProbe;
  /** Loaded only when the `accept` switch asks for it. */
  acceptance?: () => Promise<AcceptanceStart>;
  /** Ends the document and window listeners (tests build several controllers over one document). */
  signal?: AbortSignal;
}

// ------------------------------------------------------------ texts and times

export const ACTIVITY_INTERVAL = 2000;
export const ACTION_TOAST_MS = 2600;
/** What opening repaired in the file is a sentence or two: long enough to be read. */
export const NOTICE_TOAST_MS = 6000;
export const SAVE_ERROR_TOAST_MS = 3200;
export const SAVED_FLAG_MS = 2000;

export const APP_TEXTS = {
  rebuildBusy: '正在重建库，完成后再试',
  settingsTip: withShortcut('设置', ','),
  settingsBackTip: withShortcut('返回密码库', ','),
  settingsName: '设置',
  settingsBackName: '返回密码库',
  deleteEntryTitle: (title: string) => `删除“${title}”？`,
  deleteEntryBody: '会移入回收站，可在回收站里恢复。',
  deleteButton: '删除',
  editGroupTitle: '编辑分类',
  newGroupTitle: '新建分类',
  groupExists: (name: string) => `分类“${name}”已存在`,
  groupCreated: (name: string) => `已新建分类“${name}”`,
  groupUpdated: (name: string) => `已更新分类“${name}”`,
  groupRenamed: (name: string) => `已改名为“${name}”`,
  groupColored: '已设置颜色',
  groupAutoColor: '已改回自动色',
  deleteGroupTitle: (name: string) => `删除分类“${name}”？`,
  deleteGroupBody: (name: string, count: number) => `分类“${name}”里的 ${count} 条会移入“未分类”，不会被删除。`,
  deleteEmptyGroupBody: '这个分类是空的，删除后不能撤销。',
  groupDeleted: (name: string) => `已删除分类“${name}”`,
  switchVault: '切换密码库…',
  revealVault: REVEAL_LABEL,
  defaultVault: '用默认位置',
  vaultTipKnown: (label: string, path: string) => `${label}\n${path}\n点击切换密码库`,
  vaultTipUnknown: '切换密码库',
  saving: '保存中…',
  saveError: '保存失败，改动只在内存里，退出会丢失',
  saveErrorToast: (error: string) => `保存失败：${error}`,
  savedAt: (time: string) => `已保存 ${time}`,
  saved: '已保存',
  lockedPlain: '已锁定',
  lockSaveFailed: (label: string, error: string) => `${label}。最后的改动没能写进磁盘，已经丢失：${error}`,
  lockRecovered: (label: string, error: string, path: string) =>
    `${label}。最后的改动没能写进库文件（${error}），已另存一份恢复副本：${path}`,
  lockRecoverFailed: (error: string) => `；恢复副本也没能写出：${error}`,
  lockExported: (label: string, path: string) => `${label}。最后的改动没能写进库文件，副本已导出到：${path}`,
  lockDraftSaved: (label: string) => `${label}。编辑器里没保存的改动已经存进库里`,
  unsavedTitle: '改动没能写进磁盘',
  unsavedBody: (error: string, leaving: string) =>
    `最后的改动只在内存里（${error}），${leaving}就没有了。可以先导出一份副本。`,
  exportCopy: '导出副本…',
  stay: '取消',
  engineFailed: (error: string) => `引擎自检失败：${error}`,
  autoLockFailed: (error: string) => `启用自动锁定失败：${error}`,
} as const;


/** The questions before leaving the vault by the user's own request. */
interface LeaveTexts {
  draftTitle: string;
  draftBody: string;
  discardDraft: string;
  /** What leaving does, as in "…，{锁定后}就没有了". */
  leaving: string;
  leaveAnyway: string;
}

export const LOCK_QUESTIONS: LeaveTexts = {
  draftTitle: '锁定前放弃编辑器里的改动？',
  draftBody: '编辑器里的改动还没有保存，锁定后就没有了。',
  discardDraft: '放弃并锁定',
  leaving: '锁定后',
  leaveAnyway: '仍然锁定',
};

export const SWITCH_QUESTIONS: LeaveTexts = {
  draftTitle: '切换前放弃编辑器里的改动？',
  draftBody: '编辑器里的改动还没有保存，切换后就没有了。',
  discardDraft: '放弃并切换',
  leaving: '切换后',
  leaveAnyway: '仍然切换',
};

export const QUIT_QUESTIONS: LeaveTexts = {
  draftTitle: '退出前放弃编辑器里的改动？',
  draftBody: '编辑器里的改动还没有保存，退出后就没有了。',
  discardDraft: '放弃并退出',
  leaving: '退出后',
  leaveAnyway: '仍然退出',
};

/** What became of the changes that a lock could not write. */
interface LeaveVerdict {
  /** The user said to let them go. */
  discarded: boolean;
  /** Where the user exported a copy first, if anywhere. */
  exportedTo: string | null;
}

const TEXT_INPUT_TYPES = new Set(['text', 'search', 'password', 'email', 'url', 'tel', 'number', '']);

function isTextField(el: Element | null): boolean {
  if (el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLInputElement && TEXT_INPUT_TYPES.has(el.type);
}

function hasPwMask(el: EventTarget | null): boolean {
  return el instanceof Element && el.classList.contains('pw-mask');
}

function pageHasSelection(): boolean {
  const sel = document.getSelection();
  return !!sel && !sel.isCollapsed && sel.toString().trim() !== '';
}

/** A page dialog (not the editor) is open: the keys are its own. */
function dialogOpen(): boolean {
  return document.querySelector('body > .mask:not(.hidden):not(#editor-mask)') !== null;
}

// ------------------------------------------------------------ the controller

export interface App {
  readonly store: VaultStore;
  readonly vault: VaultViewApi;
  readonly editor: EntryEditorApi;
  readonly settings: SettingsViewApi;
  readonly unlock: UnlockViewApi;
  /** The asynchronous start; resolves after the start-up report was sent. */
  readonly started: Promise<void>;
  /** Locks at once: nothing waits for an answer (the host's lock event). */
  lock(reason?: string): Promise<void>;
  /** A lock the user asked for: asks first when something would be lost. */
  requestLock(): Promise<void>;
  /** The host asks whether the program may end (a quit the user asked for). */
  requestQuit(): Promise<void>;
  enterApp(): void;
  backToLock(): Promise<void>;
  isSettingsOpen(): boolean;
}

export function startApp(options: AppOptions): App {
  const host = options.host ?? CONTROLLER_BRIDGE;
  const engine = options.engine ?? REAL_ENGINE;
  const T_START = options.tStart;
  const signal = options.signal;

  // Everything below that fails without its own handling ends up on the
  // host's standard output. Installed once per page.
  installReporting(host);

  const viewUnlock = must('#view-unlock');
  const viewApp = must('#view-app');
  const paneVault = must('#pane-vault');
  const paneSettings = must('#pane-settings');
  const btnNewEntry = must<HTMLButtonElement>('#btn-new-entry');
  const btnSettings = must('#btn-settings');
  const btnVault = must('#btn-vault');
  const vaultName = must('#vault-name');
  const saveFlag = must('#save-flag');
  const btnLock = must('#btn-lock');
  const setClose = must('#set-close');
  applyShortcutTips();
  holdTooltipsOnPress(document, signal);

  let settingsOpen = false;
  let settingsView: SettingsViewApi | null = null;
  let settingsRefresh: Promise<void> | null = null;
  let lastActivitySent = 0;
  let lockArmed = false;
  let lastSaveState: SaveState | null = null;
  let lastSaveError: string | null = null;
  let saveHideTimer: ReturnType<typeof setTimeout> | null = null;
  let locking: Promise<void> | null = null;
  /** A question before a lock or a quit is on screen. */
  let asking = false;

  // -------------------------------------------------------- construction

  const store = options.store ?? new VaultStore();
  const vault = options.views.vault(store, {
    onNewEntry: () => openNewEntry(),
    onEditEntry: (entry) => {
      if (!rebuildBusy()) editor.openEdit(entry);
    },
    onDeleteEntry: (entry) => void removeEntry(entry),
    onNewGroup: () => void newGroup(),
    onEditGroup: (name) => void editGroup(name),
    onDeleteGroup: (name) => void deleteGroup(name),
    onReorderGroups: (names) => reorderGroups(names),
  });
  const editor = options.views.editor({
    defaultGroup: () => vault.preset(),
    groups: () => store.groups(),
    onNewCategory: () => createGroupForEditor(),
    onSave: (entry) => void saveEntry(entry),
    onDelete: (entry) => void removeEntry(entry),
  });
  settingsView = options.views.settings(store, {
    onVaultSwitched: () => backToLock(),
    // A switch closes the vault as a lock does: the same questions first.
    mayLeave: async () => !asking && (await askOnce(SWITCH_QUESTIONS)) !== null,
  });
  const settings = settingsView;
  const unlock = options.views.unlock(store, () => enterApp());

  // -------------------------------------------------------- view switching

  /** A focused control inside a view that is being hidden lets go of the focus (and of the ASCII input). */
  function releaseFocusIn(view: HTMLElement): void {
    const active = document.activeElement;
    if (active instanceof HTMLElement && view.contains(active)) active.blur();
  }

  function paintLock(): void {
    releaseFocusIn(viewApp);
    viewUnlock.classList.add('is-active');
    viewApp.classList.remove('is-active');
  }

  function paintApp(): void {
    releaseFocusIn(viewUnlock);
    viewApp.classList.add('is-active');
    viewUnlock.classList.remove('is-active');
  }

  function appActive(): boolean {
    return viewApp.classList.contains('is-active');
  }

  function setSettingsOpen(open: boolean): void {
    settingsOpen = open;
    toggleClass(paneVault, 'is-active', !open);
    toggleClass(paneSettings, 'is-active', open);
    toggleClass(btnSettings, 'is-on', open);
    btnSettings.title = open ? APP_TEXTS.settingsBackTip : APP_TEXTS.settingsTip;
    btnSettings.setAttribute('aria-label', open ? APP_TEXTS.settingsBackName : APP_TEXTS.settingsName);
    btnNewEntry.disabled = open;
    if (!open) releaseFocusIn(paneSettings);
    // The panel's values (the backup state above all) change while it is closed.
    if (open && settingsView) settingsRefresh = settingsView.refresh();
  }

  // The session whose repair notices were shown: entering the app again
  // (after the acceptance run, say) must not repeat them.
  let noticedSession: VaultSessionApi | null = null;

  function showOpenNotices(): void {
    if (!store.isOpen()) return;
    const session = store.session();
    if (session === noticedSession) return;
    noticedSession = session;
    const notices = session.notices ?? [];
    if (notices.length > 0) toast(notices.join('；'), 'info', NOTICE_TOAST_MS);
  }

  function enterApp(): void {
    vault.refresh();
    setSettingsOpen(false);
    paintApp();
    showOpenNotices();
  }

  async function backToLock(): Promise<void> {
    setSettingsOpen(false);
    paintLock();
    vault.refresh();
    await unlock.prepare();
  }

  function openNewEntry(): void {
    if (!store.isOpen() || rebuildBusy()) return;
    editor.openCreate();
  }

  /** The store refuses changes during a rebuild; say so before the user types into an editor for nothing. */
  function rebuildBusy(): boolean {
    if (!store.rebuildRunning) return false;
    toast(APP_TEXTS.rebuildBusy, 'info');
    return true;
  }

  // -------------------------------------------------------- entry actions

  function toastFailure(err: unknown): void {
    toast(errorText(err), 'err', ACTION_TOAST_MS);
  }

  function saveEntry(entry: VaultEntry): boolean {
    try {
      if (!entry.id) {
        const input: EntryInput = {
          title: entry.title,
          userName: entry.userName,
          password: entry.password,
          url: entry.url,
          notes: entry.notes,
          group: entry.group,
        };
        const created = store.addEntry(input);
        vault.reveal(created.id);
      } else {
        store.updateEntry(entry);
        vault.refresh();
      }
      return true;
    } catch (err) {
      toastFailure(err);
      vault.refresh();
      return false;
    }
  }

  async function removeEntry(entry: VaultEntry): Promise<void> {
    const ok = await confirmDialog({
      title: APP_TEXTS.deleteEntryTitle(entry.title),
      body: APP_TEXTS.deleteEntryBody,
      confirmText: APP_TEXTS.deleteButton,
      danger: true,
    });
    if (!ok) return;
    // A failure here is left to the page's rejection report.
    store.removeEntry(entry.id);
    vault.forget(entry.id);
  }

  // -------------------------------------------------------- category actions

  function askGroup(from: string | null) {
    const known = store.groups();
    return groupDialog({
      title: from !== null ? APP_TEXTS.editGroupTitle : APP_TEXTS.newGroupTitle,
      name: from ?? '',
      color: from !== null ? store.groupColors().get(from) ?? null : null,
      validate: (name) => (name !== from && known.includes(name) ? APP_TEXTS.groupExists(name) : null),
    });
  }

  async function createGroup(select: boolean): Promise<string | null> {
    const draft = await askGroup(null);
    if (!draft) return null;
    try {
      const created = store.createGroup(draft.name, draft.color);
      if (select) vault.selectGroup(created);
      toast(APP_TEXTS.groupCreated(created), 'ok');
      return created;
    } catch (err) {
      toastFailure(err);
      return null;
    }
  }

  async function newGroup(): Promise<void> {
    await createGroup(true);
  }

  function createGroupForEditor(): Promise<string | null> {
    // The editor is still open over the list: a cancel must leave it as it was.
    return createGroup(false);
  }

  async function editGroup(from: string): Promise<void> {
    const oldColor: DotColor | null = store.groupColors().get(from) ?? null;
    const draft = await askGroup(from);
    if (!draft) return;
    const nameChanged = draft.name !== from;
    const colorChanged = draft.color !== oldColor;
    if (!nameChanged && !colorChanged) return;
    try {
      const final = store.updateGroup(from, draft.name, draft.color);
      if (nameChanged) vault.selectGroup(final);
      vault.refresh();
      let message: string;
      if (nameChanged && colorChanged) message = APP_TEXTS.groupUpdated(final);
      else if (nameChanged) message = APP_TEXTS.groupRenamed(final);
      else message = draft.color !== null ? APP_TEXTS.groupColored : APP_TEXTS.groupAutoColor;
      toast(message, 'ok');
    } catch (err) {
      toastFailure(err);
    }
  }

  async function deleteGroup(name: string): Promise<void> {
    const count = store.groupCounts().get(name) ?? 0;
    const ok = await confirmDialog({
      title: APP_TEXTS.deleteGroupTitle(name),
      body: count !== 0 ? APP_TEXTS.deleteGroupBody(name, count) : APP_TEXTS.deleteEmptyGroupBody,
      confirmText: APP_TEXTS.deleteButton,
      danger: true,
    });
    if (!ok) return;
    try {
      store.removeGroup(name);
      vault.selectGroup(ALL_GROUP);
      toast(APP_TEXTS.groupDeleted(name), 'ok');
    } catch (err) {
      toastFailure(err);
    }
  }

  function reorderGroups(names: string[]): void {
    try {
      store.reorderGroups(names);
    } catch (err) {
      toastFailure(err);
    }
    // The list was drawn as dragged; a refused order is redrawn as the real one.
    vault.refresh();
  }

  // -------------------------------------------------------- locking

  /** Dialogs and menus over the vault go; their cancel answers them. */
  function closeDialogs(): void {
    closeContextMenu();
    for (const cancel of document.querySelectorAll<HTMLElement>('body > .mask:not(#editor-mask) [data-role="cancel"]')) {
      cancel.click();
    }
  }

  /** Nothing of the vault stays over the unlock view: dialogs, menus and the editor go. */
  function closeOverlays(): void {
    closeDialogs();
    if (editor.isOpen) editor.close();
  }

  /**
   * Locks at once, without a question: what the editor holds is saved as
   * its own save would, and changes the vault file cannot take go to a
   * recovery copy, unless the user has just said to let them go.
   */
  function lock(reason?: string, verdict: LeaveVerdict = { discarded: false, exportedTo: null }): Promise<void> {
    // A second request while a lock runs (menu, button, the host's repeated
    // event) joins it.
    if (locking) return locking;
    locking = runLock(reason, verdict).finally(() => {
      locking = null;
    });
    return locking;
  }

  async function runLock(reason: string | undefined, verdict: LeaveVerdict): Promise<void> {
    closeDialogs();
    let draftSaved = false;
    if (editor.isOpen) {
      const draft = editor.draft();
      editor.close();
      if (draft) draftSaved = saveEntry(draft);
    }
    // Changes still in memory are written first. A failed write shows in the
    // store's status; anything thrown on the way counts the same, since the
    // vault must lock whatever happened to the write.
    let failed: string | null = null;
    try {
      await store.save();
      const after = store.status();
      if (after.saveState === 'error') failed = after.error ?? '';
    } catch (err) {
      failed = errorText(err);
    }
    let recovered: string | null = null;
    let recoverFailed: string | null = null;
    if (failed !== null && !verdict.discarded && store.isOpen()) {
      try {
        recovered = await store.saveRecoveryCopy();
      } catch (err) {
        recoverFailed = errorText(err);
      }
    }
    store.close();
    closeOverlays();
    setSettingsOpen(false);
    paintLock();
    let label: string | null = null;
    if (reason) {
      try {
        label = await host.lockLabel(reason);
      } catch {
        // the lock completes without the notice
      }
    }
    // A lock is a lock: the vault stays locked even when the last write
    // failed, and the user is told where those changes are, or that they are gone.
    const said = label ?? APP_TEXTS.lockedPlain;
    if (failed !== null && verdict.exportedTo !== null) unlock.notice(APP_TEXTS.lockExported(said, verdict.exportedTo));
    else if (recovered !== null) unlock.notice(APP_TEXTS.lockRecovered(said, failed ?? '', recovered), 'err');
    else if (failed !== null) {
      unlock.notice(APP_TEXTS.lockSaveFailed(said, failed) + (recoverFailed !== null ? APP_TEXTS.lockRecoverFailed(recoverFailed) : ''), 'err');
    } else if (draftSaved) unlock.notice(APP_TEXTS.lockDraftSaved(said));
    else if (label) unlock.notice(label);
    await unlock.prepare();
  }

  /**
   * The questions before the user leaves the vault by a lock or a quit: a
   * changed draft in the editor, then changes the vault file has not taken
   * (after one more try), with an export of a copy on offer. Null when the
   * user stays, or when the vault closed meanwhile.
   */
  async function askBeforeLeaving(q: LeaveTexts): Promise<LeaveVerdict | null> {
    const session = store.isOpen() ? store.session() : null;
    const stillHere = () => locking === null && store.isOpen() && store.session() === session;
    if (editor.hasChanges) {
      const discard = await confirmDialog({
        title: q.draftTitle,
        body: q.draftBody,
        confirmText: q.discardDraft,
        cancelText: EDITOR_TEXTS.keepEditing,
        danger: true,
      });
      if (!discard || !stillHere()) return null;
    }
    if (editor.isOpen) editor.close();
    const verdict: LeaveVerdict = { discarded: false, exportedTo: null };
    if (!store.unsaved && !store.rebuildRunning) return verdict;
    try {
      await store.save();
    } catch {
      // the status says how it went
    }
    if (!stillHere()) return null;
    const status = store.status();
    if (status.saveState !== 'error') return verdict;
    const choice = await choiceDialog({
      title: APP_TEXTS.unsavedTitle,
      body: APP_TEXTS.unsavedBody(status.error ?? '', q.leaving),
      choices: [
        { value: 'stay', label: APP_TEXTS.stay },
        { value: 'leave', label: q.leaveAnyway, kind: 'danger' },
        { value: 'export', label: APP_TEXTS.exportCopy, kind: 'primary' },
      ],
      cancelled: 'stay',
    });
    if (choice === 'stay' || !stillHere()) return null;
    if (choice === 'leave') return { discarded: true, exportedTo: null };
    const exported = await settings.exportCopy();
    if (exported === null || !stillHere()) return null;
    return { discarded: true, exportedTo: exported };
  }

  /** One set of questions at a time: a second request while they are up is dropped. */
  async function askOnce(q: LeaveTexts): Promise<LeaveVerdict | null> {
    asking = true;
    try {
      return await askBeforeLeaving(q);
    } finally {
      asking = false;
    }
  }

  async function requestLock(): Promise<void> {
    if (locking || asking || !store.isOpen()) return;
    const verdict = await askOnce(LOCK_QUESTIONS);
    if (verdict) await lock(undefined, verdict);
  }

  async function requestQuit(): Promise<void> {
    // The host waits for an answer; one that asks the user tells it to stop waiting.
    if (asking) {
      void host.appQuit(false);
      return;
    }
    if (!editor.hasChanges && !store.unsaved && !store.rebuildRunning) {
      await host.appQuit(true);
      return;
    }
    void host.appQuit(false);
    if (await askOnce(QUIT_QUESTIONS)) await host.appQuit(true);
  }

  function onAutoLock(reason: string): void {
    // The host repeats its event until the page re-arms: a locked vault ignores it.
    if (!store.isOpen()) return;
    void lock(reason);
  }

  function shellToggleSettings(): void {
    if (appActive()) setSettingsOpen(!settingsOpen);
  }

  function shellLock(): void {
    if (store.isOpen()) void requestLock();
  }

  // -------------------------------------------------------- bottom bar

  function refreshVaultLabel(): void {
    const status = store.status();
    const label = vaultDisplayName(store.vaultName, status.path);
    vaultName.textContent = label;
    btnVault.title = status.path ? APP_TEXTS.vaultTipKnown(label, status.path) : APP_TEXTS.vaultTipUnknown;
  }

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
  btnNewEntry.addEventListener('click', () => {
    if (!settingsOpen) openNewEntry();
  });
  btnLock.addEventListener('click', () => void requestLock());
  saveFlag.addEventListener('click', () => {
    if (!store.isOpen() || store.status().saveState !== 'error') return;
    // A retry asked for by hand that fails again says so again.
    lastSaveError = null;
    void store.save();
  });
  btnSettings.addEventListener('click', () => setSettingsOpen(!settingsOpen));
  setClose.addEventListener('click', () => setSettingsOpen(false));

  // -------------------------------------------------------- activity

  const reportActivity = (): void => {
    // Throttled here and not by a timer: the webview slows the timers of an
    // inactive window while input events still arrive.
    const now = performance.now();
    if (now - lastActivitySent < ACTIVITY_INTERVAL) return;
    lastActivitySent = now;
    void host.lockActivity();
  };
  for (const type of ['pointerdown', 'pointermove', 'keydown', 'wheel']) {
    document.addEventListener(type, reportActivity, { passive: true, signal });
  }

  // -------------------------------------------------------- session hooks

  store.subscribe(() => {
    const open = store.isOpen();
    if (open === lockArmed) return;
    lockArmed = open;
    if (!open) {
      // Every way of leaving a vault clears a copied secret at once.
      void host.lockDisarm();
      void host.clipboardClearNow();
      return;
    }
    if (!host.IN_HOST) return;
    void (async () => {
      try {
        const config = await host.settingsGet();
        await host.lockArm(config.autoLockMinutes, config.lockOnSleep);
        // The host's clearing delay would otherwise stay at its start value.
        await host.clipboardConfigure(config.clipboardClearSeconds);
      } catch (err) {
        host.reportError(APP_TEXTS.autoLockFailed(errorText(err)));
      }
    })();
  });

  // -------------------------------------------------------- save flag

  function paintSaveFlag(status: VaultStatus): void {
    refreshVaultLabel();
    if (!store.isOpen()) {
      if (saveHideTimer) clearTimeout(saveHideTimer);
      saveHideTimer = null;
      saveFlag.className = 'save-flag';
      saveFlag.title = '';
      lastSaveError = null;
      lastSaveState = null;
      return;
    }
    // The store also announces names, counts and sizes; they must not light the flag again.
    if (status.saveState === lastSaveState) return;
    lastSaveState = status.saveState;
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
        saveFlag.title = APP_TEXTS.saveError;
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
        saveFlag.classList.add('is-saved', 'is-on');
        saveHideTimer = setTimeout(() => {
          saveHideTimer = null;
          saveFlag.classList.remove('is-on');
        }, SAVED_FLAG_MS);
        break;
      default:
        saveFlag.title = '';
    }
  }
  store.subscribe(paintSaveFlag);

  // -------------------------------------------------------- keys

  document.addEventListener('keydown', (ev: KeyboardEvent) => {
    if (isComposing(ev)) return;
    // The editor handles Escape and Command-S itself.
    if (editor.isOpen) return;
    // A dialog above everything owns the keys.
    if (dialogOpen()) return;
    const command = ev.metaKey || ev.ctrlKey;
    if (command && ev.key === 'n') {
      ev.preventDefault();
      if (appActive() && !settingsOpen) openNewEntry();
      return;
    }
    if (command && ev.key === 'f') {
      ev.preventDefault();
      if (appActive() && !settingsOpen) vault.focusSearch();
      return;
    }
    if (command && ev.key === 'c' && !ev.shiftKey && !ev.altKey) {
      // Anything else that wants the key gets the system's own copy.
      if (!appActive() || settingsOpen || pageHasSelection() || isTextField(document.activeElement)) return;
      if (vault.copyCurrentField() !== null) ev.preventDefault();
      return;
    }
    // The Escape a dialog closed itself on must not also close the settings
    // or clear the search behind it.
    if (ev.key === 'Escape' && appActive() && !ev.defaultPrevented) {
      if (settingsOpen) setSettingsOpen(false);
      else vault.clearSearch();
    }
  }, { signal });

  // -------------------------------------------------------- the start

  const shell = {
    store,
    vault,
    editor,
    unlock,
    host,
    engine,
    tStart: T_START,
    paintLock,
    paintApp,
    setSettingsOpen,
    isSettingsOpen: () => settingsOpen,
    settingsRefreshed: () => settingsRefresh ?? Promise.resolve(),
    enterApp,
    editGroup,
  };

  async function start(): Promise<void> {
    const flagsAsked = host.devFlags();

    // The install comes before any unlock or create can run. It needs nothing
    // of the self-test (in the program every derivation runs in the host), so
    // the self-test of the page's own Argon2 module runs beside the rest of
    // the start instead of in front of the first paint.
    let engineInfo: unknown = null;
    let selfTest: Promise<number | null> = Promise.resolve(null);
    const engineFailed = (err: unknown): null => {
      // Every later unlock or create fails with the engine's own message.
      host.reportError(APP_TEXTS.engineFailed(errorText(err)));
      return null;
    };
    try {
      engineInfo = engine.describe();
      engine.install();
      selfTest = engine.selfTest().catch(engineFailed);
    } catch (err) {
      engineFailed(err);
    }

    // Before the acceptance branch, so that its run can see a lock event arrive.
    void host.listenLock(onAutoLock);
    // Command-comma and Command-L exist only as the menu's key equivalents.
    void host.listenMenu((action) => {
      if (action === 'settings') shellToggleSettings();
      else if (action === 'lock') shellLock();
      else if (action === 'quit') void requestQuit();
    });
    void host.listenWindowActive((active) => {
      toggleClass(document.body, 'is-blurred', !active);
      // Leaving the window with a password field focused gives no focus-out.
      if (!active) host.asciiInput(false);
      else if (hasPwMask(document.activeElement)) host.asciiInput(true);
    });
    document.addEventListener('focusin', (ev) => {
      if (hasPwMask(ev.target)) host.asciiInput(true);
    }, { signal });
    document.addEventListener('focusout', (ev) => {
      // Moving between two password fields keeps the ASCII source without a flicker.
      if (hasPwMask(ev.target) && !hasPwMask(ev.relatedTarget)) host.asciiInput(false);
    }, { signal });

    const flags = await flagsAsked;
    if (flags.includes('accept') && options.acceptance) {
      await selfTest;
      const runBranch = await options.acceptance();
      await runBranch({ store, vault, showVault: enterApp });
      return;
    }

    if (flags.includes('unlocked')) {
      await devUnlock(shell, flags);
    } else {
      paintLock();
      await unlock.prepare();
    }

    // On every normal start; it ends in the state the start should end in.
    const report = await selfCheck(shell, flags, engineInfo, selfTest);
    await host.reportBoot(JSON.stringify(report, null, 2));
  }

  // A failure that nothing above handles ends the start here and reaches the
  // host through the page's rejection report.
  const started = start();

  return {
    store,
    vault,
    editor,
    settings,
    unlock,
    started,
    lock: (reason?: string) => lock(reason),
    requestLock,
    requestQuit,
    enterApp,
    backToLock,
    isSettingsOpen: () => settingsOpen,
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
