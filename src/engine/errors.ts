import type { ErrorCode } from './types';

/**
 * An engine failure with a machine code. The text is "Error <code>" with
 * ": <detail>" appended when there is a detail; the session shows that text
 * for the codes it does not translate itself.
 */
export class KdbxError extends Error {
  readonly code: ErrorCode;
  readonly detail: string | undefined;

  constructor(code: ErrorCode, detail?: string) {
    super('Error ' + code + (detail ? ': ' + detail : ''));
    this.name = 'KdbxError';
    this.code = code;
    this.detail = detail;
  }
}
