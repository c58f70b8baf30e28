// The category actions: the category dialog for a new or a changed category,
// the question before a delete, a new order, each answered by a toast.
import { confirmDialog } from '../ui/modal';
import { toast } from '../ui/dom';
import { groupDialog } from '../ui/palette';
import { ALL_GROUP, type DotColor } from '../vault/model';
import { SESSION_MESSAGES } from '../vault/session';
import type { AppContext } from './contracts';
import { toastFailure } from './shared';
import { APP_TEXTS } from './texts';

export interface CategoryActions {
  /** A new category from the list, selected there. */
  create(): Promise<void>;
  /** A new category from the editor: the name created, or null. */
  createForEditor(): Promise<string | null>;
  edit(from: string): Promise<void>;
  remove(name: string): Promise<void>;
  reorder(names: string[]): void;
}

export function createCategoryActions(ctx: AppContext): CategoryActions {
  const { store, vault } = ctx;

  function askGroup(from: string | null) {
    const known = store.groups();
    return groupDialog({
      title: from !== null ? APP_TEXTS.editGroupTitle : APP_TEXTS.newGroupTitle,
      name: from ?? '',
      color: from !== null ? store.groupColors().get(from) ?? null : null,
      validate: (name) => (name !== from && known.includes(name) ? SESSION_MESSAGES.groupExists(name) : null),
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

  return {
    async create() {
      await createGroup(true);
    },
    createForEditor() {
      // The editor is still open over the list: a cancel must leave it as it was.
      return createGroup(false);
    },
    async edit(from) {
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
    },
    async remove(name) {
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
    },
    reorder(names) {
      try {
        store.reorderGroups(names);
      } catch (err) {
        toastFailure(err);
      }
      // The list was drawn as dragged; a refused order is redrawn as the real one.
      vault.refresh();
    },
  };
}
