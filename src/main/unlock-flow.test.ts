// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HostFailure, type VaultInfo } from '../host';
import { closeContextMenu } from '../ui/menu';
import { installEngineGlobal } from '../vault/engine-node';
import { VaultFormatError, WrongPasswordError } from '../vault/session';
import type { CreateRequest, VaultStatus } from '../vault/store';
import { byId, deferred, key, loadDocument, loadStyles, onPage, settle } from '../views/testing';
import { UNLOCK_TEXTS, UnlockView } from '../views/unlock';
import type { UnlockApi } from './contracts';
import { LOOK_AGAIN_MS, createUnlockFlow, freeVaultPath, PREPARE_AGAIN_MS, WARM_UP_EVERY_MS, type UnlockHost, type UnlockStore } from './unlock-flow';
import { shortPath as shortPathOf } from '../ui/format';

const DATA = '/home/ada/Library/Application Support/Kestrelane密码管理';
const DEFAULT = `${DATA}/vault.kdbx`;

/** The KDBX signature, as the host writes a file's first bytes. */
const VAULT_HEAD = '03d9a29a67fb4bb5';

const info = (path: string, exists: boolean, size = 0): VaultInfo => ({
  path,
  exists,
  size,
  modifiedAt: null,
  configured: false,
});

/** The parts of the store the view uses, over a little map of files. */
class FakeStore implements UnlockStore {
  files = new Map<string, number>();
  /** What the host tells of a file besides its size; a vault's first bytes when not named. */
  kinds = new Map<string, Pick<VaultInfo, 'kind' | 'head'>>();
  current = DEFAULT;
  opened = false;
  probeError: Error | null = null;
  open = vi.fn(async (_password: string) => {
    this.opened = true;
  });
  create = vi.fn(async (_request: CreateRequest) => {
    this.opened = true;
  });
  close = vi.fn(() => {
    this.opened = false;
  });
  readAhead = vi.fn();
  prepareKeyAgain = vi.fn();
  warmUp = vi.fn();

  async probe(): Promise<VaultInfo> {
    if (this.probeError) throw this.probeError;
    return this.infoOf(this.current);
  }
  async switchPath(path: string | null): Promise<VaultInfo> {
    this.current = path ?? DEFAULT;
    return this.infoOf(this.current);
  }
  status(): VaultStatus {
    return {
      path: this.current,
      exists: this.files.has(this.current),
      size: 0,
      modifiedAt: null,
      configured: false,
      saveState: 'idle',
      savedAt: null,
      error: null,
      backup: null,
    };
  }
  isOpen(): boolean {
    return this.opened;
  }
  private infoOf(path: string): VaultInfo {
    const exists = this.files.has(path);
    const seen = this.kinds.get(path) ?? (exists ? { kind: 'file', head: VAULT_HEAD } : { kind: null, head: null });
    return { ...info(path, exists, this.files.get(path) ?? 0), ...seen };
  }
}

function fakeHost(over: Partial<UnlockHost> = {}): UnlockHost {
  return {
    inHost: true,
    vaultDefaultPath: vi.fn(async () => DEFAULT),
    pickVaultFile: vi.fn(async () => null),
    pickNewVaultPath: vi.fn(async () => null),
    revealInFinder: vi.fn(async () => {}),
    vaultRecoveries: vi.fn(async () => []),
    cancelDerivation: vi.fn(() => true),
    vaultInfo: vi.fn(async (path: string) => info(path, store.files.has(path), store.files.get(path) ?? 0)),
    ...over,
  };
}

const { text, input, hidden, type, click, menuLabels, pickMenu } = onPage;

let store: FakeStore;
let host: UnlockHost;
let unlocked: ReturnType<typeof vi.fn>;
let view: UnlockApi;

/** The flow over the page's own cards. */
function flow(s: UnlockStore, onUnlocked: () => void, h: UnlockHost): UnlockApi {
  return createUnlockFlow({ view: (hooks) => new UnlockView(hooks), store: s, host: h, onUnlocked });
}

async function start(setup: (s: FakeStore) => void = () => {}, hostOver: Partial<UnlockHost> = {}) {
  store = new FakeStore();
  setup(store);
  host = fakeHost(hostOver);
  unlocked = vi.fn();
  view = flow(store, unlocked, host);
  await view.prepare();
}

beforeEach(() => {
  loadDocument();
  installEngineGlobal();
});
afterEach(() => {
  closeContextMenu();
  document.querySelectorAll('body > .mask').forEach((m) => m.remove());
});

