// When another program changed the vault file since this side last read or
// wrote it, the host refuses the save and nothing is written over the file.
// The user is asked at once what becomes of the two contents; neither is
// ever dropped: the disk's version after this side's is kept as a recovery
// copy, or both with the other program's as a copy beside the vault.
import { errorText } from '../errors';
import { toast } from '../ui/dom';
import { choiceDialog, modalOpen } from '../ui/modal';
import type { AppContext } from './contracts';
import type { EntryActions } from './entry-actions';
import type { LeaveQuestions } from './leave-questions';
import type { Locking } from './locking';
import { APP_TEXTS, NOTICE_TOAST_MS } from './texts';

type Choice = 'stay' | 'disk' | 'both';

export function wireConflicts(
  ctx: Pick<AppContext, 'store' | 'editor'>,
  locking: Pick<Locking, 'lock' | 'running'>,
  entries: Pick<EntryActions, 'save'>,
  questions: Pick<LeaveQuestions, 'asking'>,
): void {
  const { store, editor } = ctx;
  /** The question is up or its answer is being carried out: refusals meanwhile are its own. */
  let asking = false;

  async function carryOut(choice: Choice): Promise<void> {
    if (choice === 'disk') {
      // What the editor holds goes into the copy, as a lock would save it.
      if (editor.isOpen) {
        const draft = editor.draft();
        editor.close();
        if (draft) entries.save(draft);
      }
      // The copy before the lock: a lock whose copy failed would say the changes are gone.
      let copy: string;
      try {
        copy = await store.saveRecoveryCopy();
      } catch (err) {
        toast(APP_TEXTS.keepOursFailed(errorText(err)), 'err', NOTICE_TOAST_MS);
        return;
      }
      await locking.lock(undefined, { discarded: true, exportedTo: copy });
      return;
    }
    const kept = await store.keepBoth();
    // A write that failed otherwise says so through the save flag.
    if (kept !== null) toast(APP_TEXTS.keptTheirs(kept, store.status().saveState === 'saved'), 'info', NOTICE_TOAST_MS);
  }

  async function ask(): Promise<void> {
    // Another question is on screen (those before a lock or a quit name the
    // same failure), or the vault is closing: the next save asks again.
    if (asking || questions.asking() || modalOpen() || locking.running() || !store.isOpen()) return;
    const session = store.session();
    asking = true;
    try {
      const choice = await choiceDialog<Choice>({
        title: APP_TEXTS.changedTitle,
        body: APP_TEXTS.changedBody(store.status().path),
        choices: [
          { value: 'stay', label: APP_TEXTS.stay },
          { value: 'disk', label: APP_TEXTS.openDiskVersion },
          { value: 'both', label: APP_TEXTS.keepBoth, kind: 'primary' },
        ],
        cancelled: 'stay',
      });
      if (choice === 'stay' || locking.running() || !store.isOpen() || store.session() !== session) return;
      await carryOut(choice);
    } finally {
      asking = false;
    }
  }

  store.onChanged(() => void ask());
}
