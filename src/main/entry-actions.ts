// The entry actions that need more than the views: a new entry and an edit
// only outside a rebuild, the editor's save handed to the store, and a delete
// after its question.
import { confirmDialog } from '../ui/modal';
import { toast } from '../ui/dom';
import type { VaultEntry } from '../vault/model';
import type { EntryInput } from '../vault/session';
import type { AppContext } from './contracts';
import { toastFailure } from './shared';
import { APP_TEXTS } from './texts';

export interface EntryActions {
  openNew(): void;
  edit(entry: VaultEntry): void;
  /** As the editor's own save: false when the store refused (the refusal is toasted). */
  save(entry: VaultEntry): boolean;
  /** After its question: true when the entry was deleted. */
  remove(entry: VaultEntry): Promise<boolean>;
}

export function createEntryActions(ctx: AppContext): EntryActions {
  const { store, vault, editor } = ctx;

  /** The store refuses changes during a rebuild; say so before the user types into an editor for nothing. */
  function rebuildBusy(): boolean {
    if (!store.rebuildRunning && !store.rebuildUnanswered) return false;
    toast(APP_TEXTS.rebuildBusy, 'info');
    return true;
  }

  return {
    openNew() {
      if (!store.isOpen() || rebuildBusy()) return;
      editor.openCreate();
    },
    edit(entry) {
      if (!rebuildBusy()) editor.openEdit(entry);
    },
    save(entry) {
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
    },
    async remove(entry) {
      const ok = await confirmDialog({
        title: APP_TEXTS.deleteEntryTitle(entry.title),
        body: APP_TEXTS.deleteEntryBody,
        confirmText: APP_TEXTS.deleteButton,
        danger: true,
      });
      if (!ok) return false;
      // A failure here is left to the page's rejection report.
      store.removeEntry(entry.id);
      vault.forget(entry.id);
      return true;
    },
  };
}
