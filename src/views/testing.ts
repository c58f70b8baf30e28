// Test support for the views: the page's own static document, loaded into
// the test's DOM, so the views find exactly the elements they will find in
// the webview.
import { readFileSync } from 'node:fs';
import path from 'node:path';

const html = readFileSync(path.resolve(__dirname, '../../index.html'), 'utf8');

/** Replaces the body with the document's body; call before constructing a view. */
export function loadDocument(): void {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  document.body.innerHTML = doc.body.innerHTML;
}

const css = ['tokens', 'base', 'views'].map((n) => readFileSync(path.resolve(__dirname, `../styles/${n}.css`), 'utf8')).join('\n');

/** Adds the page's style sheet, for checks of what a class paints (custom properties stay unresolved). */
export function loadStyles(): void {
  if (document.getElementById('page-styles')) return;
  const style = document.createElement('style');
  style.id = 'page-styles';
  style.textContent = css;
  document.head.appendChild(style);
}

/** Lets pending promise callbacks run (timers are not involved). */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

export function key(target: EventTarget, init: KeyboardEventInit & { composing?: 'flag' | '229' }): KeyboardEvent {
  const ev = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  // Set on the event itself: the constructor cannot carry keyCode, and
  // isComposing is what the real composition reports.
  if (init.composing === 'flag') Object.defineProperty(ev, 'isComposing', { value: true });
  if (init.composing === '229') Object.defineProperty(ev, 'keyCode', { value: 229 });
  target.dispatchEvent(ev);
  return ev;
}

/** A pointer event as far as the views read one (jsdom has no PointerEvent). */
export function pointer(target: EventTarget, type: string, clientY: number, button = 0): void {
  target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, button, clientX: 10, clientY }));
}

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error('missing #' + id);
  return el as T;
}

/** Names a deferred promise's two ends. */
export function deferred<T>(): { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void } {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** What a test of a screen reads and does by element id, and on the context menu by label. */
export const onPage = {
  text: (id: string) => byId(id).textContent,
  input: (id: string) => byId<HTMLInputElement>(id),
  hidden: (id: string) => byId(id).classList.contains('hidden'),
  /** Sets the field's value and fires its input event, as typing does. */
  type(id: string, value: string): void {
    const field = byId<HTMLInputElement>(id);
    field.value = value;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  },
  click: (id: string) => byId(id).click(),
  menuLabels: () => [...document.querySelectorAll('.ctxmenu button')].map((b) => b.textContent),
  pickMenu: (label: string) =>
    ([...document.querySelectorAll<HTMLButtonElement>('.ctxmenu button')].find((b) => b.textContent === label) ?? null)?.click(),
};
