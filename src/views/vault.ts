// The main screen of an unlocked vault: categories with counts and colours in
// the sidebar, the searchable entry list, and one entry's fields with reveal,
// copy and open. The view keeps no copy of the vault: every render reads the
// store, and every change goes through the app controller's hooks.
import { errorText } from '../errors';
import { clipboardCopy, openEntryUrl, reportError, type ClipboardStatus } from '../host';
import {
  ALL_GROUP,
  compareEntries,
  entrySubtitle,
  firstEntries,
  groupColor,
  normalizeEntryUrl,
  resortEntries,
  searchQuery,
  searchText,
  UNCATEGORIZED,
  type VaultEntry,
} from '../vault/model';
import type { VaultStore } from '../vault/store';
import { escapeHtml, highlight, must, isComposing, toast } from '../ui/dom';
import { icons } from '../ui/icons';
import { contextMenu, type MenuItem } from '../ui/menu';
import { shortcut } from '../shell/platform';

export { ALL_GROUP };

/**
 * Rows built by one render of the list; more follow, a chunk at a time, as the
 * list is scrolled towards its end. A render then costs the same for 500 or
 * 10,000 entries: building and laying out every row of a big vault took
 * seconds in the webview, for rows nobody sees.
 */
export const LIST_CHUNK = 60;

/** Vertical travel in CSS pixels before a press on a category row becomes a drag. */
export const DRAG_THRESHOLD = 4;
export const FIELD_USER = '账号';
export const FIELD_URL = '网址';
export const FIELD_PASSWORD = '密码 / 密钥';

export interface VaultHooks {
  onNewEntry(): void;
  onEditEntry(entry: VaultEntry): void;
  onDeleteEntry(entry: VaultEntry): void;
  onNewGroup(): void;
  onEditGroup(name: string): void;
  onDeleteGroup(name: string): void;
  /** The full new order of the category names, `ALL_GROUP` excluded. */
  onReorderGroups(names: string[]): void;
}

/** What the view asks of the host and the webview; tests pass their own. */
export interface VaultViewHost {
  /** Writes the copy and arms its clearing in one step. */
  clipboardCopy(text: string): Promise<ClipboardStatus>;
  openEntryUrl(url: string): Promise<void>;
  reportError(message: string): void;
}

export const VAULT_BRIDGE: VaultViewHost = {
  clipboardCopy,
  openEntryUrl,
  reportError,
};

export type VaultViewStore = Pick<VaultStore, 'entries' | 'groups' | 'groupCounts' | 'groupColors'>;

export const VAULT_TEXTS = {
  categories: '分类',
  newCategory: '新建分类',
  noMatch: (q: string) => `没有匹配“${q}”的条目`,
  noMatchHint: '换个关键词，或清掉搜索',
  emptyGroup: '这个分类还没有条目',
  emptyGroupHint: `按 ${shortcut('N')} 新建`,
  count: (n: number) => `${n} 条`,
  allScope: '全部分类',
  pickOne: '选一条查看详情',
  pickOneHint: `或按 ${shortcut('N')} 新建`,
  updated: (date: string) => `更新于 ${date}`,
  edit: '编辑',
  delete: '删除',
  unset: '未填写',
  hiddenPassword: '••••••••••••',
  toggle: '显示 / 隐藏',
  copy: '复制',
  openInBrowser: '在浏览器打开',
  notes: '备注',
  copyNotes: '复制备注',
  editGroup: '编辑分类…',
  deleteGroup: '删除分类',
  newGroupItem: '新建分类…',
  nothingToCopy: '这一项没有内容可复制',
  copyFailed: '复制失败，请手动选中文字复制',
  copied: '已复制',
  copiedClears: (s: number) => `已复制 · ${s} 秒后自动清空`,
  openFailed: (err: string) => `打开失败：${err}`,
} as const;

