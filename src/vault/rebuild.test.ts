import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { CHEAP_KDF, setUpVaultEngine } from './engine-node';
import { VaultSession } from './kdbx-session';
import { WrongPasswordError, type VaultSessionApi } from './session';
import { FileChangedError, RebuildUnansweredError, VaultStore, type SessionFactory } from './store';
import { DEFAULT_PATH, FakeHost, input } from './testing';

async function opensWith(bytes: Uint8Array | undefined, password: string): Promise<boolean> {
  try {
    await VaultSession.open(bytes!, password);
    return true;
  } catch (err) {
    if (err instanceof WrongPasswordError) return false;
    throw err;
  }
}

// -------------------------------------------------------- guarded rebuild

describe('guarded rebuild', () => {
  beforeAll(() => {
    setUpVaultEngine();
  });

  const REARM = [{ cmd: 'lock_resume', args: [] }];

  /** A real vault file with a cheap KDF outside the presets, opened in a store. */
  async function vaultOnDisk(kdf = CHEAP_KDF, sessions?: SessionFactory) {
    const file = await VaultSession.create({ name: '库', password: 'old', preset: '均衡', groups: ['办公'] }, kdf);
    file.createEntry(input('a', '办公'));
    file.createEntry(input('b'));
    const host = new FakeHost();
    const original = await file.toBytes();
    host.files.set(DEFAULT_PATH, original);
    const store = new VaultStore(host, sessions);
    store.holdLockWith(host.lockHold);
    await store.open('old');
    host.calls = [];
    return { host, store, original, live: store.session() };
  }

  it('proves, writes and reads back, between disarming and re-arming the lock', async () => {
    const { host, store } = await vaultOnDisk();
    await store.changeMasterPassword('old', 'new');
    expect(host.names()).toEqual(['lock_pause', 'backup_run', 'vault_read', 'vault_save', 'vault_read', 'lock_resume']);
    expect(host.calls.slice(-1)).toEqual(REARM);
    expect(await opensWith(host.files.get(DEFAULT_PATH), 'new')).toBe(true);
    expect(store.status()).toMatchObject({ saveState: 'saved', error: null });
  });

  it('refuses a wrong current password without changing anything, and re-arms the lock', async () => {
    const { host, store, original, live } = await vaultOnDisk();
    await expect(store.changePreset('wrong', '流畅')).rejects.toThrow(new WrongPasswordError());
    expect(host.files.get(DEFAULT_PATH)).toBe(original);
    expect(store.session()).toBe(live);
    expect(live.header().preset).toBeNull();
    expect(host.names()).toEqual(['lock_pause', 'backup_run', 'vault_read', 'lock_resume']);
    expect(host.calls.slice(-1)).toEqual(REARM);
  });

  it('returns to the old session when the commit fails, so a later write keeps the old password', async () => {
    const { host, store, original } = await vaultOnDisk();
    host.fail('vault_save', '写入库文件失败：/x（Input/output error (os error 5)）');
    const text = '重建后的库没能写进磁盘：写入库文件失败：/x（Input/output error (os error 5)）';
    await expect(store.changeMasterPassword('old', 'new')).rejects.toThrow(text);
    // The session and the file agree again: nothing is pending, so no alarm.
    expect(store.status()).toMatchObject({ saveState: 'idle', error: null });
    expect(store.unsaved).toBe(false);
    expect(host.calls.filter((c) => c.cmd === 'report_error')).toEqual([{ cmd: 'report_error', args: [text] }]);
    expect(host.calls.slice(-1)).toEqual(REARM);
    expect(host.files.get(DEFAULT_PATH)).toBe(original);

    host.heal('vault_save');
    await store.save();
    expect(await opensWith(host.files.get(DEFAULT_PATH), 'old')).toBe(true);
    expect(store.entries().map((e) => e.title).sort()).toEqual(['a', 'b']);
  });

  it('puts the old bytes back when the read-back fails', async () => {
    const { host, store, original } = await vaultOnDisk();
    host.mangleNextSave = true;
    const failure = store.changeMasterPassword('old', 'new');
    await expect(failure).rejects.toThrow(/^写盘之后回读校验失败：/);
    expect(host.names()).toEqual(['lock_pause', 'backup_run', 'vault_read', 'vault_save', 'vault_read', 'vault_write', 'report_error', 'lock_resume']);
    expect(host.calls[5].args).toEqual([original, DEFAULT_PATH]);
    expect(host.files.get(DEFAULT_PATH)).toBe(original);
    expect(store.status()).toMatchObject({ saveState: 'idle', error: null });
    expect(await opensWith(await store.session().toBytes(), 'old')).toBe(true);
  });

  it('says the disk lacks the session when the old bytes could not be put back after a failed read-back', async () => {
    const { host, store } = await vaultOnDisk();
    host.mangleNextSave = true;
    host.fail('vault_write', '磁盘已满');
    await expect(store.changeMasterPassword('old', 'new')).rejects.toThrow(/^写盘之后回读校验失败：/);
    expect(store.status().saveState).toBe('error');
    expect(store.status().error).toMatch(/^写盘之后回读校验失败：/);
    expect(store.unsaved).toBe(true);
  });

  /** Sessions the rebuild opens, each with a spy on its close. */
  function countedSessions() {
    const opened: { session: VaultSessionApi; closed: () => number }[] = [];
    const sessions: SessionFactory = {
      create: (options) => VaultSession.create(options),
      open: async (bytes, password) => {
        const s = await VaultSession.open(bytes, password);
        let n = 0;
        const close = s.close.bind(s);
        Object.assign(s, { close: () => { n += 1; close(); } });
        opened.push({ session: s, closed: () => n });
        return s;
      },
    };
    return { sessions, opened };
  }

  it.each<[string, (host: FakeHost) => void, number]>([
    // the one over the old file, the verifying one, the read-back one
    ['it succeeds', () => {}, 0],
    ['the commit fails', (host) => host.fail('vault_save', '磁盘已满'), 1],
    ['the read-back fails', (host) => { host.mangleNextSave = true; }, 1],
  ])('closes every session it opened but the live one when %s', async (_label, arrange, kept) => {
    const { sessions, opened } = countedSessions();
    const { host, store } = await vaultOnDisk(CHEAP_KDF, sessions);
    const live = store.session();
    opened.length = 0;
    arrange(host);
    await store.changeMasterPassword('old', 'new').catch(() => {});
    const open = opened.filter((o) => o.closed() === 0).map((o) => o.session);
    // On a failure the session over the old file became the live one; the changed one is let go.
    expect(open).toEqual(kept ? [store.session()] : []);
    expect(store.session()).toBe(kept ? opened[0]!.session : live);
  });

  // Step 5 fails before anything is written: the live session already carries
  // the change, so it must be swapped for the old one, or the next normal
  // write would put the unverified change on disk.
  const entryOnNewPassword: SessionFactory = {
    create: (options) => VaultSession.create(options),
    open: async (bytes, password) => {
      const s = await VaultSession.open(bytes, password);
      if (password === 'new') s.createEntry(input('stray'));
      return s;
    },
  };
  it.each([
    ['toBytes() fails', undefined, (live: VaultSessionApi) => Object.assign(live, { toBytes: () => Promise.reject(new Error('压缩失败')) }), '压缩失败'],
    ['the check fails', entryOnNewPassword, () => {}, '重建后读出的条目是 3 条，改动前是 2 条，已放弃写入'],
  ])('returns to the old password when %s, writing nothing', async (_label, sessions, arrange, message) => {
    const { host, store, original, live } = await vaultOnDisk(CHEAP_KDF, sessions);
    arrange(live);
    await expect(store.changeMasterPassword('old', 'new')).rejects.toThrow(new Error(message));
    expect(host.names()).toEqual(['lock_pause', 'backup_run', 'vault_read', 'lock_resume']);
    expect(host.files.get(DEFAULT_PATH)).toBe(original);
    expect(store.session()).not.toBe(live);
    store.addEntry(input('later'));
    await store.save();
    expect(await opensWith(host.files.get(DEFAULT_PATH), 'old')).toBe(true);
    expect(await opensWith(host.files.get(DEFAULT_PATH), 'new')).toBe(false);
  });

  it('keeps a foreign KDF outside the presets after a failed commit of a preset change', async () => {
    const foreign = { ...CHEAP_KDF, iterations: 2 };
    const { host, store } = await vaultOnDisk(foreign);
    const before = store.session().header();
    expect(before).toMatchObject({ memoryMiB: 0.0625, iterations: 2, parallelism: 1, preset: null });
    host.fail('vault_save', '磁盘已满');
    await expect(store.changePreset('old', '流畅')).rejects.toThrow('重建后的库没能写进磁盘：磁盘已满');
    expect(store.session().header()).toEqual(before);
  });

  it('refuses a second rebuild while one runs, and a lock waits for it instead of writing in between', async () => {
    const { host, store } = await vaultOnDisk();
    const first = store.changeMasterPassword('old', 'new');
    expect(store.rebuildRunning).toBe(true);
    await expect(store.changePreset('old', '流畅')).rejects.toThrow('已经在重建库了，请等它完成');
    // A lock writes first, then closes: the write must not land in the middle.
    const locking = store.save().then(() => store.close());
    await first;
    await locking;
    expect(store.rebuildRunning).toBe(false);
    expect(host.names()).toEqual([
      'lock_pause', 'backup_run', 'vault_read', 'vault_save', 'vault_read', 'lock_resume', 'vault_save',
    ]);
    expect(await opensWith(host.files.get(DEFAULT_PATH), 'new')).toBe(true);
    expect(store.isOpen()).toBe(false);
  });

  it('refuses changes while a rebuild runs, so a failed rebuild cannot drop them unseen', async () => {
    const { host, store } = await vaultOnDisk();
    host.fail('vault_save', '磁盘已满');
    const rebuilding = store.changeMasterPassword('old', 'new');
    expect(() => store.addEntry(input('during'))).toThrow('正在重建库，完成后再改');
    expect(() => store.renameGroup('办公', '工作')).toThrow('正在重建库，完成后再改');
    await expect(rebuilding).rejects.toThrow('磁盘已满');
    store.addEntry(input('after'));
    expect(store.entries().map((e) => e.title)).toContain('after');
  });

  it('does not rebuild over changes that never reached the disk', async () => {
    const { host, store } = await vaultOnDisk();
    host.fail('vault_save', '磁盘已满');
    store.addEntry(input('unsaved'));
    await store.save();
    host.calls = [];
    await expect(store.changeMasterPassword('old', 'new')).rejects.toThrow('还有改动没能写进磁盘，先不重建：磁盘已满');
    expect(store.entries().map((e) => e.title)).toContain('unsaved');
    expect(host.names()).toEqual(['lock_pause', 'vault_save', 'report_error', 'lock_resume']);
  });
});

