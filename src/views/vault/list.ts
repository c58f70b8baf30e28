// The entry list: the visible entries in order, built a chunk of rows at a
// time as the list is scrolled, with its count and scope line.
import { mark } from '../../marks';
import {
  ALL_GROUP,
  compareEntries,
  entrySubtitle,
  firstEntries,
  resortEntries,
  searchQuery,
  searchText,
  type VaultEntry,
} from '../../vault/model';
import { escapeHtml, highlight } from '../../ui/dom';
import type { VaultViewStore } from './contract';
import { VAULT_TEXTS } from './texts';

/**
 * Rows built by one render of the list; more follow, a chunk at a time, as the
 * list is scrolled towards its end. A render then costs the same for 500 or
 * 10,000 entries: building and laying out every row of a big vault took
 * seconds in the webview, for rows nobody sees.
 */
export const LIST_CHUNK = 60;

/** What the list reads of the view it sits in: the filter, the search and the selection. */
export interface ListOwner {
  currentGroup(): string;
  currentQuery(): string;
  selectedId(): string | null;
}

export interface ListElements {
  list: HTMLElement;
  count: HTMLElement;
  scope: HTMLElement;
  searchClear: HTMLElement;
}

export class EntryList {
  readonly el: HTMLElement;
  /** The visible entries of the last render, and how many of them have rows. */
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
  /** A fill() waits for the next frame. */
  private fillPending = false;
  /** Each record's search text, built once per record rather than once per keystroke. */
  private readonly searchTexts = new WeakMap<VaultEntry, string>();
  /** The markup of each row the list holds, in order; empty while it holds none. */
  private rowMarkup: string[] = [];

  constructor(
    private readonly els: ListElements,
    private readonly store: VaultViewStore,
    private readonly owner: ListOwner,
  ) {
    this.el = els.list;
  }

  /** The visible entries as of the last render. */
  get shown(): VaultEntry[] {
    return this.listed;
  }

  /**
   * Rebuilds the list and answers the visible entries. `keep`: the same list
   * again (a selection, a change): as many rows as before, so the scroll
   * position holds; otherwise the first chunk, from the top.
   */
  render(keep: boolean): VaultEntry[] {
    return this.renderList(this.visibleEntries(keep ? Math.max(this.rowsBuilt, LIST_CHUNK) : LIST_CHUNK), keep);
  }

  /** The same entries again, for another selection. */
  again(): VaultEntry[] {
    return this.renderList(this.listed, true);
  }

  /** The selected entry among `visible`, else the first one. */
  selectedOf(visible: VaultEntry[]): VaultEntry | null {
    const id = this.owner.selectedId();
    if (id !== null) {
      const found = visible.find((e) => e.id === id);
      if (found) return found;
    }
    return visible[0] ?? null;
  }

  isVisible(entry: VaultEntry): boolean {
    return this.visibility()(entry);
  }

  rowOf(id: string): HTMLElement | null {
    for (const el of this.el.querySelectorAll<HTMLElement>('.item')) {
      if (el.dataset.id === id) return el;
    }
    return null;
  }

  /** Appends the next chunk of rows while the end of the list is less than a screen away. */
  fill(): void {
    const list = this.el;
    for (;;) {
      const left = this.listed.length - this.rowsBuilt;
      const height = list.clientHeight;
      // No layout (a hidden view, a test document): nothing to fill.
      if (left <= 0 || height === 0) return;
      if (list.scrollHeight - list.scrollTop - height > height) return;
      const from = this.rowsBuilt;
      const to = Math.min(this.listed.length, from + LIST_CHUNK);
      if (to > this.listedHead) this.listed = this.inOrder();
      this.rowsBuilt = to;
      const rows = this.rowsHtml(this.listed, from, to, this.listSelected);
      list.insertAdjacentHTML('beforeend', rows.join(''));
      this.rowMarkup.push(...rows);
    }
  }

