import { describe, expect, it, vi } from 'vitest';
import { STILL_MS } from './opening';
import { ExportUnansweredError, VaultStore, type SessionFactory } from './store';
import { samePath } from '../paths';
import { WrongPasswordError } from './session';
import { DATA_DIR, DEFAULT_PATH, FakeHost, fakeSessions, fileSession, input, opened, settled, storeOnFile, titlesIn, tokenOf } from './testing';

// ------------------------------------------------------ changes, queries

type Deferred = { resolve(n: number): void; reject(e: unknown): void };

describe('changes and queries', () => {
  it('writes a category panel commit once, and nothing when it changed nothing', async () => {
    const { host, store } = await opened();
    expect(store.createGroup('办公', '#4ade80')).toBe('办公');
    await store.save();
    host.calls = [];
    expect(store.updateGroup('办公', '办公', '#4ade80')).toBe('办公');
    await settled();
    expect(host.calls).toEqual([]);
    expect(store.updateGroup('办公', '行政', '#60a5fa')).toBe('行政');
    await settled();
    expect(host.count('vault_save')).toBe(1);
    expect(store.groupColors()).toEqual(new Map([['行政', '#60a5fa']]));
    expect(() => store.updateGroup('行政', '行政', '#000000' as never)).toThrow('这个颜色不在可选色板里');
  });

  it('counts every listed category first, then categories only entries name', async () => {
    const { store } = await opened();
    store.addEntry(input('x', '甲'));
    store.addEntry(input('y', '乙'));
    expect(store.moveEntryGroup('乙', '丙')).toBe(1);
    expect(store.moveEntryGroup('没有', '别处')).toBe(0);
    // As with a foreign file's nested group: entries under a name no category lists.
    Object.assign(store.session(), { groups: () => ['未分类', '甲'] });
    expect([...store.groupCounts()]).toEqual([['未分类', 0], ['甲', 1], ['丙', 1]]);
  });

  it('exports fresh bytes with a plain write and leaves the status alone', async () => {
    const { host, store } = await opened();
    store.addEntry(input('x'));
    await store.save();
    const before = store.status();
    host.calls = [];
    expect(await store.exportTo('/tmp/copy.kdbx')).toBeGreaterThan(0);
    expect(host.calls).toEqual([{ cmd: 'vault_write', args: [expect.any(Uint8Array), '/tmp/copy.kdbx'] }]);
    expect(store.status()).toEqual(before);
    await expect(store.exportTo('  ')).rejects.toThrow('没有指定导出到哪里');
  });

  it.each([
    ['lands', (answer: Deferred) => answer.resolve(42), { landed: true, bytes: 42 }],
    ['fails', (answer: Deferred) => answer.reject('写入库文件失败：/media/u/副本.kdbx（Input/output error）'),
      { landed: false, error: '写入库文件失败：/media/u/副本.kdbx（Input/output error）' }],
  ])('an export its disk answers after the bound is not called failed, names its own file, and tells how it %s', async (_label, answer, told) => {
    const { host, store } = await opened();
    const out = {} as Deferred;
    const sent = new Promise<number>((resolve, reject) => Object.assign(out, { resolve, reject }));
    Object.assign(host, { vaultExport: vi.fn(() => sent) });
    store.exportAnswerMs = 20;
    const err = await store.exportTo('/media/u/副本.kdbx').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ExportUnansweredError);
    expect((err as Error).message).toMatch(/^磁盘没有回应…导出到 \/media\/u\/副本\.kdbx 在 \d+ 秒内没有完成$/);
    answer(out);
    expect(await (err as ExportUnansweredError).answer).toEqual(told);
  });
});

// ------------------------------------------------------------- location

