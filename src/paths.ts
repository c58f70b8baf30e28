// Paths as the page compares them: one rule for the views, the controller
// and the vault's store alike.

/**
 * Equal after Unicode NFC normalisation and without trailing "/": file dialogs
 * may answer decomposed names while the host builds the default path composed,
 * and the data folder's Chinese name would otherwise compare as another folder.
 */
export function samePath(a: string, b: string): boolean {
  const norm = (p: string) => p.normalize('NFC').replace(/\/+$/, '');
  return norm(a) === norm(b);
}
