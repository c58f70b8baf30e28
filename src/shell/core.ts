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
 * Calls given up on at their bound, and those whose answer (or failure) still
 * came afterwards: a disk that answers late must find its answer taken, not
 * lost. Each is also a named instant on the page's performance timeline,
 * "bridge-gave-up <cmd>" and "bridge-late-answer <cmd>", where the web
 * inspector can count them without the page's modules.
 */
const late = { givenUp: 0, answered: 0 };

export function lateAnswers(): { givenUp: number; answered: number } {
  return { ...late };
}

function timeline(name: string): void {
  try {
    performance.mark(name);
  } catch {
    // no timeline: the counts above still hold
  }
}

/**
 * Calls a command by name with named arguments. Resolves with the decoded JSON
 * answer; rejects with the host's message text (a string), or, for a failure
 * that carries kinds or system errors, a HostFailure of that text with them.
 * With `within`, a host that has not answered in time gets the rejection
 * `within.late`; its answer, should it still come, is counted and dropped.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}, within?: Within): Promise<T> {
  const b = bridge();
  if (!b) throw '应用环境不可用：' + cmd;
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const answer = b.invoke(cmd, args);
    if (!within) return (await answer) as T;
    const bound = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        late.givenUp += 1;
        timeline(`bridge-gave-up ${cmd}`);
        const came = (): void => {
          late.answered += 1;
          timeline(`bridge-late-answer ${cmd}`);
        };
        answer.then(came, came);
        reject(within.late);
      }, within.ms);
    });
    return (await Promise.race([answer, bound])) as T;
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