describe('routing', () => {
  it('first start: the create card at the default location, no hint, no error', async () => {
    await start();
    expect(hidden('lock-create')).toBe(false);
    expect(hidden('lock-card')).toBe(true);
    expect(text('new-loc')).toBe(DEFAULT);
    expect(byId('new-loc').title).toBe(DEFAULT);
    expect(hidden('new-loc-hint')).toBe(true);
    expect(text('new-back')).toBe('切换密码库');
    expect(hidden('new-foot')).toBe(false);
    expect(text('new-msg')).toBe('');
    expect(text('lock-msg')).toBe('');
    expect(document.activeElement).toBe(input('new-pw'));
  });

  it('an existing vault: the unlock card with the short path and size', async () => {
    await start((s) => s.files.set(DEFAULT, 1536));
    expect(hidden('lock-card')).toBe(false);
    expect(hidden('lock-create')).toBe(true);
    expect(text('lock-path')).toBe('…/Kestrelane密码管理/vault.kdbx · 1.5 KB');
    expect(document.activeElement).toBe(input('lock-pw'));
  });

  it('without a host: the preview card with the fixed password', async () => {
    await start(() => {}, { inHost: false });
    expect(hidden('lock-card')).toBe(false);
    expect(text('lock-path')).toBe('浏览器预览 · 数据不落盘');
    expect(input('lock-pw').value).toBe('glimmer');
    expect(text('lock-msg')).toBe('预览模式：直接解锁');
  });

  it('unreadable vault information: "—" and the error on the unlock card', async () => {
    await start((s) => {
      s.probeError = new HostFailure('读取库文件信息失败：x（Permission denied (os error 13)）', [], null, [{ code: 13, text: 'Permission denied (os error 13)' }]);
    });
    expect(text('lock-path')).toBe('—');
    expect(hidden('lock-card')).toBe(false);
    expect(text('lock-msg')).toBe('读取库文件信息失败：x（没有读取权限）');
    expect(byId('lock-msg').title).toBe('读取库文件信息失败：x（Permission denied (os error 13)）');
  });

  it('prepare clears the typed password and the previous path', async () => {
    await start((s) => s.files.set(DEFAULT, 10));
    type('lock-pw', 'half typed');
    byId('lock-msg').textContent = 'old';
    const probing = deferred<void>();
    store.probe = async () => {
      await probing.promise;
      return info(DEFAULT, true, 10);
    };
    const done = view.prepare();
    expect(input('lock-pw').value).toBe('');
    expect(text('lock-path')).toBe('读取中…');
    expect(text('lock-msg')).toBe('');
    probing.resolve();
    await done;
  });

  it('held by a lock: nothing to type into or pick until the next prepare, which says what the lock told it', async () => {
    await start((s) => s.files.set(DEFAULT, 10));
    type('lock-pw', 'half typed');
    view.hold();
    expect(input('lock-pw').value).toBe('');
    expect(['lock-pw', 'lock-submit', 'lock-vault'].map((id) => (byId(id) as HTMLButtonElement).disabled)).toEqual([true, true, true]);
    expect(text('lock-msg')).toBe('正在写入最后的改动…');
    key(input('lock-pw'), { key: 'Enter' });
    byId('lock-submit').click();
    byId('lock-vault').click();
    await settle();
    expect(store.open).not.toHaveBeenCalled();
    expect(document.querySelector('.ctxmenu')).toBeNull();
    view.notice('已锁定');
    await view.prepare();
    expect(['lock-pw', 'lock-submit', 'lock-vault'].map((id) => (byId(id) as HTMLButtonElement).disabled)).toEqual([false, false, false]);
    expect(text('lock-msg')).toBe('已锁定');
  });

  it.each([
    ['the vault exists', true, 'lock-msg'],
    ['the vault file has disappeared', false, 'new-msg'],
  ])('a notice shows once on the card prepare shows (%s)', async (_name, exists, line) => {
    await start((s) => {
      if (exists) s.files.set(DEFAULT, 10);
    });
    view.notice('已自动锁定：长时间没有操作');
    expect(text(line)).toBe('');
    await view.prepare();
    expect(text(line)).toBe('已自动锁定：长时间没有操作');
    await view.prepare();
    expect(text(line)).toBe('');
  });

  describe('a disk that does not answer the look at the location', () => {
    const SILENT = '磁盘没有回应…读取库文件信息在 10 秒内没有完成';
    const LOCKED = '已锁定。磁盘没有回应，最后的改动也许还会写进库文件';

    it('a lock\'s words stand while the look waits, and after it gives up', async () => {
      await start((s) => s.files.set(DEFAULT, 10));
      const probing = deferred<void>();
      store.probe = async () => {
        await probing.promise;
        throw new Error(SILENT);
      };
      view.notice(LOCKED, 'err');
      const preparing = view.prepare();
      expect(text('lock-msg')).toBe(LOCKED);
      probing.resolve();
      await preparing;
      expect(text('lock-msg')).toBe(LOCKED);
    });

    it.each<[string, string | null, boolean]>([
      ['a start: the silence goes once the disk answers', null, false],
      ['a start, with a password typed meanwhile: it stays typed', null, true],
      ['after a lock: its words stay', LOCKED, false],
    ])('%s, and the card shows the vault without an unlock try', async (_name, notice, typed) => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
      try {
        await start((s) => {
          s.files.set(DEFAULT, 10);
          s.probeError = new Error(SILENT);
        });
        if (notice) {
          view.notice(notice, 'err');
          await view.prepare();
        }
        expect(text('lock-path')).toBe('—');
        expect(text('lock-msg')).toBe(notice ?? SILENT);
        if (typed) type('lock-pw', 'half typed');
        // Still silent: looked at again, nothing changes.
        await vi.advanceTimersByTimeAsync(LOOK_AGAIN_MS);
        expect(text('lock-path')).toBe('—');
        store.probeError = null;
        await vi.advanceTimersByTimeAsync(LOOK_AGAIN_MS);
        expect(text('lock-path')).toContain('vault.kdbx');
        expect(text('lock-msg')).toBe(notice ?? '');
        expect(input('lock-pw').value).toBe(typed ? 'half typed' : '');
        expect(store.open).not.toHaveBeenCalled();
      } finally {
        vi.useRealTimers();
      }
    });
  });

  it('a later word on the lock replaces its notice, and the card is read again with it; not once someone typed', async () => {
    await start((s) => s.files.set(DEFAULT, 10));
    view.notice('磁盘没有回应');
    const preparing = view.prepare();
    // Still due while the card is prepared: the later word is the one shown.
    view.amend('库文件后来写好了');
    await preparing;
    expect(text('lock-msg')).toBe('库文件后来写好了');
    const probe = vi.spyOn(store, 'probe');
    view.amend('库文件最后没有写成', 'err');
    await settle();
    expect(text('lock-msg')).toBe('库文件最后没有写成');
    expect(probe).toHaveBeenCalledTimes(1);
    input('lock-pw').value = 'a';
    input('lock-pw').dispatchEvent(new Event('input', { bubbles: true }));
    view.amend('不该出现');
    await settle();
    expect(text('lock-msg')).not.toBe('不该出现');
  });

  it.each<[string, string[], string]>([
    ['one copy', ['/data/恢复副本-20260315-094210.kdbx'],
      '数据文件夹里有一份恢复副本：/data/恢复副本-20260315-094210.kdbx。里面是当时没能写进库文件的改动，可以用“切换密码库…”打开'],
    ['two copies, the newest named', ['/data/恢复副本-20260316-080000.kdbx', '/data/恢复副本-20260315-094210.kdbx'],
      '数据文件夹里有 2 份恢复副本，最新的一份：/data/恢复副本-20260316-080000.kdbx。里面是当时没能写进库文件的改动，可以用“切换密码库…”打开'],
    ['the copy that is open as the vault itself is not news', [DEFAULT], ''],
  ])('recovery copies in the data folder are named on the card, also after a restart (%s)', async (_name, copies, line) => {
    await start((s) => s.files.set(DEFAULT, 10), { vaultRecoveries: vi.fn(async () => copies) });
    expect(text('lock-msg')).toBe(line);
    // A lock's own notice comes first.
    view.notice('已锁定');
    await view.prepare();
    expect(text('lock-msg')).toBe('已锁定');
  });
});

