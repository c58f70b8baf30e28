// When another program changed the vault file since this side last read or
// wrote it, the host refuses the save and nothing is written over the file.
// The user is asked at once what becomes of the two contents; neither is
// ever dropped: the disk's version after this side's is kept as a recovery
// copy, or both with the other program's as a copy beside the vault. A
// rebuild or a move that such a write stopped asks the same, and goes on
// once both are kept.
import { errorText } from '../errors';
import { samePath } from '../paths';
import { toast } from '../ui/dom';
import { choiceDialog, modalOpen } from '../ui/modal';
import type { AppContext, ChangedAction, ChangedWay } from './contracts';
import type { EntryActions } from './entry-actions';
import type { LeaveQuestions } from './leave-questions';
import type { Locking } from './locking';
import { APP_TEXTS, NOTICE_TOAST_MS } from './texts';

type Choice = 'stay' | 'disk' | 'both';

export interface Conflicts {
  /**
   * A rebuild or a move was refused because another program changed the
   * file: the question a refused save asks, over the dialog that ran it,
   * carried out. 'retry' once both are kept and this side is written.
   */
  afterChanged(action: ChangedAction): Promise<ChangedWay>;
}

export function wireConflicts(
  ctx: Pick<AppContext, 'store' | 'editor' | 'vault'>,
  locking: Pick<Locking, 'lock' | 'running'>,
  entries: Pick<EntryActions, 'save'>,
  questions: Pick<LeaveQuestions, 'asking'>,
): Conflicts {
  const { store, editor, vault } = ctx;
  /** The question is up or its answer is being carried out: refusals meanwhile are its own. */
  let asking = false;
  /** The vault the banner about a kept copy speaks of, while it is up. */
  let noticed: { path: string; session: unknown } | null = null;

  // Another vault file (a switch, a new vault) leaves the banner with the
  // vault it was about; a move takes the same session along, and the copy
  // stays where the banner says.
  store.subscribe((status) => {
    if (noticed === null || samePath(status.path, noticed.path)) return;
    if (store.isOpen() && store.session() === noticed.session) return;
    noticed = null;
    vault.notice(null);
  });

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
      await locking.lock(undefined, { discarded: true, exportedTo: null, recoveredTo: copy });
      return;
    }
    const kept = await store.keepBoth();
    // A write that failed otherwise says so through the save flag.
    if (kept === null) return;
    const written = store.status().saveState === 'saved';
    toast(APP_TEXTS.keptTheirs(kept, written), 'info', NOTICE_TOAST_MS);
    // The toast goes; where the other program's content went must not.
    vault.notice(written ? APP_TEXTS.keptTheirsNotice(kept) : APP_TEXTS.keptTheirsUnwrittenNotice(kept));
    noticed = { path: store.status().path, session: store.session() };
  }

  /** The question and its answer; 'stay' also when the vault closed or changed meanwhile. */
  async function question(action?: ChangedAction): Promise<Choice> {
    const session = store.session();
    asking = true;
    try {
      const stopped = action ? APP_TEXTS.changedStopped[action] : undefined;
      const choice = await choiceDialog<Choice>({
        title: APP_TEXTS.changedTitle,
        body: APP_TEXTS.changedBody(store.status().path, stopped),
        choices: [
          { value: 'stay', label: APP_TEXTS.stay },
          { value: 'disk', label: APP_TEXTS.openDiskVersion },
          { value: 'both', label: APP_TEXTS.keepBoth, kind: 'primary' },
        ],
        cancelled: 'stay',
      });
      if (choice === 'stay' || locking.running() || !store.isOpen() || store.session() !== session) return 'stay';
      await carryOut(choice);
      return choice;
    } finally {
      asking = false;
    }
  }

  /** The vault is closing, or a question about the same failure is up. */
  const busy = (): boolean => asking || questions.asking() || locking.running() || !store.isOpen();

  async function ask(): Promise<void> {
    // Another question is on screen (those before a lock or a quit name the
    // same failure, a rebuild or a move asks its own), or the vault is
    // closing: the next save asks again.
    if (busy() || modalOpen()) return;
    await question();
  }

  store.onChanged(() => void ask());

  return {
    async afterChanged(action) {
      if (busy()) return 'stay';
      const choice = await question(action);
      if (choice === 'disk') return store.isOpen() ? 'stay' : 'locked';
      // Only once this side is in the file does the rebuild or move hold to it.
      if (choice === 'both') return store.status().saveState === 'saved' ? 'retry' : 'stay';
      return 'stay';
    },
  };
}
