// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { MoveCheck, MoveProgress } from '../../host';
import { FAILURE_KINDS, HostFailure } from '../../errors';
import { failureText, moveVaultDialog, type MoveDialogBridge, type MoveDialogOptions, type MoveOutcome } from './move-dialog';

const SOURCE = '/home/zoë/数据/Kestrelane密码管理/vault.kdbx';

function checkOf(dir: string, over: Partial<MoveCheck> = {}): MoveCheck {
  return {
    dir, target: `${dir}/vault.kdbx`, fileName: 'vault.kdbx', block: null, conflict: null, crossDisk: false, cloud: false, versions: 2,
    ...over,
  };
}

/** The bridge in miniature: a queue of folder answers, checks per folder, a progress channel. */
class FakeBridge implements MoveDialogBridge {
  folders: (string | null)[] = [];
  checks = new Map<string, MoveCheck | Error>();
  progress: ((p: MoveProgress) => void) | null = null;
  unsubscribed = 0;
  subscribeFails = false;

  async pickFolder(title: string) {
    expect(title).toBe('选择目标文件夹');
    return this.folders.shift() ?? null;
  }
  async vaultMoveCheck(dir: string) {
    const c = this.checks.get(dir) ?? checkOf(dir);
    if (c instanceof Error) throw c;
    return c;
  }
  async listenMoveProgress(cb: (p: MoveProgress) => void) {
    if (this.subscribeFails) throw new Error('订阅移动进度失败');
    this.progress = cb;
    return () => {
      this.unsubscribed += 1;
      this.progress = null;
    };
  }
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};
const q = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector<T>(sel);
const body = () => q('.modal [data-role="body"]')!;
const ok = () => q<HTMLButtonElement>('.modal [data-role="ok"]');
const strips = () => [...body().querySelectorAll('.strip')].map((s) => [s.classList[1], s.textContent]);
const key = (k: string, composing = false) =>
  document.dispatchEvent(new KeyboardEvent('keydown', { key: k, isComposing: composing, bubbles: true, cancelable: true }));
const backdrop = () => {
  const mask = q('.mask')!;
  mask.dispatchEvent(new Event('pointerdown', { bubbles: true }));
  mask.click();
};

interface Opened {
  bridge: FakeBridge;
  result: Promise<MoveOutcome | null>;
  prepare: ReturnType<typeof vi.fn>;
  run: ReturnType<typeof vi.fn>;
  order: string[];
}

function open(over: Partial<MoveDialogOptions> = {}, bridge = new FakeBridge()): Opened {
  const order: string[] = [];
  const prepare = vi.fn(async () => {
    order.push('prepare');
  });
  const run = vi.fn(async (dir: string) => {
    order.push(`run ${dir}`);
    return { path: `${dir}/vault.kdbx`, versions: 2 };
  });
  const result = moveVaultDialog({ source: SOURCE, fileName: 'vault.kdbx', versions: 2, prepare, run, ...over }, bridge);
  return { bridge, result, prepare, run, order };
}