describe('the derivation\'s memory and the file made ready while the card waits', () => {
  it('asked for the shown vault once, again on typing only after a while; never without one', async () => {
    // The read ahead of the shown vault asks for the memory its header names; typing asks the store again.
    const asked = () => store.readAhead.mock.calls.length + store.prepareKeyAgain.mock.calls.length;
    const now = vi.spyOn(performance, 'now').mockReturnValue(1000);
    try {
      await start((s) => s.files.set(DEFAULT, 1536));
      expect(store.readAhead).toHaveBeenCalledTimes(1);
      expect(asked()).toBe(1);
      now.mockReturnValue(1000 + PREPARE_AGAIN_MS - 1);
      type('lock-pw', 'c');
      expect(asked()).toBe(1);
      now.mockReturnValue(1000 + PREPARE_AGAIN_MS);
      type('lock-pw', 'co');
      type('lock-pw', 'cor');
      expect(asked()).toBe(2);
      expect(store.prepareKeyAgain).toHaveBeenCalledTimes(1);
      // Shown again (a lock, a switch): asked at once.
      await view.prepare();
      expect(asked()).toBe(3);
      expect(store.readAhead).toHaveBeenCalledTimes(2);
    } finally {
      now.mockRestore();
    }
  });

  it.each([
    ['no vault file (the create card)', () => {}, {}],
    ['no host (the preview)', (s: FakeStore) => s.files.set(DEFAULT, 1536), { inHost: false }],
    ['unreadable vault information', (s: FakeStore) => {
      s.files.set(DEFAULT, 1536);
      s.probeError = new Error('读不了');
    }, {}],
  ] as const)('not asked with %s, not even on typing', async (_what, setup, over) => {
    await start(setup, over);
    type('lock-pw', 'correct');
    type('new-pw', 'correct');
    expect(store.prepareKeyAgain).not.toHaveBeenCalled();
    expect(store.readAhead).not.toHaveBeenCalled();
  });
});

