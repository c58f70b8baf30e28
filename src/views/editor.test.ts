// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { groupDialog } from '../ui/palette';
import type { VaultEntry } from '../vault/model';
import { categoryOptions, EntryEditor, NEW_CATEGORY, type EditorHost } from './editor';
import { byId, deferred, key, loadDocument, settle } from './testing';

const ENTRY: VaultEntry = {
  id: 'AAAAAAAAAAAAAAAAAAAAAA==',
  title: '生产-JumpServer',
  userName: 'ops',
  password: '  spaced secret  ',
  url: 'jump.example.com',
  notes: '  第一行\n第二行  ',
  group: '服务器',
  updatedAt: '2024-01-02',
};

let groups: string[];
let host: { [K in keyof EditorHost]: ReturnType<typeof vi.fn> };
let editor: EntryEditor;

const input = (id: string) => byId<HTMLInputElement>(id);
const select = () => byId<HTMLSelectElement>('f-cat');
const options = () => [...select().options].map((o) => [o.value, o.textContent]);
const type = (id: string, value: string) => {
  input(id).value = value;
  input(id).dispatchEvent(new Event('input', { bubbles: true }));
};
const icon = () => byId('f-pw-reveal').querySelector('use')?.getAttribute('href');
const masked = () => input('f-pw').classList.contains('pw-mask');
const saved = () => host.onSave.mock.calls.at(-1)?.[0] as VaultEntry | undefined;

beforeEach(() => {
  loadDocument();
  groups = ['服务器', '办公', '未分类'];
  host = {
    defaultGroup: vi.fn(() => '办公'),
    groups: vi.fn(() => [...groups]),
    onNewCategory: vi.fn(async () => null),
    onSave: vi.fn(),
    onDelete: vi.fn(async () => true),
  };
  editor = new EntryEditor(host as unknown as EditorHost);
});

describe('categoryOptions', () => {
  it.each([
    ['a listed category', ['办公', '服务器'], '办公', ['办公', '服务器']],
    ['a category outside the list (nested or root entry)', ['办公', '服务器'], '历史遗留组', ['办公', '服务器', '历史遗留组']],
    ['no current category', ['办公'], '', ['办公']],
    ['no categories at all', [], '根', ['根']],
  ])('%s', (_name, cats, current, values) => {
    const result = categoryOptions(cats, current);
    expect(result.slice(0, -1).map((o) => o.value)).toEqual(values);
    expect(result.slice(0, -1).every((o) => o.label === o.value)).toBe(true);
    expect(result.at(-1)).toEqual({ value: NEW_CATEGORY, label: '＋ 新建分类…' });
  });
});

