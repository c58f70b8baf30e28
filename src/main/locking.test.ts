// @vitest-environment jsdom
// Locking at once: what is written, closed and told.
import { describe, expect, it, vi } from 'vitest';
import { MemorySession } from '../vault/memory-session';
import { APP_TEXTS, type EngineProbe } from './app';
import { NEVER_STARTS, byId, build, calls, fakeBridge, fileHost, openApp, settle, store } from './testing';

describe('locking', () => {
  it.each<[string, boolean, number]>([
    ['a change not yet written is written once', true, 1],
    ['nothing unwritten: the file stays as it is, and the card does not say it writes', false, 0],
  ])('closes the session, the editor and settings, and shows the reason: %s', async (_name, changed, writes) => {
    const { app, f } = await openApp();
    byId('btn-settings').click();
    f.editor.isOpen = true;
    const savesBefore = fileHost.saves;
    if (changed) store.addEntry({ title: '新条目', userName: '', password: 'x', url: '', notes: '', group: '办公' });
    const prepared = f.unlock.prepare.mock.calls.length;
    await app.lock('idle');
    expect(f.unlock.hold).toHaveBeenCalledWith(changed);
    expect(fileHost.saves).toBe(savesBefore + writes);
    expect(fileHost.recovered).toEqual([]);
    expect(store.isOpen()).toBe(false);
    expect(f.editor.close).toHaveBeenCalled();
    expect(app.isSettingsOpen()).toBe(false);
    expect(byId('view-unlock').classList.contains('is-active')).toBe(true);
    expect(byId('view-app').classList.contains('is-active')).toBe(false);
    expect(f.unlock.notice).toHaveBeenCalledWith('长时间未操作，已锁定');
    expect(f.unlock.prepare).toHaveBeenCalledTimes(prepared + 1);
  });

  it.each<[string, string | null, [string, ...string[]]]>([
    ['the write answers', null, [APP_TEXTS.lockDraftSaved('长时间未操作，已锁定')]],
    ['the write fails late: the recovery copy, and the card says so once it is known', '磁盘没有回应…保存库文件在 10 秒内没有完成',
      [APP_TEXTS.lockRecovered('长时间未操作，已锁定', '磁盘没有回应…保存库文件在 10 秒内没有完成', '/home/demo/data/恢复副本-1.kdbx'), 'err']],
  ])('the vault leaves the screen before the write is waited for, the session closes after it: %s', async (_name, failure, notice) => {
    const { app, f } = await openApp();
    byId('btn-settings').click();
    f.hooks.onDeleteEntry(store.entries()[0]!);
    f.editor.openEdit(store.entries()[0]!);
    f.editor.hasChanges = true;
    f.editor.draftEntry = { ...store.entries()[0]!, title: '锁定时的草稿' };
    let answer = () => {};
    fileHost.gate = new Promise((resolve) => (answer = resolve));
    if (failure) fileHost.failSave = failure;
    const saves = fileHost.saves;
    calls.length = 0;
    const locked = app.lock('idle');
    // Nothing waited for yet: the screen already shows no vault, the secret is gone from the clipboard.
    expect(byId('view-unlock').classList.contains('is-active')).toBe(true);
    expect(byId('view-app').classList.contains('is-active')).toBe(false);
    expect(app.isSettingsOpen()).toBe(false);
    expect(f.editor.isOpen).toBe(false);
    expect(document.querySelector('body > .mask:not(#editor-mask)')).toBeNull();
    expect(calls).toContain('clipboardClearNow');
    expect(f.unlock.hold).toHaveBeenCalledTimes(1);
    // Once the frame without the vault is out, the write runs from the session as the lock found it, the draft in it.
    await vi.waitFor(() => expect(fileHost.saves).toBe(saves + 1));
    await settle();
    expect(store.isOpen()).toBe(true);
    expect(store.entries().map((e) => e.title)).toContain('锁定时的草稿');
    expect(f.unlock.notice).not.toHaveBeenCalled();
    expect(f.unlock.prepare).toHaveBeenCalledTimes(1);
    answer();
    await locked;
    expect(store.isOpen()).toBe(false);
    expect(f.unlock.notice).toHaveBeenCalledWith(...notice);
    expect(f.unlock.prepare).toHaveBeenCalledTimes(2);
    expect(fileHost.recovered).toHaveLength(failure ? 1 : 0);
  });

  it.each<[string, { reason?: string; failSave?: string; throws?: string; failRecover?: string }, string]>([
    ['a failed write goes to a recovery copy, and the card says where',
      { failSave: '写入库文件失败：/home/demo/vault.kdbx（No space left on device (os error 28)）' },
      '已锁定。最后的改动没能写进库文件（写入库文件失败：/home/demo/vault.kdbx（No space left on device (os error 28)）），已另存一份恢复副本：/home/demo/data/恢复副本-1.kdbx'],
    ['under a lock reason the reason stays in front', { reason: 'idle', failSave: '磁盘满了' },
      APP_TEXTS.lockRecovered('长时间未操作，已锁定', '磁盘满了', '/home/demo/data/恢复副本-1.kdbx')],
    ['a write that throws counts as failed', { throws: '写的路上出了错' },
      APP_TEXTS.lockRecovered('已锁定', '写的路上出了错', '/home/demo/data/恢复副本-1.kdbx')],
    ['when the copy cannot be written either, the card says both', { failSave: '磁盘满了', failRecover: '数据文件夹也满了' },
      '已锁定。最后的改动没能写进磁盘，已经丢失：磁盘满了；恢复副本也没能写出：数据文件夹也满了'],
  ])('at once, without a question: %s', async (_name, c, notice) => {
    const { app, f } = await openApp();
    if (c.failSave) fileHost.failSave = c.failSave;
    if (c.throws) vi.spyOn(store, 'save').mockRejectedValue(new Error(c.throws));
    if (c.failRecover) fileHost.failRecover = c.failRecover;
    // The change's own write is still out when the lock comes.
    fileHost.gate = new Promise((resolve) => setTimeout(resolve, 0));
    store.addEntry({ title: '新条目', userName: '', password: 'x', url: '', notes: '', group: '办公' });
    await app.lock(c.reason);
    expect(store.isOpen()).toBe(false);
    expect(byId('view-unlock').classList.contains('is-active')).toBe(true);
    expect(f.unlock.notice).toHaveBeenCalledWith(notice, 'err');
    expect(fileHost.recovered).toEqual(c.failRecover ? [] : [new Uint8Array([7, 7, 7])]);
  });

  describe('a write the disk has not answered may still land: the card never calls it lost', () => {
    const SILENT = '磁盘没有回应…保存库文件在 10 秒内没有完成';
    const COPY = '/home/demo/data/恢复副本-1.kdbx';
    const LABEL = '长时间未操作，已锁定';
    it.each<[string, { whole?: boolean; failRecover?: string; outcome: { landed: true } | { landed: false; error: string } }, string, string, 'info' | 'err']>([
      ['it lands with all of it: the copy is no longer needed', { outcome: { landed: true } },
        APP_TEXTS.lockUnanswered(LABEL, COPY), APP_TEXTS.lockLateLanded(LABEL, COPY), 'info'],
      ['it lands, but changes came after it', { whole: false, outcome: { landed: true } },
        APP_TEXTS.lockUnanswered(LABEL, COPY), APP_TEXTS.lockLateEarlier(LABEL, COPY), 'info'],
      ['it fails in the end: the copy holds the changes', { outcome: { landed: false, error: '磁盘已满' } },
        APP_TEXTS.lockUnanswered(LABEL, COPY), APP_TEXTS.lockLateFailed(LABEL, '磁盘已满', COPY), 'err'],
      ['no copy either: still not lost until the answer', { failRecover: '数据文件夹也满了', outcome: { landed: false, error: '磁盘已满' } },
        APP_TEXTS.lockUnanswered(LABEL, null) + APP_TEXTS.lockRecoverFailed('数据文件夹也满了'), APP_TEXTS.lockLateFailed(LABEL, '磁盘已满', null), 'err'],
    ])('%s', async (_name, c, first, then, kind) => {
      const { app, f } = await openApp();
      fileHost.failSave = SILENT;
      if (c.failRecover) fileHost.failRecover = c.failRecover;
      let answer!: (o: typeof c.outcome) => void;
      const outcome = new Promise<typeof c.outcome>((resolve) => (answer = resolve));
      vi.spyOn(store, 'lateWrite', 'get').mockReturnValue({ outcome, whole: c.whole ?? true });
      store.addEntry({ title: '新条目', userName: '', password: 'x', url: '', notes: '', group: '办公' });
      await app.lock('idle');
      expect(store.isOpen()).toBe(false);
      expect(f.unlock.notice).toHaveBeenCalledWith(first, 'err');
      expect(f.unlock.notice.mock.calls.flat().join()).not.toMatch(/丢失/);
      expect(f.unlock.amend).not.toHaveBeenCalled();
      answer(c.outcome);
      await settle();
      expect(f.unlock.amend).toHaveBeenCalledWith(then, kind);
    });
  });

  it('at once, a changed draft in the editor is saved as its own save would, and written', async () => {
    const { app, f } = await openApp();
    const session = store.session();
    f.editor.openCreate();
    f.editor.hasChanges = true;
    f.editor.draftEntry = { id: '', title: '未命名条目', userName: '', password: 'gen-erated-pw', url: '', notes: '', group: '办公', updatedAt: '' };
    const saves = fileHost.saves;
    await app.lock('idle');
    expect(f.editor.close).toHaveBeenCalled();
    expect(session.entries().map((e) => [e.title, e.password])).toContainEqual(['未命名条目', 'gen-erated-pw']);
    expect(fileHost.saves).toBeGreaterThan(saves);
    expect(f.unlock.notice).toHaveBeenCalledWith(APP_TEXTS.lockDraftSaved('长时间未操作，已锁定'));
    expect(fileHost.recovered).toEqual([]);
  });

  it('a label that cannot be read leaves the lock without a notice', async () => {
    const { app, f } = await openApp();
    await app.lock('slept');
    expect(store.isOpen()).toBe(false);
    expect(f.unlock.notice).not.toHaveBeenCalled();
  });

  it('open dialogs and menus go with the lock', async () => {
    const { app, f } = await openApp();
    f.hooks.onDeleteEntry(store.entries()[0]!);
    byId('btn-vault').click();
    expect(document.querySelector('body > .mask:not(#editor-mask)')).not.toBeNull();
    expect(document.querySelector('.ctxmenu')).not.toBeNull();
    await app.lock();
    expect(document.querySelector('body > .mask:not(#editor-mask)')).toBeNull();
    expect(document.querySelector('.ctxmenu')).toBeNull();
    expect(store.entries()).toHaveLength(0);
  });

  it('the host\'s repeated event and a second request make one lock', async () => {
    let onLock: (reason: string) => void = () => {};
    const host = { ...fakeBridge(calls), listenLock: (cb: (r: string) => void) => { onLock = cb; return Promise.resolve(() => {}); } };
    const engine: EngineProbe = { ...NEVER_STARTS, selfTest: async () => 1 };
    const built = build({ calls, store, host, engine });
    await store.open('pw');
    built.app.enterApp();
    await settle();
    const saves = fileHost.saves;
    store.addEntry({ title: '新条目', userName: '', password: 'x', url: '', notes: '', group: '办公' });
    onLock('idle');
    onLock('idle');
    await built.app.lock();
    await settle();
    expect(fileHost.saves).toBe(saves + 1);
    onLock('idle'); // five seconds later: nothing open, nothing happens
    await settle();
    expect(fileHost.saves).toBe(saves + 1);
    expect(built.f.unlock.prepare.mock.calls.length).toBeLessThanOrEqual(2);
  });

  it('a memory session writes nothing on a lock', async () => {
    const built = build({ calls, store });
    store.attach(new MemorySession(), '内存预览（数据不落盘）');
    const saves = fileHost.saves;
    await built.app.lock();
    expect(fileHost.saves).toBe(saves);
    expect(store.isOpen()).toBe(false);
  });
});