describe('the code of an unlock compiled while the password is typed', () => {
  afterEach(() => vi.useRealTimers());

  it('runs once per stretch of keystrokes after their own turn, never without a vault file', async () => {
    await start((s) => s.files.set(DEFAULT, 1536));
    vi.useFakeTimers();
    type('lock-pw', 'c');
    type('lock-pw', 'co');
    expect(store.warmUp).not.toHaveBeenCalled();
    vi.advanceTimersByTime(WARM_UP_EVERY_MS);
    expect(store.warmUp).toHaveBeenCalledTimes(1);
    type('lock-pw', 'cor');
    vi.advanceTimersByTime(WARM_UP_EVERY_MS);
    expect(store.warmUp).toHaveBeenCalledTimes(2);
    // Typed into the create card: no vault to open.
    type('new-pw', 'correct');
    vi.advanceTimersByTime(WARM_UP_EVERY_MS);
    expect(store.warmUp).toHaveBeenCalledTimes(2);
  });

  it('not with the create card', async () => {
    await start(() => {});
    vi.useFakeTimers();
    type('lock-pw', 'correct');
    vi.advanceTimersByTime(WARM_UP_EVERY_MS);
    expect(store.warmUp).not.toHaveBeenCalled();
  });
});

describe('unlocking', () => {
  beforeEach(() => start((s) => s.files.set(DEFAULT, 2048)));

  it('Return unlocks; success clears the field and hands over', async () => {
    type('lock-pw', 'correct horse');
    key(input('lock-pw'), { key: 'Enter' });
    await settle();
    expect(store.open).toHaveBeenCalledWith('correct horse');
    expect(unlocked).toHaveBeenCalledTimes(1);
    expect(input('lock-pw').value).toBe('');
  });

  it.each([
    ['wrong password', new WrongPasswordError(), '主密码不正确'],
    ['damaged file', new VaultFormatError('库文件已损坏，无法解析'), '库文件已损坏，无法解析'],
    ['missing file', new Error('找不到库文件：/x/vault.kdbx'), '找不到库文件：/x/vault.kdbx'],
  ])('a failure (%s) shows its text and leaves the card usable', async (_name, error, shown) => {
    store.open.mockRejectedValueOnce(error);
    type('lock-pw', 'nope');
    click('lock-submit');
    await settle();
    expect(text('lock-msg')).toBe(shown);
    expect(input('lock-pw').disabled).toBe(false);
    expect(byId<HTMLButtonElement>('lock-submit').disabled).toBe(false);
    expect(document.activeElement).toBe(input('lock-pw'));
    expect(input('lock-pw').selectionEnd).toBe(4);
    expect(unlocked).not.toHaveBeenCalled();
    // The try used the bytes read ahead; the next one gets its own.
    expect(store.readAhead).toHaveBeenCalledTimes(2);
  });

  it('while it derives: the bar runs, a second click and Return are ignored, the cancel button shows', async () => {
    const opening = deferred<void>();
    store.open.mockImplementationOnce(() => opening.promise);
    type('lock-pw', 'pw');
    click('lock-submit');
    await settle();
    click('lock-submit');
    key(input('lock-pw'), { key: 'Enter' });
    expect(store.open).toHaveBeenCalledTimes(1);
    expect(byId('lock-bar').classList.contains('is-idle')).toBe(false);
    expect(byId('new-bar').classList.contains('is-idle')).toBe(true);
    expect(hidden('lock-cancel')).toBe(false);
    for (const id of ['lock-submit', 'lock-pw', 'new-submit', 'new-name', 'new-pw', 'new-pw2', 'new-preset', 'new-loc-pick']) {
      expect((byId(id) as HTMLInputElement).disabled, id).toBe(true);
    }
    opening.resolve();
    await settle();
    expect(byId('lock-bar').classList.contains('is-idle')).toBe(true);
    expect(hidden('lock-cancel')).toBe(true);
    expect(unlocked).toHaveBeenCalledTimes(1);
  });

  it('cancel: usable at once, the late rejection is dropped', async () => {
    const opening = deferred<void>();
    store.open.mockImplementationOnce(() => opening.promise);
    type('lock-pw', 'pw');
    click('lock-submit');
    await settle();
    click('lock-cancel');
    expect(host.cancelDerivation).toHaveBeenCalledTimes(1);
    expect(input('lock-pw').disabled).toBe(false);
    expect(hidden('lock-cancel')).toBe(true);
    expect(byId('lock-bar').classList.contains('is-idle')).toBe(true);
    expect(text('lock-msg')).toBe('已取消');
    opening.reject(new Error('已取消'));
    await settle();
    expect(text('lock-msg')).toBe('已取消');
    expect(unlocked).not.toHaveBeenCalled();
  });

  it('cancel that came too late: the opened session is closed, and a new attempt waits for the old one', async () => {
    const first = deferred<void>();
    store.open.mockImplementationOnce(async () => {
      await first.promise;
      store.opened = true;
    });
    type('lock-pw', 'pw');
    click('lock-submit');
    await settle();
    click('lock-cancel');
    type('lock-pw', 'pw');
    click('lock-submit');
    await settle();
    expect(store.open).toHaveBeenCalledTimes(1);
    first.resolve();
    await settle(10);
    expect(store.close).toHaveBeenCalledTimes(1);
    expect(store.open).toHaveBeenCalledTimes(2);
    expect(unlocked).toHaveBeenCalledTimes(1);
    expect(store.opened).toBe(true);
  });
});