describe('the first layout, ahead of the first edit', () => {
  /** The mask's layout reads, each as "hidden class / kept class" at the time. */
  function watchLayouts(): string[] {
    const mask = byId('editor-mask');
    const seen: string[] = [];
    Object.defineProperty(mask, 'offsetHeight', {
      configurable: true,
      get: () => {
        seen.push(`${mask.classList.contains('hidden')} ${mask.classList.contains('is-kept')}`);
        return 0;
      },
    });
    return seen;
  }
  const listShows = async () => {
    byId('list').innerHTML = '<div class="item"></div>';
    byId('view-app').classList.add('is-active');
    await settle();
  };

  it.each([
    ['lays the dialog out once, unseen, after a vault\'s entries show, and keeps it laid out', false, ['true true']],
    ['leaves it to an open that came first', true, []],
  ])('%s', async (_, openFirst, layouts) => {
    vi.useFakeTimers();
    try {
      const seen = watchLayouts();
      await listShows();
      if (openFirst) {
        editor.openEdit(ENTRY);
        editor.close();
      }
      vi.advanceTimersByTime(1000);
      await listShows();
      vi.advanceTimersByTime(1000);
      expect(seen).toEqual(layouts);
      expect(byId('editor-mask').classList.contains('hidden')).toBe(true);
      // Closed from now on means laid out but unseen (visibility hidden), not display none.
      expect(byId('editor-mask').classList.contains('is-kept')).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('opening', () => {
  it('for a new entry: empty fields, the default category, no delete, title focused, save disabled', () => {
    type('f-title', 'left over');
    editor.openCreate();
    expect(editor.isOpen).toBe(true);
    expect(byId('editor-title').textContent).toBe('新建条目');
    expect(byId('editor-delete').classList.contains('hidden')).toBe(true);
    for (const id of ['f-title', 'f-user', 'f-pw', 'f-url', 'f-notes']) expect(input(id).value, id).toBe('');
    expect(select().value).toBe('办公');
    expect(options().at(-1)).toEqual(['', '＋ 新建分类…']);
    expect(byId<HTMLButtonElement>('editor-save').disabled).toBe(true);
    expect(document.activeElement).toBe(input('f-title'));
    expect(masked()).toBe(true);
    expect(icon()).toBe('#ic-eye');
  });

  it('for an existing entry: every field, the heading, delete shown, title selected', () => {
    editor.openEdit(ENTRY);
    expect(byId('editor-title').textContent).toBe('编辑“生产-JumpServer”');
    expect(byId('editor-delete').classList.contains('hidden')).toBe(false);
    expect([input('f-title').value, input('f-user').value, input('f-pw').value, input('f-url').value, input('f-notes').value])
      .toEqual([ENTRY.title, ENTRY.userName, ENTRY.password, ENTRY.url, ENTRY.notes]);
    expect(select().value).toBe('服务器');
    expect(input('f-title').selectionStart).toBe(0);
    expect(input('f-title').selectionEnd).toBe(ENTRY.title.length);
    expect(byId<HTMLButtonElement>('editor-save').disabled).toBe(false);
  });

  it('a category name is never markup in the select', () => {
    groups = ['<img src=x onerror=alert(1)>', 'a & "b"'];
    editor.openEdit({ ...ENTRY, group: 'a & "b"' });
    expect(select().querySelector('img')).toBeNull();
    expect(options().slice(0, 2)).toEqual([
      ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
      ['a & "b"', 'a & "b"'],
    ]);
    expect(select().value).toBe('a & "b"');
  });
});

describe('saving', () => {
  it('trims title, user name and address; keeps password and notes exactly', () => {
    editor.openEdit(ENTRY);
    type('f-title', '  新标题  ');
    type('f-user', '  root  ');
    type('f-url', '  https://x.example  ');
    byId('editor-save').click();
    expect(editor.isOpen).toBe(false);
    expect(saved()).toEqual({
      id: ENTRY.id,
      title: '新标题',
      userName: 'root',
      password: ENTRY.password,
      url: 'https://x.example',
      notes: ENTRY.notes,
      group: '服务器',
      updatedAt: new Date().toISOString().slice(0, 10),
    });
  });

  it('an entry outside the category list keeps its category when saved unchanged', () => {
    editor.openEdit({ ...ENTRY, group: '历史遗留组' });
    expect(select().value).toBe('历史遗留组');
    byId('editor-save').click();
    expect(saved()?.group).toBe('历史遗留组');
  });

  it('a new entry goes out with an empty id, closed before it is handed over', () => {
    host.onSave.mockImplementation(() => expect(editor.isOpen).toBe(false));
    editor.openCreate();
    type('f-title', '新条目');
    expect(byId<HTMLButtonElement>('editor-save').disabled).toBe(false);
    key(input('f-notes'), { key: 's', ctrlKey: true });
    expect(saved()).toMatchObject({ id: '', title: '新条目', group: '办公' });
  });

  it('Command-S with a blank title is refused with a toast; Enter in the title never saves', () => {
    editor.openCreate();
    type('f-title', '   ');
    expect(byId<HTMLButtonElement>('editor-save').disabled).toBe(true);
    const ev = key(input('f-title'), { key: 's', metaKey: true });
    expect(ev.defaultPrevented).toBe(true);
    expect(byId('toast').querySelector('span')?.textContent).toBe('请输入标题');
    expect(editor.isOpen).toBe(true);
    type('f-title', '有标题');
    key(input('f-title'), { key: 'Enter' });
    expect(host.onSave).not.toHaveBeenCalled();
    expect(editor.isOpen).toBe(true);
  });

  it.each([
    [true, false],
    [false, true],
  ])('delete asks with the editor open; deleted %s leaves it open %s, the changes as they were', async (deleted, open) => {
    let answer: (value: boolean) => void = () => {};
    host.onDelete.mockImplementation(() => new Promise<boolean>((resolve) => { answer = resolve; }));
    editor.openEdit(ENTRY);
    type('f-notes', '改过的备注');
    byId('editor-delete').click();
    byId('editor-delete').click();  // a second click while asked asks nothing more
    expect(host.onDelete).toHaveBeenCalledTimes(1);
    expect(host.onDelete).toHaveBeenCalledWith(ENTRY);
    expect(editor.isOpen).toBe(true);
    answer(deleted);
    await Promise.resolve();
    await Promise.resolve();
    expect(editor.isOpen).toBe(open);
    if (open) {
      expect(input('f-notes').value).toBe('改过的备注');
      expect(editor.hasChanges).toBe(true);
    }
    expect(host.onSave).not.toHaveBeenCalled();
  });
});

describe('keys and closing', () => {
  it.each(['editor-close', 'editor-cancel'])('%s closes without saving', (id) => {
    editor.openEdit(ENTRY);
    byId(id).click();
    expect(editor.isOpen).toBe(false);
    expect(host.onSave).not.toHaveBeenCalled();
  });

  it('the backdrop closes only a press that started on it', () => {
    editor.openEdit(ENTRY);
    const mask = byId('editor-mask');
    input('f-title').dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }));
    mask.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(editor.isOpen).toBe(true);
    mask.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }));
    mask.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(editor.isOpen).toBe(false);
  });

  it.each(['flag', '229'] as const)('Escape and Command-S while composing (%s) do nothing', (composing) => {
    editor.openEdit(ENTRY);
    key(input('f-title'), { key: 'Escape', composing });
    key(input('f-title'), { key: 's', metaKey: true, composing });
    expect(editor.isOpen).toBe(true);
    expect(host.onSave).not.toHaveBeenCalled();
  });

  it('with the category dialog above, Escape closes only the dialog; a second one closes the editor', async () => {
    host.onNewCategory.mockImplementation(async () => {
      const draft = await groupDialog({ title: '新建分类', name: '', color: null, validate: () => null });
      return draft ? draft.name : null;
    });
    editor.openEdit(ENTRY);
    select().value = NEW_CATEGORY;
    select().dispatchEvent(new Event('change'));
    await settle();
    expect(document.getElementById('group-name')).not.toBeNull();
    key(document.getElementById('group-name')!, { key: 'Escape' });
    await settle();
    expect(document.getElementById('group-name')).toBeNull();
    expect(editor.isOpen).toBe(true);
    expect(select().value).toBe('服务器');
    key(document.body, { key: 'Escape' });
    expect(editor.isOpen).toBe(false);
  });

  it('an open element of class mask above the editor takes its keys away', () => {
    editor.openEdit(ENTRY);
    const cover = document.createElement('div');
    cover.className = 'mask';
    document.body.appendChild(cover);
    key(document.body, { key: 'Escape' });
    expect(editor.isOpen).toBe(true);
    cover.remove();
    key(document.body, { key: 'Escape' });
    expect(editor.isOpen).toBe(false);
  });
});