describe('a file another program wrote', () => {
  const CHANGED = `库文件已被其他程序修改，没有覆盖：${DEFAULT_PATH}`;

  /** A store with a real vault file (password "old") open. */
  async function openOnDisk() {
    setUpVaultEngine();
    const file = await VaultSession.create({ name: '库', password: 'old', preset: '均衡', groups: [] }, CHEAP_KDF);
    const host = new FakeHost();
    host.files.set(DEFAULT_PATH, await file.toBytes());
    const store = new VaultStore(host);
    await store.open('old');
    return { host, store };
  }

  async function changedUnderneath() {
    const { host, store } = await openOnDisk();
    const told: string[] = [];
    store.onChanged((reason) => told.push(reason));
    const other = await VaultSession.create({ name: '别的', password: 'old', preset: '均衡', groups: [] }, CHEAP_KDF);
    const theirs = await other.toBytes();
    host.files.set(DEFAULT_PATH, theirs);
    return { host, store, theirs, told };
  }

  it('is not rebuilt: the rebuild stops before the session, the file or the save flag changes', async () => {
    const { host, store, theirs } = await changedUnderneath();
    const live = store.session();
    const failure = store.changeMasterPassword('old', 'new');
    await expect(failure).rejects.toThrow(CHANGED);
    await expect(failure).rejects.toBeInstanceOf(FileChangedError);
    expect(host.files.get(DEFAULT_PATH)).toBe(theirs);
    expect(store.session()).toBe(live);
    expect(store.status()).toMatchObject({ saveState: 'idle', error: null });
    expect(store.unsaved).toBe(false);
  });

  it('with changes pending, stops at their refused write, which the flag shows, as another program\'s doing', async () => {
    const { host, store, theirs, told } = await changedUnderneath();
    store.addEntry(input('ours'));
    await store.save();
    expect(told).toEqual([CHANGED]);
    const failure = store.changePreset('old', '流畅');
    await expect(failure).rejects.toBeInstanceOf(FileChangedError);
    await expect(failure).rejects.toThrow(`还有改动没能写进磁盘，先不重建：${CHANGED}`);
    expect(host.files.get(DEFAULT_PATH)).toBe(theirs);
    expect(store.status()).toMatchObject({ saveState: 'error', error: CHANGED });
  });

  it('written between the proof and the write: the commit is refused, the session keeps the old password and the flag stays', async () => {
    const { host, store } = await openOnDisk();
    host.fail('vault_save', CHANGED);
    const failure = store.changeMasterPassword('old', 'new');
    await expect(failure).rejects.toBeInstanceOf(FileChangedError);
    await expect(failure).rejects.toThrow(`重建后的库没能写进磁盘：${CHANGED}`);
    expect(store.status()).toMatchObject({ saveState: 'idle', error: null });
    expect(await opensWith(await store.session().toBytes(), 'old')).toBe(true);
  });

  it.each<[string, (store: VaultStore) => Promise<unknown>, number]>([
    ['a lock and an unlock', async (store) => { store.close(); await store.open('old'); }, 1],
    ['a switch to another file', (store) => store.switchPath('/elsewhere/vault.kdbx'), 0],
    ['a new vault elsewhere', (store) => store.create({ password: 'p', name: '新', path: '/elsewhere/new.kdbx' }), 0],
  ])('the copy is named beside its own vault only: after %s', async (_label, then, named) => {
    const { store } = await changedUnderneath();
    await expect(store.changeMasterPassword('old', 'new')).rejects.toBeInstanceOf(FileChangedError);
    await store.keepBoth();
    await then(store);
    expect(store.theirsCopies()).toHaveLength(named);
  });

  it('after keeping both, the rebuild goes through, and the copy is named until the page ends', async () => {
    const { host, store, theirs } = await changedUnderneath();
    await expect(store.changeMasterPassword('old', 'new')).rejects.toBeInstanceOf(FileChangedError);
    const kept = await store.keepBoth();
    expect(host.files.get(kept!)).toBe(theirs);
    expect(store.theirsCopies()).toEqual([kept]);
    await store.changeMasterPassword('old', 'new');
    expect(await opensWith(host.files.get(DEFAULT_PATH), 'new')).toBe(true);
  });
});