describe('location', () => {
  it.each([
    ['the default path', DEFAULT_PATH, null],
    ['the default path decomposed', DEFAULT_PATH.normalize('NFD'), null],
    ['the default path with a trailing slash', `${DEFAULT_PATH}/`, null],
    ['another path', '/srv/vaults/team.kdbx', '/srv/vaults/team.kdbx'],
  ])('create at %s records %s, after writing and before refreshing', async (_label, path, recorded) => {
    const host = new FakeHost();
    host.recorded = '/old/previous.kdbx';
    const store = new VaultStore(host, fakeSessions);
    await store.create({ password: 'pw', name: '库', path: `  ${path}  ` });
    expect(host.names()).toEqual(['vault_info', 'vault_save', 'vault_default_path', 'vault_set_path', 'vault_info']);
    expect(host.calls[3].args).toEqual([recorded]);
    expect(host.calls[4].args).toEqual([null]);
    expect(store.status()).toMatchObject({ saveState: 'saved', exists: true, configured: recorded !== null });
    expect(store.status().path).toBe(recorded ?? DEFAULT_PATH);
    expect(store.lastCreateMs).toBeGreaterThanOrEqual(0);
    expect(samePath(path, DEFAULT_PATH)).toBe(recorded === null);
  });

  it('refuses to create over an existing file before anything is made', async () => {
    const { host, store } = storeOnFile();
    let made = 0;
    const counting = new VaultStore(host, { ...fakeSessions, create: async () => (made++, fileSession()) });
    await expect(counting.create({ password: 'pw', name: '库', path: DEFAULT_PATH })).rejects.toThrow(`这个位置已经有一个库了：${DEFAULT_PATH}`);
    await expect(store.create({ password: 'pw', name: '库', path: '   ' })).rejects.toThrow('没有指定库文件要保存到哪里');
    expect(made).toBe(0);
    expect(host.names()).toEqual(['vault_info']);
    expect(counting.isOpen()).toBe(false);
  });

  it('open fails on a missing file, then takes over the file facts', async () => {
    const host = new FakeHost();
    const store = new VaultStore(host, fakeSessions);
    await expect(store.open('pw')).rejects.toThrow(`找不到库文件：${DEFAULT_PATH}`);
    expect(() => store.session()).toThrow('密码库还没有解锁');
    host.files.set(DEFAULT_PATH, new Uint8Array(7));
    await store.open('pw');
    expect(store.status()).toMatchObject({ path: DEFAULT_PATH, exists: true, size: 7, saveState: 'idle' });
    expect(store.lastUnlockMs).not.toBeNull();
  });

  it('switches only after writing, and leaves no session behind', async () => {
    const { host, store } = await opened();
    store.addEntry(input('pending'));
    const info = await store.switchPath(null);
    expect(host.names()).toEqual(['vault_save', 'vault_set_path']);
    expect(titlesIn(host.files.get(DEFAULT_PATH))).toEqual(['pending']);
    expect(info.path).toBe(DEFAULT_PATH);
    expect(store.isOpen()).toBe(false);
    expect(store.status()).toMatchObject({ saveState: 'idle', savedAt: null, error: null, backup: null });
  });

  it('moves only after writing and keeps the session open at the new place', async () => {
    const { host, store } = await opened();
    store.addEntry(input('pending'));
    await store.moveTo('/mnt/usb');
    expect(host.names()).toEqual(['vault_save', 'vault_move', 'vault_info']);
    expect(host.calls[2].args).toEqual([null]);
    expect(titlesIn(host.files.get('/mnt/usb/vault.kdbx'))).toEqual(['pending']);
    expect(store.isOpen()).toBe(true);
    expect(store.status()).toMatchObject({ path: '/mnt/usb/vault.kdbx', configured: true });
  });
});

// ------------------------------------------------- another program's writes

