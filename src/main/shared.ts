// What the controller's modules share: the small helpers.
import { errorText } from '../errors';
import { toast } from '../ui/dom';
import { ACTION_TOAST_MS } from './texts';

/** n rounded to two decimals, half up. */
export function round(n: number): number {
  return Math.round(n * 100) / 100;
}

/** An action the store refused: its own words, long enough to be read. */
export function toastFailure(err: unknown): void {
  toast(errorText(err), 'err', ACTION_TOAST_MS);
}
