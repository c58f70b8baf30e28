import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FAILURE_KINDS, HostFailure } from '../errors';
import type { BackupRun, SaveResult } from '../host';
import { MemorySession } from './memory-session';
import { OpenVault } from './open-vault';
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

  it.each<[string, (c: Awaited<ReturnType<typeof opened>>) => Promise<void> | void, number]>([
    ['nothing changed', () => {}, 0],
    ['a change not written yet', (c) => void c.store.addEntry(input('typed')), 1],
    ['a write that failed', async (c) => {
      c.host.fail('vault_save', '只读文件系统', 1);
      c.store.addEntry(input('typed'));
      await c.store.save();
      c.host.calls = [];
    }, 1],
    ['everything written already', async (c) => {
      c.store.addEntry(input('typed'));
      await c.store.save();
      c.host.calls = [];
    }, 0],
  ])('leaving the vault writes only what the file lacks: %s', async (_name, before, writes) => {
    for (const leave of [(c: Awaited<ReturnType<typeof opened>>) => c.store.flush(), (c: Awaited<ReturnType<typeof opened>>) => c.store.switchPath('/else/vault.kdbx')]) {
      const c = await opened();
      await before(c);
      await leave(c);
      expect(c.host.count('vault_save')).toBe(writes);
    }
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

/** A record with a persistable session opened from a file that holds token `t1`, and what it told its listeners. */
function recordOnFile() {
  const heard: string[] = [];
  const refused: string[] = [];
  const vault = new OpenVault({
    announce: () => heard.push(vault.saveState),
    refused: (reason) => refused.push(reason),
  });
  const info = { path: '/v/vault.kdbx', exists: true, size: 1, modifiedAt: null, configured: false };
  vault.opened(fileSession([input('a')]), info, 't1');
  return { vault, heard, refused };
}

describe('the writer over a record of its own', () => {
  function onRecord(save: () => Promise<SaveResult>, heldBy: () => Promise<void> | null = () => null, answerMs?: number) {
    const { vault, heard, refused } = recordOnFile();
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
    return { vault, heard, refused, saves, host, writer: new VaultWriter(vault, writerHost, heldBy, answerMs) };
  }

  const backup: BackupRun = {
    status: { configured: false, auto: false, dir: null, keepVersions: 0, lastAt: null, lastError: null, stale: false },
    outcome: null,
    skipped: '没有设置备份目录',
    error: null,
  };
  const landed: SaveResult = { bytes: 7, localVersion: null, backup, keptCopy: null, token: 't2' };
  const CHANGED = '库文件已被其他程序修改，没有覆盖：/v/vault.kdbx';
  const WORDED = '另一个程序写过 /v/vault.kdbx，没有覆盖';

  it.each([
    ['lands', () => Promise.resolve(landed), { saveState: 'saved', error: null, expected: 't2', size: 7, backup }, [], []],
    ['fails', () => Promise.reject('磁盘已满'), { saveState: 'error', error: '磁盘已满', expected: 't1', size: 1, backup: null }, ['保存库失败：磁盘已满'], []],
    ['is refused over another program\'s change', () => Promise.reject(CHANGED), { saveState: 'error', error: CHANGED, expected: 't1', size: 1, backup: null }, [`保存库失败：${CHANGED}`], [CHANGED]],
    // Known by its kind, whatever its words.
    ['is refused, by its kind, over another program\'s change', () => Promise.reject(new HostFailure(WORDED, [FAILURE_KINDS.vaultChanged])), { saveState: 'error', error: WORDED, expected: 't1', size: 1, backup: null }, [`保存库失败：${WORDED}`], [WORDED]],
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

  it('keeps another program\'s content in the one write after keepBoth, also behind a pass already out', async () => {
    let answer!: () => void;
    const out = new Promise<void>((resolve) => (answer = resolve));
    let sent = 0;
    const c = onRecord(async () => {
      if (sent++ === 0) await out;
      return landed;
    });
    const running = c.writer.save();
    await settled();
    const kept = c.writer.keepBoth();
    answer();
    await Promise.all([running, kept]);
    await c.writer.save();
    expect(c.saves).toEqual([['/v/vault.kdbx', 't1', false], ['/v/vault.kdbx', 't2', true], ['/v/vault.kdbx', 't2', false]]);
    expect(c.vault.keepTheirs).toBe(false);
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

describe('a write the host answers after the bound', () => {
  const SILENT = '磁盘没有回应…保存库文件在 10 秒内没有完成';
  const backup: BackupRun = {
    status: { configured: false, auto: false, dir: null, keepVersions: 0, lastAt: null, lastError: null, stale: false },
    outcome: null,
    skipped: null,
    error: null,
  };
  const landed = (token: string): SaveResult => ({ bytes: 9, localVersion: null, backup, keptCopy: null, token });
  const CHANGED = '库文件已被其他程序修改，没有覆盖：/v/vault.kdbx';
  /** The tasks and timers due now have run (the clock is the test's). */
  const tick = () => vi.advanceTimersByTimeAsync(0);

  /** A record on a file holding `t1` whose host answers each write only when the test says. */
  function slowHost() {
    const answers: Array<{ ok: (r: SaveResult) => void; no: (e: unknown) => void }> = [];
    const { vault, heard, refused } = recordOnFile();
    const sent: Array<string | null | undefined> = [];
    const reported: string[] = [];
    const host: WriterHost = {
      inHost: true,
      vaultSave: (_bytes, _path, expected) => {
        sent.push(expected);
        return new Promise((ok, no) => answers.push({ ok, no }));
      },
      reportError: (message) => reported.push(message),
    };
    const writer = new VaultWriter(vault, host, () => null);
    /** A write whose answer the bound has given up on. */
    const timedOut = async () => {
      void writer.save();
      await vi.advanceTimersByTimeAsync(10_000);
    };
    return { vault, heard, refused, sent, reported, answers, writer, timedOut };
  }

  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('counts as failed at the bound, then as saved once it lands, and the next write is held to its token', async () => {
    const c = slowHost();
    c.vault.changed();
    await c.timedOut();
    expect(c.vault).toMatchObject({ saveState: 'error', error: SILENT, expected: 't1' });
    expect(c.reported).toEqual([`保存库失败：${SILENT}`]);
    c.answers[0]!.ok(landed('t2'));
    await tick();
    expect(c.vault).toMatchObject({ saveState: 'saved', error: null, expected: 't2', size: 9, backup });
    expect(c.heard).toEqual(['saving', 'error', 'saved']);
    expect(c.refused).toEqual([]);
    c.writer.changed();
    await tick();
    expect(c.sent).toEqual(['t1', 't2']);
  });

  it('a commit given a longer bound (a rebuild\'s) waits past the save\'s and takes the answer as its outcome', async () => {
    const c = slowHost();
    const bytes = new Uint8Array([1, 2, 3]);
    let outcome: string | null = null;
    const committed = c.writer.commit(bytes, 60_000).then(() => (outcome = 'ok'), (err: unknown) => (outcome = String(err)));
    await vi.advanceTimersByTimeAsync(13_000);
    expect(outcome).toBeNull();
    c.answers[0]!.ok(landed('t2'));
    await committed;
    expect(outcome).toBe('ok');
    expect(c.vault).toMatchObject({ saveState: 'saved', error: null, expected: 't2' });
    expect(c.reported).toEqual([]);
  });

  it('a change made while it is out is sent after it lands, with its token, and only its own answer says saved', async () => {
    const c = slowHost();
    await c.timedOut();
    c.writer.changed();
    await vi.advanceTimersByTimeAsync(3_000);
    // The host takes writes in turn: nothing is sent before the first answers.
    expect(c.sent).toEqual(['t1']);
    c.answers[0]!.ok(landed('t2'));
    await tick();
    expect(c.sent).toEqual(['t1', 't2']);
    expect(c.vault.saveState).toBe('saving');
    c.answers[1]!.ok(landed('t3'));
    await tick();
    expect(c.vault).toMatchObject({ saveState: 'saved', expected: 't3' });
  });

  it('a write given up on behind it goes once it lands; a disk that never answers gets nothing more', async () => {
    const c = slowHost();
    await c.timedOut();
    c.vault.changed();
    await c.timedOut();
    expect(c.sent).toEqual(['t1']);
    expect(c.vault).toMatchObject({ saveState: 'error', error: SILENT });
    c.answers[0]!.ok(landed('t2'));
    await tick();
    // The first landing does not speak for the change after it: that one is sent now.
    expect(c.sent).toEqual(['t1', 't2']);
    expect(c.vault.saveState).toBe('saving');
  });

  it.each([
    ['a refusal over another program\'s change', CHANGED, [CHANGED]],
    ['a failure', '磁盘已满', []],
  ])('answered late with %s, its reason replaces the silence', async (_name, reason, refusals) => {
    const c = slowHost();
    await c.timedOut();
    c.answers[0]!.no(reason);
    await tick();
    expect(c.vault).toMatchObject({ saveState: 'error', error: reason, expected: 't1' });
    expect(c.refused).toEqual(refusals);
    expect(c.reported.at(-1)).toBe(`保存库失败：${reason}`);
  });

  it('while its answer is out it is a late write, whole until a later change is taken up; its outcome comes after the vault closed', async () => {
    const c = slowHost();
    c.vault.changed();
    await c.timedOut();
    const late = c.writer.late;
    expect(late).toMatchObject({ whole: true });
    // Given up on again behind it, with nothing new: still all there is.
    void c.writer.save();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(c.writer.late).toBe(late);
    expect(late!.whole).toBe(true);
    c.vault.changed();
    void c.writer.save();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(c.writer.late).toBe(late);
    expect(late!.whole).toBe(false);
    c.vault.dropped();
    c.answers[0]!.no('磁盘已满');
    expect(await late!.outcome).toEqual({ landed: false, error: '磁盘已满' });
    expect(c.writer.late).toBeNull();

    const d = slowHost();
    await d.timedOut();
    const next = d.writer.late;
    d.answers[0]!.ok(landed('t2'));
    expect(await next!.outcome).toEqual({ landed: true });
    expect(d.writer.late).toBeNull();
  });

  it('answered after the vault closed, it changes nothing of the record', async () => {
    const c = slowHost();
    await c.timedOut();
    c.vault.dropped();
    c.answers[0]!.ok(landed('t2'));
    await tick();
    expect(c.vault).toMatchObject({ saveState: 'idle', expected: null });
  });
});
