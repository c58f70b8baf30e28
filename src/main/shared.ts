// What the controller's modules share: the small helpers.
import { errorText } from '../errors';
import { toast } from '../ui/dom';
import { ACTION_TOAST_MS } from './texts';

/** How long the words about a write the disk answers late stay up: they say what the file holds in the end. */
export const LATE_TOAST_MS = 12_000;

/** n rounded to two decimals, half up. */
export function round(n: number): number {
  return Math.round(n * 100) / 100;
}

/** An action the store refused: its own words, long enough to be read. */
export function toastFailure(err: unknown): void {
  toast(errorText(err), 'err', ACTION_TOAST_MS);
}

/** A file dialog's answer: null when it was cancelled, or when it did not open, which is toasted. */
export async function picked(dialog: () => Promise<string | null>, failed: (err: string) => string): Promise<string | null> {
  try {
    return await dialog();
  } catch (err) {
    toast(failed(errorText(err)), 'err', 3600);
    return null;
  }
}
