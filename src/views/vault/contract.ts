// What the vault screen is handed: the controller's hooks, the store's part it
// reads and the host's part it calls.
import type { ClipboardStatus } from '../../host';
import type { VaultEntry } from '../../vault/model';
import type { VaultStore } from '../../vault/store';

export interface VaultHooks {
  onNewEntry(): void;
  onEditEntry(entry: VaultEntry): void;
  onDeleteEntry(entry: VaultEntry): void;
  onNewGroup(): void;
  onEditGroup(name: string): void;
  onDeleteGroup(name: string): void;
  /** The full new order of the category names, `ALL_GROUP` excluded. */
  onReorderGroups(names: string[]): void;
}

/** What the view asks of the host and the webview; tests pass their own. */
export interface VaultViewHost {
  /** Writes the copy and arms its clearing in one step. */
  clipboardCopy(text: string): Promise<ClipboardStatus>;
  openEntryUrl(url: string): Promise<void>;
  reportError(message: string): void;
}

export type VaultViewStore = Pick<VaultStore, 'entries' | 'groups' | 'groupCounts' | 'groupColors'>;