  /**
   * fill() at the start of the next frame, before its layout: fill() reads
   * the list's layout, which in the task that rebuilt the rows is a forced
   * layout of its own, laid out again by the frame once the rest of the task
   * (the detail, the counts) has changed the page.
   */
  private fillSoon(): void {
    if (typeof requestAnimationFrame !== 'function') {
      this.fill();
      return;
    }
    if (this.fillPending) return;
    this.fillPending = true;
    requestAnimationFrame(() => {
      this.fillPending = false;
      this.fill();
    });
  }

  // ------------------------------------------------------------ order

  /** Filter and search, the rule of `matches` over the kept search texts. */
  private visibility(): (entry: VaultEntry) => boolean {
    const group = this.owner.currentGroup();
    const q = searchQuery(this.owner.currentQuery());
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
    const everything = this.owner.currentGroup() === ALL_GROUP && searchQuery(this.owner.currentQuery()) === '';
    this.listedHead = Infinity;
    if (this.sortedReady) return everything ? this.sorted.slice() : this.sorted.filter(visible);
    this.sortLater();
    const shown = all.filter(visible);
    if (need < shown.length) {
      const head = firstEntries(shown, need);
      const selectedId = this.owner.selectedId();
      const selected = selectedId === null ? undefined : shown.find((e) => e.id === selectedId);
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
      mark('sort after the frame…');
      this.sortPending = false;
      this.sortNow();
      if (this.listedHead !== Infinity) this.listed = this.inOrder();
      mark('sorted');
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

  // ------------------------------------------------------------ rows

  private renderList(shown: VaultEntry[], keep: boolean): VaultEntry[] {
    const q = this.owner.currentQuery();
    const group = this.owner.currentGroup();
    let visible = shown;
    const selected = this.selectedOf(visible);
    this.listSelected = selected;
    if (visible.length === 0) {
      this.rowsBuilt = 0;
      this.listed = visible;
      this.rowMarkup = [];
      this.el.innerHTML = q.trim() !== ''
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
      this.setRows(this.rowsHtml(visible, 0, count, selected));
      // A new list (another search or category) starts at its top.
      if (!keep) this.el.scrollTop = 0;
      this.fillSoon();
    }
    this.els.count.textContent = VAULT_TEXTS.count(visible.length);
    this.els.scope.textContent = group === ALL_GROUP ? VAULT_TEXTS.allScope : group;
    this.els.searchClear.classList.toggle('hidden', q === '');
    return visible;
  }

  private rowsHtml(visible: VaultEntry[], from: number, to: number, selected: VaultEntry | null): string[] {
    const q = this.owner.currentQuery();
    const rows: string[] = [];
    for (let i = from; i < to; i++) {
      const e = visible[i]!;
      rows.push(
        `<div class="item${e === selected ? ' on' : ''}" data-id="${escapeHtml(e.id)}" tabindex="0" role="button">` +
          `<div class="item-main"><div class="item-title">${highlight(e.title, q)}</div>` +
          `<div class="item-sub">${highlight(entrySubtitle(e), q)}</div></div></div>`,
      );
    }
    return rows;
  }

  /**
   * Puts `rows` (one row's markup each) in the list, keeping every row whose
   * markup is the same as before. Fresh rows cost the frame their style and
   * layout (60 of them 5–10 ms in the webview); after an edit or a selection
   * only a row or two differ. A row's markup holds its id, so no two are
   * alike; the rows kept stay in their order, so only new ones are inserted.
   */
  private setRows(rows: string[]): void {
    const list = this.el;
    const old = this.rowMarkup;
    this.rowMarkup = rows;
    const kept = new Map<string, Element>();
    if (old.length === list.children.length) {
      const wanted = new Set(rows);
      for (const [i, row] of [...list.children].entries()) {
        if (wanted.has(old[i]!)) kept.set(old[i]!, row);
        else row.remove();
      }
    }
    if (kept.size === 0) {
      list.innerHTML = rows.join('');
      return;
    }
    for (const [i, html] of rows.entries()) {
      const at = list.children[i] ?? null;
      const row = kept.get(html) ?? rowFrom(html);
      if (row !== at) list.insertBefore(row, at);
    }
  }
}

/** One row's element from its markup. */
function rowFrom(html: string): Element {
  const t = document.createElement('template');
  t.innerHTML = html;
  return t.content.firstElementChild!;
}
