// @vitest-environment jsdom
// The rebuilds of the open vault from the settings panel: the KDF line, the
// two dialogs with their checks, the busy panel, and the answers to a wrong
// password and to another program's write.
import { describe, expect, it, vi } from 'vitest';
import { WrongPasswordError, type HeaderInfo } from '../vault/session';
import { FileChangedError, RebuildUnansweredError, type LateRebuild } from '../vault/store';
import { deferred } from '../views/testing';
import type { ChangedWay } from './contracts';
import { $, DIALOG, flush, HEADER, modalOk, mount, toastKind, toastText, typeInto, VAULT } from './settings-testing';

describe('rebuild', () => {
  it.each<[string, Partial<HeaderInfo>, string]>([
    ['a preset', {}, '当前库：均衡 · 256 MiB'],
    ['a foreign KDF', { memoryMiB: 0.0625, iterations: 2, preset: null }, '当前库：文件自带参数 0.06 MiB / 2 轮'],
    ['an AES-KDF file', { memoryMiB: NaN, iterations: NaN, preset: null }, '当前库：文件自带参数 — MiB / — 轮'],
  ])('names the KDF of %s', async (_label, header, line) => {
    await mount({ store: { header: { ...HEADER, ...header } } });
    expect($('#set-kdf-current').textContent).toBe(line);
  });

  it('preselects the default preset for a file without one and refuses it as the same', async () => {
    const { store } = await mount({ store: { header: { ...HEADER, memoryMiB: 64, iterations: 10, preset: null } } });
    $('#set-kdf-change').click();
    await flush();
    expect($(`${DIALOG} .block-v`).textContent).toBe('会把整个库按新档位重新加密一次，库越大耗时越长。\n当前档位：文件自带参数 64 MiB。\n本地历史版本与备份目录里的旧副本仍是旧参数，各自用保存它们时的主密码打开。');
    expect($('.seg-btn.on').dataset.value).toBe('均衡');
    expect($('[data-hint="preset"]').textContent).toBe('256 MiB 内存 · 本机解锁约 0.9 秒');
    typeInto('#secret-pw', 'pw');
    modalOk();
    expect($('[data-role="err"]').textContent).toBe('与当前档位相同');
    $<HTMLButtonElement>('.seg-btn[data-value="安全"]').click();
    modalOk();
    await flush();
    expect(store.rebuilds.map((r) => [r.kind, r.args])).toEqual([['preset', ['pw', '安全']]]);
  });

  it('reads the move hint again once a rebuild is over: its write made a history version', async () => {
    const { store, bridge } = await mount({ bridge: { versions: 2 } });
    await presetDialog('流畅', 'pw');
    bridge.versions = 3;
    store.rebuilds[0]!.done.resolve();
    await flush();
    expect($('#set-move-sub').textContent).toBe('同目录的 3 份历史版本一起移动');
  });

  it('keeps both buttons off during a rebuild whatever the store says, then follows the vault again', async () => {
    const { store, settings } = await mount();
    await presetDialog('流畅', 'pw');
    const kdf = $<HTMLButtonElement>('#set-kdf-change');
    const pw = $<HTMLButtonElement>('#set-change-pw');
    expect(settings.rebuilding).toBe(true);
    expect(kdf.textContent).toBe('重建中…');
    store.announce(); // a rebuild saves, and each save broadcasts
    await flush();
    expect([kdf.disabled, pw.disabled]).toEqual([true, true]);
    expect($<HTMLButtonElement>('#set-move').disabled).toBe(true);
    expect($<HTMLButtonElement>('#set-open-other').disabled).toBe(true);

    // The dialog stays up while its rebuild runs, its controls off and Escape refused.
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(1);
    expect($<HTMLButtonElement>(`${DIALOG} [data-role="ok"]`).textContent).toBe('重建中…');
    expect($<HTMLInputElement>('#secret-pw').disabled).toBe(true);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(1);
    pw.disabled = false; // even a click that gets through starts nothing
    pw.click();
    await flush();
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(1);
    await settings.openOtherVault();
    expect(toastText()).toBe('正在重建库，完成后再试');

    store.header = { ...HEADER, memoryMiB: 128, preset: '流畅' };
    store.rebuilds[0]!.done.resolve();
    await flush();
    expect(toastText()).toBe('已按“流畅”档重建库');
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(0);
    expect([kdf.textContent, kdf.disabled, pw.disabled]).toEqual(['更改…', false, false]);
    expect($('#set-kdf-current').textContent).toBe('当前库：流畅 · 128 MiB');
    expect($<HTMLButtonElement>('#set-open-other').disabled).toBe(false);
    expect(store.rebuilds).toHaveLength(1);
  });

  it('a wrong password keeps the dialog with its choice and says so under the field; another failure closes it and says which step', async () => {
    const { store } = await mount();
    await presetDialog('安全', 'wrong');
    const toastBefore = toastText();
    store.rebuilds[0]!.done.reject(new WrongPasswordError('wrapped'));
    await flush();
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(1);
    expect($(`${DIALOG} [data-role="err"]`).textContent).toBe('主密码不正确');
    expect($('.seg-btn.on').dataset.value).toBe('安全');
    expect($<HTMLInputElement>('#secret-pw').value).toBe('wrong');
    expect($<HTMLInputElement>('#secret-pw').disabled).toBe(false);
    expect(document.activeElement).toBe($('#secret-pw'));
    expect($(`${DIALOG} [data-role="ok"]`).textContent).toBe('重建库');
    expect(toastText()).toBe(toastBefore);
    expect($<HTMLButtonElement>('#set-kdf-change').textContent).toBe('更改…');
    expect($<HTMLButtonElement>('#set-kdf-change').disabled).toBe(false);

    typeInto('#secret-pw', 'right');
    expect($(`${DIALOG} [data-role="err"]`).textContent).toBe('');
    modalOk();
    await flush();
    expect(store.rebuilds.map((r) => r.args)).toEqual([['wrong', '安全'], ['right', '安全']]);
    store.rebuilds[1]!.done.reject(new Error('读回校验失败'));
    await flush();
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(0);
    expect(toastText()).toBe('重建库失败：读回校验失败');
    expect(toastKind()).toBe('err');
    expect($<HTMLButtonElement>('#set-kdf-change').disabled).toBe(false);
  });

  it('a wrong current password keeps all three fields of the password dialog', async () => {
    const { store } = await mount();
    await passwordDialog('correct horse battery staple');
    store.rebuilds[0]!.done.reject(new WrongPasswordError());
    await flush();
    expect($(`${DIALOG} [data-role="err"]`).textContent).toBe('主密码不正确');
    expect(['old', 'next', 'again'].map((id) => $<HTMLInputElement>(`#secret-${id}`).value))
      .toEqual(['old pw', 'correct horse battery staple', 'correct horse battery staple']);
    expect(document.activeElement).toBe($('#secret-old'));
    expect($('#set-change-pw').textContent).toBe('修改…');
  });

  it.each<[ChangedWay, number, number]>([
    // answer, rebuilds run, dialogs left open
    ['retry', 2, 0],
    ['stay', 1, 0],
    ['locked', 1, 0],
  ])('a file another program changed gets the question over the dialog; "%s" after it', async (way, runs, left) => {
    const afterChanged = vi.fn(async () => way);
    const { store } = await mount({ afterChanged });
    await passwordDialog('correct horse battery staple');
    const toastBefore = toastText();
    store.rebuilds[0]!.done.reject(new FileChangedError(`库文件已被其他程序修改，没有覆盖：${VAULT}`));
    await flush();
    expect(afterChanged).toHaveBeenCalledWith('password');
    if (way === 'retry') {
      // Again with what was typed; the dialog stayed busy meanwhile.
      expect(store.rebuilds[1]!.args).toEqual(['old pw', 'correct horse battery staple']);
      expect($(`${DIALOG} [data-role="ok"]`).textContent).toBe('重建中…');
      store.rebuilds[1]!.done.resolve();
      await flush();
      expect(toastText()).toBe('主密码已更改');
    } else {
      // The question said what did not happen; no second word on it.
      expect(toastText()).toBe(toastBefore);
    }
    expect(store.rebuilds).toHaveLength(runs);
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(left);
    expect($<HTMLButtonElement>('#set-change-pw').disabled).toBe(false);
  });

  it.each<[string, LateRebuild, string, string]>([
    ['landed', { landed: true }, '主密码已经改好了：库文件后来写好了，以后请用新的主密码解锁', 'ok'],
    ['failed', { landed: false, reason: '重建后的库没能写进磁盘：磁盘已满' }, '重建库失败：重建后的库没能写进磁盘：磁盘已满。库文件还是原来的，主密码和档位都没有变', 'err'],
  ])('a write the disk answers after the bound: the dialog goes, the panel stays busy, and the answer (%s) says which password the file needs', async (_label, late, said, kind) => {
    const { store, settings } = await mount();
    await passwordDialog('correct horse battery staple');
    const answer = deferred<LateRebuild>();
    store.rebuilds[0]!.done.reject(new RebuildUnansweredError('重建后的库还没写完：磁盘没有回应', answer.promise));
    await flush();
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(0);
    expect(toastText()).toBe('重建后的库还没写完：磁盘没有回应');
    expect(settings.rebuilding).toBe(true);
    expect($<HTMLButtonElement>('#set-change-pw').disabled).toBe(true);
    await settings.openOtherVault();
    expect(toastText()).toBe('正在重建库，完成后再试');

    answer.resolve(late);
    await flush();
    expect([toastText(), toastKind()]).toEqual([said, kind]);
    expect(settings.rebuilding).toBe(false);
    expect($<HTMLButtonElement>('#set-change-pw').disabled).toBe(false);
  });

  async function presetDialog(preset: string, password: string) {
    $('#set-kdf-change').click();
    await flush();
    $<HTMLButtonElement>(`.seg-btn[data-value="${preset}"]`).click();
    typeInto('#secret-pw', password);
    modalOk();
    await flush();
  }

  async function passwordDialog(next: string, again = next) {
    $('#set-change-pw').click();
    await flush();
    typeInto('#secret-old', 'old pw');
    typeInto('#secret-next', next);
    typeInto('#secret-again', again);
    modalOk();
    await flush();
  }

  it.each([
    ['the KDF dialog', '#set-kdf-change', {}, '请输入主密码'],
    ['an empty current password', '#set-change-pw', { next: 'correct horse battery', again: 'correct horse battery' }, '请输入当前主密码'],
    ['an empty new password', '#set-change-pw', { old: 'old pw' }, '请输入新主密码'],
  ])('refuses %s with an empty password before any rebuild', async (_label, button, fill, problem) => {
    const { store } = await mount();
    $(button).click();
    await flush();
    $<HTMLButtonElement>('.seg-btn[data-value="安全"]')?.click();
    for (const [id, value] of Object.entries(fill)) typeInto(`#secret-${id}`, value);
    modalOk();
    await flush();
    expect($('[data-role="err"]').textContent).toBe(problem);
    expect(document.querySelectorAll('body > .mask:not(#editor-mask)')).toHaveLength(1);
    expect(store.rebuilds).toHaveLength(0);
  });

  it('refuses two different new passwords, warns about a weak one, and rebuilds with a strong one', async () => {
    const { store } = await mount();
    await passwordDialog('correct horse battery', 'correct horse battery!');
    expect($('[data-role="err"]').textContent).toBe('两次输入的新主密码不一致');
    $<HTMLButtonElement>(`${DIALOG} [data-role="cancel"]`).click();
    await flush();

    await passwordDialog('short');
    expect($(`${DIALOG} h2`).textContent).toBe('主密码偏弱');
    expect($(`${DIALOG} .block-v`).textContent).toBe('只有 5 位，至少 12 位。\n\n主密码丢失后没有找回途径，请确认你记得住这一串。');
    expect($(`${DIALOG} [data-role="ok"]`).textContent).toBe('仍然使用');
    $<HTMLButtonElement>(`${DIALOG} [data-role="cancel"]`).click();
    await flush();
    expect(store.rebuilds).toHaveLength(0);
    // Declined: back in the password dialog, at the new password.
    expect($(`${DIALOG} h2`).textContent).toBe('修改主密码');
    expect(document.activeElement).toBe($('#secret-next'));

    typeInto('#secret-next', 'correct horse battery staple');
    typeInto('#secret-again', 'correct horse battery staple');
    modalOk();
    await flush();
    expect(store.rebuilds.map((r) => [r.kind, r.args])).toEqual([['password', ['old pw', 'correct horse battery staple']]]);
    expect($('#set-change-pw').textContent).toBe('重建中…');
    store.rebuilds[0]!.done.resolve();
    await flush();
    expect(toastText()).toBe('主密码已更改');
    expect($('#set-change-pw').textContent).toBe('修改…');
  });
});
