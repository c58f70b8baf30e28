import { createHash } from 'node:crypto';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import type { BackupRun, MoveReport, SaveResult, VaultInfo, VaultRead } from '../host';
import { MemorySession } from './memory-session';
import { CHEAP_KDF, setUpVaultEngine } from './engine-node';
import { VaultSession } from './kdbx-session';
import { WrongPasswordError, type CreateVaultOptions, type EntryInput, type VaultSessionApi } from './session';
import { STILL_MS, VaultStore, samePath, type LockHold, type SessionFactory, type StoreHost, type VaultStatus } from './store';

// ------------------------------------------------------------------ fakes

const tokenOf = (bytes: Uint8Array): string => createHash('sha256').update(bytes).digest('hex');

const DATA_DIR = '/home/zoë/Library/Application Support/Kestrelane密码管理';
const DEFAULT_PATH = `${DATA_DIR}/vault.kdbx`;

interface Call {
  cmd: string;
  args: unknown[];
}

/**
 * Names compare as on the Mac's file system: composed and decomposed forms are
 * one file. Every file put in is a file of its own, as a new inode would be.
 */
class FileMap extends Map<string, Uint8Array> {
  private static made = 0;
  private readonly inodes = new Map<string, number>();
  private static key(path: string): string {
    return path.normalize('NFC').replace(/\/+$/, '');
  }
  inode(path: string): number | undefined {
    return this.inodes.get(FileMap.key(path));
  }
  override get(path: string) {
    return super.get(FileMap.key(path));
  }
  override set(path: string, bytes: Uint8Array) {
    this.inodes.set(FileMap.key(path), ++FileMap.made);
    return super.set(FileMap.key(path), bytes);
  }
  override has(path: string) {
    return super.has(FileMap.key(path));
  }
  override delete(path: string) {
    return super.delete(FileMap.key(path));
  }
}

/** The bridge in miniature: a few files, the recorded location, and commands that can be told to fail. */
class FakeHost implements StoreHost {
  inHost = true;
  calls: Call[] = [];
  files = new FileMap();
  recorded: string | null = null;
  backupError: string | null = null;
  /** The next save lands cut short, as a fault between page and disk would leave it. */
  mangleNextSave = false;
  /** Modification times by path; a file without one was last changed long ago. */
  times = new Map<string, number>();
  /** The `expected` of each replacing write and move, in order. */
  expectations: Array<string | null> = [];
  /** Runs inside the next read, before its bytes are taken: a change while the file is read. */
  duringRead: (() => void) | null = null;
  private failing = new Map<string, { message: string; times: number }>();

  /** The next `times` calls of `cmd` reject with `message` (as the bridge does: a plain string). */
  fail(cmd: string, message: string, times = Infinity): void {
    this.failing.set(cmd, { message, times });
  }