describe('an unlock clicked while the card is still being prepared', () => {
  type Step = 'vaultDefaultPath' | 'vaultRecoveries';
  async function clickDuring(step: Step, outcome: () => Promise<void>) {
    store = new FakeStore();
    store.files.set(DEFAULT, 2048);
    store.open.mockImplementationOnce(outcome);
    const waiting = deferred<void>();
    const later = <T>(value: T) => vi.fn(async () => {
      await waiting.promise;
      return value;
    });
    host = fakeHost(step === 'vaultDefaultPath' ? { vaultDefaultPath: later(DEFAULT) } : { vaultRecoveries: later([]) });
    unlocked = vi.fn();
    view = flow(store, unlocked, host);
    const preparing = view.prepare();
    await settle();
    type('lock-pw', 'pw');
    click('lock-submit');
    await settle();
    waiting.resolve();
    await preparing;
    await settle();
  }

  it.each<Step>(['vaultDefaultPath', 'vaultRecoveries'])('completes (the click came while %s was asked)', async (step) => {
    await clickDuring(step, async () => {
      store.opened = true;
    });
    expect(store.open).toHaveBeenCalledWith('pw');
    expect(unlocked).toHaveBeenCalledTimes(1);
    expect(store.close).not.toHaveBeenCalled();
  });

  it.each<Step>(['vaultDefaultPath', 'vaultRecoveries'])('or says why it did not (the click came while %s was asked)', async (step) => {
    // The failure is known before the card is ready; the card's readiness keeps it.
    await clickDuring(step, async () => {
      throw new WrongPasswordError();
    });
    expect(text('lock-msg')).toBe('主密码不正确');
    expect(input('lock-pw').value).toBe('pw');
    expect(input('lock-pw').disabled).toBe(false);
  });

  it('a file found unfit meanwhile: the next click says why', async () => {
    store = new FakeStore();
    store.files.set(DEFAULT, 4096);
    store.kinds.set(DEFAULT, { kind: 'folder', head: null });
    store.open.mockRejectedValueOnce(new Error('读取库文件失败'));
    const waiting = deferred<string>();
    host = fakeHost({ vaultDefaultPath: vi.fn(() => waiting.promise) });
    view = flow(store, vi.fn(), host);
    const preparing = view.prepare();
    type('lock-pw', 'pw');
    click('lock-submit');
    waiting.resolve(DEFAULT);
    await preparing;
    await settle();
    expect(text('lock-msg')).toBe('读取库文件失败');
    click('lock-submit');
    expect(text('lock-msg')).toBe(UNLOCK_TEXTS.refused(UNLOCK_TEXTS.isFolder));
    expect(store.open).toHaveBeenCalledTimes(1);
  });
});

describe('the cards in use, and measured', () => {
  beforeEach(() => start((s) => s.files.set(DEFAULT, 2048)));

  it('in use while an unlock runs', async () => {
    const opening = deferred<void>();
    store.open.mockImplementationOnce(() => opening.promise);
    input('lock-pw').value = 'pw';
    click('lock-submit');
    expect(view.inUse).toBe(true);
    opening.resolve();
    await settle();
  });

});

