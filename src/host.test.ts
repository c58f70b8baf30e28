// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type HostModule = typeof import('./host');

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/** A stand-in for the host's injected bridge object. */
function fakeBridge(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const calls: Call[] = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const bridge = {
    calls,
    handlers,
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args });
      return answer(cmd, args);
    }),
    listen: vi.fn((event: string, handler: (p: unknown) => void) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)!.delete(handler);
    }),
    emit(event: string, payload: unknown) {
      for (const h of [...(handlers.get(event) ?? [])]) h(payload);
    },
  };
  return bridge;
}

async function loadHost(bridge?: ReturnType<typeof fakeBridge>): Promise<HostModule> {
  vi.resetModules();
  if (bridge) window.__KESTRELANE__ = bridge;
  else delete window.__KESTRELANE__;
  return import('./host');
}

function setQuery(search: string): void {
  window.history.replaceState(null, '', '/index.html' + search);
}

beforeEach(() => {
  setQuery('');
});

afterEach(() => {
  delete window.__KESTRELANE__;
  vi.restoreAllMocks();
});

const SUFFIX = '需要应用环境，浏览器预览里不可用';

/** The webview's clipboard, which jsdom leaves out. */
function stubWebClipboard() {
  const writeText = vi.fn(async (_text: string) => {});
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
  return writeText;
}

