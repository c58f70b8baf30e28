// The questions before the user leaves the vault by a lock, a switch to
// another vault or a quit: a changed draft in the editor, then changes the
// vault file has not taken, with an export of a copy on offer.
import { errorText } from '../errors';
import { choiceDialog, confirmDialog } from '../ui/modal';
import { EDITOR_TEXTS } from '../views/editor';
import type { AppContext, LeaveVerdict, Screens } from './contracts';
import type { Locking, OutAtLock } from './locking';
import { APP_TEXTS, LOCK_QUESTIONS, QUIT_QUESTIONS, SWITCH_QUESTIONS, type LeaveTexts } from './texts';

export interface LeaveQuestions {
  /** A lock the user asked for: asks first when something would be lost. */
  requestLock(): Promise<void>;
  /** The host asks whether the program may end (a quit the user asked for). */
  requestQuit(): Promise<void>;
  /** A switch closes the vault as a lock does: the same questions first. */
  maySwitch(): Promise<boolean>;
  /** The questions are up, or the save they try first is running. */
  asking(): boolean;
}

export function createLeaveQuestions(ctx: AppContext, locking: Locking, screens: Pick<Screens, 'paintApp'>): LeaveQuestions {
  const { store, host, editor, settings } = ctx;
  /** A question before a lock, a switch or a quit is on screen. */
  let asking = false;

  /** Null when the user stays, or when the vault closed meanwhile. */
  async function askBeforeLeaving(q: LeaveTexts): Promise<LeaveVerdict | null> {
    const session = store.isOpen() ? store.session() : null;
    const stillHere = () => !locking.running() && store.isOpen() && store.session() === session;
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
    if (!store.unsaved && !store.rebuildRunning && !store.writeOut) return verdict;
    if (store.unsaved || store.rebuildRunning) {
      try {
        // One more try before asking.
        await store.save();
      } catch {
        // the status says how it went
      }
      if (!stillHere()) return null;
    }
    const status = store.status();
    // A rebuild's write that has not answered leaves no failed save, yet its outcome is not known.
    const rebuildOut = store.rebuildUnanswered;
    if (status.saveState !== 'error' && !rebuildOut) return verdict;
    const choice = await choiceDialog({
      title: APP_TEXTS.unsavedTitle,
      // A write the disk has not answered may still land: not called lost.
      body: rebuildOut
        ? APP_TEXTS.rebuildUnansweredBody(q.leaving)
        : (store.lateWrite !== null ? APP_TEXTS.unsavedUnanswered : APP_TEXTS.unsavedBody)(status.error ?? '', q.leaving),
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
  async function askOnce<T>(ask: () => Promise<T>): Promise<T> {
    asking = true;
    try {
      return await ask();
    } finally {
      asking = false;
    }
  }

  /**
   * From the unlock card, while the locked vault's write has still not
   * answered: the quit is asked about as it is before the vault is left;
   * what the write carries is in the recovery copy the lock made.
   */
  async function mayQuitLocked(out: OutAtLock): Promise<boolean> {
    const choice = await choiceDialog({
      title: APP_TEXTS.unsavedTitle,
      body: APP_TEXTS.quitLockedUnanswered(out.rebuild, out.copy),
      choices: [
        { value: 'stay', label: APP_TEXTS.stay },
        { value: 'leave', label: QUIT_QUESTIONS.leaveAnyway, kind: 'danger' },
      ],
      cancelled: 'stay',
    });
    return choice === 'leave';
  }

  /**
   * A quit the user has let go: while a write's outcome is not known, what
   * it carries goes to a recovery copy first, over a screen that no longer
   * shows the vault; then the vault leaves the screen and the memory before
   * the host waits for anything (a disk that stopped answering may hold its
   * exit). False when the copy failed and the user stays.
   */
  async function quitNow(verdict: LeaveVerdict | null): Promise<void> {
    if (store.isOpen() && store.writeOut && verdict?.exportedTo == null) {
      await locking.hide(false);
      try {
        await store.keepUnanswered();
      } catch (err) {
        const leave = await askOnce(() => confirmDialog({
          title: APP_TEXTS.unsavedTitle,
          body: APP_TEXTS.keepFailedBody(errorText(err), QUIT_QUESTIONS.leaving),
          confirmText: QUIT_QUESTIONS.leaveAnyway,
          cancelText: APP_TEXTS.stay,
          danger: true,
        }));
        if (!leave) {
          if (store.isOpen() && !locking.running()) screens.paintApp();
          return;
        }
      }
    }
    locking.drop();
    await host.appQuit(true);
  }

  return {
    async requestLock() {
      if (locking.running() || asking || !store.isOpen()) return;
      // The questions, and the write tried before them, come over a screen
      // that no longer shows the vault; staying brings it back as it was.
      await locking.hide();
      const verdict = await askOnce(() => askBeforeLeaving(LOCK_QUESTIONS));
      if (verdict) await locking.lock(undefined, verdict);
      else if (store.isOpen() && !locking.running()) screens.paintApp();
    },
    async requestQuit() {
      // The host waits for an answer; one that asks the user tells it to stop waiting.
      if (asking) {
        void host.appQuit(false);
        return;
      }
      // A lock under way decides what is left: the quit is asked about after it.
      if (locking.running()) {
        void host.appQuit(false);
        await locking.settled();
        if (asking) return;
      }
      if (!store.isOpen()) {
        const out = locking.outAtLock();
        if (out === null) {
          locking.drop();
          await host.appQuit(true);
          return;
        }
        void host.appQuit(false);
        if (await askOnce(() => mayQuitLocked(out))) {
          locking.drop();
          await host.appQuit(true);
        }
        return;
      }
      if (!editor.hasChanges && !store.unsaved && !store.rebuildRunning && !store.writeOut) {
        await quitNow(null);
        return;
      }
      void host.appQuit(false);
      const verdict = await askOnce(() => askBeforeLeaving(QUIT_QUESTIONS));
      if (verdict) await quitNow(verdict);
    },
    maySwitch: async () => !asking && (await askOnce(() => askBeforeLeaving(SWITCH_QUESTIONS))) !== null,
    asking: () => asking,
  };
}