async function pick(bridge: FakeBridge, dir: string, check?: MoveCheck | Error) {
  bridge.folders.push(dir);
  if (check) bridge.checks.set(dir, check);
  q<HTMLButtonElement>('[data-role="pick"]')!.click();
  await flush();
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('choose state', () => {
  it('opens with the source unshortened, nothing chosen and "移动" disabled', () => {
    open();
    expect(q('.modal h2')!.textContent).toBe('移动库文件');
    expect(q('.mv-path')!.textContent).toBe(SOURCE);
    expect(q('[data-role="pick"]')!.textContent).toBe('选择文件夹…');
    expect(q('.mv-val')!.className).toBe('mv-val is-empty');
    expect(q('.mv-val')!.textContent).toBe('尚未选择');
    expect(ok()!.disabled).toBe(true);
    expect(q('.mv-note')!.innerHTML).toBe('会一起移动 <b>vault.kdbx</b> 与同目录的 <b>2 份历史版本</b>。');
  });

  it.each<[string, Partial<MoveCheck>, string[][], boolean]>([
    ['same folder', { block: 'same-dir' }, [['danger', '库文件已经在这个文件夹里。请选择其他文件夹。']], true],
    ['missing folder', { block: 'missing', cloud: true }, [['danger', '这个文件夹打不开。请选择其他文件夹。']], true],
    ['same name present', { block: 'conflict', fileName: 'a<b>.kdbx' }, [['danger', '这个文件夹里已有同名文件 a<b>.kdbx。请选择其他文件夹，或先重命名该文件。']], true],
    ['not writable', { block: 'readonly' }, [['danger', '这个文件夹不能写入。请选择其他文件夹。']], true],
    ['the vault is a link', { block: 'link' }, [['danger', '库文件是指向别处的符号链接，移动会让链接失效，所以没有移动。请在文件管理器里移动链接指向的文件，再用「切换密码库…」打开它。']], true],
    ['an unknown block', { block: 'strange' as MoveCheck['block'] }, [['danger', '这个文件夹不能用来放库文件。请选择其他文件夹。']], true],
    ['another disk', { crossDisk: true }, [['info', '目标位置位于另一个磁盘，移动可能需要较长时间。']], false],
    ['a cloud folder on another disk', { crossDisk: true, cloud: true }, [
      ['info', '目标位置位于另一个磁盘，移动可能需要较长时间。'],
      ['warn', '这个文件夹在云盘同步范围内，移动后库文件会被同步到云端。'],
    ], false],
    ['a plain folder', {}, [], false],
  ])('%s', async (_label, over, expected, disabled) => {
    const { bridge } = open();
    await pick(bridge, '/target', checkOf('/target', over));
    expect(strips()).toEqual(expected);
    expect(ok()!.disabled).toBe(disabled);
    expect(q('.mv-val')!.textContent).toBe('/target');
    expect(q('[data-role="pick"]')!.textContent).toBe('重新选择…');
    if (over.block === 'conflict') expect(body().querySelector('.strip b')!.textContent).toBe('a<b>.kdbx');
  });

  it('for a vault that is a link, says nothing moves along and starts nothing, by click or by Enter', async () => {
    const { bridge, prepare, run } = open({ versions: 6 });
    await pick(bridge, '/target', checkOf('/target', { block: 'link', versions: 6 }));
    expect(strips().map(([kind]) => kind)).toEqual(['danger']);
    expect(body().textContent).not.toContain('会一起移动');
    expect(body().textContent).not.toContain('历史版本');
    expect(ok()!.disabled).toBe(true);
    ok()!.click();
    key('Enter');
    await flush();
    expect(prepare).not.toHaveBeenCalled();
    expect(run).not.toHaveBeenCalled();
  });

  it('clears a block when another folder is chosen, and takes the versions from each check', async () => {
    const { bridge } = open({ versions: 2 });
    await pick(bridge, '/same', checkOf('/same', { block: 'same-dir' }));
    await pick(bridge, '/other', checkOf('/other', { versions: 0 }));
    expect(strips()).toEqual([]);
    expect(ok()!.disabled).toBe(false);
    expect(q('.mv-note')!.innerHTML).toBe('会移动 <b>vault.kdbx</b>。同目录没有其他历史版本。');
  });

  it('keeps everything as it was when the folder dialog is cancelled or fails', async () => {
    const bridge = new FakeBridge();
    bridge.pickFolder = vi.fn().mockRejectedValueOnce(new Error('portal gone')).mockResolvedValueOnce(null);
    open({}, bridge);
    const before = body().innerHTML;
    q<HTMLButtonElement>('[data-role="pick"]')!.click();
    await flush();
    q<HTMLButtonElement>('[data-role="pick"]')!.click();
    await flush();
    expect(body().innerHTML).toBe(before);
  });

  it('lets a folder whose check could not run be moved to; the move reports the problem', async () => {
    const { bridge } = open();
    await pick(bridge, '/x', new Error('检查目标位置需要应用环境，浏览器预览里不可用'));
    expect(strips()).toEqual([]);
    expect(ok()!.disabled).toBe(false);
  });
});

describe('closing', () => {
  it.each<[string, () => void]>([
    ['Escape', () => key('Escape')],
    ['取消', () => q<HTMLButtonElement>('[data-role="cancel"]')!.click()],
    ['the close button', () => q<HTMLButtonElement>('[data-role="close"]')!.click()],
    ['the backdrop', backdrop],
  ])('%s resolves null and removes the dialog', async (_label, act) => {
    const { result } = open();
    act();
    await expect(result).resolves.toBeNull();
    expect(q('.mask')).toBeNull();
  });

  it('ignores Enter and Escape while an input method composes', async () => {
    const { bridge, prepare } = open();
    await pick(bridge, '/t');
    key('Enter', true);
    key('Escape', true);
    await flush();
    expect(prepare).not.toHaveBeenCalled();
    expect(q('.mask')).not.toBeNull();
  });
});

describe('moving', () => {
  it('saves, then moves with a counted progress list, ignoring every way out until it is done', async () => {
    let finish!: (o: MoveOutcome) => void;
    const run = vi.fn(() => new Promise<MoveOutcome>((r) => {
      finish = r;
    }));
    const o = open({ versions: 10, run });
    await pick(o.bridge, '/mnt/usb', checkOf('/mnt/usb', { versions: 10, crossDisk: true }));
    ok()!.click();
    await flush();
    expect(o.prepare).toHaveBeenCalledTimes(1);
    expect(run).toHaveBeenCalledWith('/mnt/usb');
    const steps = () => [...body().querySelectorAll('.mv-step')].map((s) => [s.className, s.textContent]);
    expect(steps()).toEqual([
      ['mv-step is-done', '已保存当前改动'],
      ['mv-step is-now', '正在移动库文件与历史版本…'],
      ['mv-step', '完成移动'],
    ]);
    expect(body().querySelector('.is-now .ico')!.classList.contains('is-spin')).toBe(true);
    expect(q('[data-role="foot"]')!.classList.contains('hidden')).toBe(true);
    expect(q('[data-role="close"]')!.classList.contains('is-off')).toBe(true);

    for (let done = 1; done <= 11; done++) {
      o.bridge.progress!({ done, total: 11 });
      expect(steps()[1]![1]).toBe(`正在移动库文件与历史版本（${done}/11）`);
    }
    key('Escape');
    key('Enter');
    q<HTMLButtonElement>('[data-role="close"]')!.click();
    backdrop();
    await flush();
    expect(q('.mask')).not.toBeNull();
    expect(run).toHaveBeenCalledTimes(1);

    finish({ path: '/mnt/usb/vault.kdbx', versions: 10 });
    await expect(o.result).resolves.toEqual({ path: '/mnt/usb/vault.kdbx', versions: 10 });
    expect(o.bridge.unsubscribed).toBe(1);
    expect(q('.mask')).toBeNull();
  });

  it('shows the save as running until it is done, and only then the move', async () => {
    let saved!: () => void;
    const o = open({ prepare: vi.fn(() => new Promise<void>((r) => (saved = r))) });
    await pick(o.bridge, '/t');
    ok()!.click();
    await flush();
    const steps = () => [...body().querySelectorAll('.mv-step')].map((s) => [s.className, s.textContent]);
    expect(steps()).toEqual([
      ['mv-step is-now', '正在保存当前改动'],
      ['mv-step', '正在移动库文件与历史版本…'],
      ['mv-step', '完成移动'],
    ]);
    expect(o.run).not.toHaveBeenCalled();
    saved();
    await expect(o.result).resolves.toEqual({ path: '/t/vault.kdbx', versions: 2 });
  });

  const CHANGED = `库文件已被其他程序修改，没有覆盖：${SOURCE}`;
  it.each<['retry' | 'locked' | 'stay', 'prepare' | 'run']>([
    ['retry', 'run'],
    ['retry', 'prepare'],
    ['locked', 'run'],
    ['stay', 'prepare'],
  ])('a move another program\'s write stopped asks, and after "%s" (refused at %s) goes on as answered', async (way, at) => {
    const refused = () => Promise.reject(new Error(CHANGED));
    const prepare = vi.fn().mockImplementationOnce(at === 'prepare' ? refused : async () => {}).mockResolvedValue(undefined);
    const run = vi.fn().mockImplementationOnce(at === 'run' ? refused : async (dir: string) => ({ path: `${dir}/vault.kdbx`, versions: 2 }))
      .mockImplementation(async (dir: string) => ({ path: `${dir}/vault.kdbx`, versions: 2 }));
    const afterChanged = vi.fn(async () => way);
    const o = open({ prepare, run, afterChanged });
    await pick(o.bridge, '/t');
    ok()!.click();
    await flush();
    expect(afterChanged).toHaveBeenCalledTimes(1);
    if (way === 'retry') {
      await expect(o.result).resolves.toEqual({ path: '/t/vault.kdbx', versions: 2 });
      expect(prepare).toHaveBeenCalledTimes(2);
      expect(run).toHaveBeenCalledTimes(at === 'run' ? 2 : 1);
    } else if (way === 'locked') {
      await expect(o.result).resolves.toBeNull();
      expect(q('.mask')).toBeNull();
    } else {
      expect(run).not.toHaveBeenCalled();
      expect(strips()).toEqual([['danger', '库文件已被其他程序修改，没有移动。库文件还在原位置。']]);
    }
  });

  it('shows no count for the vault file alone', async () => {
    let finish!: (o: MoveOutcome) => void;
    const o = open({ versions: 0, run: () => new Promise((r) => (finish = r)) });
    await pick(o.bridge, '/t', checkOf('/t', { versions: 0 }));
    ok()!.click();
    await flush();
    o.bridge.progress!({ done: 1, total: 1 });
    expect(body().querySelector('.is-now')!.textContent).toBe('正在移动库文件…');
    finish({ path: '/t/vault.kdbx', versions: 0 });
    await expect(o.result).resolves.toEqual({ path: '/t/vault.kdbx', versions: 0 });
  });

  it('goes on without counts when the progress subscription fails', async () => {
    const bridge = new FakeBridge();
    bridge.subscribeFails = true;
    const o = open({}, bridge);
    await pick(bridge, '/t');
    key('Enter');
    await expect(o.result).resolves.toEqual({ path: '/t/vault.kdbx', versions: 2 });
    expect(o.order).toEqual(['prepare', 'run /t']);
  });

  it('shows a failure in plain words, the raw text as tooltip, and only a way to close', async () => {
    const raw = '写入失败：/mnt/ro/vault.kdbx（Permission denied (os error 13)）';
    const o = open({ run: vi.fn().mockRejectedValue(new HostFailure(raw, [], null, [{ code: 13, text: 'Permission denied (os error 13)' }])) });
    await pick(o.bridge, '/mnt/ro');
    ok()!.click();
    await flush();
    expect(strips()).toEqual([['danger', '没有写入这个文件夹的权限。库文件还在原位置。']]);
    expect(body().title).toBe(raw);
    const foot = q('[data-role="foot"]')!;
    expect(foot.classList.contains('hidden')).toBe(false);
    expect([...foot.querySelectorAll('button')].map((b) => [b.dataset.role, b.textContent])).toEqual([['cancel', '关闭']]);
    expect(q('[data-role="close"]')!.classList.contains('is-off')).toBe(false);
    expect(o.bridge.unsubscribed).toBe(1);
    q<HTMLButtonElement>('[data-role="foot"] [data-role="cancel"]')!.click();
    await expect(o.result).resolves.toBeNull();
  });

  it('closes on Enter after a failure without moving again, whatever the focus', async () => {
    const run = vi.fn().mockRejectedValue(new Error('移动没有完成'));
    const o = open({ run });
    await pick(o.bridge, '/t');
    ok()!.click();
    await flush();
    expect(run).toHaveBeenCalledTimes(1);
    (document.activeElement as HTMLElement | null)?.blur();
    key('Enter');
    await flush();
    await expect(o.result).resolves.toBeNull();
    expect(run).toHaveBeenCalledTimes(1);
    expect(o.prepare).toHaveBeenCalledTimes(1);
    expect(q('.mask')).toBeNull();
  });

  it('starts a blocked choice by Enter: saves, then shows the host\'s refusal unchanged', async () => {
    const sentence = '库文件已经在这个文件夹里。请选择其他文件夹。';
    const o = open({ run: vi.fn().mockRejectedValue(new HostFailure(sentence, [FAILURE_KINDS.moveBlocked])) });
    await pick(o.bridge, '/same', checkOf('/same', { block: 'same-dir' }));
    key('Enter');
    await flush();
    expect(o.prepare).toHaveBeenCalled();
    expect(strips()).toEqual([['danger', sentence]]);
  });

  it('words a failure by its kinds, whatever the folder is called', async () => {
    const dir = '/mnt/校验 没能退回原处';
    const raw = `移动失败：${dir}/vault.kdbx（Input/output error (os error 5)）`;
    const o = open({ run: vi.fn().mockRejectedValue(raw) });
    await pick(o.bridge, dir);
    ok()!.click();
    await flush();
    expect(strips()).toEqual([['danger', '移动没有完成。库文件还在原位置。']]);
    expect(body().title).toBe(raw);
  });

  it('does not move when the save before it fails', async () => {
    const o = open({ prepare: vi.fn().mockRejectedValue(new Error('保存库文件需要应用环境，浏览器预览里不可用')) });
    await pick(o.bridge, '/t');
    ok()!.click();
    await flush();
    expect(o.run).not.toHaveBeenCalled();
    expect(strips()).toEqual([['danger', '移动没有完成。库文件还在原位置。']]);
  });
});

describe('failure text', () => {
  const { moveBlocked, moveVerify, notReturned, vaultChanged } = FAILURE_KINDS;
  it.each<[string, string[], number[], string]>([
    ['这个文件夹里已有同名文件 /t/<x>.kdbx。请选择其他文件夹，或先重命名该文件。', [moveBlocked], [], '这个文件夹里已有同名文件 /t/&lt;x&gt;.kdbx。请选择其他文件夹，或先重命名该文件。'],
    ['移动失败：/t/v.kdbx（Permission denied (os error 13)）', [], [13], '没有写入这个文件夹的权限。库文件还在原位置。'],
    ['写入失败：/t/v.kdbx（No space left on device (os error 28)）', [], [28], '这个磁盘没有足够空间。库文件还在原位置。'],
    ['校验失败：/t/v.kdbx', [moveVerify], [], '复制之后校验没通过，文件可能已损坏。库文件还在原位置。'],
    ['读取失败：/a/v.kdbx.20250101-1200.bak（Input/output error (os error 5)）；/t/v.kdbx 没能退回原处', [notReturned], [5], '移动没有完成。有文件没能退回原处，请到文件管理器里确认。'],
    ['校验失败：/t/v.kdbx；/t/v.kdbx 没能退回原处', [moveVerify, notReturned], [], '复制之后校验没通过，文件可能已损坏。有文件没能退回原处，请到文件管理器里确认。'],
    ['写入失败：/t/x（Unknown error 130 (os error 130)）', [], [130], '移动没有完成。库文件还在原位置。'],
    ['库文件是指向别处的符号链接，移动会让链接失效，所以没有移动。请在文件管理器里移动链接指向的文件，再用「切换密码库…」打开它。', [moveBlocked], [], '库文件是指向别处的符号链接，移动会让链接失效，所以没有移动。请在文件管理器里移动链接指向的文件，再用「切换密码库…」打开它。'],
    ['库文件已被其他程序修改，没有覆盖：/a/v.kdbx', [vaultChanged], [], '库文件已被其他程序修改，没有移动。库文件还在原位置。'],
    // A save's refusal kept as text only, before the move.
    ['库文件已被其他程序修改，没有覆盖：/a/v.kdbx', [], [], '库文件已被其他程序修改，没有移动。库文件还在原位置。'],
    // A folder may be called anything: its name is shown, never read.
    ['这个文件夹里已有同名文件 /mnt/校验/v.kdbx。请选择其他文件夹，或先重命名该文件。', [moveBlocked], [], '这个文件夹里已有同名文件 /mnt/校验/v.kdbx。请选择其他文件夹，或先重命名该文件。'],
    ['移动失败：/mnt/校验/v.kdbx（Input/output error (os error 5)）', [], [5], '移动没有完成。库文件还在原位置。'],
    ['移动失败：/mnt/没能退回原处/v.kdbx（Input/output error (os error 5)）', [], [5], '移动没有完成。库文件还在原位置。'],
    ['移动失败：/mnt/请选择其他文件夹/v.kdbx（Input/output error (os error 5)）', [], [5], '移动没有完成。库文件还在原位置。'],
    // Nor is a number read out of the text: only the host's, beside it.
    ['写入失败：/mnt/os error 28/v.kdbx（Permission denied (os error 13)）', [], [13], '没有写入这个文件夹的权限。库文件还在原位置。'],
    ['移动失败：/mnt/x(os error 13)/v.kdbx（Input/output error (os error 5)）', [], [5], '移动没有完成。库文件还在原位置。'],
    ['写入失败：/mnt/x/v.kdbx（No space left on device (os error 28)）', [], [], '移动没有完成。库文件还在原位置。'],
  ])('%s %j', (raw, kinds, codes, shown) => {
    expect(failureText(raw, kinds, codes)).toBe(shown);
  });
});
