import type { ErrorCode } from './types';

/** A key-derivation parameter outside the engine's bounds. */
export interface KdfRange {
  parameter: string;
  /** Decimal text: 64-bit values are kept exactly. */
  value: string;
  min: number;
  max: number;
}

/**
 * An engine failure with a machine code. The text is "Error <code>" with
 * ": <detail>" appended when there is a detail; the session shows that text
 * for the codes it does not translate itself.
 */
export class KdbxError extends Error {
  readonly code: ErrorCode;
  readonly detail: string | undefined;
  /** For UnsupportedParameters from the bounds check: which parameter, its value and range. */
  readonly range: KdfRange | undefined;

  constructor(code: ErrorCode, detail?: string, range?: KdfRange) {
    super('Error ' + code + (detail ? ': ' + detail : ''));
    this.name = 'KdbxError';
    this.code = code;
    this.detail = detail;
    this.range = range;
  }
}