describe('creating', () => {
  beforeEach(() => start());

  const fill = (name: string, pw: string, pw2 = pw) => {
    type('new-name', name);
    type('new-pw', pw);
    type('new-pw2', pw2);
  };
  const dialog = () => document.querySelector<HTMLElement>('body > .mask:not(#editor-mask)');

  it('a strong password creates with the name, the preset and the location, then hands over', async () => {
    fill('  家里的库  ', 'Correct-Horse-Battery-9');
    byId<HTMLSelectElement>('new-preset').value = '安全';
    click('new-submit');
    await settle();
    expect(dialog()).toBeNull();
    expect(store.create).toHaveBeenCalledWith({
      password: 'Correct-Horse-Battery-9',
      name: '家里的库',
      preset: '安全',
      path: DEFAULT,
    });
    expect(unlocked).toHaveBeenCalledTimes(1);
    expect(input('new-pw').value).toBe('');
    expect(input('new-pw2').value).toBe('');
  });

  it('a weak but confirmed password creates the vault', async () => {
    fill('库', 'password1234');
    click('new-submit');
    await settle();
    dialog()!.querySelector<HTMLElement>('[data-role="ok"]')!.click();
    await settle();
    expect(store.create).toHaveBeenCalledTimes(1);
    expect(unlocked).toHaveBeenCalledTimes(1);
  });

  it('a refused create shows the store\'s text and leaves the fields enabled', async () => {
    store.create.mockRejectedValueOnce(new Error(`这个位置已经有一个库了：${DEFAULT}`));
    fill('库', 'Correct-Horse-Battery-9');
    key(input('new-pw2'), { key: 'Enter' });
    await settle();
    expect(text('new-msg')).toBe(`这个位置已经有一个库了：${DEFAULT}`);
    expect(input('new-pw').disabled).toBe(false);
    expect(byId('new-bar').classList.contains('is-idle')).toBe(true);
    expect(unlocked).not.toHaveBeenCalled();
  });

});

