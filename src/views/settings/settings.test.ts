// What the settings panel's rows read for a backup status and a location.
import { describe, expect, it } from 'vitest';
import type { BackupStatus } from '../../host';
import { backupView, locationMarkup } from './index';

const VAULT = '/home/u/Library/Application Support/Kestrelane密码管理/vault.kdbx';

describe('backup', () => {
  const base: BackupStatus = { configured: true, auto: true, dir: '/Volumes/nas/备份', keepVersions: 10, lastAt: null, lastError: null, stale: false };
  const now = new Date(2025, 5, 10, 12, 0, 0);
  const today = '2025-06-10T09:05:00+00:00';
  const todayText = `今天 ${String(new Date(today).getHours()).padStart(2, '0')}:05`;
  it.each<[string, BackupStatus | null, ReturnType<typeof backupView>]>([
    ['unknown', null, { pill: '—', pillClass: null, last: '读取中…' }],
    ['no folder', { ...base, configured: false, dir: null, lastAt: today }, { pill: '未启用', pillClass: 'warn', last: '—' }],
    ['an error with an old success', { ...base, lastAt: today, lastError: '备份目录不可用', stale: true }, { pill: '超过 24 小时未成功', pillClass: 'bad', last: `${todayText} · 备份目录不可用` }],
    ['an error after a recent success', { ...base, lastAt: today, lastError: '写入备份失败', stale: false }, { pill: '上次备份失败', pillClass: 'bad', last: `${todayText} · 写入备份失败` }],
    ['an error and never a success', { ...base, lastError: '备份目录不可用' }, { pill: '上次备份失败', pillClass: 'bad', last: '从未成功 · 备份目录不可用' }],
    ['never mirrored', base, { pill: '等待首次备份', pillClass: null, last: '保存或立即备份后开始' }],
    // A copy still being written is not a failure yet.
    ['a copy the folder has not answered, still under way', { ...base, lastAt: today, lastError: '磁盘没有回应…备份目录 /Volumes/nas/备份 在 5 秒内没有写完，它回应后会接着写', pending: true },
      { pill: '等待磁盘回应', pillClass: 'warn', last: `${todayText} · 磁盘没有回应…备份目录 /Volumes/nas/备份 在 5 秒内没有写完，它回应后会接着写` }],
    ['stale', { ...base, lastAt: today, stale: true }, { pill: '超过 24 小时未成功', pillClass: 'bad', last: todayText }],
    ['healthy', { ...base, lastAt: today }, { pill: '正常', pillClass: 'ok', last: todayText }],
  ])('%s', (_label, status, expected) => {
    expect(backupView(status, now)).toEqual(expected);
  });
});

describe('vault file rows', () => {
  it.each([
    [VAULT, true, 2048, '<span class="m">…</span><span class="d">/Application Support/Kestrelane密码管理/</span><span class="f">vault.kdbx</span><span class="d"> · 2.0 KB</span>'],
    ['/tmp/a/v.kdbx', true, 0, '<span class="d">/tmp/a/</span><span class="f">v.kdbx</span>'],
    ['/v.kdbx', false, 100, '<span class="d">/</span><span class="f">v.kdbx</span>'],
    ['/x/<b>/a&b.kdbx', true, 3, '<span class="d">/x/&lt;b&gt;/</span><span class="f">a&amp;b.kdbx</span><span class="d"> · 3 B</span>'],
    ['', false, 0, '<span class="f">—</span>'],
  ])('location line of %s', (p, exists, size, markup) => {
    expect(locationMarkup(p, exists, size)).toBe(markup);
  });
});
