// What the controller's modules share: the small helpers and the shell's
// operations that the development switches and the self-check work through.
import { errorText } from '../errors';
import type { VaultStore } from '../vault/store';
import type { ControllerHost, EngineProbe, EntryEditorApi, UnlockViewApi, VaultViewApi } from './app';

export { errorText };

/** n rounded to two decimals, half up. */
export function round(n: number): number {
  return Math.round(n * 100) / 100;
}

export type Shell = {
  store: VaultStore;
  vault: VaultViewApi;
  editor: EntryEditorApi;
  unlock: UnlockViewApi;
  host: ControllerHost;
  engine: EngineProbe;
  tStart: number;
  paintLock(): void;
  paintApp(): void;
  setSettingsOpen(open: boolean): void;
  isSettingsOpen(): boolean;
  settingsRefreshed(): Promise<void>;
  enterApp(): void;
  editGroup(name: string): Promise<void>;
};
