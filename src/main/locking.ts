// Locking: the vault leaves the screen first (dialogs, the editor, settings
// and the copied secret with it), then what the editor held is saved, the
// vault written when this side holds something the file lacks (or, when the
// file cannot take it, a recovery copy made), the session closed, and the
// unlock view told what happened. A vault with nothing unwritten is left as
// it is on disk: no new bytes, no history version, no mirror copy, and no
// conflict with another program that changed it meanwhile. A disk that is
// slow or does not answer only delays the notice, never the lock on screen.
import { dismissAll } from '../ui/modal';
import { closeContextMenu } from '../ui/menu';
import type { AppContext, LeaveVerdict, Screens } from './contracts';
import type { EntryActions } from './entry-actions';
import { errorText } from '../errors';
import { mark } from '../marks';
import { APP_TEXTS } from './texts';

/** A lock that came while a write of the vault was out. */
export interface OutAtLock {
  /** The recovery copy of what that write carries; null when it could not be written. */
  copy: string | null;
  /** The write is a rebuild's (a new master password or preset), not a save's. */
  rebuild: boolean;
}

export interface Locking {
  /**
   * Locks at once, without a question: what the editor holds is saved as
   * its own save would, and changes the vault file cannot take go to a
   * recovery copy, unless the user has just said to let them go.
   */
  lock(reason?: string, verdict?: LeaveVerdict): Promise<void>;
  /** A lock runs. */
  running(): boolean;
  /** Resolves once no lock runs (at once when none does); never rejects. */
  settled(): Promise<void>;
  /**
   * The vault is locked while a write of it has still not answered: the
   * recovery copy the lock made of what that write carries (null when it
   * could not be written); null when no such write is out.
   */
  outAtLock(): OutAtLock | null;
  /**
   * Takes the vault off the screen without closing it (a lock's first step,
   * and the screen a lock's questions are asked over): the unlock card,
   * held until the lock is over, with settings closed, the editor hidden and
   * the copied secret cleared. Resolves once the frame that shows it is
   * out: a write started before it would hold the thread in front of it.
   * `writing`: the card says the last changes are being written (by default
   * when the store holds any).
   */
  hide(writing?: boolean): Promise<void>;
  /** The host's auto-lock event. */
  onAutoLock(reason: string): void;
  /**
   * Takes the vault off the screen and closes it at once, writing nothing:
   * for a quit the user has let go, before the host waits for any file work.
   */
  drop(): void;
}

