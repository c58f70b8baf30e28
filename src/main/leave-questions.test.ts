// @vitest-environment jsdom
// The questions before a lock, a switch or a quit the user asked for.
import { describe, expect, it, vi } from 'vitest';
import { APP_TEXTS } from './texts';
import { settle, byId, calls, dialog, failedWith, fileHost, press, store, title, openApp } from './testing';

describe('a lock or a quit the user asked for', () => {
  const failingSave = async () => {
    fileHost.failSave = failedWith('写入库文件失败：/home/demo/vault.kdbx（Operation not permitted (os error 1)）', [1, 'Operation not permitted']);
    store.addEntry({ title: '没写进去', userName: '', password: '', url: '', notes: '', group: '办公' });
    await settle();
  };

  it('locks and quits at once, writing nothing, when nothing would be lost', async () => {
    const { app, f } = await openApp();
    const saves = fileHost.saves;
    await app.requestQuit();
    expect(calls).toContain('appQuit true');
    expect(calls).not.toContain('appQuit false');
    expect(store.isOpen()).toBe(false);
    await store.open('pw');
    byId('btn-lock').click();
    await settle();
    expect(dialog()).toBeNull();
    expect(store.isOpen()).toBe(false);
    expect(fileHost.saves).toBe(saves);
    expect(f.unlock.hold).not.toHaveBeenCalledWith(true);
  });

  it.each<[string, 'lock' | 'quit', string, boolean]>([
    ['Ctrl+L with a draft, 继续编辑', 'lock', '继续编辑', false],
    ['Ctrl+L with a draft, 放弃并锁定', 'lock', '放弃并锁定', true],
    ['a quit with a draft, 继续编辑', 'quit', '继续编辑', false],
    ['a quit with a draft, 放弃并退出', 'quit', '放弃并退出', true],
  ])('%s', async (_name, how, answer, leaves) => {
    const { app, f } = await openApp();
    f.editor.openEdit(store.entries()[0]!);
    f.editor.hasChanges = true;
    f.editor.draftEntry = { ...store.entries()[0]!, title: '改过的标题' };
    const asked = how === 'lock' ? app.requestLock() : app.requestQuit();
    await settle();
    expect(title()).toBe(how === 'lock' ? '锁定前放弃编辑器里的改动？' : '退出前放弃编辑器里的改动？');
    if (how === 'quit') expect(calls).toContain('appQuit false');
    press(answer);
    await asked;
    expect(f.editor.isOpen).toBe(!leaves);
    if (how === 'lock') expect(store.isOpen()).toBe(!leaves);
    else expect(calls.includes('appQuit true')).toBe(leaves);
    // A discarded draft is not saved behind the user's back.
    expect(store.entries().some((e) => e.title === '改过的标题')).toBe(false);
    expect(fileHost.recovered).toEqual([]);
  });

  it.each<[string, 'draft' | 'failed save', string, string]>([
    ['a draft, 继续编辑', 'draft', '锁定前放弃编辑器里的改动？', '继续编辑'],
    ['a failed save, 取消', 'failed save', '改动没能写进磁盘', '取消'],
  ])('a lock the user asked for asks over a screen without the vault; staying brings it back: %s', async (_name, what, question, stay) => {
    const { app, f } = await openApp();
    if (what === 'draft') {
      f.editor.openEdit(store.entries()[0]!);
      f.editor.hasChanges = true;
      f.editor.draftEntry = { ...store.entries()[0]!, title: '改过的标题' };
    } else {
      await failingSave();
    }
    calls.length = 0;
    const asked = app.requestLock();
    await settle();
    expect(title()).toBe(question);
    const shown = () => [byId('view-app').classList.contains('is-active'), byId('view-unlock').classList.contains('is-active'), document.body.classList.contains('is-veiled')];
    expect(shown()).toEqual([false, true, true]);
    expect(calls).toContain('clipboardClearNow');
    expect(store.isOpen()).toBe(true);
    press(stay);
    await asked;
    expect(shown()).toEqual([true, false, false]);
    expect(f.editor.isOpen).toBe(what === 'draft');
    expect(store.isOpen()).toBe(true);
  });

  it.each<[string, 'lock' | 'quit', string, string | null, 'stays' | 'leaves', [string, ...string[]] | null]>([
    ['a lock after a failed save, 取消', 'lock', '取消', null, 'stays', null],
    ['a lock after a failed save, 仍然锁定', 'lock', '仍然锁定', null, 'leaves',
      ['已锁定。最后的改动没能写进磁盘，已经丢失：写入库文件失败：/home/demo/vault.kdbx（Operation not permitted (os error 1)）', 'err']],
    ['a lock after a failed save, 导出副本… to a file', 'lock', '导出副本…', '/media/usb/副本.kdbx', 'leaves',
      ['已锁定。最后的改动没能写进库文件，副本已导出到：/media/usb/副本.kdbx']],
    ['a lock after a failed save, 导出副本… cancelled', 'lock', '导出副本…', null, 'stays', null],
    ['a quit after a failed save, 取消', 'quit', '取消', null, 'stays', null],
    ['a quit after a failed save, 仍然退出', 'quit', '仍然退出', null, 'leaves', null],
    ['a quit after a failed save, 导出副本…', 'quit', '导出副本…', '/media/usb/副本.kdbx', 'leaves', null],
  ])('%s', async (_name, how, answer, exported, outcome, notice) => {
    const { app, f } = await openApp();
    await failingSave();
    f.settings.exportCopy!.mockResolvedValue(exported);
    const savesBefore = fileHost.saves;
    const asked = how === 'lock' ? app.requestLock() : app.requestQuit();
    await settle();
    // One more try first: the disk may have come back.
    expect(fileHost.saves).toBe(savesBefore + 1);
    expect(title()).toBe('改动没能写进磁盘');
    const body = dialog()!.querySelector<HTMLElement>('.block-v')!;
    expect(body.textContent).toBe(
      `最后的改动只在内存里（写入库文件失败：/home/demo/vault.kdbx（文件被设成了不可修改）），${how === 'lock' ? '锁定后' : '退出后'}就没有了。可以先导出一份副本。`);
    expect(body.title).toContain('（Operation not permitted (os error 1)）');
    press(answer);
    await asked;
    await settle();
    if (how === 'lock') expect(store.isOpen()).toBe(outcome === 'stays');
    else {
      expect(calls.includes('appQuit true')).toBe(outcome === 'leaves');
      // A quit let go takes the vault off the screen and out of memory before the host waits for anything.
      expect(store.isOpen()).toBe(outcome === 'stays');
      expect(byId('view-app').classList.contains('is-active')).toBe(outcome === 'stays');
    }
    if (notice) expect(f.unlock.notice).toHaveBeenCalledWith(...notice);
    // The user's word decides: no copy is made behind it.
    expect(fileHost.recovered).toEqual([]);
  });

  it.each<[string, boolean, string | null, boolean]>([
    ['nothing unsaved: at once', false, null, true],
    ['a failed save, 仍然切换', true, '仍然切换', true],
    ['a failed save, 取消', true, '取消', false],
  ])('a switch to another vault file asks as a lock does: %s', async (_name, failing, answer, goes) => {
    const { f } = await openApp();
    if (failing) await failingSave();
    const asked = f.settingsHost.mayLeave();
    await settle();
    if (answer) {
      expect(title()).toBe('改动没能写进磁盘');
      press(answer);
    } else {
      expect(dialog()).toBeNull();
    }
    await expect(asked).resolves.toBe(goes);
  });

  it.each<[string, 'lock' | 'quit', string]>([
    ['a lock', 'lock', '锁定后'],
    ['a quit', 'quit', '退出后'],
  ])('%s while the disk has not answered a write: the question does not call the changes lost', async (_name, how, leaving) => {
    const { app } = await openApp();
    const SILENT = '磁盘没有回应…保存库文件在 10 秒内没有完成';
    fileHost.failSave = SILENT;
    store.addEntry({ title: '也许写进去了', userName: '', password: '', url: '', notes: '', group: '办公' });
    await settle();
    vi.spyOn(store, 'lateWrite', 'get').mockReturnValue({ outcome: new Promise(() => {}), whole: true });
    const asked = how === 'lock' ? app.requestLock() : app.requestQuit();
    await settle();
    expect(title()).toBe('改动没能写进磁盘');
    expect(dialog()!.querySelector('.block-v')!.textContent).toBe(
      `磁盘没有回应，最后的改动也许还会写进库文件，也许不会（${SILENT}）。${leaving}它们也不会丢：会先另存一份恢复副本，放在数据文件夹里。也可以先导出一份副本。`);
    press('取消');
    await asked;
  });

  describe('a write whose outcome is not known: what it carries goes to a recovery copy before the vault leaves memory, on every path', () => {
    const SILENT = '磁盘没有回应…保存库文件在 10 秒内没有完成';
    const COPY = '/home/demo/data/恢复副本-1.kdbx';
    type Opened = Awaited<ReturnType<typeof openApp>>;

    /** A save the disk has not answered, with the change it carries; what the copy held and whether the host was told to end by then. */
    async function unanswered() {
      fileHost.failSave = SILENT;
      store.addEntry({ title: '也许写进去了', userName: '', password: '', url: '', notes: '', group: '办公' });
      await settle();
      let answer!: () => void;
      const outcome = new Promise<{ landed: true }>((resolve) => (answer = () => resolve({ landed: true })));
      const late = vi.spyOn(store, 'lateWrite', 'get').mockReturnValue({ outcome, whole: true });
      const seen: { titles: string[]; quitting: boolean }[] = [];
      const recover = fileHost.vaultRecover;
      fileHost.vaultRecover = (b) => {
        seen.push({ titles: store.entries().map((e) => e.title), quitting: calls.includes('appQuit true') });
        return recover(b);
      };
      return { seen, answered: () => { late.mockReturnValue(null); answer(); } };
    }

    const answering = async (asked: Promise<unknown>, button: string) => {
      await settle();
      expect(title()).toBe('改动没能写进磁盘');
      press(button);
      await asked;
    };

    it.each<[string, (o: Opened) => Promise<void>]>([
      ['the idle lock', ({ app }) => app.lock('idle')],
      ['a lock by hand, 仍然锁定', ({ app }) => answering(app.requestLock(), '仍然锁定')],
      ['a switch, 仍然切换', async ({ f }) => {
        const asked = f.settingsHost.mayLeave();
        await answering(asked, '仍然切换');
        await expect(asked).resolves.toBe(true);
        await store.switchPath('/home/demo/其他.kdbx');
      }],
      ['a quit, 仍然退出', ({ app }) => answering(app.requestQuit(), '仍然退出')],
    ])('%s', async (_name, leave) => {
      const opened = await openApp();
      const { seen } = await unanswered();
      await leave(opened);
      expect(seen).toHaveLength(1);
      expect(seen[0]!.titles).toContain('也许写进去了');
      expect(seen[0]!.quitting).toBe(false);
      expect(store.isOpen()).toBe(false);
    });

    it('a lock by hand answering 仍然锁定 names the copy on the card', async () => {
      const { app, f } = await openApp();
      await unanswered();
      await answering(app.requestLock(), '仍然锁定');
      expect(f.unlock.notice).toHaveBeenCalledWith(APP_TEXTS.lockUnanswered('已锁定', COPY), 'err');
    });

    it.each<[string, boolean]>([['取消', false], ['仍然退出', true]])(
      'Ctrl+Q from the unlock card while the locked vault\'s write is out asks, naming the copy: %s', async (answer, quits) => {
        const { app } = await openApp();
        await unanswered();
        await app.lock('idle');
        calls.length = 0;
        const asked = app.requestQuit();
        await settle();
        expect(calls).toContain('appQuit false');
        expect(dialog()!.querySelector('.block-v')!.textContent).toBe(APP_TEXTS.quitLockedUnanswered(false, COPY));
        await answering(asked, answer);
        expect(calls.includes('appQuit true')).toBe(quits);
        expect(fileHost.recovered).toHaveLength(1);
      });

    it('Ctrl+Q from the unlock card once the write has answered quits at once', async () => {
      const { app } = await openApp();
      const { answered } = await unanswered();
      await app.lock('idle');
      answered();
      await settle();
      calls.length = 0;
      await app.requestQuit();
      expect(dialog()).toBeNull();
      expect(calls).toContain('appQuit true');
    });

    it('Ctrl+Q while a lock is still writing waits for it, then asks from the card', async () => {
      const { app } = await openApp();
      await unanswered();
      let release!: () => void;
      fileHost.gate = new Promise((resolve) => (release = resolve));
      const locked = app.lock('idle');
      await settle();
      const asked = app.requestQuit();
      release();
      await locked;
      await answering(asked, '仍然退出');
      expect(calls).toContain('appQuit true');
      expect(fileHost.recovered).toHaveLength(1);
    });

    it('a quit whose copy cannot be written asks again; staying brings the vault back', async () => {
      const { app } = await openApp();
      await unanswered();
      fileHost.failRecover = '写恢复副本失败：/home/demo/data（No space left on device (os error 28)）';
      const asked = app.requestQuit();
      await settle();
      press('仍然退出');
      await settle();
      expect(dialog()!.querySelector('.block-v')!.textContent).toContain('恢复副本没能写出：');
      press('取消');
      await asked;
      expect(calls).not.toContain('appQuit true');
      expect(store.isOpen()).toBe(true);
      expect(byId('view-app').classList.contains('is-active')).toBe(true);
    });

    it.each<[string, 'lock' | 'quit']>([['a lock', 'lock'], ['a quit', 'quit']])(
      '%s while a new master password\'s write is out asks, and keeps the rebuilt vault in a copy', async (_name, how) => {
        const { app, f } = await openApp();
        vi.spyOn(store, 'rebuildUnanswered', 'get').mockReturnValue(true);
        const keep = vi.spyOn(store, 'keepUnanswered').mockResolvedValue(COPY);
        const asked = how === 'lock' ? app.requestLock() : app.requestQuit();
        await settle();
        expect(dialog()!.querySelector('.block-v')!.textContent).toBe(APP_TEXTS.rebuildUnansweredBody(how === 'lock' ? '锁定后' : '退出后'));
        await answering(asked, how === 'lock' ? '仍然锁定' : '仍然退出');
        expect(keep).toHaveBeenCalledTimes(1);
        expect(store.isOpen()).toBe(false);
        if (how === 'lock') expect(f.unlock.notice).toHaveBeenCalledWith(APP_TEXTS.lockRebuildUnanswered('已锁定', COPY), 'err');
        else expect(calls).toContain('appQuit true');
      });
  });

  it('a save that works on the second try locks without a question', async () => {
    const { app } = await openApp();
    await failingSave();
    fileHost.failSave = null;
    await app.requestLock();
    expect(dialog()).toBeNull();
    expect(store.isOpen()).toBe(false);
  });

  it('a lock nobody asked for does not wait for an open question: the copy is made and the vault locks', async () => {
    const { app, f } = await openApp();
    await failingSave();
    const asked = app.requestLock();
    await settle();
    expect(title()).toBe('改动没能写进磁盘');
    await app.lock('idle');
    await asked;
    expect(dialog()).toBeNull();
    expect(store.isOpen()).toBe(false);
    expect(fileHost.recovered).toHaveLength(1);
    expect(f.unlock.notice).toHaveBeenCalledTimes(1);
  });

  it('a click on the failed-save flag writes again', async () => {
    await openApp();
    const flag = byId('save-flag');
    flag.click();
    await settle();
    const saves = fileHost.saves;
    await failingSave();
    expect(flag.classList.contains('is-error')).toBe(true);
    fileHost.failSave = null;
    flag.click();
    await settle();
    expect(fileHost.saves).toBe(saves + 2);
    expect(store.status().saveState).toBe('saved');
    expect(flag.classList.contains('is-saved')).toBe(true);
  });
});
