// The shell's window interface: the current window and its focus. Loaded on
// first use, as its own chunk.
import type { UnlistenFn } from './event';

export const FOCUS_EVENT = 'shell://focus';

export interface ShellWindow {
  readonly label: string;
  /** Whether this window is the active one. */
  isFocused(): Promise<boolean>;
  /** Calls `handler` with the new state on every focus change; no initial call. */
  onFocusChanged(handler: (focused: boolean) => void): Promise<UnlistenFn>;
}

function focusedOf(payload: unknown): boolean | null {
  if (typeof payload === 'boolean') return payload;
  if (payload && typeof payload === 'object' && typeof (payload as { focused?: unknown }).focused === 'boolean') {
    return (payload as { focused: boolean }).focused;
  }
  return null;
}

class CurrentWindow implements ShellWindow {
  readonly label = 'main';

  async isFocused(): Promise<boolean> {
    const b = typeof window === 'undefined' ? undefined : window.__KESTRELANE__;
    if (!b) throw '应用环境不可用：读取窗口焦点';
    try {
      return (await b.invoke('shell:window_focused', {})) === true;
    } catch (err) {
      throw err instanceof Error ? err.message : String(err);
    }
  }

  async onFocusChanged(handler: (focused: boolean) => void): Promise<UnlistenFn> {
    // Imported on demand, not statically: a static import would make the
    // bundler split the event code into a third, shared chunk.
    const { listen } = await import('./event');
    return listen(FOCUS_EVENT, (payload) => {
      const focused = focusedOf(payload);
      if (focused !== null) handler(focused);
    });
  }
}

const current = new CurrentWindow();

export function getCurrentWindow(): ShellWindow {
  return current;
}