describe('location and vault menu', () => {
  it('choosing a location elsewhere shows it whole with the hint; cancelling keeps it', async () => {
    await start();
    const picked = '/media/usb/私人/vault.kdbx';
    vi.mocked(host.pickNewVaultPath).mockResolvedValueOnce(picked).mockResolvedValueOnce(null);
    byId('new-msg').textContent = 'old';
    click('new-loc-pick');
    await settle();
    expect(host.pickNewVaultPath).toHaveBeenCalledWith(DEFAULT);
    expect(text('new-loc')).toBe(picked);
    expect(hidden('new-loc-hint')).toBe(false);
    expect(text('new-loc-hint')).toBe('库文件会直接落在你选的这个位置，只保存在本机');
    expect(text('new-msg')).toBe('');
    click('new-loc-pick');
    await settle();
    expect(host.pickNewVaultPath).toHaveBeenLastCalledWith(picked);
    expect(text('new-loc')).toBe(picked);
  });

  it('the default location in decomposed form counts as the default: no hint', async () => {
    await start();
    vi.mocked(host.pickNewVaultPath).mockResolvedValueOnce(DEFAULT.normalize('NFD') + '/');
    click('new-loc-pick');
    await settle();
    expect(hidden('new-loc-hint')).toBe(true);
  });

  it('a failing file dialog is reported on the card', async () => {
    await start();
    vi.mocked(host.pickNewVaultPath).mockRejectedValueOnce(new Error('portal gone'));
    click('new-loc-pick');
    await settle();
    expect(text('new-msg')).toBe('打开文件选择器失败：portal gone');
  });

  it('offers reveal only when a vault file exists', async () => {
    await start();
    click('lock-vault');
    expect(menuLabels()).toEqual(['切换密码库…', '新建密码库…']);
    closeContextMenu();
    await start((s) => s.files.set(DEFAULT, 10));
    click('lock-vault');
    expect(menuLabels()).toEqual(['切换密码库…', '新建密码库…', '在文件管理器中显示']);
    vi.mocked(host.revealInFinder).mockRejectedValueOnce(new Error('没有文件管理器'));
    pickMenu('在文件管理器中显示');
    await settle();
    expect(host.revealInFinder).toHaveBeenCalledWith(DEFAULT);
    expect(text('lock-msg')).toBe('无法在文件管理器中显示：没有文件管理器');
  });

  it('"新建密码库…" enters the create card at the default location, even when the current vault is elsewhere', async () => {
    const other = '/srv/team/vault.kdbx';
    await start((s) => {
      s.files.set(other, 10);
      s.current = other;
    });
    click('lock-vault');
    pickMenu('新建密码库…');
    await settle();
    expect(hidden('lock-create')).toBe(false);
    expect(text('new-loc')).toBe(DEFAULT);
    expect(text('new-back')).toBe('返回解锁');
    click('new-back');
    expect(hidden('lock-card')).toBe(false);
  });

  it('"新建密码库…" proposes a name that nothing holds yet beside the default vault', async () => {
    const second = DEFAULT.replace(/vault\.kdbx$/, 'vault-2.kdbx');
    await start((s) => {
      s.files.set(DEFAULT, 10);
      s.files.set(second, 10);
    });
    click('lock-vault');
    pickMenu('新建密码库…');
    await settle(10);
    expect(text('new-loc')).toBe(DEFAULT.replace(/vault\.kdbx$/, 'vault-3.kdbx'));
    expect(store.current).toBe(DEFAULT);
  });

  it.each([
    ['/d/vault.kdbx', ['/d/vault.kdbx'], '/d/vault-2.kdbx'],
    ['/d/家.KDBX', ['/d/家.KDBX', '/d/家-2.KDBX'], '/d/家-3.KDBX'],
    ['/d.x/vault', ['/d.x/vault'], '/d.x/vault-2'],
    ['/d/free.kdbx', [], '/d/free.kdbx'],
  ])('a free name beside %s', async (path, taken, free) => {
    expect(await freeVaultPath(path, async (p) => taken.includes(p))).toBe(free);
  });

  it('switching to an existing file routes to the unlock card with the switched message', async () => {
    const other = '/srv/team/a/vault.kdbx';
    await start((s) => s.files.set(other, 10));
    vi.mocked(host.pickVaultFile).mockResolvedValueOnce(other);
    click('new-back');
    await settle(10);
    expect(hidden('lock-card')).toBe(false);
    expect(text('lock-msg')).toBe('已切换到 …/a/vault.kdbx，请输入它的主密码');
    expect(store.current).toBe(other);
  });

  it('switching to a file that does not exist yet routes to the create card there', async () => {
    const other = '/srv/new/vault.kdbx';
    await start((s) => s.files.set(DEFAULT, 10));
    vi.mocked(host.pickVaultFile).mockResolvedValueOnce(other);
    click('lock-vault');
    pickMenu('切换密码库…');
    await settle(10);
    expect(hidden('lock-create')).toBe(false);
    expect(text('new-loc')).toBe(other);
    expect(text('new-msg')).toBe('这个位置还没有库，会在这里新建');
    expect(hidden('new-loc-hint')).toBe(false);
  });

  it('a failing open dialog from the create card\'s footer is reported on that card', async () => {
    await start();
    vi.mocked(host.pickVaultFile).mockRejectedValueOnce(new Error('denied'));
    click('new-back');
    await settle();
    expect(hidden('lock-create')).toBe(false);
    expect(text('new-msg')).toBe('打开文件选择器失败：denied');
  });

  it('a cancelled or failing open dialog changes nothing but the message', async () => {
    await start((s) => s.files.set(DEFAULT, 10));
    vi.mocked(host.pickVaultFile).mockResolvedValueOnce(null).mockRejectedValueOnce(new Error('denied'));
    click('lock-vault');
    pickMenu('切换密码库…');
    await settle();
    expect(text('lock-msg')).toBe('');
    click('lock-vault');
    pickMenu('切换密码库…');
    await settle();
    expect(text('lock-msg')).toBe('打开文件选择器失败：denied');
    expect(store.current).toBe(DEFAULT);
  });
});

