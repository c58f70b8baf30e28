// The main screen of an unlocked vault: categories with counts and colours in
// the sidebar, the searchable entry list, and one entry's fields with reveal,
// copy and open. The view keeps no copy of the vault: every render reads the
// store, and every change goes through the app controller's hooks. The view
// holds the filter, the search and the selection; the sidebar, the list and
// the detail pane each draw and handle their own part.
import { mark } from '../../marks';
import { errorText } from '../../errors';
import type { ClipboardStatus } from '../../host';
import { ALL_GROUP, normalizeEntryUrl, UNCATEGORIZED, type VaultEntry } from '../../vault/model';
import { escapeHtml, isComposing, must, toast } from '../../ui/dom';
import { icons } from '../../ui/icons';
import { contextMenu } from '../../ui/menu';
import type { VaultHooks, VaultViewHost, VaultViewStore } from './contract';
import { DetailPane } from './detail';
import { EntryList } from './list';
import { CategorySidebar } from './sidebar';
import { FIELD_PASSWORD, FIELD_USER, VAULT_TEXTS } from './texts';

export { ALL_GROUP };
export type { VaultHooks, VaultViewHost, VaultViewStore } from './contract';
export { LIST_CHUNK } from './list';
export { DRAG_THRESHOLD } from './sidebar';
export { FIELD_PASSWORD, FIELD_URL, FIELD_USER, VAULT_TEXTS } from './texts';

export class VaultView {
  private readonly cats: HTMLElement;
  private readonly search: HTMLInputElement;
  private readonly searchClear: HTMLElement;
  private readonly sidebar: CategorySidebar;
  private readonly list: EntryList;
  private readonly detail: DetailPane;
  private readonly noticeEl: HTMLElement;

  private activeGroup: string = ALL_GROUP;
  private query = '';
  private selectedId: string | null = null;

  constructor(
    private readonly store: VaultViewStore,
    private readonly hooks: VaultHooks,
    private readonly host: VaultViewHost,
  ) {
    const cats = (this.cats = must('#cats'));
    const list = must('#list');
    const detail = must('#detail');
    this.search = must('#search') as HTMLInputElement;
    this.searchClear = must('#search-clear');
    const owner = {
      currentGroup: () => this.activeGroup,
      currentQuery: () => this.query,
      selectedId: () => this.selectedId,
      selectGroup: (name: string) => this.selectGroup(name),
      renderDetail: () => this.renderDetail(),
      copy: (text: string) => this.copy(text),
      openUrl: (raw: string) => this.openUrl(raw),
    };
    this.sidebar = new CategorySidebar(cats, store, hooks, owner);
    this.list = new EntryList(
      { list, count: must('#list-count'), scope: must('#list-scope'), searchClear: this.searchClear },
      store,
      owner,
    );
    this.wireList();
    this.detail = new DetailPane(detail, store, hooks, owner);
    this.wireSearch();
    this.noticeEl = must('#vault-notice');
    this.noticeEl.addEventListener('click', (ev) => {
      if ((ev.target as Element).closest('[data-role="dismiss"]')) this.noticeEl.classList.add('hidden');
    });
    this.renderAll();
  }

  // ------------------------------------------------------------ interface

  /** The parts the start-up check and the development switches look at; the categories are redrawn, so looked up each time. */
  get elements(): { newCategory: HTMLElement | null; list: HTMLElement } {
    return { newCategory: this.cats.querySelector<HTMLElement>('#cats-new'), list: this.list.el };
  }

  refresh(): void {
    this.renderAll();
  }

  selectGroup(name: string): void {
    this.activeGroup = name;
    this.selectedId = null;
    this.renderAll(false);
  }

  /** Shows a newly created entry, leaving the filter and search when they hide it. */
  reveal(id: string): void {
    const entry = this.store.entries().find((e) => e.id === id);
    if (!entry) {
      this.renderAll();
      return;
    }
    const hidden = !this.list.isVisible(entry);
    if (hidden) {
      this.activeGroup = entry.group;
      this.query = '';
      this.search.value = '';
    }
    this.selectedId = id;
    this.renderAll(!hidden);
    this.list.rowOf(id)?.focus();
  }

  forget(id: string): void {
    this.detail.forget(id);
    if (this.selectedId === id) this.selectedId = null;
    this.renderAll();
  }

  /** Where a new entry starts: the filtered category, or "未分类" under "全部". */
  preset(): string {
    return this.activeGroup === ALL_GROUP ? UNCATEGORIZED : this.activeGroup;
  }

  currentGroup(): string {
    return this.activeGroup;
  }

  entryCount(): number {
    return this.store.entries().length;
  }

  knownGroups(): string[] {
    return this.store.groups();
  }

  /**
   * Command-C: copies the focused detail row, else the row last pressed, else
   * the password (for a mouse user whose focus is invisible, Command-C in a
   * password manager nearly always means the password). Null when there is
   * nothing to copy, so the system's own copy runs.
   */
  copyCurrentField(): string | null {
    const value = this.detail.copyTarget();
    if (value === null) return null;
    void this.copy(value);
    return value;
  }

