import { describe, expect, it } from 'vitest';
import {
  errorText, FAILURE_KINDS, failureKinds, HostFailure, isVaultChanged, keptCopyOf, noteSystemErrors, plainFailure, systemErrorCodes, type SystemError,
} from './errors';

describe('errorText', () => {
  it.each<[string, unknown, string]>([
    ['a host rejection, plain text', '磁盘已满', '磁盘已满'],
    ['an error', new TypeError('bad input'), 'bad input'],
    ['an error without a message', new Error(), ''],
    ['an object that carries a message', { message: '权限不足', code: 13 }, '权限不足'],
    ['an object whose message is not text', { message: 42 }, '[object Object]'],
    ['a number', 7, '7'],
    ['nothing', undefined, 'undefined'],
    ['null', null, 'null'],
  ])('%s', (_, err, text) => {
    expect(errorText(err)).toBe(text);
  });
});

describe('a failure\'s kinds', () => {
  it.each<[string, unknown, readonly string[], boolean]>([
    ['another program\'s write, by its kind', new HostFailure('库文件已被其他程序修改，没有覆盖：/v', [FAILURE_KINDS.vaultChanged]), ['vault-changed'], true],
    ['the kind read, not the words', new HostFailure('另一种说法：/v', [FAILURE_KINDS.vaultChanged]), ['vault-changed'], true],
    ['another kind', new HostFailure('校验失败：/库文件已被其他程序修改', [FAILURE_KINDS.moveVerify, FAILURE_KINDS.notReturned]), ['move-verify', 'not-returned'], false],
    ['a refusal kept as text', '库文件已被其他程序修改，没有覆盖：/v', [], true],
    ['a path with the words in it', '写入库文件失败：/库文件已被其他程序修改/v（os error 5）', [], false],
    ['nothing', undefined, [], false],
  ])('%s', (_, err, kinds, changed) => {
    expect(failureKinds(err)).toEqual(kinds);
    expect(isVaultChanged(err)).toBe(changed);
  });

  it('keeps the sentence as the message and its own kind as the code', () => {
    const f = new HostFailure('校验失败：/t/v.kdbx', ['move-verify', 'not-returned']);
    expect([errorText(f), f.code]).toEqual(['校验失败：/t/v.kdbx', 'move-verify']);
    expect(new HostFailure('x', []).code).toBeNull();
  });
});

describe('the copy a failed write kept', () => {
  const KEPT = '/v/vault-其他程序的版本-20260315-100040.kdbx';
  it.each<[string, unknown, string | null]>([
    ['named beside the sentence', new HostFailure(`写入库文件失败：/v/vault.kdbx（os error 30）；其他程序写的内容已另存为 ${KEPT}`, [FAILURE_KINDS.theirsKept], KEPT), KEPT],
    ['never read out of the sentence', `写入库文件失败：/v/a；其他程序写的内容已另存为 /x/vault.kdbx（os error 5）`, null],
    ['a path beside it without the kind', new HostFailure('写入库文件失败：/v', [FAILURE_KINDS.vaultChanged], KEPT), null],
  ])('%s', (_, err, kept) => {
    expect(keptCopyOf(err)).toBe(kept);
  });
});

