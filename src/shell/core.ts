// The page side of the shell's bridge: the host injects `window.__KESTRELANE__`
// before any page script runs; in a plain browser it is absent.
import { errorText } from '../errors';

/** What the host's injected script offers the page. */
export interface KestrelaneBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __KESTRELANE__?: KestrelaneBridge;
  }
}

/** The bridge object when the page runs inside the host, else undefined. */
export function bridge(): KestrelaneBridge | undefined {
  if (typeof window === 'undefined' || window === null) return undefined;
  return window.__KESTRELANE__ ?? undefined;
}

/**
 * Calls a command by name with named arguments. Resolves with the decoded JSON
 * answer; rejects with the host's message text (a string), never an object.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw '应用环境不可用：' + cmd;
  try {
    return (await b.invoke(cmd, args)) as T;
  } catch (err) {
    // The rejection value the program expects: the host's message as plain text.
    throw errorText(err);
  }
}
