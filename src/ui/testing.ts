// Test support for the dialogs: keys and clicks dispatched as the user's own
// events would arrive, an element lookup, and a look at whether a promise
// has settled yet.

/** The first element the selector finds, typed as the test expects it. */
export const q = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel);

/** A cancelable keydown that bubbles from `target` (the focused element by default); answers the event. */
export const key = (
  k: string,
  extra: KeyboardEventInit & { keyCode?: number } = {},
  target: EventTarget = document.activeElement ?? document.body,
) => {
  const ev = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...extra });
  target.dispatchEvent(ev);
  return ev;
};

export const click = (el: Element | null) => el!.dispatchEvent(new MouseEvent('click', { bubbles: true }));

/** `{ v }` when `p` has resolved within two turns of the microtask queue, else undefined. */
export const settled = async <T>(p: Promise<T>) => {
  let state: { v: T } | undefined;
  void p.then((v) => { state = { v }; });
  await Promise.resolve();
  await Promise.resolve();
  return state;
};