describe('a file another program wrote', () => {
  const THEIRS = new TextEncoder().encode('["theirs"]');
  const CHANGED = `库文件已被其他程序修改，没有覆盖：${DEFAULT_PATH}`;

  async function changedUnderneath() {
    const ctx = await opened();
    const told: string[] = [];
    ctx.store.onChanged((reason) => told.push(reason));
    ctx.store.addEntry(input('ours'));
    await ctx.store.save();
    ctx.host.files.set(DEFAULT_PATH, THEIRS);
    return { ...ctx, told };
  }

  it('every write expects what was read or written last; a new vault expects no file', async () => {
    const { host, store } = await opened();
    store.addEntry(input('a'));
    await store.save();
    const first = host.files.get(DEFAULT_PATH)!;
    store.addEntry(input('b'));
    await store.save();
    expect(host.expectations).toEqual([tokenOf(new Uint8Array([1])), tokenOf(first)]);
    expect(store.status().saveState).toBe('saved');

    const freshHost = new FakeHost();
    await new VaultStore(freshHost, fakeSessions).create({ password: 'pw', name: '新库', path: '/v/new.kdbx' });
    expect(freshHost.expectations).toEqual(['none']);
  });

  it('is never written over: the change stays in memory, the status and the listeners say why', async () => {
    const { host, store, told } = await changedUnderneath();
    store.addEntry(input('second'));
    await store.save();
    expect(host.files.get(DEFAULT_PATH)).toBe(THEIRS);
    expect(store.status()).toMatchObject({ saveState: 'error', error: CHANGED });
    expect(told).toEqual([CHANGED]);
    expect(store.unsaved).toBe(true);
    expect(store.entries().map((e) => e.title)).toEqual(['ours', 'second']);
    // Nor moved away as this side's own.
    await expect(store.moveTo('/mnt/usb')).rejects.toBe(CHANGED);
    expect(host.files.get(DEFAULT_PATH)).toBe(THEIRS);
  });

  it('keeping both copies their content beside the vault, then writes this side and expects it from then on', async () => {
    const { host, store, told } = await changedUnderneath();
    store.addEntry(input('second'));
    await store.save();
    const kept = await store.keepBoth();
    expect(kept).not.toBeNull();
    expect(host.files.get(kept!)).toBe(THEIRS);
    expect(titlesIn(host.files.get(DEFAULT_PATH))).toEqual(['ours', 'second']);
    expect(store.status()).toMatchObject({ saveState: 'saved', error: null });
    store.addEntry(input('third'));
    await store.save();
    expect(titlesIn(host.files.get(DEFAULT_PATH))).toEqual(['ours', 'second', 'third']);
    expect(told).toHaveLength(1);
  });
});

// ------------------------------------------------- the file read ahead

