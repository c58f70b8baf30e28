// @vitest-environment jsdom
// The backup group through the controller: the rows from the status, the
// folder's choice with its first copy, its clearing, and a backup on demand.
import { describe, expect, it } from 'vitest';
import { noteSystemErrors } from '../errors';
import type { BackupRun, BackupStatus } from '../host';
import { BACKUP_AGAIN_MS } from './settings';
import { $, DEFAULTS, flush, mount, toastKind, toastText } from './settings-testing';

describe('backup', () => {
  // A backup's failure is a text inside its answer; the host names its system errors beside it, which the page's bridge wrappers remember (host.ts).
  noteSystemErrors([{ code: 28, text: 'No space left on device (os error 28)' }]);
  const base: BackupStatus = { configured: true, auto: true, dir: '/Volumes/nas/备份', keepVersions: 10, lastAt: null, lastError: null, stale: false };
  it('draws the folder, the pill class and the buttons from the status', async () => {
    const { store } = await mount({ bridge: { status: { ...base, lastError: '备份目录不可用', stale: true } } });
    store.announce();
    await flush();
    expect($('#set-backup-path').textContent).toBe('…/nas/备份');
    expect($('#set-backup-path').title).toBe('/Volumes/nas/备份');
    expect($('#set-backup-state').className).toBe('pill bad');
    expect($<HTMLButtonElement>('#set-backup-now').disabled).toBe(false);
    expect($('#set-backup-pick').textContent).toBe('更改…');
  });

  it('says a full backup disk in the row as the vault\'s failures say it, the system\'s words in its tooltip', async () => {
    const error = '写入备份失败：/Volumes/nas/备份/vault.kdbx（No space left on device (os error 28)）';
    const { store } = await mount({ bridge: { status: { ...base, lastError: error } } });
    store.announce();
    await flush();
    expect($('#set-backup-last').textContent).toBe('从未成功 · 写入备份失败：/Volumes/nas/备份/vault.kdbx（磁盘已满）');
    expect($('#set-backup-last').title).toBe(`从未成功 · ${error}`);
  });

  it('while a copy the folder has not answered is under way, the status is read again until it has landed, without reopening', async () => {
    const unanswered = '磁盘没有回应…备份目录 /Volumes/nas/备份 在 5 秒内没有写完，它回应后会接着写';
    const { bridge } = await mount({ bridge: { status: { ...base, lastError: unanswered, pending: true } } });
    await flush();
    expect($('#set-backup-state').textContent).toBe('等待磁盘回应');
    const reads = () => bridge.names().filter((n) => n === 'backup_status').length;
    const before = reads();
    await new Promise((resolve) => setTimeout(resolve, BACKUP_AGAIN_MS + 100));
    expect(reads()).toBe(before + 1);
    bridge.status = { ...base, lastAt: new Date().toISOString() };
    await new Promise((resolve) => setTimeout(resolve, BACKUP_AGAIN_MS + 100));
    expect($('#set-backup-state').textContent).toBe('正常');
    const after = reads();
    await new Promise((resolve) => setTimeout(resolve, BACKUP_AGAIN_MS + 100));
    expect(reads()).toBe(after);
  }, 15000);

  it('opens the chooser at once without a folder, and says where the new folder is', async () => {
    const { bridge } = await mount({ bridge: { folder: '/mnt/backup/kv', config: { ...DEFAULTS, backupAuto: false } } });
    $('#set-backup-pick').click();
    await flush();
    expect(bridge.names().slice(0, 3)).toEqual(['backup_status', 'pick_backup_dir', 'settings_update']);
    expect(bridge.calls[2]).toEqual(['settings_update', { backupDir: '/mnt/backup/kv' }]);
    expect(toastText()).toBe('备份目录已设为 …/backup/kv');
    expect($('#set-backup-state').textContent).toBe('等待首次备份');
    expect($('#set-backup-state').className).toBe('pill');
  });

  const foreign = '备份目录里已有同名文件 /mnt/backup/kv/vault.kdbx，它不是这个库的备份，没有覆盖。请换一个备份目录，或把那个文件移走。';
  it.each<[string, { auto?: boolean; open?: boolean; run?: BackupRun }, boolean, string, string]>([
    ['a first copy is made at once', { run: { status: { ...base }, outcome: { dest: '/mnt/backup/kv/vault.kdbx', bytes: 10, unchanged: false, rotated: null, pruned: 0 }, skipped: null, error: null } },
      true, '备份目录已设为 …/backup/kv', 'ok'],
    ['a file of that name that is not this vault\'s is said at once', { run: { status: { ...base }, outcome: null, skipped: null, error: foreign } },
      true, foreign, 'err'],
    ['no copy while mirroring is off', { auto: false }, false, '备份目录已设为 …/backup/kv', 'ok'],
    ['no copy without an open vault', { open: false }, false, '备份目录已设为 …/backup/kv', 'ok'],
  ])('a chosen folder: %s', async (_label, c, ran, text, kind) => {
    const { bridge } = await mount({
      bridge: { folder: '/mnt/backup/kv', config: { ...DEFAULTS, backupAuto: c.auto ?? true }, ...(c.run ? { run: c.run } : {}) },
      store: { open: c.open ?? true },
    });
    $('#set-backup-pick').click();
    await flush();
    expect(bridge.calls.some((call) => call[0] === 'backup_run' && call[1] === false)).toBe(ran);
    expect(toastText()).toBe(text);
    expect(toastKind()).toBe(kind);
  });

  it('offers change and clear with a folder; clearing saves null without a success toast', async () => {
    const { bridge } = await mount({ bridge: { config: { ...DEFAULTS, backupDir: '/mnt/b' } } });
    $('#set-backup-pick').click();
    await flush();
    const items = [...document.querySelectorAll<HTMLButtonElement>('.ctxmenu button')];
    expect(items.map((b) => b.textContent)).toEqual(['更改目录…', '清除备份目录']);
    $('#toast').textContent = '';
    items[1]!.click();
    await flush();
    expect(bridge.calls.find((c) => c[0] === 'settings_update')).toEqual(['settings_update', { backupDir: null }]);
    expect(toastText()).toBe('');
    expect($('#set-backup-state').textContent).toBe('未启用');
    expect($('#set-backup-pick').textContent).toBe('选择…');
  });

  const status = { ...base };
  it.each<[string, BackupRun | Error, string, string]>([
    ['a failed run', { status, outcome: null, skipped: null, error: '备份目录不可用（Synology Drive 客户端可能没运行或没登录）：/mnt/b' }, '备份失败（库已保存）：备份目录不可用（Synology Drive 客户端可能没运行或没登录）：/mnt/b', 'err'],
    ['a full backup disk, in the words of the vault\'s own failures', { status, outcome: null, skipped: null, error: '写入备份失败：/mnt/b/vault.kdbx（No space left on device (os error 28)）' }, '备份失败（库已保存）：写入备份失败：/mnt/b/vault.kdbx（磁盘已满）', 'err'],
    ['a skip', { status, outcome: null, skipped: '还没有设置备份目录', error: null }, '还没有设置备份目录', 'info'],
    ['an unchanged copy', { status, outcome: { dest: '/mnt/b/vault.kdbx', bytes: 10, unchanged: true, rotated: null, pruned: 0 }, skipped: null, error: null }, '备份目录里已是最新，没有产生新的历史版本', 'info'],
    ['a copy', { status, outcome: { dest: '/mnt/nas/b/vault.kdbx', bytes: 1536, unchanged: false, rotated: null, pruned: 0 }, skipped: null, error: null }, '已备份 1.5 KB 到 …/b/vault.kdbx', 'ok'],
    ['a thrown failure', new Error('执行备份需要应用环境，浏览器预览里不可用'), '备份失败：执行备份需要应用环境，浏览器预览里不可用', 'err'],
  ])('backup now reports %s', async (_label, run, text, kind) => {
    const { bridge } = await mount({ bridge: { run, config: { ...DEFAULTS, backupDir: '/mnt/b' } } });
    $('#set-backup-now').click();
    await flush();
    expect(bridge.calls[0]).toEqual(['backup_run', true]);
    expect(toastText()).toBe(text);
    expect(toastKind()).toBe(kind);
    expect($<HTMLButtonElement>('#set-backup-now').disabled).toBe(false);
  });
});
