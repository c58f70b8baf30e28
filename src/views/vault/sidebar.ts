// The category sidebar: "全部" and each category with its count and colour,
// a press-and-drag to reorder, and the right-click menu of a category.
import { ALL_GROUP, groupColor, UNCATEGORIZED } from '../../vault/model';
import { escapeHtml } from '../../ui/dom';
import { icons } from '../../ui/icons';
import { contextMenu, type MenuItem } from '../../ui/menu';
import type { VaultHooks, VaultViewStore } from './contract';
import { VAULT_TEXTS } from './texts';

/** Vertical travel in CSS pixels before a press on a category row becomes a drag. */
export const DRAG_THRESHOLD = 4;

/** A category's colour: its stored one, else the one its name gives. */
export function colorOf(name: string, colors: Map<string, string>): string {
  return colors.get(name) ?? groupColor(name);
}

/** What the sidebar asks of the view it sits in. */
export interface SidebarOwner {
  currentGroup(): string;
  selectGroup(name: string): void;
}

interface Drag {
  name: string;
  startY: number;
  moved: boolean;
}

export class CategorySidebar {
  private drag: Drag | null = null;
  /** What the last render put in, while the rows are its own. */
  private html = '';
  private swallowClick = false;

  private readonly onDragMove = (ev: PointerEvent) => this.dragMove(ev);
  private readonly onDragEnd = () => this.dragEnd(true);
  private readonly onDragCancel = () => this.dragEnd(false);

  constructor(
    private readonly cats: HTMLElement,
    private readonly store: VaultViewStore,
    private readonly hooks: VaultHooks,
    private readonly owner: SidebarOwner,
  ) {
    cats.addEventListener('click', (ev) => this.onClick(ev));
    cats.addEventListener('pointerdown', (ev) => this.onPress(ev));
    cats.addEventListener('contextmenu', (ev) => this.onMenu(ev));
  }

  render(): void {
    const active = this.owner.currentGroup();
    const counts = this.store.groupCounts();
    const colors = this.store.groupColors();
    const total = this.store.entries().length;
    const row = (name: string, count: number, dot: string | null) =>
      `<button type="button" class="cat${name === active ? ' on' : ''}" data-group="${escapeHtml(name)}">` +
      (dot === null ? '' : `<span class="cat-dot" style="background:${escapeHtml(dot)}"></span>`) +
      `<span class="cat-name">${escapeHtml(name)}</span><span class="cat-n">${count}</span></button>`;
    let html =
      `<div class="cats-label"><span>${VAULT_TEXTS.categories}</span>` +
      `<button type="button" class="cats-add" id="cats-new" title="${VAULT_TEXTS.newCategory}" aria-label="${VAULT_TEXTS.newCategory}">${icons.plus(11)}</button></div>` +
      row(ALL_GROUP, total, null);
    for (const name of this.store.groups()) {
      html += row(name, counts.get(name) ?? 0, colorOf(name, colors));
    }
    // Unchanged after most edits: new rows would cost the page a style and layout pass.
    if (html !== this.html) {
      this.cats.innerHTML = html;
      this.html = html;
    }
  }

  private onClick(ev: MouseEvent): void {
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
    this.owner.selectGroup(row.dataset.group);
  }

  private onMenu(ev: MouseEvent): void {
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

  // ------------------------------------------------------------ dragging

  private onPress(ev: PointerEvent): void {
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
      // The rows are moved by hand from here on: the next render builds them again.
      this.html = '';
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
      this.render();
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