describe('the file read ahead of the unlock', () => {
  // Ten bytes: the host's facts hold the first eight.
  const OLD = new Uint8Array(10).fill(1);
  const NEW_SIZE = new Uint8Array(12).fill(2);
  const SAME_SIZE = new Uint8Array(10).fill(2);
  const SAME_HEAD = Uint8Array.of(1, 1, 1, 1, 1, 1, 1, 1, 2, 2);

  /** Sessions that open only bytes ending in `last` for `password`, recording what they were given. */
  function judging(last = OLD.at(-1)!, password = 'pw') {
    const given: number[][] = [];
    const sessions: SessionFactory = {
      ...fakeSessions,
      open: async (bytes, pw) => {
        given.push([...bytes]);
        await Promise.resolve();
        if (bytes.at(-1) !== last || pw !== password) throw new WrongPasswordError();
        return fileSession();
      },
    };
    return { given, sessions };
  }

  async function readAhead(sessions = judging().sessions) {
    const host = new FakeHost();
    host.files.set(DEFAULT_PATH, OLD);
    const store = new VaultStore(host, sessions);
    store.readAhead();
    await settled();
    return { host, store };
  }

  it('reads once, after the file was found still; the unlock then only asks whether the file is the same', async () => {
    const { given, sessions } = judging();
    const warmUp = vi.fn();
    const { host, store } = await readAhead({ ...sessions, warmUp });
    // The unlock's code is run once over a made-up vault while the card waits.
    expect(warmUp).toHaveBeenCalledTimes(1);
    expect(host.names()).toEqual(['vault_info', 'vault_read']);
    host.calls = [];
    await store.open('pw');
    expect(host.names()).toEqual(['vault_info']);
    expect(given).toEqual([[...OLD]]);
    expect(store.isOpen()).toBe(true);
    expect(store.status()).toMatchObject({ path: DEFAULT_PATH, size: OLD.length, saveState: 'idle' });
    expect(store.lastUnlockMs).not.toBeNull();
  });

  it('after the card\'s look at the file, the read is the one crossing, and the memory its header names is asked for', async () => {
    const host = new FakeHost();
    host.files.set(DEFAULT_PATH, OLD);
    const memory = vi.fn((bytes: Uint8Array) => (bytes.length === OLD.length ? 256 * 1024 : null));
    const store = new VaultStore(host, { ...judging().sessions, keyMemoryKiB: memory });
    await store.probe();
    host.calls = [];
    store.readAhead();
    await settled();
    expect(host.calls).toEqual([{ cmd: 'vault_read', args: [DEFAULT_PATH] }, { cmd: 'argon2_prepare', args: [256 * 1024] }]);
    // Typing after a while asks again, from what was read.
    store.prepareKeyAgain();
    await store.open('pw');
    expect(host.names()).toEqual(['vault_read', 'argon2_prepare', 'argon2_prepare', 'vault_info']);
    expect(memory).toHaveBeenCalledTimes(1);
    // The unlock used the bytes: nothing is asked for again.
    store.close();
    host.calls = [];
    store.prepareKeyAgain();
    expect(host.names()).toEqual([]);
  });

  it.each<[string, (host: FakeHost) => void]>([
    ['another size', (host) => host.files.set(DEFAULT_PATH, NEW_SIZE)],
    ['the same size and first bytes, a later time', (host) => {
      host.files.set(DEFAULT_PATH, SAME_HEAD);
      host.times.set(DEFAULT_PATH, 1_700_000_000_001);
    }],
    ['the same size and time, other first bytes', (host) => host.files.set(DEFAULT_PATH, SAME_SIZE)],
    ['the same size, time and first bytes: another file put in its place', (host) => host.files.set(DEFAULT_PATH, SAME_HEAD)],
  ])('a file changed before the click (%s) opens as changed, even when only its password opens it', async (_what, change) => {
    // The new file has another password: the old bytes would not open with it.
    const { given, sessions } = judging(2, 'new');
    const { host, store } = await readAhead(sessions);
    change(host);
    host.calls = [];
    await store.open('new');
    expect(host.names()).toEqual(['vault_info', 'vault_read']);
    expect(given.at(-1)?.at(-1)).toBe(2);
    expect(store.status().size).toBe(host.files.get(DEFAULT_PATH)!.length);
  });

  it('a file changed before the click that the password opened as it was: its new bytes are opened', async () => {
    const { given, sessions } = judging();
    const { host, store } = await readAhead(sessions);
    const changed = new Uint8Array(16).fill(1);
    host.files.set(DEFAULT_PATH, changed);
    await store.open('pw');
    expect(given).toEqual([[...OLD], [...changed]]);
    expect(store.status().size).toBe(changed.length);
  });

  it.each<[string, (host: FakeHost) => void]>([
    ['the read fails', (host) => host.fail('vault_read', '读取库文件失败', 1)],
    ['the file information fails', (host) => host.fail('vault_info', '读取库文件信息失败', 1)],
    ['the file changes while it is read', (host) => {
      host.duringRead = () => host.times.set(DEFAULT_PATH, 1_700_000_000_001);
    }],
    ['the file was changed in the future', (host) => host.times.set(DEFAULT_PATH, Date.now() + 60_000)],
    ['there is no file', (host) => host.files.delete(DEFAULT_PATH)],
    ['outside the host', (host) => {
      host.inHost = false;
    }],
  ])('nothing is kept when %s, and the unlock reads the file itself', async (_what, setup) => {
    const host = new FakeHost();
    host.files.set(DEFAULT_PATH, OLD);
    setup(host);
    const store = new VaultStore(host, judging().sessions);
    store.readAhead();
    await settled();
    host.inHost = true;
    host.files.set(DEFAULT_PATH, OLD);
    host.calls = [];
    await store.open('pw');
    expect(host.names()).toEqual(['vault_info', 'vault_read']);
    expect(store.isOpen()).toBe(true);
  });

  it('a file changed moments ago is read only once it has been still for a while', async () => {
    const host = new FakeHost();
    host.files.set(DEFAULT_PATH, OLD);
    host.times.set(DEFAULT_PATH, Date.now() - STILL_MS + 40);
    const store = new VaultStore(host, judging().sessions);
    store.readAhead();
    await settled();
    expect(host.count('vault_read')).toBe(0);
    await new Promise((resolve) => setTimeout(resolve, 60));
    await settled();
    expect(host.count('vault_read')).toBe(1);
  });

  it.each<[string, (store: VaultStore) => Promise<unknown> | void]>([
    ['a lock', (store) => store.close()],
    ['a switch', (store) => store.switchPath(null)],
  ])('%s closes the session, which zeroes its secrets', async (_what, act) => {
    const { store } = await opened();
    const session = store.session();
    const close = vi.fn();
    Object.assign(session, { close });
    await act(store);
    expect(close).toHaveBeenCalledTimes(1);
  });

  it.each<[string, (store: VaultStore) => Promise<unknown> | void]>([
    ['a lock', (store) => store.close()],
    ['a switch', (store) => store.switchPath(null)],
    ['a move', (store) => store.moveTo('/mnt/usb').then(() => store.close())],
    ['a session without a file', (store) => store.attach(fileSession(), '预览')],
    ['an unlock that used them', (store) => store.open('pw')],
    ['a failed unlock that used them', (store) => expect(store.open('wrong')).rejects.toThrow(new WrongPasswordError())],
  ])('%s drops the bytes: the next unlock reads the file again', async (_what, act) => {
    const { host, store } = await readAhead();
    await act(store);
    host.calls = [];
    await store.open('pw');
    expect(host.names()).toContain('vault_read');
  });

  it('a read ahead still running at the click is waited for, not repeated', async () => {
    const host = new FakeHost();
    host.files.set(DEFAULT_PATH, OLD);
    const store = new VaultStore(host, judging().sessions);
    store.readAhead();
    // The read has started (its vault_info sent), not ended.
    while (host.count('vault_read') === 0) await Promise.resolve();
    await store.open('pw');
    expect(host.count('vault_read')).toBe(1);
    expect(store.isOpen()).toBe(true);
  });

  it.each<[string, (host: FakeHost) => void, string | WrongPasswordError]>([
    ['a wrong password', () => {}, new WrongPasswordError()],
    ['a failed check at the click', (host) => host.fail('vault_info', '读取库文件信息失败', 1), '读取库文件信息失败'],
    ['a file gone at the click', (host) => host.files.delete(DEFAULT_PATH), `找不到库文件：${DEFAULT_PATH}`],
  ])('%s fails the unlock as without the read ahead, and nothing in the store changes', async (_what, setup, error) => {
    let running = 0;
    let overlapped = false;
    const slow: SessionFactory = {
      ...fakeSessions,
      open: async (_bytes, pw) => {
        overlapped ||= running > 0;
        running += 1;
        await settled();
        running -= 1;
        if (pw !== 'pw') throw new WrongPasswordError();
        return fileSession();
      },
    };
    const { host, store } = await readAhead(slow);
    setup(host);
    const before = store.status();
    const password = error instanceof WrongPasswordError ? 'wrong' : 'pw';
    await expect(store.open(password)).rejects.toThrow(error);
    expect(store.isOpen()).toBe(false);
    expect(store.status()).toEqual(before);
    // The session opened from the bytes read ahead had ended before the failure was told.
    expect(running).toBe(0);
    expect(overlapped).toBe(false);
  });
});