/** The view's attribute escaping: "&" first, then the double quote, then "<". */
function attr(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

interface Drag {
  name: string;
  startY: number;
  moved: boolean;
}

export class VaultView {
  private readonly cats: HTMLElement;
  private readonly list: HTMLElement;
  private readonly detail: HTMLElement;
  private readonly search: HTMLInputElement;
  private readonly searchClear: HTMLElement;
  private readonly listCount: HTMLElement;
  private readonly listScope: HTMLElement;

  private activeGroup: string = ALL_GROUP;
  private query = '';
  private selectedId: string | null = null;
  private readonly revealed = new Set<string>();
  private pwSwap = false;
  private currentField: string | null = null;
  private drag: Drag | null = null;
  private swallowClick = false;
  /** The entry the detail pane shows, as of its last render. */
  private shown: VaultEntry | null = null;
  /** The visible entries of the last list render, and how many of them have rows. */
  private listed: VaultEntry[] = [];
  private rowsBuilt = 0;
  private listSelected: VaultEntry | null = null;
  /** The store's last entry list and the same entries sorted, reused while the list is unchanged. */
  private sortedFrom: VaultEntry[] = [];
  private sorted: VaultEntry[] = [];
  /** False while `sorted` waits for its sort (records just read), which follows the next frame. */
  private sortedReady = true;
  private sortPending = false;
  /** How many of `listed` are in list order; the rest follow once the whole list is sorted. */
  private listedHead = Infinity;
  /** Each record's search text, built once per record rather than once per keystroke. */
  private readonly searchTexts = new WeakMap<VaultEntry, string>();

  private readonly onDragMove = (ev: PointerEvent) => this.dragMove(ev);
  private readonly onDragEnd = () => this.dragEnd(true);
  private readonly onDragCancel = () => this.dragEnd(false);

  constructor(
    private readonly store: VaultViewStore,
    private readonly hooks: VaultHooks,
    private readonly host: VaultViewHost = VAULT_BRIDGE,
  ) {
    this.cats = must('#cats');
    this.list = must('#list');
    this.detail = must('#detail');
    this.search = must('#search') as HTMLInputElement;
    this.searchClear = must('#search-clear');
    this.listCount = must('#list-count');
    this.listScope = must('#list-scope');
    this.wire();
    this.renderAll();
  }

  // ------------------------------------------------------------ interface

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
    const hidden = !this.isVisible(entry);
    if (hidden) {
      this.activeGroup = entry.group;
      this.query = '';
      this.search.value = '';
    }
    this.selectedId = id;
    this.renderAll(!hidden);
    this.rowOf(id)?.focus();
  }

  forget(id: string): void {
    this.revealed.delete(id);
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
    if (!this.shown) return null;
    const focused = document.activeElement;
    const focusedRow = focused instanceof Element && this.detail.contains(focused)
      ? focused.closest<HTMLElement>('.row[data-field]')
      : null;
    const field = focusedRow?.dataset.field ?? this.currentField;
    const row = field === null ? null : this.fieldRow(field);
    const value = this.copyValueOf(row) ?? this.copyValueOf(this.fieldRow(FIELD_PASSWORD));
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
    this.renderDetail(this.renderList(this.visibleEntries(), false));
    this.search.focus();
  }

  toastSaved(message: string): void {
    toast(message, 'ok');
  }

  // ------------------------------------------------------------ rendering

  /** Filter and search, the rule of `matches` over the kept search texts. */
  private visibility(): (entry: VaultEntry) => boolean {
    const group = this.activeGroup;
    const q = searchQuery(this.query);
    return (entry) => (group === ALL_GROUP || entry.group === group) && (q === '' || this.searchTextOf(entry).includes(q));
  }

  private searchTextOf(entry: VaultEntry): string {
    let text = this.searchTexts.get(entry);
    if (text === undefined) {
      text = searchText(entry);
      this.searchTexts.set(entry, text);
    }
    return text;
  }

  private isVisible(entry: VaultEntry): boolean {
    return this.visibility()(entry);
  }

  /**
   * The visible entries in list order, at least in their first `need`.
   * Sorting 10,000 titles with the Chinese collation costs tens of
   * milliseconds, so the order is reused while the store answers the same
   * records and mended after a change of a few; filtering a sorted list
   * keeps it sorted. Records never sorted yet (a vault just opened) show
   * their first rows from a selection, and the whole list is sorted after
   * the frame that shows them: the rows are the same either way.
   */
  private visibleEntries(need = LIST_CHUNK): VaultEntry[] {
    const all = this.store.entries();
    const same = all.length === this.sortedFrom.length && all.every((e, i) => e === this.sortedFrom[i]);
    if (!same) {
      const mended = this.sortedReady ? resortEntries(this.sortedFrom, this.sorted, all) : null;
      this.sortedFrom = all;
      this.sorted = mended ?? [];
      this.sortedReady = mended !== null;
    }
    const visible = this.visibility();
    this.listedHead = Infinity;
    if (this.sortedReady) return this.sorted.filter(visible);
    this.sortLater();
    const shown = all.filter(visible);
    if (need < shown.length) {
      const head = firstEntries(shown, need);
      const selected = this.selectedId === null ? undefined : shown.find((e) => e.id === this.selectedId);
      if (selected === undefined || head.includes(selected)) {
        this.listedHead = head.length;
        const inHead = new Set(head);
        return head.concat(shown.filter((e) => !inHead.has(e)));
      }
    }
    return shown.sort(compareEntries);
  }

  private sortNow(): void {
    if (this.sortedReady) return;
    this.sorted = [...this.sortedFrom].sort(compareEntries);
    this.sortedReady = true;
  }

  private sortLater(): void {
    if (this.sortPending) return;
    this.sortPending = true;
    const run = () => {
      this.sortPending = false;
      this.sortNow();
      if (this.listedHead !== Infinity) this.listed = this.inOrder();
    };
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(run, 0));
    else setTimeout(run, 0);
  }

  /** The list as rendered last, wholly in order: its first rows stay as they are. */
  private inOrder(): VaultEntry[] {
    this.sortNow();
    this.listedHead = Infinity;
    return this.sorted.filter(this.visibility());
  }

  private colorOf(name: string, colors: Map<string, string>): string {
    return colors.get(name) ?? groupColor(name);
  }

  /** `keep`: the same list as before (see renderList). */
  private renderAll(keep = true): void {
    if (this.activeGroup !== ALL_GROUP && !this.store.groups().includes(this.activeGroup)) {
      this.activeGroup = ALL_GROUP;
    }
    this.renderSidebar();
    const visible = this.renderList(this.visibleEntries(keep ? Math.max(this.rowsBuilt, LIST_CHUNK) : LIST_CHUNK), keep);
    this.renderDetail(visible);
  }

  private renderSidebar(): void {
    const counts = this.store.groupCounts();
    const colors = this.store.groupColors();
    const total = this.store.entries().length;
    const row = (name: string, count: number, dot: string | null) =>
      `<button type="button" class="cat${name === this.activeGroup ? ' on' : ''}" data-group="${attr(name)}">` +
      (dot === null ? '' : `<span class="cat-dot" style="background:${attr(dot)}"></span>`) +
      `<span class="cat-name">${escapeHtml(name)}</span><span class="cat-n">${count}</span></button>`;
    let html =
      `<div class="cats-label"><span>${VAULT_TEXTS.categories}</span>` +
      `<button type="button" class="cats-add" id="cats-new" title="${VAULT_TEXTS.newCategory}" aria-label="${VAULT_TEXTS.newCategory}">${icons.plus(11)}</button></div>` +
      row(ALL_GROUP, total, null);
    for (const name of this.store.groups()) {
      html += row(name, counts.get(name) ?? 0, this.colorOf(name, colors));
    }
    this.cats.innerHTML = html;
  }

  /**
   * Rebuilds the list in one assignment and answers the visible entries.
   * `keep`: the same list again (a selection, a change): as many rows as
   * before, so the scroll position holds; otherwise the first chunk.
   */
  private renderList(shown: VaultEntry[], keep: boolean): VaultEntry[] {
    const q = this.query;
    let visible = shown;
    const selected = this.selectedEntry(visible);
    this.listSelected = selected;
    if (visible.length === 0) {
      this.rowsBuilt = 0;
      this.listed = visible;
      this.list.innerHTML = q.trim() !== ''
        ? `<div class="empty">${escapeHtml(VAULT_TEXTS.noMatch(q))}<br>${VAULT_TEXTS.noMatchHint}</div>`
        : `<div class="empty">${VAULT_TEXTS.emptyGroup}<br>${VAULT_TEXTS.emptyGroupHint}</div>`;
    } else {
      let count = keep ? Math.max(this.rowsBuilt, LIST_CHUNK) : LIST_CHUNK;
      // The selected row always exists: it is focused, scrolled to and marked.
      let at = selected ? visible.indexOf(selected) : -1;
      if (Math.max(count, at + 1) > this.listedHead) {
        visible = this.inOrder();
        at = selected ? visible.indexOf(selected) : -1;
      }
      if (at >= count) count = Math.ceil((at + 1) / LIST_CHUNK) * LIST_CHUNK;
      count = Math.min(count, visible.length);
      this.rowsBuilt = count;
      this.listed = visible;
      this.list.innerHTML = this.rowsHtml(visible, 0, count, selected);
      // A new list (another search or category) starts at its top.
      if (!keep) this.list.scrollTop = 0;
      this.fillList();
    }
    this.listCount.textContent = VAULT_TEXTS.count(visible.length);
    this.listScope.textContent = this.activeGroup === ALL_GROUP ? VAULT_TEXTS.allScope : this.activeGroup;
    this.searchClear.classList.toggle('hidden', q === '');
    return visible;
  }

  private rowsHtml(visible: VaultEntry[], from: number, to: number, selected: VaultEntry | null): string {
    const q = this.query;
    let html = '';
    for (let i = from; i < to; i++) {
      const e = visible[i]!;
      html +=
        `<div class="item${e === selected ? ' on' : ''}" data-id="${attr(e.id)}" tabindex="0" role="button">` +
        `<div class="item-main"><div class="item-title">${highlight(e.title, q)}</div>` +
        `<div class="item-sub">${highlight(entrySubtitle(e), q)}</div></div></div>`;
    }
    return html;
  }

  /** Appends the next chunk of rows while the end of the list is less than a screen away. */
  private fillList(): void {
    for (;;) {
      const left = this.listed.length - this.rowsBuilt;
      const height = this.list.clientHeight;
      // No layout (a hidden view, a test document): nothing to fill.
      if (left <= 0 || height === 0) return;
      if (this.list.scrollHeight - this.list.scrollTop - height > height) return;
      const from = this.rowsBuilt;
      const to = Math.min(this.listed.length, from + LIST_CHUNK);
      if (to > this.listedHead) this.listed = this.inOrder();
      this.rowsBuilt = to;
      this.list.insertAdjacentHTML('beforeend', this.rowsHtml(this.listed, from, to, this.listSelected));
    }
  }

  private selectedEntry(visible: VaultEntry[]): VaultEntry | null {
    if (this.selectedId !== null) {
      const found = visible.find((e) => e.id === this.selectedId);
      if (found) return found;
    }
    return visible[0] ?? null;
  }

  private renderDetail(visible: VaultEntry[] = this.listed): void {
    const entry = this.selectedEntry(visible);
    this.shown = entry;
    // One-shot: only the render that the reveal button asked for animates.
    const swap = this.pwSwap;
    this.pwSwap = false;
    if (!entry) {
      this.detail.innerHTML = `<div class="detail-empty">${VAULT_TEXTS.pickOne}<br>${VAULT_TEXTS.pickOneHint}</div>`;
      return;
    }
    const q = this.query;
    const color = this.colorOf(entry.group, this.store.groupColors());
    const shown = this.revealed.has(entry.id);
    const passwordRow =
      `<div class="row is-copyable" tabindex="0" data-field="${attr(FIELD_PASSWORD)}">` +
      `<div class="row-k">${FIELD_PASSWORD}</div>` +
      `<div class="row-v${shown ? '' : ' muted is-mask'}${swap ? ' is-swap' : ''}">${highlight(shown ? entry.password : VAULT_TEXTS.hiddenPassword, q)}</div>` +
      `<div class="row-acts">` +
      `<button type="button" class="icon-btn${swap ? ' is-pop' : ''}" data-act="reveal" title="${VAULT_TEXTS.toggle}">${shown ? icons.eyeOff() : icons.eye()}</button>` +
      `<button type="button" class="icon-btn" data-copy="${attr(entry.password)}" title="${VAULT_TEXTS.copy}${FIELD_PASSWORD}">${icons.copy()}</button>` +
      `</div></div>`;
    const notes = entry.notes.trim() === ''
      ? `<span class="muted">${VAULT_TEXTS.unset}</span>`
      : highlight(entry.notes, q);
    this.detail.innerHTML =
      `<div class="detail-head"><div class="detail-title">${highlight(entry.title, q)}</div>` +
      `<div class="detail-tags"><span class="tag tag-cat" style="color:${attr(color)}">${escapeHtml(entry.group)}</span>` +
      `<span class="tag">${escapeHtml(VAULT_TEXTS.updated(entry.updatedAt))}</span></div>` +
      `<div class="detail-acts">` +
      `<button type="button" class="icon-btn" data-act="edit" title="${VAULT_TEXTS.edit}">${icons.edit()}</button>` +
      `<button type="button" class="icon-btn" data-act="delete" title="${VAULT_TEXTS.delete}">${icons.trash()}</button>` +
      `</div></div>` +
      `<div class="detail-body">` +
      valueRow(FIELD_USER, entry.userName, q, true) +
      passwordRow +
      valueRow(FIELD_URL, entry.url, q, false) +
      `<div class="block"><div class="block-k">${VAULT_TEXTS.notes}</div><div class="block-v">${notes}</div></div>` +
      `</div>`;
  }

  private rowOf(id: string): HTMLElement | null {
    for (const el of this.list.querySelectorAll<HTMLElement>('.item')) {
      if (el.dataset.id === id) return el;
    }
    return null;
  }

  private fieldRow(field: string): HTMLElement | null {
    for (const el of this.detail.querySelectorAll<HTMLElement>('.row[data-field]')) {
      if (el.dataset.field === field) return el;
    }
    return null;
  }

  private copyValueOf(row: HTMLElement | null): string | null {
    const button = row?.querySelector<HTMLElement>('[data-copy]');
    return button ? (button.dataset.copy ?? null) : null;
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
    const visible = this.renderList(this.listed, true);
    this.renderDetail(visible);
  }

  // ------------------------------------------------------------ events

  private wire(): void {
    this.cats.addEventListener('click', (ev) => this.onCatsClick(ev));
    this.cats.addEventListener('pointerdown', (ev) => this.onCatsPress(ev));
    this.cats.addEventListener('contextmenu', (ev) => this.onCatsMenu(ev));

    this.list.addEventListener('click', (ev) => {
      const row = (ev.target as Element).closest<HTMLElement>('.item');
      if (row?.dataset.id !== undefined) this.select(row.dataset.id);
    });
    this.list.addEventListener('keydown', (ev) => {
      if (isComposing(ev)) return;
      if (ev.key !== 'Enter' && ev.key !== ' ') return;
      const row = ev.target as HTMLElement;
      if (!row.classList?.contains('item') || row.dataset.id === undefined) return;
      ev.preventDefault();
      const id = row.dataset.id;
      this.select(id);
      this.rowOf(id)?.focus();
    });
    this.list.addEventListener('contextmenu', (ev) => this.onListMenu(ev));
    this.list.addEventListener('scroll', () => this.fillList(), { passive: true });

    this.detail.addEventListener('click', (ev) => this.onDetailClick(ev));
    const noteField = (ev: Event) => {
      const row = (ev.target as Element).closest<HTMLElement>('.row[data-field]');
      if (row?.dataset.field !== undefined) this.currentField = row.dataset.field;
    };
    this.detail.addEventListener('focusin', noteField);
    this.detail.addEventListener('pointerdown', noteField);

    this.search.addEventListener('input', () => {
      this.query = this.search.value;
      this.selectedId = null;
      this.renderDetail(this.renderList(this.visibleEntries(), false));
    });
    this.searchClear.addEventListener('click', () => this.clearSearch());
  }

  private onCatsClick(ev: MouseEvent): void {
    if (this.swallowClick) {
      this.swallowClick = false;
      return;
    }
    const target = ev.target as Element;
    if (target.closest('#cats-new')) {
      this.hooks.onNewGroup();
      return;
    }
    const row = target.closest<HTMLElement>('.cat');
    if (row?.dataset.group === undefined) return;
    this.selectGroup(row.dataset.group);
  }

  private onCatsMenu(ev: MouseEvent): void {
    ev.preventDefault();
    const row = (ev.target as Element).closest<HTMLElement>('.cat');
    const name = row?.dataset.group;
    const at = { x: ev.clientX, y: ev.clientY };
    if (name === undefined || name === ALL_GROUP) {
      contextMenu(at, [{ label: VAULT_TEXTS.newGroupItem, onPick: () => this.hooks.onNewGroup() }]);
      return;
    }
    const items: MenuItem[] = [{ label: VAULT_TEXTS.editGroup, onPick: () => this.hooks.onEditGroup(name) }];
    if (name !== UNCATEGORIZED) {
      items.push({ label: VAULT_TEXTS.deleteGroup, danger: true, onPick: () => this.hooks.onDeleteGroup(name) });
    }
    contextMenu(at, items);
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

  private onDetailClick(ev: MouseEvent): void {
    const button = (ev.target as Element).closest<HTMLElement>('[data-copy], [data-open], [data-act]');
    if (!button) return;
    const { copy, open, act } = button.dataset;
    if (copy !== undefined) {
      void this.copy(copy);
      return;
    }
    if (open !== undefined) {
      void this.openUrl(open);
      return;
    }
    const entry = this.shown;
    if (!entry) return;
    if (act === 'reveal') {
      if (this.revealed.has(entry.id)) this.revealed.delete(entry.id);
      else this.revealed.add(entry.id);
      this.pwSwap = true;
      this.renderDetail();
    } else if (act === 'edit') {
      this.hooks.onEditEntry(entry);
    } else if (act === 'delete') {
      this.hooks.onDeleteEntry(entry);
    }
  }

  // ------------------------------------------------------------ dragging

  private onCatsPress(ev: PointerEvent): void {
    this.swallowClick = false;
    if (ev.button !== 0 || this.drag) return;
    const row = (ev.target as Element).closest<HTMLElement>('.cat');
    const name = row?.dataset.group;
    if (name === undefined || name === ALL_GROUP) return;
    this.drag = { name, startY: ev.clientY, moved: false };
    window.addEventListener('pointermove', this.onDragMove);
    window.addEventListener('pointerup', this.onDragEnd);
    window.addEventListener('pointercancel', this.onDragCancel);
  }

  private dragMove(ev: PointerEvent): void {
    const drag = this.drag;
    if (!drag) return;
    if (!drag.moved) {
      if (Math.abs(ev.clientY - drag.startY) < DRAG_THRESHOLD) return;
      drag.moved = true;
      this.cats.classList.add('is-sorting');
      this.draggedRow()?.classList.add('is-dragging');
    }
    const dragged = this.draggedRow();
    if (!dragged) return;
    // The document order itself moves; nothing re-renders, so the pressed row stays.
    let before: HTMLElement | null = null;
    for (const row of this.categoryRows()) {
      if (row === dragged) continue;
      const box = row.getBoundingClientRect();
      if (box.top + box.height / 2 > ev.clientY) {
        before = row;
        break;
      }
    }
    if (before) {
      if (dragged.nextElementSibling !== before) this.cats.insertBefore(dragged, before);
    } else if (this.cats.lastElementChild !== dragged) {
      this.cats.appendChild(dragged);
    }
  }

  private dragEnd(report: boolean): void {
    const drag = this.drag;
    if (!drag) return;
    window.removeEventListener('pointermove', this.onDragMove);
    window.removeEventListener('pointerup', this.onDragEnd);
    window.removeEventListener('pointercancel', this.onDragCancel);
    this.drag = null;
    this.cats.classList.remove('is-sorting');
    this.draggedRow(drag.name)?.classList.remove('is-dragging');
    if (!drag.moved) return;
    if (!report) {
      // A cancelled gesture: back to the stored order.
      this.renderSidebar();
      return;
    }
    // The click this release produces must not change the filter.
    this.swallowClick = true;
    const names = this.categoryRows()
      .map((row) => row.dataset.group ?? '')
      .filter((name) => name !== '' && name !== ALL_GROUP);
    this.hooks.onReorderGroups(names);
  }

  /** The category rows without the "全部" row. */
  private categoryRows(): HTMLElement[] {
    return [...this.cats.querySelectorAll<HTMLElement>('.cat')].filter((row) => row.dataset.group !== ALL_GROUP);
  }

  private draggedRow(name: string | undefined = this.drag?.name): HTMLElement | null {
    if (name === undefined) return null;
    return this.categoryRows().find((row) => row.dataset.group === name) ?? null;
  }
}

function valueRow(field: string, value: string, query: string, plain: boolean): string {
  if (value.trim() === '') {
    return `<div class="row"><div class="row-k">${field}</div><div class="row-v muted">${VAULT_TEXTS.unset}</div></div>`;
  }
  const open = plain
    ? ''
    : `<button type="button" class="icon-btn" data-open="${attr(value)}" title="${VAULT_TEXTS.openInBrowser}">${icons.external()}</button>`;
  return (
    `<div class="row is-copyable" tabindex="0" data-field="${attr(field)}">` +
    `<div class="row-k">${field}</div>` +
    `<div class="row-v${plain ? ' plain' : ''}">${highlight(value, query)}</div>` +
    `<div class="row-acts">${open}<button type="button" class="icon-btn" data-copy="${attr(value)}" title="${VAULT_TEXTS.copy}">${icons.copy()}</button></div>` +
    `</div>`
  );
}
