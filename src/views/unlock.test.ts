// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { closeContextMenu } from '../ui/menu';
import { byId, key, loadDocument, onPage, settle } from './testing';
import { UnlockView, type UnlockHooks } from './unlock';

const DEFAULT = '/home/ada/Library/Application Support/Kestrelane密码管理/vault.kdbx';

const { text, input, hidden, type, click, pickMenu } = onPage;

let hooks: { [K in keyof UnlockHooks]: ReturnType<typeof vi.fn> };
let view: UnlockView;

/** The cards as the flow leaves them for a vault at the default location (`vault`) or for none there. */
function cards(vault: boolean): void {
  hooks = {
    unlock: vi.fn(), cancel: vi.fn(), create: vi.fn(), typed: vi.fn(),
    switchVault: vi.fn(), newVault: vi.fn(), pickLocation: vi.fn(), reveal: vi.fn(),
  };
  view = new UnlockView(hooks);
  view.reset();
  view.showDefaultLocation(DEFAULT);
  view.showFacts({ row: '…/Kestrelane密码管理/vault.kdbx', hasVault: vault, refusal: null, canReveal: vault });
  if (!vault) view.showLocation(DEFAULT);
  view.showCard(!vault);
}

beforeEach(() => loadDocument());
afterEach(() => {
  closeContextMenu();
  document.querySelectorAll('body > .mask').forEach((m) => m.remove());
});

describe('what the user did, reported', () => {
  it.each<[string, boolean, () => void, keyof UnlockHooks, unknown[]]>([
    ['Return in the password field', true, () => {
      input('lock-pw').value = 'correct horse';
      key(input('lock-pw'), { key: 'Enter' });
    }, 'unlock', ['correct horse']],
    ['a key in the password field', true, () => type('lock-pw', 'c'), 'typed', []],
    ['"切换密码库…" on the vault row', true, () => {
      click('lock-vault');
      pickMenu('切换密码库…');
    }, 'switchVault', []],
    ['"新建密码库…" on the vault row', true, () => {
      click('lock-vault');
      pickMenu('新建密码库…');
    }, 'newVault', []],
    ['"在文件管理器中显示" on the vault row', true, () => {
      click('lock-vault');
      pickMenu('在文件管理器中显示');
    }, 'reveal', []],
    ['"切换密码库" in the create card\'s footer without a vault', false, () => click('new-back'), 'switchVault', []],
    ['the location button', false, () => click('new-loc-pick'), 'pickLocation', [DEFAULT]],
    ['a checked create', false, () => {
      type('new-name', ' 家里的库 ');
      type('new-pw', 'Correct-Horse-Battery-9');
      type('new-pw2', 'Correct-Horse-Battery-9');
      click('new-submit');
    }, 'create', [{ name: '家里的库', password: 'Correct-Horse-Battery-9', preset: '均衡', path: DEFAULT }]],
  ])('%s', async (_what, vault, act, hook, args) => {
    cards(vault);
    act();
    await settle();
    expect(hooks[hook]).toHaveBeenCalledTimes(1);
    expect(hooks[hook]).toHaveBeenCalledWith(...args);
    for (const [name, fn] of Object.entries(hooks)) if (name !== hook) expect(fn, name).not.toHaveBeenCalled();
  });

  it('nothing is reported while an attempt runs but its cancel', () => {
    cards(true);
    view.setBusy(true, 'unlock');
    input('lock-pw').value = 'pw';
    key(input('lock-pw'), { key: 'Enter' });
    click('lock-submit');
    click('new-loc-pick');
    click('lock-cancel');
    expect(hooks.unlock).not.toHaveBeenCalled();
    expect(hooks.pickLocation).not.toHaveBeenCalled();
    expect(hooks.cancel).toHaveBeenCalledTimes(1);
  });
});

describe('unlocking', () => {
  beforeEach(() => cards(true));

  it('refuses an empty password without reporting it', () => {
    click('lock-submit');
    expect(text('lock-msg')).toBe('请输入主密码');
    expect(hooks.unlock).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(input('lock-pw'));
  });

  it.each(['flag', '229'] as const)('a Return that ends a composition (%s) does nothing', async (composing) => {
    type('lock-pw', 'pw');
    key(input('lock-pw'), { key: 'Enter', composing });
    type('new-name', '新库');
    key(input('new-name'), { key: 'Enter', composing });
    await settle();
    expect(hooks.unlock).not.toHaveBeenCalled();
    expect(hooks.create).not.toHaveBeenCalled();
    expect(text('lock-msg')).toBe('');
    expect(text('new-msg')).toBe('');
  });
});

