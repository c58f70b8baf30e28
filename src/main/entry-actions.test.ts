// @vitest-environment jsdom
// The entry actions the editor hands over.
import { describe, expect, it } from 'vitest';
import type { VaultEntry } from '../vault/model';
import { toastText, store, openApp } from './testing';

describe('entry actions', () => {
  it('saving a new entry reveals it; a failed update is toasted and redrawn', async () => {
    const { f } = await openApp();
    const entry: VaultEntry = { id: '', title: '新', userName: '', password: '', url: '', notes: '', group: '办公', updatedAt: '' };
    f.editorHost.onSave(entry);
    const created = store.entries().find((e) => e.title === '新')!;
    expect(f.vault.reveal).toHaveBeenCalledWith(created.id);
    f.editorHost.onSave({ ...entry, id: 'mem-404' });
    expect(toastText()).toBe('这条记录已经不在库里了');
    expect(f.vault.refresh).toHaveBeenCalled();
  });
});
