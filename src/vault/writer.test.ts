import { describe, expect, it } from 'vitest';
import type { BackupRun, SaveResult } from '../host';
import { MemorySession } from './memory-session';
import type { OpenVault } from './open-vault';
import { VaultStore } from './store';
import { DEFAULT_PATH, FakeHost, fakeSessions, fileSession, input, opened, settled, titlesIn } from './testing';
import { VaultWriter, type WriterHost } from './writer';

// ------------------------------------------------------------ write loop

describe('write loop', () => {
  it('merges a burst into at most two passes and never writes twice for one change', async () => {
    const { host, store } = await opened();
    store.addEntry(input('a', '新分类'));
    store.addEntry(input('b'));
    store.addEntry(input('c'));
    await store.save();
    expect(host.count('vault_save')).toBe(2);
    expect(titlesIn(host.files.get(DEFAULT_PATH))).toEqual(['a', 'b', 'c']);

    host.calls = [];
    store.addEntry(input('d'));
    await store.save();
    expect(host.count('vault_save')).toBe(1);

    host.calls = [];
    await store.save();
    expect(host.count('vault_save')).toBe(1);
    expect(host.calls[0]).toEqual({ cmd: 'vault_save', args: [expect.any(Uint8Array), DEFAULT_PATH] });
  });

  describe('a write waits for the frame of the change that asked for it', () => {
    /** A host whose frames come when the test says; each wait counts as a `painted` call. */
    async function withFrames() {
      const ctx = await opened();
      const frames: (() => void)[] = [];
      ctx.host.painted = () => {
        ctx.host.calls.push({ cmd: 'painted', args: [] });
        return new Promise<void>((resolve) => frames.push(resolve));
      };
      const frame = async () => {
        frames.shift()?.();
        await settled();
      };
      return { ...ctx, frame };
    }

    it.each([
      ['the frame comes', async (c: Awaited<ReturnType<typeof withFrames>>) => c.frame()],
      ['save() is asked for', async (c: Awaited<ReturnType<typeof withFrames>>) => c.store.save()],
      ['the vault is locked (its save first)', async (c: Awaited<ReturnType<typeof withFrames>>) => {
        await c.store.save();
        c.store.close();
      }],
      ['the vault closes without a save', async (c: Awaited<ReturnType<typeof withFrames>>) => {
        c.store.close();
        await c.frame();
      }],
    ])('writes nothing before, then every change of the wait in one pass, once %s', async (_, go) => {
      const c = await withFrames();
      c.store.addEntry(input('a'));
      c.store.addEntry(input('b'));
      await settled();
      expect(c.host.names()).toEqual(['painted']);
      await go(c);
      await settled();
      expect(c.host.count('vault_save')).toBe(1);
      expect(titlesIn(c.host.files.get(DEFAULT_PATH))).toEqual(['a', 'b']);
    });

    it('a change after the write waits for its own frame before the next pass', async () => {
      const c = await withFrames();
      c.store.addEntry(input('a'));
      await c.frame();
      c.store.addEntry(input('b'));
      await settled();
      expect(c.host.names()).toEqual(['painted', 'vault_save', 'painted']);
      await c.frame();
      expect(titlesIn(c.host.files.get(DEFAULT_PATH))).toEqual(['a', 'b']);
      expect(c.store.status().saveState).toBe('saved');
    });
  });

  it('keeps a failed write in memory, and the next change writes everything', async () => {
    const { host, store } = await opened();
    host.fail('vault_save', '写入库文件失败：/x（No space left on device (os error 28)）');
    store.addEntry(input('first'));
    await store.save();
    expect(store.status()).toMatchObject({ saveState: 'error', error: '写入库文件失败：/x（No space left on device (os error 28)）' });
    expect(host.calls.at(-1)).toEqual({ cmd: 'report_error', args: ['保存库失败：写入库文件失败：/x（No space left on device (os error 28)）'] });
    expect(store.entries().map((e) => e.title)).toEqual(['first']);

    host.heal('vault_save');
    host.backupError = '备份目录不可用';
    store.addEntry(input('second'));
    await store.save();
    expect(titlesIn(host.files.get(DEFAULT_PATH))).toEqual(['first', 'second']);
    const status = store.status();
    expect(status).toMatchObject({ saveState: 'saved', error: null, size: host.files.get(DEFAULT_PATH)!.length });
    expect(status.backup?.error).toBe('备份目录不可用');
    expect(status.savedAt).toBe(status.modifiedAt);
  });

  it('tells changes the disk has not taken from those it has', async () => {
    const { host, store } = await opened();
    expect(store.unsaved).toBe(false);
    store.addEntry(input('typed'));
    expect(store.unsaved).toBe(true);
    await store.save();
    expect(store.unsaved).toBe(false);
    host.fail('vault_save', '只读文件系统');
    store.addEntry(input('kept in memory'));
    await store.save();
    expect(store.unsaved).toBe(true);
    host.heal('vault_save');
    await store.save();
    expect(store.unsaved).toBe(false);
  });

  it('writes what the file could not take to a recovery copy, encrypted like a save', async () => {
    const { host, store } = await opened();
    host.fail('vault_save', '只读文件系统');
    store.addEntry(input('only here'));
    await store.save();
    const path = await store.saveRecoveryCopy();
    expect(titlesIn(host.files.get(path))).toEqual(['only here']);
    expect(store.status()).toMatchObject({ saveState: 'error', path: DEFAULT_PATH });
    expect(host.count('vault_save')).toBe(1);
  });

  it('has nothing unsaved and no recovery copy on the memory session', async () => {
    const host = new FakeHost();
    const store = new VaultStore(host, fakeSessions);
    store.attach(new MemorySession('内存', [], []), '内存预览');
    store.addEntry(input('x'));
    expect(store.unsaved).toBe(false);
    await expect(store.saveRecoveryCopy()).rejects.toThrow('这个库没有可写出的内容，不需要恢复副本');
    expect(host.count('vault_recover')).toBe(0);
  });

  it('announces to listeners in subscription order, and a pass that dies while dirty starts again', async () => {
    const { host, store } = await opened();
    const heard: string[] = [];
    let boom = true;
    store.subscribe((s) => heard.push(`1:${s.saveState}`));
    store.subscribe((s) => {
      heard.push(`2:${s.saveState}`);
      if (s.saveState === 'saved' && boom) {
        boom = false;
        throw new Error('listener broke');
      }
    });
    expect(heard).toEqual(['1:idle', '2:idle']);
    heard.length = 0;

    store.addEntry(input('a'));
    const first = store.save();
    store.addEntry(input('b')); // during the pass: dirty again
    await expect(first).rejects.toThrow('listener broke');
    await settled();
    expect(host.count('vault_save')).toBe(2);
    expect(titlesIn(host.files.get(DEFAULT_PATH))).toEqual(['a', 'b']);
    expect(heard).toEqual(['1:saving', '2:saving', '1:saved', '2:saved', '1:saving', '2:saving', '1:saved', '2:saved']);
  });

  it('works on the memory session without touching the host', async () => {
    const host = new FakeHost();
    host.inHost = false;
    const store = new VaultStore(host, fakeSessions);
    store.attach(new MemorySession(), '内存预览（数据不落盘）');
    store.addEntry(input('x'));
    await store.save();
    expect(store.status()).toMatchObject({ path: '内存预览（数据不落盘）', saveState: 'saved', backup: null });
    expect(host.calls).toEqual([]);
    await expect(store.exportTo('/tmp/copy.kdbx')).rejects.toThrow('内存预览里的库不能导出 —— 它没有可写出的内容');
    await expect(store.create({ password: 'p', name: 'n', path: DEFAULT_PATH })).rejects.toThrow('新建库需要应用环境，浏览器预览里不可用');
    await expect(store.moveTo('/elsewhere')).rejects.toThrow('移动库文件需要应用环境，浏览器预览里不可用');
    await expect(store.changePreset('p', '流畅')).rejects.toThrow('重建库需要应用环境，浏览器预览里不可用');
    expect(host.calls).toEqual([]);
  });
});

