// @vitest-environment jsdom
// What the settings panel reads, and when: the open vault's facts and the
// backup rows from the store's status, the history versions and the kept
// copies from the host only when the panel opens or the location or the list
// of copies changes.
import { describe, expect, it } from 'vitest';
import type { BackupRun, SaveResult, VaultInfo } from '../host';
import { MemorySession } from '../vault/memory-session';
import { VaultStore, type StoreHost } from '../vault/store';
import { SettingsView } from '../views/settings';
import { createSettings } from './settings';
import { $, FakeBridge, flush, mount, VAULT } from './settings-testing';

describe('vault file rows', () => {
  it('shows name, location and move hint, and disables what needs an open vault or an existing file', async () => {
    const { store, bridge } = await mount({ bridge: { versions: 4 } });
    store.announce();
    await flush();
    expect($('#set-vault-name').textContent).toBe('工作库');
    expect($('#set-vault-path').title).toBe(VAULT);
    expect($('#set-move-sub').textContent).toBe('同目录的 4 份历史版本一起移动');
    expect($<HTMLButtonElement>('#set-rename-vault').disabled).toBe(false);
    expect($<HTMLButtonElement>('#set-export').disabled).toBe(false);

    bridge.versions = 0;
    store.open = false;
    store.state = { ...store.state, exists: false };
    store.announce();
    await flush();
    expect($('#set-move-sub').textContent).toBe('');
    expect($('#set-vault-name').textContent).toBe('vault.kdbx');
    for (const id of ['#set-rename-vault', '#set-export', '#set-reveal', '#set-move', '#set-kdf-change', '#set-change-pw']) {
      expect($<HTMLButtonElement>(id).disabled).toBe(true);
    }
    expect($('#set-kdf-current').textContent).toBe('库还没打开');
  });

  it('counts the versions a move takes along as the panel opens and when the place changes, not at a status of the same place', async () => {
    const { settings, store, bridge } = await mount({ bridge: { versions: 4 } });
    expect($('#set-move-sub').textContent).toBe('同目录的 4 份历史版本一起移动');
    bridge.versions = 6;
    store.announce();
    await flush();
    expect(bridge.calls).toEqual([]);
    expect($('#set-move-sub').textContent).toBe('同目录的 4 份历史版本一起移动');
    // Drawn by the time the refresh is over.
    await settings.refresh();
    expect($('#set-move-sub').textContent).toBe('同目录的 6 份历史版本一起移动');
    bridge.versions = 1;
    store.state = { ...store.state, path: '/media/usb/vault.kdbx' };
    store.announce();
    await flush();
    expect($('#set-move-sub').textContent).toBe('同目录的 1 份历史版本一起移动');
  });

  it('names the copies of another program\'s content that keeping both made while they exist, looked at again when the list changes or the panel opens', async () => {
    const kept = '/home/u/vault-其他程序的版本-20261217-1210.kdbx';
    const { settings, store, bridge } = await mount();
    expect($('#set-theirs-row').classList.contains('hidden')).toBe(true);
    store.copies = [kept, '/home/u/vault-其他程序的版本-gone.kdbx'];
    bridge.present.add(kept);
    store.announce();
    await flush();
    expect($('#set-theirs-row').classList.contains('hidden')).toBe(false);
    expect($('#set-theirs').textContent).toBe(`保留两份时另存的其他程序写的内容：${kept}。可以用“切换密码库…”打开`);

    // Another status with the same copies and the same location asks the host nothing.
    bridge.present.delete(kept);
    bridge.calls = [];
    store.announce();
    await flush();
    expect(bridge.calls).toEqual([]);
    expect($('#set-theirs-row').classList.contains('hidden')).toBe(false);

    // Opened again, the panel looks again: a copy deleted meanwhile is no longer named.
    await settings.refresh();
    await flush();
    expect($('#set-theirs-row').classList.contains('hidden')).toBe(true);
  });
});

describe('a save with the panel built', () => {
  const mirrored = (lastError: string | null): BackupRun => ({
    status: { configured: true, auto: true, dir: '/mnt/nas/备份', keepVersions: 10, lastAt: new Date().toISOString(), lastError, stale: false },
    outcome: null,
    skipped: null,
    error: lastError,
  });

  /** The store over a bridge that logs its commands where the panel's bridge logs, and a vault of one file. */
  function loggedStore(bridge: FakeBridge, runs: BackupRun[]): VaultStore {
    const info: VaultInfo = { path: VAULT, exists: true, size: 10, modifiedAt: 1, configured: false };
    const logged = <T>(name: string, answer: () => T) => async () => {
      bridge.calls.push([name]);
      return answer();
    };
    const host: StoreHost = {
      inHost: true,
      vaultInfo: logged('vault_info', () => info),
      vaultRead: logged('vault_read', () => new Uint8Array([1])),
      vaultReadFile: logged('vault_read_file', () => ({ bytes: new Uint8Array([1]), identity: null, info: null })),
      vaultWrite: logged('vault_write', () => 1),
      vaultSave: logged('vault_save', (): SaveResult => ({ bytes: 3, localVersion: null, backup: runs.shift()!, keptCopy: null, token: 't' })),
      vaultSetPath: logged('vault_set_path', () => info),
      vaultDefaultPath: logged('vault_default_path', () => VAULT),
      vaultMove: logged('vault_move', () => ({ path: VAULT, versions: 0 })),
      backupRun: logged('backup_run', () => mirrored(null)),
      vaultRecover: logged('vault_recover', () => ''),
      reportError: () => {},
    };
    const session = new MemorySession('工作库', [], []);
    Object.defineProperty(session, 'persistable', { value: true });
    session.toBytes = async () => new Uint8Array([7]);
    return new VaultStore(host, { create: async () => session, open: async () => session });
  }

  it('asks the host only to write, and the backup rows show what each save\'s answer carried', async () => {
    const bridge = new FakeBridge();
    const store = loggedStore(bridge, [mirrored(null), mirrored('备份目录不可用')]);
    await store.open('pw');
    createSettings({ view: (hooks) => new SettingsView(hooks), store, host: { onVaultSwitched: () => {}, configureLock: async () => {} }, bridge });
    await flush();
    expect($('#set-backup-pick').textContent).toBe('选择…');

    for (const [pill, failed] of [['正常', false], ['上次备份失败', true]] as const) {
      bridge.calls = [];
      await store.save();
      await flush();
      expect(bridge.names()).toEqual(['vault_save']);
      expect($('#set-backup-state').textContent).toBe(pill);
      expect($('#set-backup-last').textContent!.endsWith(' · 备份目录不可用')).toBe(failed);
      expect($('#set-backup-path').title).toBe('/mnt/nas/备份');
      expect($('#set-backup-pick').textContent).toBe('更改…');
    }
  });
});
