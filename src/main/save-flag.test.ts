// @vitest-environment jsdom
// The save flag in the bottom bar.
import { describe, expect, it, vi } from 'vitest';
import { byId, fileHost, store, openApp } from './testing';
import type { VaultStatus } from '../vault/store';
import { wireSaveFlag } from './save-flag';

describe('save flag', () => {
  it('lights while saving, shows saved for two seconds, and toasts each distinct error once', async () => {
    const { f: _f } = await openApp();
    vi.useFakeTimers();
    const flag = byId('save-flag');
    store.addEntry({ title: 'a', userName: '', password: '', url: '', notes: '', group: '' });
    expect(flag.className).toBe('save-flag is-saving is-on');
    expect(flag.title).toBe('保存中…');
    await vi.advanceTimersByTimeAsync(0);
    expect(flag.classList.contains('is-saved')).toBe(true);
    expect(flag.title).toMatch(/^已保存 \d\d:\d\d$/);
    await vi.advanceTimersByTimeAsync(2000);
    expect(flag.classList.contains('is-on')).toBe(false);

    const toast = byId('toast');
    const failOnce = async (title: string) => {
      toast.classList.remove('on');
      store.addEntry({ title, userName: '', password: '', url: '', notes: '', group: '' });
      await vi.advanceTimersByTimeAsync(0);
    };
    fileHost.failSave = '磁盘满了';
    await failOnce('b1');
    expect(flag.className).toBe('save-flag is-error is-on');
    expect(flag.title).toBe('保存失败，改动只在内存里，退出会丢失');
    expect(toast.classList.contains('on')).toBe(true);
    expect(toast.textContent).toBe('保存失败：磁盘满了');
    await failOnce('b2');
    expect(toast.classList.contains('on')).toBe(false);
    fileHost.failSave = '另一个错误';
    await failOnce('b3');
    expect(toast.textContent).toBe('保存失败：另一个错误');
  });
});

describe('save flag after a rebuild that wrote nothing', () => {
  it('shows the check again only for a new write, and never red for a failure that left nothing pending', async () => {
    vi.useFakeTimers();
    let listener!: (s: VaultStatus) => void;
    let status: VaultStatus = {
      path: '/v.kdbx', exists: true, size: 1, modifiedAt: 1, configured: false, saveState: 'saved', savedAt: 1000, error: null, backup: null,
    };
    const fake = {
      isOpen: () => true,
      status: () => status,
      subscribe: (l: (s: VaultStatus) => void) => {
        listener = l;
        l(status);
        return () => {};
      },
      save: vi.fn(async () => {}),
    };
    wireSaveFlag({ store: fake as never });
    const flag = byId('save-flag');
    await vi.advanceTimersByTimeAsync(2000);
    expect(flag.classList.contains('is-on')).toBe(false);
    const to = (over: Partial<VaultStatus>) => {
      status = { ...status, ...over };
      listener(status);
    };
    // The rebuild's commit lights the flag, fails, and the store goes back to what it said.
    to({ saveState: 'saving' });
    expect(flag.classList.contains('is-on')).toBe(true);
    to({ saveState: 'saved' });
    expect(flag.className).toBe('save-flag is-saved');
    to({ saveState: 'saving' });
    to({ saveState: 'saved', savedAt: 5000 });
    expect(flag.className).toBe('save-flag is-saved is-on');
  });
});

describe('save flag while a write has not answered', () => {
  it('says what the quit question and the card say, until the answer is in', async () => {
    await openApp();
    const flag = byId('save-flag');
    let late: { outcome: Promise<never>; whole: boolean } | null = { outcome: new Promise(() => {}), whole: true };
    vi.spyOn(store, 'lateWrite', 'get').mockImplementation(() => late);
    fileHost.failSave = '磁盘没有回应…保存库文件在 10 秒内没有完成';
    store.addEntry({ title: 'a', userName: '', password: '', url: '', notes: '', group: '' });
    await vi.waitFor(() => expect(flag.classList.contains('is-error')).toBe(true));
    expect(flag.title).toBe('磁盘没有回应，最后的改动也许还会写进库文件');
    // It failed in the end: now the words of a failed save.
    late = null;
    await store.refresh();
    expect(flag.title).toBe('保存失败，改动只在内存里，退出会丢失');
  });
});