describe('the cards in use, and measured', () => {
  beforeEach(() => cards(true));

  it.each<[string, () => void]>([
    ['a key in the password field', () => key(input('lock-pw'), { key: 'a' })],
    ['a click on the vault row', () => byId('lock-vault').dispatchEvent(new Event('pointerdown', { bubbles: true }))],
    ['typing on the create card', () => type('new-name', '新库')],
  ])('in use after %s, until the card is reset', async (_what, act) => {
    expect(view.inUse).toBe(false);
    act();
    expect(view.inUse).toBe(true);
    view.reset();
    expect(view.inUse).toBe(false);
  });

  it('the create card is laid out at the default location for the measure, and the unlock card is back after it', () => {
    input('lock-pw').value = 'typed';
    const seen = view.measureCreateCard((card) => ({
      shown: !card.classList.contains('hidden'), lock: hidden('lock-card'), location: text('new-loc'),
    }));
    expect(seen).toEqual({ shown: true, lock: true, location: DEFAULT });
    expect([hidden('lock-card'), hidden('lock-create')]).toEqual([false, true]);
    expect(input('lock-pw').value).toBe('typed');
    expect(view.inUse).toBe(false);
  });
});

describe('creating', () => {
  beforeEach(() => cards(false));

  const fill = (name: string, pw: string, pw2 = pw) => {
    type('new-name', name);
    type('new-pw', pw);
    type('new-pw2', pw2);
  };
  const dialog = () => document.querySelector<HTMLElement>('body > .mask:not(#editor-mask)');

  it.each([
    ['a blank name', '   ', 'pw', 'pw', '请输入库名', 'new-name'],
    ['no password', '库', '', '', '请输入主密码', 'new-pw'],
    ['two different passwords', '库', 'a long enough phrase', 'a long enough phrasE', '两次输入的主密码不一致', 'new-pw2'],
  ])('refuses %s', async (_name, name, pw, pw2, message, focus) => {
    fill(name, pw, pw2);
    click('new-submit');
    await settle();
    expect(text('new-msg')).toBe(message);
    expect(document.activeElement?.id).toBe(focus);
    expect(hooks.create).not.toHaveBeenCalled();
  });

  it('a weak password asks once; declining keeps the card with the password selected', async () => {
    fill('库', 'short', 'shorT');
    click('new-submit');
    await settle();
    expect(text('new-msg')).toBe('两次输入的主密码不一致');
    type('new-pw2', 'short');
    click('new-submit');
    await settle();
    // The refusal of the earlier try is gone while the question shows.
    expect(text('new-msg')).toBe('');
    const mask = dialog()!;
    expect(mask.querySelector('h2')?.textContent).toBe('主密码偏弱');
    expect(mask.querySelector('.block-v')?.textContent).toBe(
      '只有 5 位，至少 12 位。\n\n主密码丢失后没有找回途径，请确认你记得住这一串。',
    );
    expect(mask.querySelector('[data-role="ok"]')?.textContent).toBe('仍然使用');
    expect(mask.querySelector('[data-role="ok"]')?.classList.contains('btn-danger')).toBe(true);
    mask.querySelector<HTMLElement>('[data-role="cancel"]')!.click();
    await settle();
    expect(hooks.create).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(input('new-pw'));
    expect(input('new-pw').selectionEnd).toBe(5);
  });

  it.each([
    ['', 0, '至少 12 位，用一句你记得住的话', false],
    ['abcdefghij', 1, '只有 10 位，至少 12 位', true],
    ['aaaaaaaaaaaa', 2, '全部是同一个字符', true],
    ['Tr0ub4dor&3xyz', 3, '至少 12 位，用一句你记得住的话', false],
  ])('the meter and hint follow the password %j', (pw, level, hint, warn) => {
    type('new-pw', pw);
    const fill = byId('new-pw-meter').querySelector('i')!;
    expect(fill.style.width).toBe(`${(level / 3) * 100}%`);
    expect(text('new-pw-hint')).toBe(hint);
    expect(byId('new-pw-hint').classList.contains('warn')).toBe(warn);
  });
});