describe('without a host', () => {
  let host: HostModule;
  beforeEach(async () => {
    host = await loadHost();
  });

  it('knows it runs outside the host', () => {
    expect(host.IN_HOST).toBe(false);
  });

  it('answers idle values for status and reporting wrappers', async () => {
    expect(await host.lockStatus()).toEqual(host.LOCK_IDLE);
    expect(await host.lockArm(5, true)).toEqual({
      armed: false, idleMinutes: 0, lockOnSleep: false, idleSeconds: 0, sinceActivityMs: 0, fired: null, sessionAway: null,
    });
    expect(await host.clipboardArm()).toEqual({
      armed: false, seconds: 0, elapsedMs: 0, fired: false, baseline: 0, changeCount: null, unchanged: false,
    });
    expect(await host.clipboardConfigure(15)).toEqual(host.CLIPBOARD_IDLE);
    expect(await host.lockLabel('idle')).toBe('已锁定');
    expect(await host.devPassword()).toBe('');
    expect(host.asciiInput(true)).toBeUndefined();
    expect(await host.vaultRecoveries()).toEqual([]);
    await expect(host.appQuit(true)).resolves.toBeUndefined();
    // an idle answer is a fresh object: a caller changing it cannot change the next one
    const a = await host.lockStatus();
    a.armed = true;
    expect((await host.lockStatus()).armed).toBe(false);
  });

  it('copies through the webview, with nothing armed', async () => {
    const writeText = stubWebClipboard();
    expect(await host.clipboardCopy('pw 1')).toEqual(host.CLIPBOARD_IDLE);
    expect(writeText).toHaveBeenCalledWith('pw 1');
  });

  it('writes reports to the page console', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    host.reportError('boom');
    await host.reportErrorSync('boom 2');
    await host.reportBoot('{"a":1}');
    expect(err.mock.calls).toEqual([['[前端]', 'boom'], ['[前端]', 'boom 2']]);
    expect(info.mock.calls[0][0]).toMatch(/^\[boot\] /);
    expect(info.mock.calls[1][0]).toBe('{"a":1}');
  });

  it.each([
    ['vaultInfo', (h: HostModule) => h.vaultInfo(), '读取库文件信息'],
    ['vaultRead', (h: HostModule) => h.vaultRead(), '读取库文件'],
    ['vaultWrite', (h: HostModule) => h.vaultWrite(new Uint8Array(1)), '写入库文件'],
    ['vaultSave', (h: HostModule) => h.vaultSave(new Uint8Array(1)), '保存库文件'],
    ['vaultSetPath', (h: HostModule) => h.vaultSetPath(null), '切换库文件'],
    ['vaultDefaultPath', (h: HostModule) => h.vaultDefaultPath(), '读取默认位置'],
    ['vaultMoveCheck', (h: HostModule) => h.vaultMoveCheck('/tmp'), '检查目标位置'],
    ['vaultMove', (h: HostModule) => h.vaultMove('/tmp'), '移动库文件'],
    ['vaultRecover', (h: HostModule) => h.vaultRecover(new Uint8Array(1)), '写恢复副本'],
    ['vaultVersions', (h: HostModule) => h.vaultVersions(), '读取历史版本'],
    ['settingsGet', (h: HostModule) => h.settingsGet(), '读取设置'],
    ['settingsUpdate', (h: HostModule) => h.settingsUpdate({ keepVersions: 3 }), '保存设置'],
    ['settingsChoices', (h: HostModule) => h.settingsChoices(), '读取设置项的可选值'],
    ['backupStatus', (h: HostModule) => h.backupStatus(), '读取备份状态'],
    ['backupRun', (h: HostModule) => h.backupRun(true), '执行备份'],
    ['appVersion', (h: HostModule) => h.appVersion(), '读取版本号'],
    ['openExternal', (h: HostModule) => h.openExternal('https://example.com/'), '打开链接'],
    ['openEntryUrl', (h: HostModule) => h.openEntryUrl('https://example.com/'), '打开网址'],
    ['revealInFinder', (h: HostModule) => h.revealInFinder('/tmp/x.kdbx'), '在文件管理器中显示'],
    [
      'argon2Derive',
      (h: HostModule) =>
        h.argon2Derive({ password: new Uint8Array(1), salt: new Uint8Array(32), memoryKiB: 64, iterations: 1, parallelism: 1, type: 'id', version: 19, length: 32 }),
      '派生密钥',
    ],
  ])('%s fails with the action text and the no-host sentence', async (_name, call, action) => {
    const p = call(host);
    expect(p).toBeInstanceOf(Promise);
    await expect(p).rejects.toThrow(new Error(action + SUFFIX));
  });

  it('answers null from every picker without opening anything', async () => {
    expect(await host.pickVaultFile()).toBeNull();
    expect(await host.pickSavePath('x.kdbx')).toBeNull();
    expect(await host.pickNewVaultPath('/data/vault.kdbx')).toBeNull();
    expect(await host.pickFolder('选择目标文件夹')).toBeNull();
    expect(await host.pickBackupDir()).toBeNull();
  });

  it('subscriptions give a do-nothing unsubscribe at once', async () => {
    for (const off of [await host.listenLock(() => {}), await host.listenMenu(() => {}), await host.listenMoveProgress(() => {})]) {
      expect(typeof off).toBe('function');
      expect(() => off()).not.toThrow();
    }
  });

  it('falls back to the page focus events for the window state', async () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    const seen: boolean[] = [];
    const off = await host.listenWindowActive((v) => seen.push(v));
    expect(seen).toEqual([false]);
    window.dispatchEvent(new Event('focus'));
    window.dispatchEvent(new Event('blur'));
    off();
    window.dispatchEvent(new Event('focus'));
    expect(seen).toEqual([false, true, false]);
  });

  it.each([
    ['?dev=unlocked,settings', ['unlocked', 'settings']],
    ['?dev=%20a%20,,b,a,%E3%80%80,c', ['a', 'b', 'c']],
    ['?x=1', []],
    ['', []],
  ])('devFlags from the address %s', async (search, flags) => {
    setQuery(search);
    expect(await host.devFlags()).toEqual(flags);
  });
});

describe('base64 transport', () => {
  let host: HostModule;
  beforeEach(async () => {
    host = await loadHost();
  });

  it('encodes 0 bytes as the empty text', () => {
    expect(host.bytesToB64(new Uint8Array(0))).toBe('');
    expect(host.b64ToBytes('')).toEqual(new Uint8Array(0));
  });

  it('encodes 100,000 bytes in chunks exactly like one-step encoding, and back', () => {
    const bytes = new Uint8Array(100_000);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7919 + (i >> 8)) & 0xff;
    const b64 = host.bytesToB64(bytes);
    expect(b64).toBe(Buffer.from(bytes).toString('base64'));
    const back = host.b64ToBytes(b64);
    expect(back).toBeInstanceOf(Uint8Array);
    expect(Buffer.from(back).equals(Buffer.from(bytes))).toBe(true);
  });

  it('throws on a text that is not base64', () => {
    expect(() => host.b64ToBytes('not base64!')).toThrow();
  });
});