describe('plainFailure', () => {
  // The words of system errors as the host names them beside its sentences.
  const named = (code: number, words: string): SystemError => ({ code, text: `${words} (os error ${code})` });
  const EPERM_ZH = named(1, '不允许的操作');
  const EIO = named(5, 'Input/output error');
  const EACCES = named(13, 'Permission denied');
  const EISDIR = named(21, 'Is a directory');
  const ENOSPC = named(28, 'No space left on device');
  const EROFS = named(30, 'Read-only file system');
  const UNKNOWN = named(130, 'Unknown error 130');

  it.each<[string, string, SystemError[], string]>([
    ['an immutable file, in the locale of the machine', '写入库文件失败：/h/v.kdbx（不允许的操作 (os error 1)）', [EPERM_ZH], '写入库文件失败：/h/v.kdbx（文件被设成了不可修改）'],
    ['no right to write', '写入库文件失败：/h/v.kdbx（Permission denied (os error 13)）', [EACCES], '写入库文件失败：/h/v.kdbx（没有写入权限）'],
    ['no right to read', '读取库文件失败：/h/v.kdbx（Permission denied (os error 13)）', [EACCES], '读取库文件失败：/h/v.kdbx（没有读取权限）'],
    ['a read inside a wrapper that writes', '备份失败：读主库失败：/h/v（Permission denied (os error 13)）', [EACCES], '备份失败：读主库失败：/h/v（没有读取权限）'],
    ['a full disk, wrapped by the page', '保存库失败：写入库文件失败：/x（No space left on device (os error 28)）', [ENOSPC], '保存库失败：写入库文件失败：/x（磁盘已满）'],
    ['a disk that stopped answering', '写入备份失败：/b/v.kdbx（Input/output error (os error 5)）', [EIO], '写入备份失败：/b/v.kdbx（磁盘没有回应）'],
    ['after a colon, without brackets', '保存设置失败：Read-only file system (os error 30)', [EROFS], '保存设置失败：磁盘是只读的'],
    ['the system text alone', 'Is a directory (os error 21)', [EISDIR], '这是一个文件夹，不是文件'],
    ['a number without a cause of its own', '写入失败：/t/x（Unknown error 130 (os error 130)）', [UNKNOWN], '写入失败：/t/x（系统出错）'],
    ['two in one text', '移动失败：/a (1)/v（Input/output error (os error 5)）；恢复副本也没能写出：/d（Permission denied (os error 13)）',
      [EACCES, EIO], '移动失败：/a (1)/v（磁盘没有回应）；恢复副本也没能写出：/d（没有写入权限）'],
    ['the same error twice', '读取失败：/a（Input/output error (os error 5)）；写入失败：/b（Input/output error (os error 5)）', [EIO], '读取失败：/a（磁盘没有回应）；写入失败：/b（磁盘没有回应）'],
    ['nothing of the system', '这个位置已经有一个库了：/h/v.kdbx', [EACCES], '这个位置已经有一个库了：/h/v.kdbx'],
    ['words the host did not name', '写入库文件失败：/h/v.kdbx（Permission denied (os error 13)）', [], '写入库文件失败：/h/v.kdbx（Permission denied (os error 13)）'],
    ['a read wrapped by words of the page', '没能打开：读取库文件失败：/h/v（Permission denied (os error 13)）', [EACCES], '没能打开：读取库文件失败：/h/v（没有读取权限）'],
    // A folder may be called anything: the operation is the host's, never the path's.
    ['a read in a folder called 失败', '读取库文件失败：/h/失败/v.kdbx（Permission denied (os error 13)）', [EACCES], '读取库文件失败：/h/失败/v.kdbx（没有读取权限）'],
    ['a read in a folder called 写入失败：', '读取库文件失败：/h/写入失败：x/v.kdbx（Permission denied (os error 13)）', [EACCES], '读取库文件失败：/h/写入失败：x/v.kdbx（没有读取权限）'],
    ['a write in a folder called ；读取失败：', '写入库文件失败：/h/；读取失败：/v.kdbx（Permission denied (os error 13)）', [EACCES], '写入库文件失败：/h/；读取失败：/v.kdbx（没有写入权限）'],
    ['a write after a read in a folder called 读', '读取失败：/读/a（Input/output error (os error 5)）；写入失败：/读/b（Permission denied (os error 13)）', [EIO, EACCES], '读取失败：/读/a（磁盘没有回应）；写入失败：/读/b（没有写入权限）'],
    // Nor is a number ever read out of a path.
    ['a write into a folder called x(os error 2)', '写入库文件失败：/h/x(os error 2)/vault.kdbx（Read-only file system (os error 30)）', [EROFS], '写入库文件失败：/h/x(os error 2)/vault.kdbx（磁盘是只读的）'],
    ['a write into a folder called os error 28', '保存库失败：写入库文件失败：/h/os error 28/vault.kdbx（Permission denied (os error 13)）', [EACCES], '保存库失败：写入库文件失败：/h/os error 28/vault.kdbx（没有写入权限）'],
    ['a read after a folder called (os error 28)', '读取库文件失败：/h/x（os error 28）/v.kdbx（Permission denied (os error 13)）', [EACCES], '读取库文件失败：/h/x（os error 28）/v.kdbx（没有读取权限）'],
  ])('%s', (_, raw, system, shown) => {
    expect(plainFailure(raw, system)).toBe(shown);
  });

  it('words a text by every system error the host has named so far', () => {
    const raw = '保存库失败：写入库文件失败：/h/os error 28/v（Read-only file system (os error 30)）';
    expect(plainFailure(raw)).toBe(raw);
    noteSystemErrors([EROFS]);
    expect(plainFailure(raw)).toBe('保存库失败：写入库文件失败：/h/os error 28/v（磁盘是只读的）');
  });

  it('takes the numbers from beside the sentence, never from it', () => {
    const raw = '写入失败：/t/os error 28/v（Permission denied (os error 13)）';
    expect(systemErrorCodes(new HostFailure(raw, [], null, [EACCES]))).toEqual([13]);
    expect(systemErrorCodes(raw)).toEqual([]);
    expect(systemErrorCodes(Object.assign(new Error(raw), { system: [EACCES, { code: '28' }] }))).toEqual([13]);
  });
});