export function createLocking(ctx: AppContext, screens: Screens, entries: EntryActions): Locking {
  const { store, host, editor, unlock } = ctx;
  let locking: Promise<void> | null = null;
  /** What the last lock left while a write of the vault it closed was still out. */
  let held: OutAtLock | null = null;

  /** Dialogs and menus over the vault go; their cancel answers them. */
  function closeDialogs(): void {
    closeContextMenu();
    dismissAll();
  }

  /** Something this side holds that the file lacks, or a rebuild whose outcome is not known yet. */
  const unwritten = (): boolean => store.unsaved || store.rebuildRunning;

  function hide(writing: boolean = unwritten()): Promise<void> {
    screens.setSettingsOpen(false);
    screens.veil();
    unlock.hold(writing);
    host.clipboardClearNow().catch(() => {});
    return store.painted();
  }

  async function runLock(reason: string | undefined, verdict: LeaveVerdict): Promise<void> {
    mark('lock');
    closeDialogs();
    const draft = editor.isOpen ? editor.draft() : null;
    if (editor.isOpen) editor.close();
    await hide(draft !== null || unwritten());
    mark('vault hidden');
    const draftSaved = draft !== null && entries.save(draft);
    // Then the changes still in memory are written, from the session as the
    // lock found it; nothing when the file holds them all. A failed write
    // shows in the store's status; anything thrown on the way counts the
    // same, since the vault must lock whatever happened to the write.
    let failed: string | null = null;
    try {
      await store.flush();
      const after = store.status();
      if (after.saveState === 'error') failed = after.error ?? '';
    } catch (err) {
      failed = errorText(err);
    }
    let recovered: string | null = verdict.recoveredTo ?? null;
    let recoverFailed: string | null = null;
    // A write whose outcome is not known may never land: what it carries
    // goes to a recovery copy whatever the user said, unless a copy of the
    // user's own already holds it. Changes that plainly failed go there
    // unless the user let them go.
    const out = store.writeOut && verdict.exportedTo === null;
    if (recovered === null && store.isOpen() && (out || (failed !== null && !verdict.discarded))) {
      try {
        recovered = out ? await store.keepUnanswered() : await store.saveRecoveryCopy();
      } catch (err) {
        recoverFailed = errorText(err);
      }
    }
    // A write still out past the bound may yet land: the card says so, and
    // what came of it once the disk answers.
    const rebuildOut = store.rebuildUnanswered;
    const late = failed !== null && !rebuildOut ? store.lateWrite : null;
    const whole = late?.whole ?? false;
    if (store.writeOut) held = { copy: recovered, rebuild: rebuildOut };
    store.close();
    // Nothing opened while the write ran stays over the unlock view.
    showLockOnly();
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
    const copyFailed = recoverFailed !== null ? APP_TEXTS.lockRecoverFailed(recoverFailed) : '';
    if (failed !== null && verdict.exportedTo !== null) unlock.notice(APP_TEXTS.lockExported(said, verdict.exportedTo));
    else if (rebuildOut) unlock.notice(APP_TEXTS.lockRebuildUnanswered(said, recovered) + copyFailed, 'err');
    else if (late !== null) {
      unlock.notice(APP_TEXTS.lockUnanswered(said, recovered) + copyFailed, 'err');
      void late.outcome.then((outcome) => {
        // An unlock since: the card's line is no longer the lock's.
        if (store.isOpen()) return;
        if (!outcome.landed) unlock.amend(APP_TEXTS.lockLateFailed(said, outcome.error, recovered), 'err');
        else if (whole) unlock.amend(APP_TEXTS.lockLateLanded(said, recovered), 'info');
        else unlock.amend(APP_TEXTS.lockLateEarlier(said, recovered), recovered !== null ? 'info' : 'err');
      });
    } else if (recovered !== null) unlock.notice(APP_TEXTS.lockRecovered(said, failed ?? '', recovered), 'err');
    else if (failed !== null) {
      unlock.notice(APP_TEXTS.lockSaveFailed(said, failed) + copyFailed, 'err');
    } else if (draftSaved) unlock.notice(APP_TEXTS.lockDraftSaved(said));
    else if (label) unlock.notice(label);
    await unlock.prepare();
  }

  function lock(reason?: string, verdict: LeaveVerdict = { discarded: false, exportedTo: null }): Promise<void> {
    // A second request while a lock runs (menu, button, the host's repeated
    // event) joins it.
    if (locking) return locking;
    locking = runLock(reason, verdict).finally(() => {
      locking = null;
    });
    return locking;
  }

  /** The unlock view alone: no dialog, editor or settings over it. */
  function showLockOnly(): void {
    closeDialogs();
    if (editor.isOpen) editor.close();
    screens.setSettingsOpen(false);
    screens.paintLock();
  }

  function drop(): void {
    showLockOnly();
    unlock.hold(false);
    host.clipboardClearNow().catch(() => {});
    if (store.isOpen()) store.close();
  }

  return {
    lock,
    running: () => locking !== null,
    settled: () => locking?.catch(() => {}) ?? Promise.resolve(),
    outAtLock: () => (held !== null && store.writeOut ? held : null),
    hide,
    drop,
    onAutoLock(reason) {
      // The host repeats its event until the page re-arms: a locked vault ignores it.
      if (!store.isOpen()) return;
      void lock(reason);
    },
  };
}