describe('closing with changes', () => {
  const question = () => document.querySelector<HTMLElement>('body > .mask:not(#editor-mask)');
  const answer = (label: string) =>
    [...question()!.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label)!.click();
  const backdrop = () => {
    const mask = byId('editor-mask');
    mask.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }));
    mask.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  };
  const ways: [string, () => void][] = [
    ['Escape', () => key(input('f-title'), { key: 'Escape' })],
    ['取消', () => byId('editor-cancel').click()],
    ['the close button', () => byId('editor-close').click()],
    ['the backdrop', backdrop],
  ];

  it.each(ways)('%s asks first; 继续编辑 keeps every field as typed', async (_name, close) => {
    editor.openEdit(ENTRY);
    type('f-pw', 'new secret');
    close();
    await settle();
    expect(question()?.querySelector('h2')?.textContent).toBe('放弃这次的改动？');
    expect(editor.isOpen).toBe(true);
    answer('继续编辑');
    await settle();
    expect(question()).toBeNull();
    expect(editor.isOpen).toBe(true);
    expect(input('f-pw').value).toBe('new secret');
    expect(host.onSave).not.toHaveBeenCalled();
  });

  it.each(ways)('%s, then 放弃改动, closes without saving', async (_name, close) => {
    editor.openCreate();
    type('f-notes', '只写了备注');
    close();
    await settle();
    answer('放弃改动');
    await settle();
    expect(editor.isOpen).toBe(false);
    expect(host.onSave).not.toHaveBeenCalled();
  });

  it('a second Escape answers the question with 继续编辑', async () => {
    editor.openEdit(ENTRY);
    type('f-title', '改名');
    key(input('f-title'), { key: 'Escape' });
    await settle();
    key(document.activeElement ?? document.body, { key: 'Escape' });
    await settle();
    expect(question()).toBeNull();
    expect(editor.isOpen).toBe(true);
  });

  it.each<[string, () => void, boolean]>([
    ['nothing touched', () => {}, false],
    ['a field typed and typed back', () => { type('f-user', 'ops2'); type('f-user', 'ops'); }, false],
    ['another category', () => { select().value = '办公'; select().dispatchEvent(new Event('change')); }, true],
    ['a generated password', () => byId('f-pw-gen').click(), true],
    ['only the mask of the password toggled', () => byId('f-pw-reveal').click(), false],
  ])('changes: %s', (_name, act, changed) => {
    editor.openEdit(ENTRY);
    act();
    expect(editor.hasChanges).toBe(changed);
    expect(editor.draft() !== null).toBe(changed);
  });

  it.each<[string, VaultEntry | null, string, string]>([
    ['a titled draft keeps its title', ENTRY, '  新标题 ', '新标题'],
    ['an edited entry whose title was cleared keeps its old one', ENTRY, '  ', '生产-JumpServer'],
    ['a new entry without a title gets a placeholder', null, '', '未命名条目'],
  ])('the draft for a save nobody pressed: %s', (_name, entry, title, saved) => {
    if (entry) editor.openEdit(entry);
    else editor.openCreate();
    type('f-title', title);
    type('f-pw', ' gen pw ');
    const draft = editor.draft()!;
    expect(draft).toMatchObject({ id: entry?.id ?? '', title: saved, password: ' gen pw ', group: entry?.group ?? '办公' });
    // Taking the draft changes nothing: the caller decides what happens to the editor.
    expect(editor.isOpen).toBe(true);
    expect(host.onSave).not.toHaveBeenCalled();
  });
});