  heal(cmd: string): void {
    this.failing.delete(cmd);
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  private async call<T>(cmd: string, args: unknown[], body: () => T): Promise<T> {
    this.calls.push({ cmd, args });
    await Promise.resolve();
    const f = this.failing.get(cmd);
    if (f && f.times > 0) {
      f.times -= 1;
      throw f.message;
    }
    return body();
  }

  private currentPath(): string {
    return this.recorded ?? DEFAULT_PATH;
  }

  private info(path: string, configured: boolean): VaultInfo {
    const bytes = this.files.get(path);
    const head = bytes ? [...bytes.subarray(0, 8)].map((b) => b.toString(16).padStart(2, '0')).join('') : null;
    return {
      path,
      exists: bytes !== undefined,
      size: bytes?.length ?? 0,
      modifiedAt: bytes ? this.times.get(path) ?? 1_700_000_000_000 : null,
      configured,
      kind: bytes ? 'file' : null,
      head,
      identity: bytes ? `${this.files.inode(path)}:${bytes.length}:${this.times.get(path) ?? 1_700_000_000_000}` : null,
    };
  }

  private backupRunAnswer(): BackupRun {
    const status = { configured: true, auto: true, dir: '/backup', keepVersions: 10, lastAt: null, lastError: this.backupError, stale: false };
    return { status, outcome: null, skipped: null, error: this.backupError };
  }

  vaultInfo(path?: string | null): Promise<VaultInfo> {
    return this.call('vault_info', [path], () => (path?.trim() ? this.info(path.trim(), false) : this.info(this.currentPath(), this.recorded !== null)));
  }
  vaultRead(path?: string | null): Promise<Uint8Array> {
    return this.vaultReadFile(path).then((read) => read.bytes);
  }
  vaultReadFile(path?: string | null): Promise<VaultRead> {
    return this.call('vault_read', [path], () => {
      const p = path ?? this.currentPath();
      // As the host does: the facts of the file as it was opened, before its bytes are read.
      const { identity } = this.info(p, false);
      this.duringRead?.();
      this.duringRead = null;
      const bytes = this.files.get(p);
      if (!bytes) throw `库文件不存在：${p}`;
      return { bytes, identity: identity ?? null };
    });
  }
  /** As the host holds a replacing write to what the page expects there; the copy kept of other content, if asked. */
  private checkExpected(path: string, expected: string | null | undefined, keepTheirs = false): string | null {
    this.expectations.push(expected ?? null);
    const onDisk = this.files.get(path);
    if (expected == null || onDisk === undefined || tokenOf(onDisk) === expected) return null;
    if (!keepTheirs) throw `库文件已被其他程序修改，没有覆盖：${path}`;
    const kept = `${path.replace(/\.kdbx$/, '')}-其他程序的版本-${this.count('vault_save')}.kdbx`;
    this.files.set(kept, onDisk);
    return kept;
  }
  vaultWrite(bytes: Uint8Array, path?: string | null, expected?: string | null): Promise<number> {
    return this.call('vault_write', [bytes, path], () => {
      this.checkExpected(path ?? this.currentPath(), expected);
      this.files.set(path ?? this.currentPath(), bytes);
      return bytes.length;
    });
  }
  vaultSave(bytes: Uint8Array, path?: string | null, expected?: string | null, keepTheirs?: boolean): Promise<SaveResult> {
    return this.call('vault_save', [bytes, path], () => {
      const keptCopy = this.checkExpected(path ?? this.currentPath(), expected, keepTheirs);
      const landed = this.mangleNextSave ? bytes.slice(0, bytes.length - 40) : bytes;
      this.mangleNextSave = false;
      this.files.set(path ?? this.currentPath(), landed);
      return { bytes: bytes.length, localVersion: null, backup: this.backupRunAnswer(), keptCopy, token: tokenOf(landed) };
    });
  }
  vaultSetPath(path: string | null): Promise<VaultInfo> {
    return this.call('vault_set_path', [path], () => {
      this.recorded = path;
      return this.info(this.currentPath(), path !== null);
    });
  }
  vaultDefaultPath(): Promise<string> {
    return this.call('vault_default_path', [], () => DEFAULT_PATH);
  }
  vaultMove(dir: string, expected?: string | null): Promise<MoveReport> {
    return this.call('vault_move', [dir], () => {
      const from = this.currentPath();
      this.checkExpected(from, expected);
      const to = `${dir}/vault.kdbx`;
      this.files.set(to, this.files.get(from)!);
      this.files.delete(from);
      this.recorded = to;
      return { path: to, versions: 0 };
    });
  }
  backupRun(manual: boolean): Promise<BackupRun> {
    return this.call('backup_run', [manual], () => this.backupRunAnswer());
  }
  vaultRecover(bytes: Uint8Array): Promise<string> {
    return this.call('vault_recover', [bytes], () => {
      const path = `/data/恢复副本-${this.count('vault_recover')}.kdbx`;
      this.files.set(path, bytes);
      return path;
    });
  }
  /** The auto-lock's owner, as the store sees it: its pause and its resume, in order with the commands. */
  readonly lockHold: LockHold = {
    pause: () => this.call('lock_pause', [], () => undefined),
    resume: () => this.call('lock_resume', [], () => undefined),
  };
  reportError(message: string): void {
    this.calls.push({ cmd: 'report_error', args: [message] });
  }
  painted?: () => Promise<void>;
}

/** A memory session that pretends to have a file: its bytes are its entries as JSON. */
function fileSession(entries: EntryInput[] = []): VaultSessionApi {
  const s = new MemorySession('测试库', entries, []);
  return Object.assign(s, {
    persistable: true,
    toBytes: async () => new TextEncoder().encode(JSON.stringify(s.entries().map((e) => e.title))),
  });
}

function titlesIn(bytes: Uint8Array | undefined): string[] {
  return JSON.parse(new TextDecoder().decode(bytes));
}

const fakeSessions: SessionFactory = {
  create: async (_options: CreateVaultOptions) => fileSession(),
  open: async () => fileSession(),
};

/** Lets every pending promise chain run out. */
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

const input = (title: string, group = ''): EntryInput => ({ title, userName: '', password: '', url: '', notes: '', group });

function storeOnFile() {
  const host = new FakeHost();
  host.files.set(DEFAULT_PATH, new Uint8Array([1]));
  const store = new VaultStore(host, fakeSessions);
  return { host, store };
}

async function opened() {
  const ctx = storeOnFile();
  await ctx.store.open('pw');
  ctx.host.calls = [];
  return ctx;
}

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

// ------------------------------------------------------ changes, queries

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

  it('is not rebuilt: the rebuild stops before the session or the file changes', async () => {
    setUpVaultEngine();
    const file = await VaultSession.create({ name: '库', password: 'old', preset: '均衡', groups: [] }, CHEAP_KDF);
    const host = new FakeHost();
    host.files.set(DEFAULT_PATH, await file.toBytes());
    const store = new VaultStore(host);
    await store.open('old');
    const live = store.session();
    const other = await VaultSession.create({ name: '别的', password: 'old', preset: '均衡', groups: [] }, CHEAP_KDF);
    const theirs = await other.toBytes();
    host.files.set(DEFAULT_PATH, theirs);
    await expect(store.changeMasterPassword('old', 'new')).rejects.toThrow(CHANGED);
    expect(host.files.get(DEFAULT_PATH)).toBe(theirs);
    expect(store.session()).toBe(live);
    expect(store.status()).toMatchObject({ saveState: 'error', error: CHANGED });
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

  async function opensWith(bytes: Uint8Array | undefined, password: string): Promise<boolean> {
    try {
      await VaultSession.open(bytes!, password);
      return true;
    } catch (err) {
      if (err instanceof WrongPasswordError) return false;
      throw err;
    }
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
    expect(store.status()).toMatchObject({ saveState: 'error', error: text });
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
    expect(store.status().saveState).toBe('error');
    expect(store.status().error).toMatch(/^写盘之后回读校验失败：/);
    expect(await opensWith(await store.session().toBytes(), 'old')).toBe(true);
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
