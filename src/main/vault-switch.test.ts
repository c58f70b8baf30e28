// @vitest-environment jsdom
// A switch to another vault file or back to the default location from the settings.
import { describe, expect, it, vi } from 'vitest';
import { $, DIALOG, flush, modalOk, mount, toastKind, toastText, VAULT } from './settings-testing';

describe('vault file rows', () => {
  it.each([
    ['the current file', VAULT, false],
    ['the current file written decomposed', VAULT.normalize('NFD'), false],
    ['another file', '/media/usb/other.kdbx', true],
  ])('switching to %s asks first only when it differs', async (_label, chosen, asks) => {
    const { store, switched, settings } = await mount({ bridge: { vaultFile: chosen } });
    const done = settings.openOtherVault();
    await flush();
    if (asks) {
      expect($(`${DIALOG} .block-v`).textContent).toBe(`将切换到：\n${chosen}\n\n当前库没有要保存的改动，会直接锁定。以后要回到 …/Kestrelane密码管理/vault.kdbx 需要重新输入它的主密码。`);
      modalOk();
    }
    await done;
    expect(store.switched).toEqual([chosen]);
    expect(switched).toHaveBeenCalledTimes(1);
    expect(toastKind()).toBe('ok');
  });

  it.each<[string, boolean, string, string]>([
    ['something unwritten', true,
      '将切换到：\n/media/usb/other.kdbx\n\n当前库会先保存，然后锁定。以后要回到 …/Kestrelane密码管理/vault.kdbx 需要重新输入它的主密码。',
      '将切回默认位置。当前库会先保存，然后锁定。'],
    ['nothing unwritten', false,
      '将切换到：\n/media/usb/other.kdbx\n\n当前库没有要保存的改动，会直接锁定。以后要回到 …/Kestrelane密码管理/vault.kdbx 需要重新输入它的主密码。',
      '将切回默认位置。当前库没有要保存的改动，会直接锁定。'],
  ])('the confirmation says the vault is saved first only with %s', async (_label, unsaved, other, back) => {
    const { store, settings } = await mount({ bridge: { vaultFile: '/media/usb/other.kdbx' } });
    store.unsaved = unsaved;
    void settings.openOtherVault();
    await flush();
    expect($(`${DIALOG} .block-v`).textContent).toBe(other);
    $<HTMLButtonElement>(`${DIALOG} [data-role="cancel"]`).click();
    await flush();
    void settings.useDefaultVault();
    await flush();
    expect($(`${DIALOG} .block-v`).textContent).toBe(back);
  });

  it.each([true, false])('a switch goes on only when the controller lets the vault go (%s)', async (goes) => {
    const mayLeave = vi.fn(async () => goes);
    const { store, switched, settings } = await mount({ mayLeave });
    const done = settings.useDefaultVault();
    await flush();
    modalOk();
    await done;
    expect(mayLeave).toHaveBeenCalledTimes(1);
    expect(store.switched).toEqual(goes ? [null] : []);
    expect(switched).toHaveBeenCalledTimes(goes ? 1 : 0);
  });

  it('goes back to the default location after a confirmation', async () => {
    const { store, switched, settings } = await mount();
    const done = settings.useDefaultVault();
    await flush();
    expect($(`${DIALOG} h2`).textContent).toBe('切回默认位置');
    modalOk();
    await done;
    expect(store.switched).toEqual([null]);
    expect(toastText()).toBe('已切回默认位置：…/Kestrelane密码管理/vault.kdbx');
    expect(switched).toHaveBeenCalled();
  });
});