// ------------------------------------------------- over any open vault

describe('the writer over a record of its own', () => {
  /** A record with a persistable session on a file that holds token `t1`, and what it was told. */
  function onRecord(save: () => Promise<SaveResult>, heldBy: () => Promise<void> | null = () => null) {
    const heard: string[] = [];
    const refused: string[] = [];
    const vault: OpenVault = {
      current: fileSession([input('a')]),
      filePath: '/v/vault.kdbx',
      expected: 't1',
      keepTheirs: false,
      dirty: false,
      saveState: 'idle',
      savedAt: null,
      error: null,
      backup: null,
      size: 1,
      modifiedAt: null,
      announce: () => heard.push(vault.saveState),
      refused: (reason) => refused.push(reason),
    };
    const host = new FakeHost();
    const saves: Array<Array<unknown>> = [];
    const writerHost: WriterHost = {
      inHost: true,
      vaultSave: (...args) => {
        saves.push(args.slice(1));
        return save();
      },
      reportError: (message) => host.reportError(message),
    };
    return { vault, heard, refused, saves, host, writer: new VaultWriter(vault, writerHost, heldBy) };
  }

  const backup: BackupRun = {
    status: { configured: false, auto: false, dir: null, keepVersions: 0, lastAt: null, lastError: null, stale: false },
    outcome: null,
    skipped: '没有设置备份目录',
    error: null,
  };
  const landed: SaveResult = { bytes: 7, localVersion: null, backup, keptCopy: null, token: 't2' };
  const CHANGED = '库文件已被其他程序修改，没有覆盖：/v/vault.kdbx';

  it.each([
    ['lands', () => Promise.resolve(landed), { saveState: 'saved', error: null, expected: 't2', size: 7, backup }, [], []],
    ['fails', () => Promise.reject('磁盘已满'), { saveState: 'error', error: '磁盘已满', expected: 't1', size: 1, backup: null }, ['保存库失败：磁盘已满'], []],
    ['is refused over another program\'s change', () => Promise.reject(CHANGED), { saveState: 'error', error: CHANGED, expected: 't1', size: 1, backup: null }, [`保存库失败：${CHANGED}`], [CHANGED]],
  ] as const)('a change that %s is written once, held to the token, and the record says how it went', async (_, save, after, reported, refusals) => {
    const c = onRecord(save);
    c.writer.changed();
    await c.writer.save();
    expect(c.saves).toEqual([['/v/vault.kdbx', 't1', false]]);
    expect(c.vault).toMatchObject({ ...after, dirty: false });
    expect(c.heard).toEqual(['saving', after.saveState]);
    expect(c.host.calls.map((call) => call.args[0])).toEqual(reported);
    expect(c.refused).toEqual(refusals);
    expect(c.writer.running).toBe(false);
  });

  it('waits for what holds writes, except a write started by the holder itself', async () => {
    let release!: () => void;
    let held: Promise<void> | null = new Promise<void>((resolve) => (release = resolve));
    const c = onRecord(() => Promise.resolve(landed), () => held);
    const waiting = c.writer.save();
    await settled();
    expect(c.saves).toHaveLength(0);
    await c.writer.start();
    expect(c.saves).toHaveLength(1);
    held = null;
    release();
    await waiting;
    expect(c.saves).toHaveLength(2);
  });
});
