// @vitest-environment jsdom
// The move of the vault file from the settings panel, through the move dialog.
import { describe, expect, it, vi } from 'vitest';
import type { ChangedWay } from './contracts';
import { $, flush, mount, toastKind, toastText, VAULT } from './settings-testing';

describe('vault file rows', () => {
  it('moves through the dialog with the counted versions and says where the vault went', async () => {
    const { bridge } = await mount({ bridge: { versions: 3, moveOutcome: { path: '/dev/shm/kv/vault.kdbx', versions: 3 } } });
    $('#set-move').click();
    await flush();
    expect(bridge.calls.find((c) => c[0] === 'move_dialog')).toEqual(['move_dialog', VAULT, 'vault.kdbx', 3]);
    expect(toastText()).toBe('已移动到 …/kv/vault.kdbx · 历史版本 3 份一起移过去');
    expect(toastKind()).toBe('ok');
  });

  it('a move writes first only what the file lacks, stops when that write fails, and asks the controller about another program\'s write', async () => {
    const afterChanged = vi.fn(async (): Promise<ChangedWay> => 'stay');
    const { store, bridge } = await mount({ afterChanged });
    const save = vi.spyOn(store, 'save');
    $('#set-move').click();
    await flush();
    const options = bridge.moveOptions!;
    await options.prepare();
    expect(save).not.toHaveBeenCalled();
    store.unsaved = true;
    save.mockImplementation(async () => {
      store.state = { ...store.state, saveState: 'error', error: `库文件已被其他程序修改，没有覆盖：${VAULT}` };
    });
    await expect(options.prepare()).rejects.toThrow(`库文件已被其他程序修改，没有覆盖：${VAULT}`);
    await options.afterChanged!();
    expect(afterChanged).toHaveBeenCalledWith('move');
  });
});