describe('with a host', () => {
  it('is in the host and sends arguments by key, an absent path as null', async () => {
    const bridge = fakeBridge((cmd) => (cmd === 'vault_read' ? { bytes: new Uint8Array([1, 2, 3]).buffer, identity: '2049:7:3:1.000000000:1.000000000' }
      : cmd === 'vault_write' ? 3 : { ok: cmd }));
    const host = await loadHost(bridge);
    expect(host.IN_HOST).toBe(true);
    await host.vaultInfo();
    await host.vaultVersions('/v/a.kdbx');
    expect(await host.vaultRead()).toEqual(new Uint8Array([1, 2, 3]));
    expect(await host.vaultWrite(new Uint8Array([1, 2, 3]), '/x/out.kdbx')).toBe(3);
    await host.vaultSave(new Uint8Array([9, 255, 9]).subarray(1, 2));
    await host.vaultSetPath(null);
    await host.vaultMoveCheck('/dest');
    await host.settingsUpdate({ autoLockMinutes: 15, lockOnSleep: false });
    await host.lockArm(15, false);
    await host.clipboardConfigure(60);
    await host.backupRun(true);
    await host.lockLabel('slept');
    await host.openEntryUrl('https://example.com/');
    await host.revealInFinder('/v/a.kdbx');
    const writeText = stubWebClipboard();
    await host.clipboardCopy('pw 1');
    expect(writeText).not.toHaveBeenCalled();
    await host.vaultRecover(new Uint8Array([4, 5]));
    await host.vaultRecoveries();
    await host.appQuit(false);
    const bytesAsList = ({ cmd, args }: Call) =>
      ({ cmd, args: args.data instanceof ArrayBuffer ? { ...args, data: [...new Uint8Array(args.data)] } : args });
    expect(bridge.calls.map(bytesAsList)).toEqual([
      { cmd: 'vault_info', args: { path: null } },
      { cmd: 'vault_versions', args: { path: '/v/a.kdbx' } },
      { cmd: 'vault_read', args: { path: null, binary: true } },
      // Bytes as lists here (toEqual finds any two ArrayBuffers equal); a
      // view into a larger buffer goes as a buffer of its own bytes only.
      { cmd: 'vault_write', args: { data: [1, 2, 3], path: '/x/out.kdbx', expected: null } },
      { cmd: 'vault_save', args: { data: [255], path: null, expected: null, keepTheirs: false } },
      { cmd: 'vault_set_path', args: { path: null } },
      { cmd: 'vault_move_check', args: { dir: '/dest' } },
      { cmd: 'settings_update', args: { patch: { autoLockMinutes: 15, lockOnSleep: false } } },
      { cmd: 'lock_arm', args: { minutes: 15, lockOnSleep: false } },
      { cmd: 'clipboard_configure', args: { seconds: 60 } },
      { cmd: 'backup_run', args: { manual: true } },
      { cmd: 'lock_label', args: { reason: 'slept' } },
      { cmd: 'open_entry_url', args: { url: 'https://example.com/' } },
      { cmd: 'shell:reveal', args: { path: '/v/a.kdbx' } },
      { cmd: 'clipboard_copy', args: { text: expect.any(String), mask: expect.any(String) } },
      { cmd: 'vault_recover', args: { data: [4, 5] } },
      { cmd: 'vault_recoveries', args: {} },
      { cmd: 'app_quit', args: { now: false } },
    ]);
  });

  it('sends a copied secret masked: neither text is the secret, the two together are', async () => {
    const bridge = fakeBridge(() => ({ ok: true }));
    const host = await loadHost(bridge);
    await host.clipboardCopy('pw 密码 1');
    const { text, mask } = bridge.calls[0]!.args as { text: string; mask: string };
    const [a, b] = [Buffer.from(text, 'base64'), Buffer.from(mask, 'base64')];
    expect(Buffer.from(a.map((x, i) => x ^ b[i]!)).toString('utf8')).toBe('pw 密码 1');
    expect(a.equals(Buffer.from('pw 密码 1'))).toBe(false);
  });

  it.each<[string, unknown, { bytes: number[]; identity: string | null } | null]>([
    ['bytes and the identity of their file', { bytes: Uint8Array.of(7, 8).buffer, identity: '1:2:2:3.000000004:5.000000006' },
      { bytes: [7, 8], identity: '1:2:2:3.000000004:5.000000006' }],
    ['bytes without an identity', { bytes: Uint8Array.of(7).buffer }, { bytes: [7], identity: null }],
    ['the bytes alone', Uint8Array.of(7).buffer, null],
    ['no bytes', { identity: '1:2:2:3.000000004:5.000000006' }, null],
  ])('a read answered with %s', async (_what, answer, expected) => {
    const host = await loadHost(fakeBridge(() => answer));
    const reading = host.vaultReadFile('/v/a.kdbx').then((r) => ({ bytes: [...r.bytes], identity: r.identity }));
    if (expected) await expect(reading).resolves.toEqual(expected);
    else await expect(reading).rejects.toThrow('读取库文件失败：应用返回的不是库文件的字节');
  });

  it('surfaces a rejection as the host message text, unchanged', async () => {
    const bridge = fakeBridge(() => {
      throw '读取库文件失败：/v/a.kdbx（No such file or directory）';
    });
    const host = await loadHost(bridge);
    await expect(host.vaultRead('/v/a.kdbx')).rejects.toBe('读取库文件失败：/v/a.kdbx（No such file or directory）');
    await expect(host.lockStatus()).rejects.toBe('读取库文件失败：/v/a.kdbx（No such file or directory）');
  });

  it('gives a failure that carries kinds as an error of the host sentence, with its kinds beside it', async () => {
    const sentence = '库文件已被其他程序修改，没有覆盖：/mnt/校验/v.kdbx';
    const bridge = fakeBridge(() => {
      // As the bridge script makes it.
      throw Object.assign(new Error(sentence), { code: 'vault-changed', kinds: ['vault-changed'] });
    });
    const host = await loadHost(bridge);
    const err: unknown = await host.vaultMove('/mnt/校验').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(host.HostFailure);
    expect(err).toMatchObject({ message: sentence, code: 'vault-changed', kinds: ['vault-changed'] });
    expect(host.isVaultChanged(err)).toBe(true);
    expect(host.failureKinds(err)).toEqual([host.FAILURE_KINDS.vaultChanged]);
  });

  it('gives a failure with system errors their numbers, and words them wherever the sentence is shown again', async () => {
    const sentence = '写入库文件失败：/h/x(os error 2)/vault.kdbx（Read-only file system (os error 30)）';
    const system = [{ code: 30, text: 'Read-only file system (os error 30)' }];
    const bridge = fakeBridge(() => {
      throw Object.assign(new Error(sentence), { code: null, kinds: [], system });
    });
    const host = await loadHost(bridge);
    const err: unknown = await host.vaultSave(new Uint8Array(1)).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(host.HostFailure);
    expect(err).toMatchObject({ message: sentence, kinds: [], system });
    const { plainFailure, systemErrorCodes } = await import('./errors');
    expect(systemErrorCodes(err)).toEqual([30]);
    expect(plainFailure('保存库失败：' + sentence)).toBe('保存库失败：写入库文件失败：/h/x(os error 2)/vault.kdbx（磁盘是只读的）');
  });

  it('turns an Error rejection of the transport into its message text', async () => {
    const bridge = fakeBridge(() => {
      throw new Error('Command vault_nope not found');
    });
    const host = await loadHost(bridge);
    await expect(host.settingsGet()).rejects.toBe('Command vault_nope not found');
  });

  it.each<[string, (h: HostModule) => Promise<unknown>, string]>([
    ['a read', (h) => h.vaultRead('/mnt/gone/v.kdbx'), '磁盘没有回应…读取库文件在 10 秒内没有完成'],
    ['the settings', (h) => h.settingsGet(), '磁盘没有回应…读取设置在 10 秒内没有完成'],
    ['a backup', (h) => h.backupRun(true), '磁盘没有回应…执行备份在 10 秒内没有完成'],
  ])('a file command the host does not answer in 10 s fails in words: %s', async (_name, call, words) => {
    vi.useFakeTimers();
    try {
      const host = await loadHost(fakeBridge(() => new Promise(() => {})));
      const outcome = call(host).then(() => 'answered', (err: unknown) => err);
      await vi.advanceTimersByTimeAsync(9_900);
      const early = await Promise.race([outcome, Promise.resolve('waiting')]);
      await vi.advanceTimersByTimeAsync(200);
      expect([early, await outcome]).toEqual(['waiting', words]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('counts the calls given up on at the bound and the answers that came after all, a failure too', async () => {
    vi.useFakeTimers();
    try {
      const settle: Array<(ok: boolean) => void> = [];
      const host = await loadHost(fakeBridge((cmd) => new Promise((resolve, reject) => {
        settle.push((ok) => (ok ? resolve({ cmd }) : reject('磁盘错误')));
      })));
      const { lateAnswers } = await import('./shell/core');
      const inTime = host.settingsGet();
      settle[0]!(true);
      await inTime;
      const given = [host.vaultInfo('/mnt/gone/v.kdbx'), host.backupStatus(), host.vaultVersions()].map((p) => p.catch(() => 'given up'));
      await vi.advanceTimersByTimeAsync(10_100);
      expect(await Promise.all(given)).toEqual(['given up', 'given up', 'given up']);
      expect(lateAnswers()).toEqual({ givenUp: 3, answered: 0 });
      settle[1]!(true);
      settle[2]!(false);
      await vi.advanceTimersByTimeAsync(0);
      expect(lateAnswers()).toEqual({ givenUp: 3, answered: 2 });
    } finally {
      vi.useRealTimers();
    }
  });

  it.each<[string, (h: HostModule) => Promise<unknown>]>([
    ['a command that is no file work', (h) => h.lockStatus()],
    // The writer bounds its own wait and keeps listening: the answer holds the token of what landed.
    ['a save', (h) => h.vaultSave(new Uint8Array(1))],
  ])('%s waits as long as it takes', async (_name, call) => {
    vi.useFakeTimers();
    try {
      let answer: (v: unknown) => void = () => {};
      const host = await loadHost(fakeBridge(() => new Promise((resolve) => (answer = resolve))));
      const status = call(host);
      await vi.advanceTimersByTimeAsync(60_000);
      answer({ armed: true });
      await expect(status).resolves.toEqual({ armed: true });
    } finally {
      vi.useRealTimers();
    }
  });

  it('never fails the reporting and convenience wrappers', async () => {
    const bridge = fakeBridge(() => {
      throw 'down';
    });
    const host = await loadHost(bridge);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(host.reportError('x')).toBeUndefined();
    await expect(host.reportErrorSync('x')).resolves.toBeUndefined();
    await expect(host.reportBoot('r')).resolves.toBeUndefined();
    expect(warn.mock.calls[0][0]).toBe('启动读数上报失败');
    await expect(host.devPassword()).resolves.toBe('');
    expect(host.asciiInput(false)).toBeUndefined();
    setQuery('?dev=settings');
    await expect(host.devFlags()).resolves.toEqual(['settings']);
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.calls.map((c) => c.cmd)).toEqual([
      'report_error', 'report_error', 'report_boot', 'dev_password', 'ascii_input', 'dev_flags',
    ]);
  });

  it('merges VAULT_DEV before the address flags, each once at its first place', async () => {
    const bridge = fakeBridge((cmd) => (cmd === 'dev_flags' ? 'seed, accept' : null));
    const host = await loadHost(bridge);
    setQuery('?dev=accept,settings');
    expect(await host.devFlags()).toEqual(['seed', 'accept', 'settings']);
  });

  it('passes a dev password through', async () => {
    const host = await loadHost(fakeBridge((cmd) => (cmd === 'dev_password' ? ' pw with blanks ' : null)));
    expect(await host.devPassword()).toBe(' pw with blanks ');
  });

  it.each([
    ['/home/u/new', '/home/u/new.kdbx'],
    ['/home/u/new.KDBX', '/home/u/new.KDBX'],
    ['/home/u/new.kdbx', '/home/u/new.kdbx'],
    ['/home/u/new.kdbx.bak', '/home/u/new.kdbx.bak.kdbx'],
    [null, null],
  ])('pickNewVaultPath and pickSavePath answer %s as %s', async (picked, expected) => {
    const bridge = fakeBridge(() => picked);
    const host = await loadHost(bridge);
    expect(await host.pickNewVaultPath('/data/vault.kdbx')).toBe(expected);
    expect(await host.pickSavePath('我的库-2026-12-16.kdbx')).toBe(expected);
    expect(bridge.calls[0]).toEqual({
      cmd: 'shell:dialog_save',
      args: { title: '库文件保存到', defaultPath: '/data/vault.kdbx', filters: [{ name: 'KeePass 数据库', extensions: ['kdbx'] }] },
    });
  });

  it('opens the dialogs with their titles and answers only a single path', async () => {
    const answers: unknown[] = ['/v/other.kdbx', ['/a', '/b'], null, '/backup', '/out/x.kdbx'];
    const bridge = fakeBridge(() => answers.shift());
    const host = await loadHost(bridge);
    expect(await host.pickVaultFile()).toBe('/v/other.kdbx');
    expect(await host.pickVaultFile()).toBeNull();
    expect(await host.pickFolder('选择目标文件夹')).toBeNull();
    expect(await host.pickBackupDir()).toBe('/backup');
    expect(await host.pickSavePath('x.kdbx')).toBe('/out/x.kdbx');
    expect(bridge.calls.map((c) => [c.cmd, c.args.title, c.args.directory])).toEqual([
      ['shell:dialog_open', '切换密码库', false],
      ['shell:dialog_open', '切换密码库', false],
      ['shell:dialog_open', '选择目标文件夹', true],
      ['shell:dialog_open', '选择备份目录', true],
      ['shell:dialog_save', '导出库文件', undefined],
    ]);
  });

  it('delivers events to subscribers and stops after unsubscribing', async () => {
    const bridge = fakeBridge(() => null);
    const host = await loadHost(bridge);
    const reasons: string[] = [];
    const progress: unknown[] = [];
    const offLock = await host.listenLock((r) => reasons.push(r));
    await host.listenMenu(() => {});
    const offA = await host.listenMoveProgress((p) => progress.push(p));
    const offB = await host.listenMoveProgress((p) => progress.push(p));
    expect([...bridge.handlers.keys()]).toEqual(['vault://lock', 'vault://menu', 'vault-move-progress']);
    bridge.emit('vault://lock', 'idle');
    bridge.emit('vault-move-progress', { done: 1, total: 3 });
    // a subscription left behind delivers every event twice
    expect(progress).toEqual([{ done: 1, total: 3 }, { done: 1, total: 3 }]);
    offA();
    offA();
    offB();
    offLock();
    bridge.emit('vault://lock', 'slept');
    bridge.emit('vault-move-progress', { done: 2, total: 3 });
    expect(reasons).toEqual(['idle']);
    expect(progress).toHaveLength(2);
  });

  it('reports a failed subscription and degrades to a do-nothing unsubscribe', async () => {
    const bridge = fakeBridge(() => null);
    bridge.listen.mockImplementation(() => {
      throw new Error('event not allowed');
    });
    const host = await loadHost(bridge);
    const off = await host.listenMenu(() => {});
    expect(() => off()).not.toThrow();
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.calls).toEqual([{ cmd: 'report_error', args: { message: '订阅菜单事件失败：event not allowed' } }]);
  });

  it('follows the window focus through the shell, without an initial call', async () => {
    const bridge = fakeBridge(() => null);
    const host = await loadHost(bridge);
    const seen: boolean[] = [];
    const off = await host.listenWindowActive((v) => seen.push(v));
    expect(seen).toEqual([]);
    bridge.emit('shell://focus', { focused: false });
    bridge.emit('shell://focus', { focused: true });
    off();
    bridge.emit('shell://focus', { focused: false });
    expect(seen).toEqual([false, true]);
  });

  it('falls back to page focus events when the focus subscription fails', async () => {
    const bridge = fakeBridge(() => null);
    bridge.listen.mockImplementation(() => {
      throw 'no window';
    });
    const host = await loadHost(bridge);
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    const seen: boolean[] = [];
    await host.listenWindowActive((v) => seen.push(v));
    window.dispatchEvent(new Event('blur'));
    expect(seen).toEqual([true, false]);
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.calls[0].args.message).toBe('订阅窗口焦点事件失败，退回 DOM 事件：no window');
  });

  it('reports uncaught errors and unhandled rejections', async () => {
    const bridge = fakeBridge(() => 'ok');
    const host = await loadHost(bridge);
    const target = new EventTarget() as unknown as Window;
    host.installErrorReporting(target);
    target.dispatchEvent(new ErrorEvent('error', { message: 'TypeError: x is null', filename: 'app://localhost/assets/index.js', lineno: 12 }));
    const rejection = new Event('unhandledrejection') as Event & { reason?: unknown };
    rejection.reason = new Error('锁定失败');
    target.dispatchEvent(rejection);
    const plain = new Event('unhandledrejection') as Event & { reason?: unknown };
    plain.reason = 'lock_disarm 超时';
    target.dispatchEvent(plain);
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.calls.map((c) => c.args.message)).toEqual([
      'TypeError: x is null @ app://localhost/assets/index.js:12',
      '未处理的拒绝：Error: 锁定失败',
      '未处理的拒绝：lock_disarm 超时',
    ]);
  });
});