describe('message lines', () => {
  const other = '/srv/team/a/vault.kdbx';
  // The painted colour, as the page's style sheet gives it: only failures in the danger ink.
  const kind = (id: string) => (getComputedStyle(byId(id)).color === 'var(--danger-ink-strong)' ? 'err' : 'info');
  beforeEach(() => loadStyles());
  // Each case ends with one message on screen; remarks must not look like failures.
  it.each<[string, () => Promise<void>, string, string, 'info' | 'err']>([
    ['a cancelled unlock', async () => {
      store.open.mockImplementationOnce(() => new Promise(() => {}));
      type('lock-pw', 'pw');
      click('lock-submit');
      await settle();
      click('lock-cancel');
    }, 'lock-msg', '已取消', 'info'],
    ['a switch to an existing vault', async () => {
      vi.mocked(host.pickVaultFile).mockResolvedValueOnce(other);
      click('lock-vault');
      pickMenu('切换密码库…');
      await settle(10);
    }, 'lock-msg', '已切换到 …/a/vault.kdbx，请输入它的主密码', 'info'],
    ['a switch to an empty place', async () => {
      vi.mocked(host.pickVaultFile).mockResolvedValueOnce('/srv/new/vault.kdbx');
      click('lock-vault');
      pickMenu('切换密码库…');
      await settle(10);
    }, 'new-msg', '这个位置还没有库，会在这里新建', 'info'],
    ['a lock reason', async () => {
      view.notice('长时间未操作，已锁定');
      await view.prepare();
    }, 'lock-msg', '长时间未操作，已锁定', 'info'],
    ['a lock that lost the last write', async () => {
      view.notice('已锁定。最后的改动没能写进磁盘，已经丢失：磁盘满了', 'err');
      await view.prepare();
    }, 'lock-msg', '已锁定。最后的改动没能写进磁盘，已经丢失：磁盘满了', 'err'],
    ['a wrong password after a remark', async () => {
      view.notice('长时间未操作，已锁定');
      await view.prepare();
      store.open.mockRejectedValueOnce(new WrongPasswordError());
      type('lock-pw', 'wrong');
      click('lock-submit');
      await settle();
    }, 'lock-msg', '主密码不正确', 'err'],
    ['an empty password', async () => {
      click('lock-submit');
    }, 'lock-msg', '请输入主密码', 'err'],
  ])('%s', async (_name, act, id, message, expected) => {
    await start((s) => {
      s.files.set(DEFAULT, 10);
      s.files.set(other, 10);
    });
    await act();
    expect(text(id)).toBe(message);
    expect(kind(id)).toBe(expected);
  });

  it('a damaged file shows our sentence; the engine\'s own words are only the line\'s tooltip', async () => {
    await start((s) => s.files.set(DEFAULT, 10));
    store.open.mockRejectedValueOnce(new VaultFormatError('库文件已损坏，无法解析', 'Error FileCorrupt: bad header hash'));
    type('lock-pw', 'pw');
    click('lock-submit');
    await settle();
    expect(text('lock-msg')).toBe('库文件已损坏，无法解析');
    expect(byId('lock-msg').title).toBe('Error FileCorrupt: bad header hash');
    expect(kind('lock-msg')).toBe('err');
  });
});

describe('a file that cannot be a vault', () => {
  const place = '/srv/x/vault.kdbx';
  it.each<[string, Pick<VaultInfo, 'kind' | 'head'>, string, string]>([
    ['a folder', { kind: 'folder', head: null }, '…/x/vault.kdbx', '这个位置是一个文件夹，不是库文件'],
    ['a text file', { kind: 'file', head: '68656c6c6f2c206e' }, '…/x/vault.kdbx · 18 B', '这不是一个 KDBX 文件（文件签名不匹配）'],
    ['an empty file', { kind: 'file', head: '' }, '…/x/vault.kdbx · 18 B', '库文件是空的'],
    ['a file shorter than a signature', { kind: 'file', head: '03d9' }, '…/x/vault.kdbx · 18 B', '库文件已损坏，无法解析'],
    ['a pipe', { kind: 'other', head: null }, '…/x/vault.kdbx · 18 B', '这个位置不是普通文件，不能当库文件打开'],
  ])('%s is refused at once; switching and creating stay open', async (_what, kind, row, why) => {
    await start((s) => {
      s.current = place;
      s.files.set(place, 18);
      s.kinds.set(place, kind);
    });
    view.notice('长时间未操作，已锁定');
    await view.prepare();
    expect(hidden('lock-card')).toBe(false);
    expect(text('lock-path')).toBe(row);
    expect(text('lock-msg')).toBe(`${why}。点上面的“当前库”可以切换或新建密码库`);
    expect([input('lock-pw').disabled, byId<HTMLButtonElement>('lock-submit').disabled]).toEqual([true, true]);
    key(input('lock-pw'), { key: 'Enter' });
    click('lock-submit');
    await settle();
    expect(store.open).not.toHaveBeenCalled();
    expect(store.readAhead).not.toHaveBeenCalled();

    click('lock-vault');
    expect(menuLabels().slice(0, 2)).toEqual(['切换密码库…', '新建密码库…']);
    pickMenu('新建密码库…');
    await settle();
    expect(hidden('lock-create')).toBe(false);
    expect(text('new-loc')).toBe(DEFAULT);
    expect(input('new-pw').disabled).toBe(false);
    click('new-back');
    expect(text('lock-msg')).toBe(`${why}。点上面的“当前库”可以切换或新建密码库`);

    // Another file that is a vault unlocks as always.
    store.files.set(DEFAULT, 10);
    vi.mocked(host.pickVaultFile).mockResolvedValueOnce(DEFAULT);
    click('lock-vault');
    pickMenu('切换密码库…');
    await settle(10);
    expect(text('lock-msg')).toBe(`已切换到 ${shortPathOf(DEFAULT)}，请输入它的主密码`);
    expect(input('lock-pw').disabled).toBe(false);
  });
});