describe('a rebuild whose write the disk answers after the bound', () => {
  const SILENT = '磁盘没有回应…保存库文件在 120 秒内没有完成';

  afterEach(() => {
    vi.useRealTimers();
  });

  /**
   * A store over a real vault (password "old") whose host holds the next
   * save until the test lets it go or fails it. The clock is the test's
   * from the moment the save is handed over (the key derivations before it
   * run on the real one).
   */
  async function heldOnDisk() {
    setUpVaultEngine();
    const file = await VaultSession.create({ name: '库', password: 'old', preset: '均衡', groups: ['办公'] }, CHEAP_KDF);
    file.createEntry(input('a', '办公'));
    const host = new FakeHost();
    host.files.set(DEFAULT_PATH, await file.toBytes());
    const store = new VaultStore(host);
    await store.open('old');
    const told: string[] = [];
    store.onChanged((reason) => told.push(reason));
    const save = host.vaultSave.bind(host);
    let release!: () => void;
    let refuse!: (reason: string) => void;
    let sent!: () => void;
    const handed = new Promise<void>((resolve) => (sent = resolve));
    host.vaultSave = (...args) => {
      host.vaultSave = save;
      vi.useFakeTimers();
      sent();
      return new Promise((resolve, reject) => {
        release = () => resolve(save(...args));
        refuse = reject;
      });
    };
    /** The rebuild, past its bound: what it threw. */
    const unanswered = async (run: Promise<void>) => {
      const thrown = run.then(() => null, (err: unknown) => err);
      await handed;
      await vi.advanceTimersByTimeAsync(120_000);
      const err = await thrown;
      vi.useRealTimers();
      expect(err).toBeInstanceOf(RebuildUnansweredError);
      return err as RebuildUnansweredError;
    };
    return { host, store, told, unanswered, release: () => release(), refuse: (r: string) => refuse(r) };
  }

  it('landed late: the rebuilt session is the open one, and the next save goes without a question in the new password', async () => {
    const c = await heldOnDisk();
    const original = c.host.files.get(DEFAULT_PATH);
    const err = await c.unanswered(c.store.changeMasterPassword('old', 'new'));
    expect(err.message).toBe(`重建后的库还没写完：${SILENT}。库文件可能稍后才写好，磁盘回应之前库不能改动，结果出来会再告诉你`);
    // Meanwhile: the file is the old one, the flag says a write is out, nothing may change.
    expect(c.host.files.get(DEFAULT_PATH)).toBe(original);
    expect(c.store.status().saveState).toBe('saving');
    expect(c.store.rebuildUnanswered).toBe(true);
    expect(() => c.store.addEntry(input('meanwhile'))).toThrow('正在重建库，完成后再改');
    await expect(c.store.changePreset('old', '流畅')).rejects.toThrow('已经在重建库了，请等它完成');

    c.release();
    await expect(err.answer).resolves.toEqual({ landed: true });
    expect(c.store.rebuildUnanswered).toBe(false);
    expect(c.store.status()).toMatchObject({ saveState: 'saved', error: null });
    expect(await opensWith(await c.store.session().toBytes(), 'new')).toBe(true);

    c.store.addEntry(input('after'));
    await c.store.save();
    expect(c.told).toEqual([]);
    expect(c.store.status().saveState).toBe('saved');
    const onDisk = await VaultSession.open(c.host.files.get(DEFAULT_PATH)!, 'new');
    expect(onDisk.entries().map((e) => e.title).sort()).toEqual(['a', 'after']);
  });

  it('failed late: the old password stays, the flag goes back, and the next save keeps it', async () => {
    const c = await heldOnDisk();
    const err = await c.unanswered(c.store.changeMasterPassword('old', 'new'));
    c.refuse('写入库文件失败：/x（磁盘已满）');
    await expect(err.answer).resolves.toEqual({ landed: false, reason: '重建后的库没能写进磁盘：写入库文件失败：/x（磁盘已满）' });
    expect(c.store.status()).toMatchObject({ saveState: 'idle', error: null });
    c.store.addEntry(input('after'));
    await c.store.save();
    expect(c.told).toEqual([]);
    expect(await opensWith(c.host.files.get(DEFAULT_PATH), 'old')).toBe(true);
  });

  it('landed late but not as verified: read back, the old bytes go back and the old password stays', async () => {
    const c = await heldOnDisk();
    const original = c.host.files.get(DEFAULT_PATH);
    const err = await c.unanswered(c.store.changeMasterPassword('old', 'new'));
    c.host.mangleNextSave = true;
    c.release();
    const late = await err.answer;
    expect(late.landed).toBe(false);
    expect(late.landed ? '' : late.reason).toMatch(/^写盘之后回读校验失败：/);
    expect(c.host.files.get(DEFAULT_PATH)).toBe(original);
    expect(c.store.status()).toMatchObject({ saveState: 'idle', error: null });
    c.store.addEntry(input('after'));
    await c.store.save();
    expect(c.told).toEqual([]);
    expect(await opensWith(c.host.files.get(DEFAULT_PATH), 'old')).toBe(true);
  });

  it('while its answer is out, what it carries goes to a recovery copy in the new password, also once the vault is locked', async () => {
    const c = await heldOnDisk();
    const err = await c.unanswered(c.store.changeMasterPassword('old', 'new'));
    expect(c.store.writeOut).toBe(true);
    c.store.close();
    const copy = await c.store.keepUnanswered();
    expect(copy).toBe('/data/恢复副本-1.kdbx');
    const kept = await VaultSession.open(c.host.files.get(copy!)!, 'new');
    expect(kept.entries().map((e) => e.title)).toEqual(['a']);
    c.refuse('写入库文件失败：/x（磁盘已满）');
    await err.answer;
    // Its answer is in: nothing is out any more, and nothing more is copied.
    expect(c.store.writeOut).toBe(false);
    await expect(c.store.keepUnanswered()).resolves.toBeNull();
  });

  it('landed after the vault was locked: the answer still says the file takes the new password', async () => {
    const c = await heldOnDisk();
    const err = await c.unanswered(c.store.changeMasterPassword('old', 'new'));
    c.store.close();
    c.release();
    await expect(err.answer).resolves.toEqual({ landed: true });
    await c.store.open('new');
    expect(c.store.entries().map((e) => e.title)).toEqual(['a']);
  });
});
