// A context menu drawn by the page at the pointer: the webview's own menu
// offers reload and inspect, and the native menu cannot follow the pointer.
import { escapeHtml, isComposing } from './dom';

export interface MenuItem {
  label: string;
  danger?: boolean;
  onPick(): void;
}

export interface MenuPosition {
  x: number;
  y: number;
}

/** The edge gap the menu keeps inside the viewport. */
const EDGE = 8;

let open: { el: HTMLElement; detach: () => void } | null = null;

/** Closes the open menu, if any, and detaches its listeners. */
export function closeContextMenu(): void {
  const current = open;
  open = null;
  if (!current) return;
  current.detach();
  current.el.remove();
}

/** Opens the menu with its top-left corner at the position (viewport coordinates). */
export function contextMenu(pos: MenuPosition, items: readonly MenuItem[]): void {
  closeContextMenu();
  if (items.length === 0) return;

  const el = document.createElement('div');
  el.className = 'ctxmenu';
  el.setAttribute('role', 'menu');
  el.innerHTML = items.map((item, i) =>
    `<button type="button" role="menuitem" data-i="${i}"${item.danger ? ' class="is-danger"' : ''}>${escapeHtml(item.label)}</button>`).join('');
  el.style.position = 'fixed';
  el.style.left = '0px';
  el.style.top = '0px';
  document.body.appendChild(el);

  const rect = el.getBoundingClientRect();
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const x = Number.isFinite(pos.x) ? pos.x : 0;
  const y = Number.isFinite(pos.y) ? pos.y : 0;
  el.style.left = `${Math.max(EDGE, Math.min(x, vw - rect.width - EDGE))}px`;
  el.style.top = `${Math.max(EDGE, Math.min(y, vh - rect.height - EDGE))}px`;

  el.addEventListener('click', (ev) => {
    const btn = ev.target instanceof Element ? ev.target.closest<HTMLElement>('button[data-i]') : null;
    if (!btn || !el.contains(btn)) return;
    const item = items[Number(btn.dataset.i)];
    closeContextMenu();
    item?.onPick();
  });

  const onPointerDown = (ev: Event): void => {
    if (!(ev.target instanceof Node) || !el.contains(ev.target)) closeContextMenu();
  };
  const onKey = (ev: KeyboardEvent): void => {
    if (isComposing(ev)) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      closeContextMenu();
    }
  };
  const onClose = (): void => closeContextMenu();
  let attached = false;
  // Installed after a zero-delay timer, so the press that opened the menu
  // cannot close it.
  const timer = setTimeout(() => {
    if (open?.el !== el) return;
    attached = true;
    window.addEventListener('pointerdown', onPointerDown, true);
    window.addEventListener('blur', onClose);
    window.addEventListener('resize', onClose);
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('scroll', onClose, true);
  }, 0);
  const detach = (): void => {
    clearTimeout(timer);
    if (!attached) return;
    window.removeEventListener('pointerdown', onPointerDown, true);
    window.removeEventListener('blur', onClose);
    window.removeEventListener('resize', onClose);
    document.removeEventListener('keydown', onKey, true);
    document.removeEventListener('scroll', onClose, true);
  };
  open = { el, detach };
}
