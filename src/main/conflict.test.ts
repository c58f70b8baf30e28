// @vitest-environment jsdom
// A save refused because another program changed the vault file: the question
// at once, and what each answer does with the two contents.
import { describe, expect, it } from 'vitest';
import { byId, dialog, failedWith, fileHost, openApp, press, settle, store, title, toastText } from './testing';

describe('a vault file another program changed', () => {
  const entry = (name: string) => ({ title: name, userName: '', password: '', url: '', notes: '', group: '办公' });
  const refusedSave = async () => {
    fileHost.theirs = true;
    store.addEntry(entry('这边的'));
    await settle();
  };

  it('asks at once; 取消 writes nothing and keeps every change, and the next save asks again', async () => {
    await openApp();
    await refusedSave();
    expect(title()).toBe('库文件已被其他程序修改');
    expect(dialog()!.querySelector('.block-v')!.textContent).toContain('/home/demo/vault.kdbx\n在这个程序上次读写之后被别的程序改过');
    expect([...dialog()!.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['取消', '打开磁盘上的版本', '保留两份']);
    const saves = fileHost.saves;
    press('取消');
    await settle();
    expect(dialog()).toBeNull();
    expect(fileHost.saves).toBe(saves);
    expect(store.status()).toMatchObject({ saveState: 'error', error: '库文件已被其他程序修改，没有覆盖：/home/demo/vault.kdbx' });
    expect(store.entries().some((e) => e.title === '这边的')).toBe(true);
    expect(byId('save-flag').classList.contains('is-error')).toBe(true);

    store.addEntry(entry('又一条'));
    await settle();
    expect(title()).toBe('库文件已被其他程序修改');
  });

  it('保留两份 keeps their content beside the vault, then writes this side', async () => {
    await openApp();
    await refusedSave();
    press('保留两份');
    await settle();
    expect(dialog()).toBeNull();
    expect(fileHost.keptTheirs).toBe(1);
    expect(store.status().saveState).toBe('saved');
    expect(toastText()).toBe('其他程序写的内容已另存为 /home/demo/vault-其他程序的版本-1.kdbx，这边的改动已写进库文件');
  });

  it('保留两份 names the copy on the vault screen, where it stays after the toast', async () => {
    const { f } = await openApp();
    await refusedSave();
    press('保留两份');
    await settle();
    expect(f.vault.notice).toHaveBeenCalledWith(
      '其他程序写的内容已另存为 /home/demo/vault-其他程序的版本-1.kdbx。库里现在是这边的内容；要看那份内容，可以用“切换密码库…”打开它',
    );
    expect(store.theirsCopies()).toEqual(['/home/demo/vault-其他程序的版本-1.kdbx']);
  });

  it('保留两份 whose write fails after the copy names the copy, says the file lacks this side, and the next save keeps theirs without another copy or question', async () => {
    const { f } = await openApp();
    await refusedSave();
    fileHost.failAfterKeep = '写入库文件失败：/home/demo/vault.kdbx（Read-only file system (os error 30)）';
    press('保留两份');
    await settle();
    const copy = '/home/demo/vault-其他程序的版本-1.kdbx';
    expect(store.status().saveState).toBe('error');
    expect(store.theirsCopies()).toEqual([copy]);
    expect(f.vault.notice).toHaveBeenLastCalledWith(
      `其他程序写的内容已另存为 ${copy}。这边的改动还没能写进库文件，下次保存会再写；要看那份内容，可以用“切换密码库…”打开它`,
    );

    fileHost.failAfterKeep = null;
    store.addEntry(entry('又一条'));
    await settle();
    expect(dialog()).toBeNull();
    expect(store.status().saveState).toBe('saved');
    expect(fileHost.keptTheirs).toBe(1);
    expect(store.theirsCopies()).toEqual([copy]);
  });

  it('the copy and its banner belong to the vault they were kept beside: a switch to another takes both away', async () => {
    const { f } = await openApp();
    await refusedSave();
    press('保留两份');
    await settle();
    await store.switchPath('/home/demo/other.kdbx');
    await f.settingsHost!.onVaultSwitched();
    expect(f.vault.notice).toHaveBeenLastCalledWith(null);
    expect(store.theirsCopies()).toEqual([]);
  });

  describe('a rebuild or a move it stopped', () => {
    const changedUnderneath = async () => {
      const built = await openApp();
      fileHost.theirs = true;
      return built;
    };

    it.each<['password' | 'preset' | 'move', string, string]>([
      ['password', '主密码没有改', '重新修改主密码'],
      ['preset', 'KDF 档位没有改', '重新按新档位重建库'],
      ['move', '库文件没有移动，还在原位置', '重新移动'],
    ])('asks over the dialog (%s) what a refused save asks, saying what did not happen', async (action, notDone, retry) => {
      const { f } = await changedUnderneath();
      const way = f.settingsHost.afterChanged(action);
      await settle();
      expect(title()).toBe('库文件已被其他程序修改');
      const body = dialog()!.querySelector('.block-v')!.textContent!;
      expect(body).toContain(`${notDone}，磁盘上的文件也原样未动。`);
      expect(body).toContain(`再写入这边的改动，然后${retry}。`);
      expect(body).toContain(`取消：什么都不写，${notDone}。`);
      press('取消');
      await expect(way).resolves.toBe('stay');
      expect(fileHost.saves).toBe(0);
      expect(byId('save-flag').classList.contains('is-error')).toBe(false);
    });

    it('保留两份 keeps their content, writes this side and says to go on; 打开磁盘上的版本 locks', async () => {
      const { f } = await changedUnderneath();
      const both = f.settingsHost.afterChanged('password');
      await settle();
      press('保留两份');
      await expect(both).resolves.toBe('retry');
      expect(fileHost.keptTheirs).toBe(1);
      expect(f.vault.notice).toHaveBeenCalledTimes(1);

      fileHost.theirs = true;
      const disk = f.settingsHost.afterChanged('move');
      await settle();
      press('打开磁盘上的版本');
      await expect(disk).resolves.toBe('locked');
      expect(store.isOpen()).toBe(false);
      expect(fileHost.recovered).toHaveLength(1);
    });
  });

  it('打开磁盘上的版本 keeps this side, the draft in the editor too, as a recovery copy, then locks', async () => {
    const { f } = await openApp();
    await refusedSave();
    f.editor.openEdit(store.entries()[0]!);
    f.editor.hasChanges = true;
    f.editor.draftEntry = { ...store.entries()[0]!, title: '编辑器里的' };
    let inCopy: string[] = [];
    const recover = fileHost.vaultRecover;
    fileHost.vaultRecover = (b) => {
      inCopy = store.entries().map((e) => e.title);
      return recover(b);
    };
    press('打开磁盘上的版本');
    await settle();
    expect(store.isOpen()).toBe(false);
    expect(fileHost.recovered).toHaveLength(1);
    expect(inCopy).toEqual(expect.arrayContaining(['编辑器里的', '这边的']));
    // The program's own recovery copy, not called an export.
    expect(f.unlock.notice).toHaveBeenCalledWith(
      expect.stringMatching(/^已锁定。最后的改动没能写进库文件（库文件已被其他程序修改.*），已另存一份恢复副本：\/home\/demo\/data\/恢复副本-1\.kdbx$/), 'err');
  });

  it('打开磁盘上的版本 does not lock when the copy cannot be written', async () => {
    await openApp();
    await refusedSave();
    fileHost.failRecover = failedWith('写恢复副本失败：/home/demo/data（No space left on device (os error 28)）', [28, 'No space left on device']);
    press('打开磁盘上的版本');
    await settle();
    expect(store.isOpen()).toBe(true);
    expect(toastText()).toBe('这边的改动没能另存为恢复副本，库没有锁定：写恢复副本失败：/home/demo/data（磁盘已满）');
  });

  it('does not ask over another question; a lock nobody asked for makes its recovery copy', async () => {
    const { app } = await openApp();
    await refusedSave();
    press('取消');
    const asked = app.requestLock();
    await settle();
    expect(title()).toBe('改动没能写进磁盘');
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(1);
    await app.lock('idle');
    await asked;
    expect(store.isOpen()).toBe(false);
    expect(fileHost.recovered).toHaveLength(1);
  });
});
