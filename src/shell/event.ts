// The shell's event interface. Loaded on first use, as its own chunk, so a
// page that never subscribes does not pay for it.

export type UnlistenFn = () => void;

/** Subscribes to a host event; resolves with the function that ends it. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  const b = typeof window === 'undefined' ? undefined : window.__KESTRELANE__;
  if (!b) throw '应用环境不可用：订阅 ' + event;
  let off: (() => void) | undefined;
  try {
    off = b.listen(event, (payload) => handler(payload as T));
  } catch (err) {
    throw err instanceof Error ? err.message : String(err);
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    off?.();
  };
}
