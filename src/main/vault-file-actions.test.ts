// @vitest-environment jsdom
// The vault file's rename and export from the settings panel.
import { describe, expect, it } from 'vitest';
import { $, flush, modalOk, mount, toastText } from './settings-testing';

describe('vault file rows', () => {
  it('renames inside the vault, refusing the unchanged name', async () => {
    const { store } = await mount();
    $('#set-rename-vault').click();
    await flush();
    expect($<HTMLInputElement>('#prompt-inp').value).toBe('工作库');
    modalOk();
    expect($('[data-role="err"]').textContent).toBe('与当前库名相同');
    $<HTMLInputElement>('#prompt-inp').value = ' 公司凭据 ';
    modalOk();
    await flush();
    expect(store.name).toBe('公司凭据');
    expect(toastText()).toBe('库名已改为“公司凭据”');
  });

  it('exports under the proposed name', async () => {
    const { bridge, store } = await mount();
    $('#set-export').click();
    await flush();
    expect(bridge.calls[0]![0]).toBe('pick_save_path');
    expect(bridge.calls[0]![1]).toMatch(/^工作库-\d{4}-\d\d-\d\d\.kdbx$/);
    expect(store.exported).toEqual(['/tmp/out/copy.kdbx']);
    expect(toastText()).toBe('已导出 1.5 KB：…/out/copy.kdbx');
  });
});
