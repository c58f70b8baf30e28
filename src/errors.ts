// How a failure reads on screen and in a report, for every layer above the
// engine (which keeps its own words and imports nothing from outside).

/**
 * The words of a thrown value: a text as it is (the host rejects with plain
 * text), an error's message, an object's `message` text, else the value as text.
 */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return String(err);
}
