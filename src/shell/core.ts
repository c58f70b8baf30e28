// The page side of the shell's bridge: the host injects `window.__KESTRELANE__`
// before any page script runs; in a plain browser it is absent.
import { errorText, failureKinds, HostFailure, keptCopyOf, systemErrorsOf } from '../errors';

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

/** A bound on the wait for an answer: after `ms`, the call counts as failed with the text `late`. */
export interface Within {
  ms: number;
  late: string;
}

/**
 * Calls a command by name with named arguments. Resolves with the decoded JSON
 * answer; rejects with the host's message text (a string), or, for a failure
 * that carries kinds or system errors, a HostFailure of that text with them.
 * With `within`, a host that has not answered in time gets the rejection
 * `within.late`; its answer, should it still come, is dropped.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}, within?: Within): Promise<T> {
  const b = bridge();
  if (!b) throw '应用环境不可用：' + cmd;
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const answer = b.invoke(cmd, args);
    if (!within) return (await answer) as T;
    const late = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(within.late), within.ms);
    });
    return (await Promise.race([answer, late])) as T;
  } catch (err) {
    // The rejection value the program expects: the host's message as plain
    // text, with the kinds and system errors beside it when it carries any.
    const kinds = failureKinds(err);
    const system = systemErrorsOf(err);
    if (kinds.length > 0 || system.length > 0) throw new HostFailure(errorText(err), kinds, keptCopyOf(err), system);
    throw errorText(err);
  } finally {
    clearTimeout(timer);
  }
}
