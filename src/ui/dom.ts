// What every view shares for drawing on the static document: look-up,
// escaping, search highlighting, the toast, class switches, the backdrop rule
// of the modals and the input-method guard of every key handler.
import { plainFailure } from '../errors';
import { reportError } from '../host';
import { icons } from './icons';

export type ToastKind = 'ok' | 'err' | 'info';

export function $<T extends Element = HTMLElement>(selector: string, root: ParentNode = document): T | null {
  return root.querySelector<T>(selector);
}

/** Views look up their fixed elements with this, so a broken document fails at start. */
export function must<T extends Element = HTMLElement>(selector: string, root: ParentNode = document): T {
  const el = root.querySelector<T>(selector);
  if (!el) throw new Error('找不到元素：' + selector);
  return el;
}

/**
 * The one escaping helper for markup built as text. The apostrophe is left
 * alone, so every attribute value in the page's markup is double-quoted.
 */
export function escapeHtml(text: string): string {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

/** Short name for the same helper. */
export const esc = escapeHtml;

/**
 * Escaped text with every match of the trimmed query in `mark`; the marked
 * slice keeps the text's own letter case, and matches never overlap.
 *
 * Matching runs on the raw text and each piece is escaped on its own: a match
 * found in the escaped text could start inside an entity ("amp" in "&amp;")
 * and leave a bare "&" that shows the entity's letters on screen.
 */
export function highlight(text: string, query: string): string {
  const raw = String(text ?? '');
  const q = String(query ?? '').trim();
  if (q === '') return escapeHtml(raw);
  const needle = fold(q);
  const hay = fold(raw);
  let out = '';
  let from = 0;
  for (;;) {
    const at = hay.indexOf(needle, from);
    if (at < 0) break;
    out += escapeHtml(raw.slice(from, at)) + '<mark>' + escapeHtml(raw.slice(at, at + needle.length)) + '</mark>';
    from = at + needle.length;
  }
  return out + escapeHtml(raw.slice(from));
}

// Lower case that keeps every position: a unit whose lower case is longer
// (İ becomes two units) stays as it is, so an index in the folded text is an
// index in the original.
function fold(s: string): string {
  let out = '';
  for (const ch of s) {
    const lower = ch.toLowerCase();
    out += lower.length === ch.length ? lower : ch;
  }
  return out;
}

let toastTimer: ReturnType<typeof setTimeout> | undefined;

/** Shows the toast; a new one replaces the one on screen and restarts the time. */
export function toast(message: string, kind: ToastKind, duration = 2000): void {
  const el = document.getElementById('toast');
  if (!el) return;
  const icon = kind === 'ok' ? icons.ok(16) : kind === 'err' ? icons.err(16) : icons.info(16);
  el.innerHTML = icon + '<span></span>';
  // Nothing can point at a toast (it never takes a click), so the system's
  // own words of a failure go to the log instead of a tooltip.
  if (showFailure(el.lastElementChild as HTMLElement, message)) reportError(message);
  el.classList.remove('ok', 'err', 'info');
  el.classList.add('on', kind);
  if (toastTimer !== undefined) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = undefined;
    el.classList.remove('on');
  }, duration);
}

/**
 * Writes a failure as a person reads it (each system error said as its
 * cause); the text as it came, with the system's own words, and any
 * `detail` go to the element's tooltip. True when the system's words were
 * taken out of the shown text.
 */
export function showFailure(el: HTMLElement, text: string, detail = ''): boolean {
  const plain = plainFailure(text);
  el.textContent = plain;
  const reworded = plain !== text;
  el.title = [reworded ? text : '', detail].filter((t) => t !== '').join('\n');
  return reworded;
}

export function show(el: Element): void {
  el.classList.remove('hidden');
}

export function hide(el: Element): void {
  el.classList.add('hidden');
}

export function toggleClass(el: Element, className: string, on: boolean): void {
  el.classList.toggle(className, on);
}

/**
 * A click on the backdrop closes only when the press started there too: a
 * text selection dragged out of the dialog and released outside must not.
 */
export function onBackdropClose(mask: HTMLElement, close: () => void): void {
  let pressedOnMask = false;
  mask.addEventListener('pointerdown', (ev) => {
    pressedOnMask = ev.target === mask;
  });
  mask.addEventListener('click', (ev) => {
    const pressed = pressedOnMask;
    pressedOnMask = false;
    if (ev.target === mask && pressed) close();
  });
}

/** While an input method composes, Enter picks a candidate and Escape drops it. */
export function isComposing(ev: KeyboardEvent): boolean {
  return ev.isComposing === true || ev.keyCode === 229;
}

/**
 * The toolkit draws a `title` as a tooltip and updates it only when the
 * pointer moves: a button that opened a menu beside it would show its
 * tooltip again over that menu at the next twitch of the hand, and the
 * tooltip's window takes the clicks meant for what lies under it. A press takes
 * the pressed element's tooltip away until the pointer leaves it, as native
 * buttons do; a title the code set meanwhile is kept.
 */
export function holdTooltipsOnPress(root: Document = document, signal?: AbortSignal): void {
  root.addEventListener('pointerdown', (ev) => {
    const el = ev.target instanceof Element ? ev.target.closest<HTMLElement>('[title]') : null;
    if (!el || el.title === '') return;
    const held = el.title;
    el.removeAttribute('title');
    el.addEventListener('pointerleave', () => {
      if (!el.hasAttribute('title')) el.title = held;
    }, { once: true });
  }, { capture: true, signal });
}