  focusSearch(): void {
    this.search.focus();
    this.search.select();
  }

  clearSearch(): void {
    this.query = '';
    this.search.value = '';
    this.renderDetail(this.list.render(false));
    this.search.focus();
  }

  /** A message that stays above the list until the user dismisses it; a newer one replaces it, null takes it away. */
  notice(text: string | null): void {
    if (text === null) {
      this.noticeEl.classList.add('hidden');
      this.noticeEl.replaceChildren();
      return;
    }
    this.noticeEl.innerHTML = `<div class="strip info">${icons.info(14)}<div class="vault-notice-text">${escapeHtml(text)}</div>`
      + `<button class="icon-btn" type="button" data-role="dismiss" title="${VAULT_TEXTS.dismiss}" aria-label="${VAULT_TEXTS.dismiss}">${icons.close(12)}</button></div>`;
    this.noticeEl.classList.remove('hidden');
  }

  toastSaved(message: string): void {
    toast(message, 'ok');
  }

  // ------------------------------------------------------------ rendering

  /** `keep`: the same list as before (see EntryList.render). */
  private renderAll(keep = true): void {
    if (this.activeGroup !== ALL_GROUP && !this.store.groups().includes(this.activeGroup)) {
      this.activeGroup = ALL_GROUP;
    }
    this.sidebar.render();
    mark('sidebar');
    const shown = this.list.render(keep);
    mark('rows');
    this.renderDetail(shown);
    mark('detail');
  }

  private renderDetail(visible: VaultEntry[] = this.list.shown): void {
    this.detail.render(this.list.selectedOf(visible));
  }

  private entryById(id: string): VaultEntry | null {
    return this.store.entries().find((e) => e.id === id) ?? null;
  }

  // ------------------------------------------------------------ actions

  private async copy(text: string): Promise<void> {
    if (text.trim() === '') {
      toast(VAULT_TEXTS.nothingToCopy, 'err');
      return;
    }
    // One step: the host arms with the change count read right after its
    // own write, the mark of what we wrote.
    let status: ClipboardStatus;
    try {
      status = await this.host.clipboardCopy(text);
    } catch {
      toast(VAULT_TEXTS.copyFailed, 'err');
      return;
    }
    toast(status.seconds > 0 ? VAULT_TEXTS.copiedClears(status.seconds) : VAULT_TEXTS.copied, 'ok');
  }

  private async openUrl(raw: string): Promise<void> {
    try {
      await this.host.openEntryUrl(normalizeEntryUrl(raw));
    } catch (err) {
      toast(VAULT_TEXTS.openFailed(errorText(err)), 'err');
    }
  }

  private select(id: string): void {
    this.selectedId = id;
    this.renderDetail(this.list.again());
  }

  // ------------------------------------------------------------ events

  private wireList(): void {
    const list = this.list.el;
    list.addEventListener('click', (ev) => {
      const row = (ev.target as Element).closest<HTMLElement>('.item');
      if (row?.dataset.id !== undefined) this.select(row.dataset.id);
    });
    list.addEventListener('keydown', (ev) => {
      if (isComposing(ev)) return;
      if (ev.key !== 'Enter' && ev.key !== ' ') return;
      const row = ev.target as HTMLElement;
      if (!row.classList?.contains('item') || row.dataset.id === undefined) return;
      ev.preventDefault();
      const id = row.dataset.id;
      this.select(id);
      this.list.rowOf(id)?.focus();
    });
    list.addEventListener('contextmenu', (ev) => this.onListMenu(ev));
    list.addEventListener('scroll', () => this.list.fill(), { passive: true });
  }

  private wireSearch(): void {
    this.search.addEventListener('input', () => {
      this.query = this.search.value;
      this.selectedId = null;
      this.renderDetail(this.list.render(false));
    });
    this.searchClear.addEventListener('click', () => this.clearSearch());
  }

  private onListMenu(ev: MouseEvent): void {
    const row = (ev.target as Element).closest<HTMLElement>('.item');
    ev.preventDefault();
    const id = row?.dataset.id;
    if (id === undefined) return;
    const entry = this.entryById(id);
    if (!entry) return;
    this.select(id);
    contextMenu({ x: ev.clientX, y: ev.clientY }, [
      { label: VAULT_TEXTS.edit, onPick: () => this.hooks.onEditEntry(entry) },
      { label: VAULT_TEXTS.copy + FIELD_PASSWORD, onPick: () => void this.copy(entry.password) },
      { label: VAULT_TEXTS.copy + FIELD_USER, onPick: () => void this.copy(entry.userName) },
      { label: VAULT_TEXTS.copyNotes, onPick: () => void this.copy(entry.notes) },
      { label: VAULT_TEXTS.delete, danger: true, onPick: () => this.hooks.onDeleteEntry(entry) },
    ]);
  }
}
