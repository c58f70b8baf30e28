// Shows a path selected in the file manager (the vault lives under a folder
// that file managers hide by default).
import { invoke } from './core';

export async function revealItemInDir(path: string): Promise<void> {
  await invoke('shell:reveal', { path });
}
