import type { Credentials } from './credentials';
import type { Kdbx } from './kdbx';
import { KdbxError } from './errors';
import { ErrorCodes } from './types';

export async function loadFile(_data: Uint8Array, _credentials: Credentials): Promise<Kdbx> {
  throw new KdbxError(ErrorCodes.NotImplemented, 'load');
}

export async function saveFile(_db: Kdbx): Promise<Uint8Array> {
  throw new KdbxError(ErrorCodes.NotImplemented, 'save');
}