describe('category select', () => {
  it('the new-category option snaps back at once; a created name is selected after a rebuild', async () => {
    const asked = deferred<string | null>();
    host.onNewCategory.mockImplementation(() => asked.promise);
    editor.openEdit(ENTRY);
    select().value = '办公';
    select().dispatchEvent(new Event('change'));
    select().value = NEW_CATEGORY;
    select().dispatchEvent(new Event('change'));
    expect(select().value).toBe('办公');
    groups = ['服务器', '云平台', '办公', '未分类'];
    asked.resolve('云平台');
    await settle();
    expect(options().map((o) => o[0])).toEqual(['服务器', '云平台', '办公', '未分类', '']);
    expect(select().value).toBe('云平台');
    expect(document.activeElement).toBe(select());
    byId('editor-save').click();
    expect(saved()?.group).toBe('云平台');
  });

  it('a cancelled dialog leaves the previous category', async () => {
    editor.openEdit(ENTRY);
    select().value = NEW_CATEGORY;
    select().dispatchEvent(new Event('change'));
    await settle();
    expect(select().value).toBe('服务器');
    byId('editor-save').click();
    expect(saved()?.group).toBe('服务器');
  });
});

describe('password field', () => {
  it('reveal toggles the mask class, swaps the icon and replays the animations', () => {
    editor.openEdit(ENTRY);
    byId('f-pw-reveal').click();
    expect(masked()).toBe(false);
    expect(icon()).toBe('#ic-eye-off');
    expect(input('f-pw').classList.contains('is-swap')).toBe(true);
    expect(byId('f-pw-reveal').classList.contains('is-pop')).toBe(true);
    byId('f-pw-reveal').click();
    expect(masked()).toBe(true);
    expect(icon()).toBe('#ic-eye');
  });

  it('generate gives 20 characters, shown; reopening masks again without replaying', () => {
    editor.openCreate();
    byId('f-pw-gen').click();
    expect(input('f-pw').value).toHaveLength(20);
    expect(input('f-pw').value).not.toMatch(/[l1I0O"'\\]/);
    expect(masked()).toBe(false);
    expect(byId('f-pw-meter').querySelector('i')!.style.width).toBe('100%');
    editor.close();
    editor.openEdit(ENTRY);
    expect(masked()).toBe(true);
    expect(icon()).toBe('#ic-eye');
    expect(byId('f-pw-reveal').classList.contains('is-pop')).toBe(false);
  });

  it.each([
    ['', '0%'],
    ['abcdefghij', `${(1 / 3) * 100}%`],
    ['Abcdefgh12', `${(2 / 3) * 100}%`],
  ])('the meter follows the password %j', (pw, width) => {
    editor.openCreate();
    type('f-pw', pw);
    expect(byId('f-pw-meter').querySelector('i')!.style.width).toBe(width);
  });
});
