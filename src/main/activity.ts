// The page's glue to two host services that follow the input: the idle time
// of the auto-lock, and the ASCII input source while a password field has the
// focus (and the window is active).
import { toggleClass } from '../ui/dom';
import type { ControllerHost } from './contracts';
import { ACTIVITY_INTERVAL } from './texts';

/** Input reaches the host as activity, at most once per interval. */
export function reportActivity(host: ControllerHost, signal?: AbortSignal): void {
  let lastSent = 0;
  const report = (): void => {
    // Throttled here and not by a timer: the webview slows the timers of an
    // inactive window while input events still arrive.
    const now = performance.now();
    if (now - lastSent < ACTIVITY_INTERVAL) return;
    lastSent = now;
    void host.lockActivity();
  };
  for (const type of ['pointerdown', 'pointermove', 'keydown', 'wheel']) {
    document.addEventListener(type, report, { passive: true, signal });
  }
}

function hasPwMask(el: EventTarget | null): boolean {
  return el instanceof Element && el.classList.contains('pw-mask');
}

/** The ASCII input source while a password field is focused in the active window. */
export function followInputSource(host: ControllerHost, signal?: AbortSignal): void {
  void host.listenWindowActive((active) => {
    toggleClass(document.body, 'is-blurred', !active);
    // Leaving the window with a password field focused gives no focus-out.
    if (!active) host.asciiInput(false);
    else if (hasPwMask(document.activeElement)) host.asciiInput(true);
  });
  document.addEventListener('focusin', (ev) => {
    if (hasPwMask(ev.target)) host.asciiInput(true);
  }, { signal });
  document.addEventListener('focusout', (ev) => {
    // Moving between two password fields keeps the ASCII source without a flicker.
    if (hasPwMask(ev.target) && !hasPwMask(ev.relatedTarget)) host.asciiInput(false);
  }, { signal });
}
