// The detail pane: one entry's fields with reveal, copy and open, and the
// entry's edit and delete buttons.
import type { VaultEntry } from '../../vault/model';
import { escapeHtml, highlight } from '../../ui/dom';
import { icons } from '../../ui/icons';
import type { VaultHooks, VaultViewStore } from './contract';
import { colorOf } from './sidebar';
import { FIELD_PASSWORD, FIELD_URL, FIELD_USER, VAULT_TEXTS } from './texts';

/** What the pane asks of the view it sits in. */
export interface DetailOwner {
  currentQuery(): string;
  /** Draws the pane again for the entry the list selects. */
  renderDetail(): void;
  copy(text: string): Promise<void>;
  openUrl(raw: string): Promise<void>;
}

export class DetailPane {
  private readonly revealed = new Set<string>();
  private pwSwap = false;
  private currentField: string | null = null;
  /** The entry the pane shows, as of its last render. */
  private shown: VaultEntry | null = null;

  constructor(
    private readonly detail: HTMLElement,
    private readonly store: VaultViewStore,
    private readonly hooks: VaultHooks,
    private readonly owner: DetailOwner,
  ) {
    detail.addEventListener('click', (ev) => this.onClick(ev));
    const noteField = (ev: Event) => {
      const row = (ev.target as Element).closest<HTMLElement>('.row[data-field]');
      if (row?.dataset.field !== undefined) this.currentField = row.dataset.field;
    };
    detail.addEventListener('focusin', noteField);
    detail.addEventListener('pointerdown', noteField);
  }

  /** The entry's password is masked again when it comes back. */
  forget(id: string): void {
    this.revealed.delete(id);
  }

  render(entry: VaultEntry | null): void {
    this.shown = entry;
    // One-shot: only the render that the reveal button asked for animates.
    const swap = this.pwSwap;
    this.pwSwap = false;
    if (!entry) {
      this.detail.innerHTML = `<div class="detail-empty">${VAULT_TEXTS.pickOne}<br>${VAULT_TEXTS.pickOneHint}</div>`;
      return;
    }
    const q = this.owner.currentQuery();
    const color = colorOf(entry.group, this.store.groupColors());
    const shown = this.revealed.has(entry.id);
    const passwordRow =
      `<div class="row is-copyable" tabindex="0" data-field="${escapeHtml(FIELD_PASSWORD)}">` +
      `<div class="row-k">${FIELD_PASSWORD}</div>` +
      `<div class="row-v${shown ? '' : ' muted is-mask'}${swap ? ' is-swap' : ''}">${highlight(shown ? entry.password : VAULT_TEXTS.hiddenPassword, q)}</div>` +
      `<div class="row-acts">` +
      `<button type="button" class="icon-btn${swap ? ' is-pop' : ''}" data-act="reveal" title="${VAULT_TEXTS.toggle}">${shown ? icons.eyeOff() : icons.eye()}</button>` +
      `<button type="button" class="icon-btn" data-copy="${escapeHtml(entry.password)}" title="${VAULT_TEXTS.copy}${FIELD_PASSWORD}">${icons.copy()}</button>` +
      `</div></div>`;
    const notes = entry.notes.trim() === ''
      ? `<span class="muted">${VAULT_TEXTS.unset}</span>`
      : highlight(entry.notes, q);
    this.detail.innerHTML =
      `<div class="detail-head"><div class="detail-title" title="${escapeHtml(entry.title)}">${highlight(entry.title, q)}</div>` +
      `<div class="detail-tags"><span class="tag tag-cat" style="color:${escapeHtml(color)}">${escapeHtml(entry.group)}</span>` +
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

  /**
   * What Command-C copies: the focused row, else the row last pressed, else
   * the password. Null without an entry or anything to copy.
   */
  copyTarget(): string | null {
    if (!this.shown) return null;
    const focused = document.activeElement;
    const focusedRow = focused instanceof Element && this.detail.contains(focused)
      ? focused.closest<HTMLElement>('.row[data-field]')
      : null;
    const field = focusedRow?.dataset.field ?? this.currentField;
    const row = field === null ? null : this.fieldRow(field);
    return copyValueOf(row) ?? copyValueOf(this.fieldRow(FIELD_PASSWORD));
  }

  private fieldRow(field: string): HTMLElement | null {
    for (const el of this.detail.querySelectorAll<HTMLElement>('.row[data-field]')) {
      if (el.dataset.field === field) return el;
    }
    return null;
  }

  private onClick(ev: MouseEvent): void {
    const button = (ev.target as Element).closest<HTMLElement>('[data-copy], [data-open], [data-act]');
    if (!button) return;
    const { copy, open, act } = button.dataset;
    if (copy !== undefined) {
      void this.owner.copy(copy);
      return;
    }
    if (open !== undefined) {
      void this.owner.openUrl(open);
      return;
    }
    const entry = this.shown;
    if (!entry) return;
    if (act === 'reveal') {
      if (this.revealed.has(entry.id)) this.revealed.delete(entry.id);
      else this.revealed.add(entry.id);
      this.pwSwap = true;
      this.owner.renderDetail();
    } else if (act === 'edit') {
      this.hooks.onEditEntry(entry);
    } else if (act === 'delete') {
      this.hooks.onDeleteEntry(entry);
    }
  }
}

function copyValueOf(row: HTMLElement | null): string | null {
  const button = row?.querySelector<HTMLElement>('[data-copy]');
  return button ? (button.dataset.copy ?? null) : null;
}

function valueRow(field: string, value: string, query: string, plain: boolean): string {
  if (value.trim() === '') {
    return `<div class="row"><div class="row-k">${field}</div><div class="row-v muted">${VAULT_TEXTS.unset}</div></div>`;
  }
  const open = plain
    ? ''
    : `<button type="button" class="icon-btn" data-open="${escapeHtml(value)}" title="${VAULT_TEXTS.openInBrowser}">${icons.external()}</button>`;
  return (
    `<div class="row is-copyable" tabindex="0" data-field="${escapeHtml(field)}">` +
    `<div class="row-k">${field}</div>` +
    `<div class="row-v${plain ? ' plain' : ''}">${highlight(value, query)}</div>` +
    `<div class="row-acts">${open}<button type="button" class="icon-btn" data-copy="${escapeHtml(value)}" title="${VAULT_TEXTS.copy}">${icons.copy()}</button></div>` +
    `</div>`
  );
}
