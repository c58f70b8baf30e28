import { describe, expect, it } from 'vitest';
import { clockTime, exportFileName, formatSize, friendlyTime, pathParts, shortPath, vaultDisplayName } from './format';

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [3, '3 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1075, '1.0 KB'],
    [1280, '1.3 KB'], // exactly 1.25: halves go up
    [1024 * 1024 - 1, '1024.0 KB'],
    [1024 * 1024, '1.0 MB'],
    [2 * 1024 ** 3, '2048.0 MB'],
    [-1, '—'],
    [Number.NaN, '—'],
  ])('%s bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('shortPath', () => {
  it.each([
    ['vault.kdbx', 'vault.kdbx'],
    ['/vault.kdbx', '/vault.kdbx'],
    ['/Vault/vault.kdbx', '/Vault/vault.kdbx'],
    ['/home/ann/Sync/Vault/vault.kdbx', '…/Vault/vault.kdbx'],
    ['/a//b///c/', '…/b/c'],
    ['', ''],
  ])('%j gives %j', (path, text) => {
    expect(shortPath(path)).toBe(text);
  });
});

describe('pathParts', () => {
  it.each([
    ['', undefined, { dir: '', file: '', clipped: false }],
    ['///', undefined, { dir: '', file: '', clipped: false }],
    ['vault.kdbx', undefined, { dir: '', file: 'vault.kdbx', clipped: false }],
    ['/Vault/vault.kdbx', undefined, { dir: 'Vault/', file: 'vault.kdbx', clipped: false }],
    ['/home/ann/Vault/vault.kdbx', undefined, { dir: 'ann/Vault/', file: 'vault.kdbx', clipped: true }],
    ['/home/ann/Vault/vault.kdbx', 3, { dir: 'home/ann/Vault/', file: 'vault.kdbx', clipped: false }],
    ['/home/ann/Vault/vault.kdbx', 0, { dir: '', file: 'vault.kdbx', clipped: true }],
  ])('%j keeping %s folders', (path, keep, parts) => {
    expect(pathParts(path, keep)).toEqual(parts);
  });
});

describe('times', () => {
  it.each([
    [new Date(2026, 0, 5, 7, 3), '07:03'],
    [new Date(2026, 0, 5, 0, 0), '00:00'],
    [new Date(2026, 0, 5, 23, 59, 59), '23:59'],
  ])('clockTime of %s is %s', (d, text) => {
    expect(clockTime(d.getTime())).toBe(text);
  });

  const now = new Date(2026, 11, 16, 15, 30);
  const rfc = (d: Date): string => d.toISOString();
  it.each([
    ['earlier today', rfc(new Date(2026, 11, 16, 8, 5)), '今天 08:05'],
    ['yesterday', rfc(new Date(2026, 11, 15, 23, 59)), '12月15日 23:59'],
    ['same year', rfc(new Date(2026, 2, 7, 9, 0)), '3月7日 09:00'],
    ['same day a year ago', rfc(new Date(2025, 11, 16, 8, 5)), '2025年12月16日 08:05'],
    ['not a date', 'gestern', 'gestern'],
    ['a word and a number', 'Tuesday 2', 'Tuesday 2'],
    ['empty', '', ''],
  ])('friendlyTime: %s', (_, text, shown) => {
    expect(friendlyTime(text, now)).toBe(shown);
  });

  it('friendlyTime reads a numeric offset as that moment', () => {
    const d = new Date(Date.UTC(2026, 11, 16, 0, 5));
    expect(friendlyTime('2026-12-16T08:05:00+08:00', now)).toBe(friendlyTime(d.toISOString(), now));
  });
});

describe('exportFileName', () => {
  const day = new Date(2026, 2, 7, 23, 50); // local date, whatever the UTC date is
  it.each([
    ['工作库', '工作库-2026-03-07.kdbx'],
    ['  a/b\\c:d*e?f"g<h>i|j  ', 'abcdefghij-2026-03-07.kdbx'],
    [' /:*?"<>| ', 'Kestrelane 密码管理-2026-03-07.kdbx'],
    ['', 'Kestrelane 密码管理-2026-03-07.kdbx'],
  ])('%j', (name, file) => {
    expect(exportFileName(name, day)).toBe(file);
  });
});

describe('vaultDisplayName', () => {
  it.each([
    [' 工作库 ', '/x/vault.kdbx', '工作库'],
    ['  ', '/x/y/vault.kdbx', 'vault.kdbx'],
    ['', '', '—'],
    [null, null, '—'],
  ])('%j at %j', (name, path, text) => {
    expect(vaultDisplayName(name, path)).toBe(text);
  });
});
