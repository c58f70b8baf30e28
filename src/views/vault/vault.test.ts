// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLIPBOARD_IDLE, type ClipboardStatus } from '../../host';
import { MemorySession } from '../../vault/memory-session';
import { closeContextMenu } from '../../ui/menu';
import { compareEntries } from '../../vault/model';
import type { EntryInput } from '../../vault/session';
import { VaultStore } from '../../vault/store';
import { byId, deferred, key, loadDocument, pointer, settle } from '../testing';
import {
  ALL_GROUP,
  FIELD_PASSWORD,
  FIELD_URL,
  FIELD_USER,
  LIST_CHUNK,
  VaultView,
  type VaultHooks,
  type VaultViewHost,
} from './index';

const E = (title: string, more: Partial<EntryInput> = {}): EntryInput => ({
  title,
  userName: '',
  password: '',
  url: '',
  notes: '',
  group: '服务器',
  ...more,
});

const ENTRIES: EntryInput[] = [
  E('跳板机', { userName: 'ops', password: 'Jump-1', url: 'jump.example.com', notes: '堡垒机\n第二行', group: '服务器' }),
  E('邮箱', { userName: 'ada@example.com', password: 'Mail-2', url: 'https://mail.example.com', group: '办公' }),
  E('报表库', { userName: 'report', password: 'Db-3', notes: '只读账号', group: '数据库' }),
  E('空白', { group: '办公' }),
];

function hooks(): { [K in keyof VaultHooks]: ReturnType<typeof vi.fn> } {
  return {
    onNewEntry: vi.fn(),
    onEditEntry: vi.fn(),
    onDeleteEntry: vi.fn(),
    onNewGroup: vi.fn(),
    onEditGroup: vi.fn(),
    onDeleteGroup: vi.fn(),
    onReorderGroups: vi.fn(),
  };
}

let store: VaultStore;
let session: MemorySession;
let h: ReturnType<typeof hooks>;
let host: { [K in keyof VaultViewHost]: ReturnType<typeof vi.fn> };
let calls: string[];
let view: VaultView;

function start(entries: EntryInput[] = ENTRIES, groups = ['服务器', '办公', '数据库']) {
  session = new MemorySession('测试库', entries, groups);
  store = new VaultStore();
  store.attach(session, '内存');
  h = hooks();
  calls = [];
  host = {
    clipboardCopy: vi.fn(async (t: string): Promise<ClipboardStatus> => {
      calls.push('copy ' + t);
      return { ...CLIPBOARD_IDLE, armed: true, seconds: 30 };
    }),
    openEntryUrl: vi.fn(async () => {}),
    reportError: vi.fn(),
  };
  view = new VaultView(store, h as unknown as VaultHooks, host as unknown as VaultViewHost);
}

const list = () => byId('list');
const detail = () => byId('detail');
const titles = () => [...list().querySelectorAll('.item-title')].map((el) => el.textContent);
const catRows = () => [...byId('cats').querySelectorAll<HTMLElement>('.cat')];
const catNames = () => catRows().map((r) => r.dataset.group);
const row = (title: string) => [...list().querySelectorAll<HTMLElement>('.item')].find((r) => r.querySelector('.item-title')?.textContent === title)!;
const fieldRow = (field: string) => detail().querySelector<HTMLElement>(`.row[data-field="${field}"]`);
const search = (q: string) => {
  const s = byId<HTMLInputElement>('search');
  s.value = q;
  s.dispatchEvent(new Event('input', { bubbles: true }));
};
const toastText = () => byId('toast').querySelector('span')?.textContent;
const menuLabels = () => [...document.querySelectorAll('.ctxmenu button')].map((b) => b.textContent);

beforeEach(() => loadDocument());
afterEach(() => closeContextMenu());

describe('sidebar', () => {
  beforeEach(() => start());

  it('lists "全部" with every entry, then the categories in order with counts and colours', () => {
    store.setGroupColor('办公', '#facc15');
    view.refresh();
    // The memory session keeps unordered categories in collation order.
    expect(catNames()).toEqual([ALL_GROUP, '办公', '服务器', '数据库', '未分类']);
    expect(catRows().map((r) => r.querySelector('.cat-n')?.textContent)).toEqual(['4', '2', '1', '1', '0']);
    expect(catRows()[0]!.querySelector('.cat-dot')).toBeNull();
    expect(catRows()[0]!.classList.contains('on')).toBe(true);
    const dot = (name: string) => catRows().find((r) => r.dataset.group === name)!.querySelector<HTMLElement>('.cat-dot')!.style.background;
    expect(dot('办公')).toBe('rgb(250, 204, 21)');
    expect(dot('服务器')).toBe('rgb(74, 222, 128)'); // its automatic colour
    const add = byId('cats-new');
    expect(add.closest('.cats-label')).not.toBeNull();
    expect(add.getAttribute('aria-label')).toBe('新建分类');
  });

  it('an edit that leaves the counts as they were keeps the category rows, and the focus on one', () => {
    const office = () => catRows().find((r) => r.dataset.group === '办公')!;
    const before = office();
    before.focus();
    const mail = store.entries().find((e) => e.title === '邮箱')!;
    store.updateEntry({ ...mail, notes: '新备注' });
    view.refresh();
    expect(office()).toBe(before);
    expect(document.activeElement).toBe(before);
    store.updateEntry({ ...mail, group: '服务器' });
    view.refresh();
    expect(office()).not.toBe(before);
    expect(office().querySelector('.cat-n')?.textContent).toBe('1');
  });

  it('a click on a category filters and shows it in the list head; "＋" asks for a new one', () => {
    catRows().find((r) => r.dataset.group === '办公')!.click();
    expect(titles()).toEqual(['空白', '邮箱'].sort((a, b) => new Intl.Collator('zh-Hans-CN').compare(a, b)));
    expect(byId('list-count').textContent).toBe('2 条');
    expect(byId('list-scope').textContent).toBe('办公');
    expect(view.currentGroup()).toBe('办公');
    expect(view.preset()).toBe('办公');
    byId('cats-new').click();
    expect(h.onNewGroup).toHaveBeenCalledTimes(1);
    expect(view.currentGroup()).toBe('办公');
  });

  it.each([
    ['renamed', () => store.renameGroup('办公', '行政')],
    ['deleted', () => store.removeGroup('办公')],
  ])('a filtered category that was %s falls back to "全部"', (_name, change) => {
    view.selectGroup('办公');
    change();
    view.refresh();
    expect(view.currentGroup()).toBe(ALL_GROUP);
    expect(byId('list-scope').textContent).toBe('全部分类');
    expect(view.preset()).toBe('未分类');
  });

  it.each([
    ['an ordinary category', '服务器', ['编辑分类…', '删除分类']],
    ['"未分类"', '未分类', ['编辑分类…']],
    ['"全部"', ALL_GROUP, ['新建分类…']],
  ])('the context menu of %s', (_name, group, labels) => {
    const r = catRows().find((x) => x.dataset.group === group)!;
    const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 40, clientY: 80 });
    r.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
    expect(menuLabels()).toEqual(labels);
    document.querySelector<HTMLElement>('.ctxmenu button:last-child')!.click();
    if (group === ALL_GROUP) expect(h.onNewGroup).toHaveBeenCalled();
    else if (labels.length === 2) expect(h.onDeleteGroup).toHaveBeenCalledWith(group);
    else expect(h.onEditGroup).toHaveBeenCalledWith(group);
  });
});

describe('dragging categories', () => {
  // jsdom has no layout: every sidebar row is 30 px high, stacked in document order.
  beforeEach(() => {
    start();
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const i = [...(this.parentElement?.children ?? [])].indexOf(this);
      return { top: i * 30, bottom: i * 30 + 30, height: 30, left: 0, right: 200, width: 200, x: 0, y: i * 30, toJSON() {} } as DOMRect;
    });
  });
  afterEach(() => vi.restoreAllMocks());

  const rowOf = (name: string) => catRows().find((r) => r.dataset.group === name)!;
  // Children: label (0), 全部 (1), 办公 (2), 服务器 (3), 数据库 (4), 未分类 (5).
  const press = (name: string) => {
    const r = rowOf(name);
    const y = [...byId('cats').children].indexOf(r) * 30 + 10;
    pointer(r, 'pointerdown', y);
    return y;
  };

  it('3 px of travel is a click that selects; 4 px reorders and keeps the filter', () => {
    let y = press('数据库');
    pointer(window, 'pointermove', y + 3);
    pointer(window, 'pointerup', y + 3);
    rowOf('数据库').click();
    expect(view.currentGroup()).toBe('数据库');
    expect(h.onReorderGroups).not.toHaveBeenCalled();

    y = press('数据库');
    pointer(window, 'pointermove', y - 4);
    expect(byId('cats').classList.contains('is-sorting')).toBe(true);
    expect(rowOf('数据库').classList.contains('is-dragging')).toBe(true);
    pointer(window, 'pointermove', 2 * 30 + 5); // above the middle of 办公
    pointer(window, 'pointerup', 65);
    rowOf('数据库').click(); // the click the release produces
    expect(h.onReorderGroups).toHaveBeenCalledWith(['数据库', '办公', '服务器', '未分类']);
    expect(view.currentGroup()).toBe('数据库');
    expect(byId('cats').classList.contains('is-sorting')).toBe(false);
    expect(rowOf('数据库').classList.contains('is-dragging')).toBe(false);
    // The next real click counts again.
    pointer(rowOf('办公'), 'pointerdown', 100);
    pointer(window, 'pointerup', 100);
    rowOf('办公').click();
    expect(view.currentGroup()).toBe('办公');
  });

  it('above the first category stays below "全部"; below the last goes last, even released outside', () => {
    let y = press('数据库');
    pointer(window, 'pointermove', -200);
    pointer(window, 'pointerup', -200);
    expect(h.onReorderGroups).toHaveBeenLastCalledWith(['数据库', '办公', '服务器', '未分类']);
    expect(catNames()[0]).toBe(ALL_GROUP);

    view.refresh(); // the hook stored nothing: back to the stored order
    expect(catNames()).toEqual([ALL_GROUP, '办公', '服务器', '数据库', '未分类']);
    y = press('办公');
    pointer(window, 'pointermove', y + 1000);
    pointer(window, 'pointerup', y + 1000);
    expect(h.onReorderGroups).toHaveBeenLastCalledWith(['服务器', '数据库', '未分类', '办公']);
  });

  it('"全部" and secondary buttons start no drag', () => {
    pointer(rowOf(ALL_GROUP), 'pointerdown', 35);
    pointer(window, 'pointermove', 200);
    pointer(window, 'pointerup', 200);
    const r = rowOf('办公');
    pointer(r, 'pointerdown', 100, 2);
    pointer(window, 'pointermove', 300);
    pointer(window, 'pointerup', 300);
    expect(h.onReorderGroups).not.toHaveBeenCalled();
    expect(catNames()).toEqual([ALL_GROUP, '办公', '服务器', '数据库', '未分类']);
  });
});

describe('list and search', () => {
  beforeEach(() => start());

  it.each([
    ['title', '跳板', ['跳板机']],
    ['user name', 'ADA@', ['邮箱']],
    ['web address', 'jump.example', ['跳板机']],
    ['notes', '只读', ['报表库']],
    ['category', '数据库', ['报表库']],
    ['the password (never searched)', 'Mail-2', []],
  ])('finds by %s', (_name, q, expected) => {
    search(q);
    expect(titles()).toEqual(expected);
    expect(byId('list-count').textContent).toBe(`${expected.length} 条`);
    expect(byId('search-clear').classList.contains('hidden')).toBe(false);
  });

  it('no match shows the query as typed; an empty category says so', () => {
    search('<b>无</b>');
    expect(list().querySelector('.empty')?.innerHTML).toBe('没有匹配“&lt;b&gt;无&lt;/b&gt;”的条目<br>换个关键词，或清掉搜索');
    expect(detail().querySelector('.detail-empty')?.innerHTML).toBe('选一条查看详情<br>或按 Ctrl+N 新建');
    view.clearSearch();
    expect(byId<HTMLInputElement>('search').value).toBe('');
    expect(byId('search-clear').classList.contains('hidden')).toBe(true);
    expect(document.activeElement).toBe(byId('search'));
    view.selectGroup('未分类');
    expect(list().querySelector('.empty')?.innerHTML).toBe('这个分类还没有条目<br>按 Ctrl+N 新建');
  });

  it('a click selects; Enter and Space select and give the focus back to the new row', () => {
    row('邮箱').click();
    expect(list().querySelector('.item.on .item-title')?.textContent).toBe('邮箱');
    expect(detail().querySelector('.detail-title')?.textContent).toBe('邮箱');
    for (const k of ['Enter', ' ']) {
      const target = row(k === 'Enter' ? '报表库' : '跳板机');
      target.focus();
      const ev = key(target, { key: k });
      expect(ev.defaultPrevented).toBe(true);
      const on = list().querySelector<HTMLElement>('.item.on')!;
      expect(on).not.toBe(target); // re-rendered
      expect(document.activeElement).toBe(on);
      expect(on.dataset.id).toBe(target.dataset.id);
    }
    const composing = row('空白');
    key(composing, { key: 'Enter', composing: 'flag' });
    expect(list().querySelector('.item.on .item-title')?.textContent).toBe('跳板机');
  });

  it('the row context menu selects the entry and offers its actions', async () => {
    const r = row('报表库');
    r.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 10, clientY: 10 }));
    expect(detail().querySelector('.detail-title')?.textContent).toBe('报表库');
    expect(menuLabels()).toEqual(['编辑', '复制密码 / 密钥', '复制账号', '复制备注', '删除']);
    document.querySelectorAll<HTMLElement>('.ctxmenu button')[3]!.click();
    await settle();
    expect(host.clipboardCopy).toHaveBeenCalledWith('只读账号');
    row('报表库').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    document.querySelectorAll<HTMLElement>('.ctxmenu button')[4]!.click();
    expect(h.onDeleteEntry).toHaveBeenCalledWith(expect.objectContaining({ title: '报表库' }));
  });
});

describe('text from the vault never becomes markup', () => {
  const NASTY = [
    ['<b>bold</b>', '<b>'],
    ['Tom &amp; Jerry', '&amp;'],
    ['say "hi" & \'bye\'', '"'],
    ['🔑 钥匙 🔑', '🔑'],
    ['<img src=x onerror=alert(1)>', 'img'],
  ] as const;

  it.each(NASTY)('%j with the query %j', (text, q) => {
    start([E(text, { userName: text, password: text, url: text, notes: text, group: text })], [text]);
    view.selectGroup(text);
    for (const query of ['', q]) {
      search(query);
      for (const root of [list(), detail(), byId('cats')]) {
        expect(root.querySelector('b, img, script')).toBeNull();
      }
      expect(list().querySelector('.item-title')?.textContent).toBe(text);
      expect(list().querySelector('.item-sub')?.textContent).toBe(text);
      expect(detail().querySelector('.detail-title')?.textContent).toBe(text);
      expect(detail().querySelector('.tag-cat')?.textContent).toBe(text);
      expect(detail().querySelector('.block-v')?.textContent).toBe(text);
      expect(fieldRow(FIELD_USER)?.querySelector('.row-v')?.textContent).toBe(text);
      expect(fieldRow(FIELD_URL)?.querySelector('[data-open]')?.getAttribute('data-open')).toBe(text);
      expect(fieldRow(FIELD_PASSWORD)?.querySelector('[data-copy]')?.getAttribute('data-copy')).toBe(text);
      const cat = catRows().find((r) => r.dataset.group === text);
      expect(cat?.querySelector('.cat-name')?.textContent).toBe(text);
      expect(cat?.classList.contains('on')).toBe(true);
      expect(list().querySelector<HTMLElement>('.item')!.dataset.id).toBe(session.entries()[0]!.id);
      if (query !== '') {
        const marks = [...list().querySelectorAll('.item-title mark')].map((m) => m.textContent);
        expect(marks.length).toBeGreaterThan(0);
        for (const m of marks) expect(m!.toLowerCase()).toBe(q.toLowerCase());
      }
    }
  });
});

describe('detail pane', () => {
  beforeEach(() => start());

  it('shows the fields in order, an empty one as "未填写", the password masked', () => {
    row('报表库').click();
    const rows = [...detail().querySelectorAll('.detail-body > .row')];
    expect(rows.map((r) => r.querySelector('.row-k')?.textContent)).toEqual([FIELD_USER, FIELD_PASSWORD, FIELD_URL]);
    const url = rows[2]!;
    expect(url.hasAttribute('data-field')).toBe(false);
    expect(url.querySelector('.row-v.muted')?.textContent).toBe('未填写');
    const pw = fieldRow(FIELD_PASSWORD)!;
    expect(pw.querySelector('.row-v')?.textContent).toBe('••••••••••••');
    expect(pw.querySelector('.row-v')?.classList.contains('muted')).toBe(true);
    expect(pw.querySelector('[data-copy]')?.getAttribute('title')).toBe('复制密码 / 密钥');
    expect(fieldRow(FIELD_USER)?.querySelector('.row-v')?.classList.contains('plain')).toBe(true);
    expect(detail().querySelector('.tag:not(.tag-cat)')?.textContent).toMatch(/^更新于 \d{4}-\d\d-\d\d$/);
  });

  it('an empty password still has the mask and a copy button, which refuses to copy', async () => {
    row('空白').click();
    const pw = fieldRow(FIELD_PASSWORD)!;
    expect(pw.querySelector('.row-v')?.textContent).toBe('••••••••••••');
    pw.querySelector<HTMLElement>('[data-copy]')!.click();
    await settle();
    expect(host.clipboardCopy).not.toHaveBeenCalled();
    expect(toastText()).toBe('这一项没有内容可复制');
    expect(byId('toast').classList.contains('err')).toBe(true);
  });

  it('reveal plays the swap once; a later search render does not replay it', () => {
    row('邮箱').click();
    fieldRow(FIELD_PASSWORD)!.querySelector<HTMLElement>('[data-act="reveal"]')!.click();
    let v = fieldRow(FIELD_PASSWORD)!.querySelector('.row-v')!;
    expect(v.textContent).toBe('Mail-2');
    expect(v.classList.contains('is-swap')).toBe(true);
    expect(fieldRow(FIELD_PASSWORD)!.querySelector('[data-act="reveal"]')?.classList.contains('is-pop')).toBe(true);
    expect(fieldRow(FIELD_PASSWORD)!.querySelector('[data-act="reveal"] use')?.getAttribute('href')).toBe('#ic-eye-off');
    search('邮');
    v = fieldRow(FIELD_PASSWORD)!.querySelector('.row-v')!;
    expect(v.textContent).toBe('Mail-2');
    expect(v.classList.contains('is-swap')).toBe(false);
  });

  it('copy hands the text to the host once, which writes and arms it, and names the delay', async () => {
    row('邮箱').click();
    fieldRow(FIELD_USER)!.querySelector<HTMLElement>('[data-copy]')!.click();
    await settle();
    expect(calls).toEqual(['copy ada@example.com']);
    expect(toastText()).toBe('已复制 · 30 秒后自动清空');
    expect(byId('toast').classList.contains('ok')).toBe(true);
  });

  it.each([
    ['a delay of 0', { ...CLIPBOARD_IDLE, armed: true, seconds: 0 }],
    ['no host to arm it', { ...CLIPBOARD_IDLE }],
  ])('copy with %s toasts plain "已复制"', async (_name, answer) => {
    host.clipboardCopy.mockResolvedValueOnce(answer);
    row('邮箱').click();
    fieldRow(FIELD_USER)!.querySelector<HTMLElement>('[data-copy]')!.click();
    await settle();
    expect(toastText()).toBe('已复制');
    expect(byId('toast').classList.contains('ok')).toBe(true);
    expect(host.reportError).not.toHaveBeenCalled();
  });

  it('a failed clipboard write is an error toast', async () => {
    host.clipboardCopy.mockRejectedValueOnce(new Error('NotAllowedError'));
    row('邮箱').click();
    fieldRow(FIELD_USER)!.querySelector<HTMLElement>('[data-copy]')!.click();
    await settle();
    expect(toastText()).toBe('复制失败，请手动选中文字复制');
    expect(byId('toast').classList.contains('err')).toBe(true);
  });

  it('opens the address through the host, completed; a refusal is a toast', async () => {
    row('跳板机').click();
    const open = fieldRow(FIELD_URL)!.querySelector<HTMLElement>('[data-open]')!;
    expect(open.getAttribute('title')).toBe('在浏览器打开');
    open.click();
    await settle();
    expect(host.openEntryUrl).toHaveBeenCalledWith('https://jump.example.com');
    host.openEntryUrl.mockRejectedValueOnce(new Error('只打开 http 和 https 地址'));
    open.click();
    await settle();
    expect(toastText()).toBe('打开失败：只打开 http 和 https 地址');
  });

  it('edit and delete hand the shown entry to the controller', () => {
    row('邮箱').click();
    detail().querySelector<HTMLElement>('[data-act="edit"]')!.click();
    detail().querySelector<HTMLElement>('[data-act="delete"]')!.click();
    expect(h.onEditEntry).toHaveBeenCalledWith(expect.objectContaining({ title: '邮箱' }));
    expect(h.onDeleteEntry).toHaveBeenCalledWith(expect.objectContaining({ title: '邮箱' }));
  });
});

describe('copyCurrentField', () => {
  beforeEach(() => {
    start();
    row('跳板机').click();
  });

  it('copies the focused row', async () => {
    fieldRow(FIELD_URL)!.focus();
    expect(view.copyCurrentField()).toBe('jump.example.com');
    await settle();
    expect(host.clipboardCopy).toHaveBeenLastCalledWith('jump.example.com');
  });

  it('falls back to the password when the focus is elsewhere and no row was pressed', () => {
    byId('search').focus();
    expect(view.copyCurrentField()).toBe('Jump-1');
  });

  it('uses the row last pressed when the focus is outside the pane', () => {
    pointer(fieldRow(FIELD_USER)!.querySelector('.row-v')!, 'pointerdown', 0);
    byId('search').focus();
    expect(view.copyCurrentField()).toBe('ops');
  });

  it('answers null with no entry shown', () => {
    search('没有这样的条目');
    expect(view.copyCurrentField()).toBeNull();
    expect(host.clipboardCopy).not.toHaveBeenCalled();
  });
});

describe('after changes', () => {
  beforeEach(() => start());

  it('reveal of a new entry hidden by the search clears it, selects and focuses the row', () => {
    search('邮箱');
    const created = store.addEntry(E('新服务器', { group: '服务器', password: 'x' }));
    view.reveal(created.id);
    expect(byId<HTMLInputElement>('search').value).toBe('');
    expect(view.currentGroup()).toBe('服务器');
    expect(list().querySelector('.item.on .item-title')?.textContent).toBe('新服务器');
    expect(document.activeElement).toBe(list().querySelector('.item.on'));
  });

  it('a search after an edit finds the new text, not the old', () => {
    search('邮箱');
    const mail = store.entries().find((e) => e.title === '邮箱')!;
    store.updateEntry({ ...mail, title: '企业邮箱', notes: 'smtp 中继' });
    view.refresh();
    expect(titles()).toEqual(['企业邮箱']);
    search('中继');
    expect(titles()).toEqual(['企业邮箱']);
    search('ada@');
    expect(titles()).toEqual(['企业邮箱']);
    store.updateEntry({ ...store.entries().find((e) => e.title === '企业邮箱')!, userName: 'bob' });
    view.refresh();
    expect(titles()).toEqual([]);
  });

  it('reveal keeps the filter when the entry is visible under it', () => {
    view.selectGroup('办公');
    const created = store.addEntry(E('打印机', { group: '办公' }));
    view.reveal(created.id);
    expect(view.currentGroup()).toBe('办公');
    expect(titles()).toContain('打印机');
  });

  it('forget drops the revealed state and the selection of a deleted entry; counts follow', () => {
    row('邮箱').click();
    fieldRow(FIELD_PASSWORD)!.querySelector<HTMLElement>('[data-act="reveal"]')!.click();
    const id = list().querySelector<HTMLElement>('.item.on')!.dataset.id!;
    store.removeEntry(id);
    view.forget(id);
    expect(titles()).not.toContain('邮箱');
    expect(catRows().map((r) => r.querySelector('.cat-n')?.textContent)).toEqual(['3', '1', '1', '1', '0']);
    expect(view.entryCount()).toBe(3);
    expect(list().querySelector('.item.on')).toBe(list().querySelector('.item'));
  });

  it('the filter, search and selection survive a lock and an unlock', () => {
    view.selectGroup('办公');
    search('邮');
    store.close();
    store.attach(session, '内存');
    view.refresh();
    expect(view.currentGroup()).toBe('办公');
    expect(titles()).toEqual(['邮箱']);
  });

  it('a copy in flight does not block the view', async () => {
    const writing = deferred<ClipboardStatus>();
    host.clipboardCopy.mockImplementationOnce(() => writing.promise);
    row('邮箱').click();
    expect(view.copyCurrentField()).toBe('Mail-2');
    row('跳板机').click();
    expect(detail().querySelector('.detail-title')?.textContent).toBe('跳板机');
    writing.resolve({ ...CLIPBOARD_IDLE, armed: true, seconds: 30 });
    await settle();
    expect(toastText()).toBe('已复制 · 30 秒后自动清空');
  });
});

const rows = () => list().querySelectorAll('.item').length;
/** Gives the list a layout: a 600 px viewport over rows of 50 px. */
const layout = () => {
  let top = 0;
  Object.defineProperty(list(), 'clientHeight', { configurable: true, get: () => 600 });
  Object.defineProperty(list(), 'scrollHeight', { configurable: true, get: () => rows() * 50 });
  Object.defineProperty(list(), 'scrollTop', { configurable: true, get: () => top, set: (v: number) => { top = v; } });
  return (to: number) => {
    top = to;
    list().dispatchEvent(new Event('scroll'));
  };
};

describe('big lists', () => {
  const many = (n: number) =>
    Array.from({ length: n }, (_, i) => E(`条目 ${String(i).padStart(4, '0')}`, { userName: `u${i}`, group: i % 2 ? '办公' : '服务器' }));

  beforeEach(() => start(many(3 * LIST_CHUNK + 10)));

  it('a render builds one chunk of rows; the count names them all', () => {
    expect(rows()).toBe(LIST_CHUNK);
    expect(byId('list-count').textContent).toBe(`${3 * LIST_CHUNK + 10} 条`);
    expect(titles()[0]).toBe('条目 0000');
  });

  it('scrolling towards the end appends the next chunk in order, never past the end', () => {
    const scrollTo = layout();
    scrollTo(LIST_CHUNK * 50 - 1300); // more than a screen from the end: nothing yet
    expect(rows()).toBe(LIST_CHUNK);
    scrollTo(LIST_CHUNK * 50 - 1100);
    expect(rows()).toBe(2 * LIST_CHUNK);
    expect(titles()[LIST_CHUNK]).toBe(`条目 ${String(LIST_CHUNK).padStart(4, '0')}`);
    for (let i = 0; i < 5; i++) scrollTo(rows() * 50);
    expect(rows()).toBe(3 * LIST_CHUNK + 10);
    expect(new Set(titles()).size).toBe(rows());
  });

  it('selecting a row far down keeps every row built, so the scroll position holds', () => {
    const scrollTo = layout();
    scrollTo(LIST_CHUNK * 50);
    scrollTo(2 * LIST_CHUNK * 50);
    const built = rows();
    expect(built).toBeGreaterThan(2 * LIST_CHUNK);
    row(titles()[built - 1]!).click();
    expect(rows()).toBe(built);
    expect(list().querySelector('.item.on .item-title')?.textContent).toBe(titles()[built - 1]);
    search('条目'); // a new list starts over
    expect(rows()).toBe(LIST_CHUNK);
  });

  it('an edit, a move, a selection and appended rows keep every row that stayed the same, in order', () => {
    const els = () => new Map([...list().querySelectorAll<HTMLElement>('.item')].map((el) => [el.dataset.id!, el]));
    const entry = (title: string) => store.entries().find((e) => e.title === title)!;
    const expectKept = (before: Map<string, HTMLElement>, changed: string[]) => {
      const now = els();
      for (const [id, el] of now) {
        expect(el === before.get(id), el.querySelector('.item-title')!.textContent!).toBe(!changed.includes(id));
      }
      const sorted = [...store.entries()].sort(compareEntries).slice(0, now.size).map((e) => e.title);
      expect(titles()).toEqual(sorted);
    };
    let before = els();
    const edited = entry('条目 0005');
    store.updateEntry({ ...edited, title: '条目 0005 改' });
    view.refresh();
    expectKept(before, [edited.id]);
    // Its new title sorts it past the rows built: every row from it on moves up one.
    before = els();
    const moved = entry('条目 0003');
    store.updateEntry({ ...moved, title: '条目 9000' });
    view.refresh();
    expect(els().has(moved.id)).toBe(false);
    expectKept(before, [titles().at(-1)!].map((t) => entry(t).id));
    before = els();
    const was = list().querySelector<HTMLElement>('.item.on')!.dataset.id!;
    row('条目 0010').click();
    expectKept(before, [was, entry('条目 0010').id]);
    const scrollTo = layout();
    scrollTo(LIST_CHUNK * 50);
    expect(rows()).toBe(2 * LIST_CHUNK);
    before = els();
    const far = entry(titles()[LIST_CHUNK + 5]!);
    store.updateEntry({ ...far, userName: 'changed' });
    view.refresh();
    expectKept(before, [far.id]);
    search('条目 001');
    expect(titles()).toEqual(Array.from({ length: 10 }, (_, i) => `条目 001${i}`));
  });

  it('a revealed entry beyond the first chunk has its row built, marked and focused', () => {
    const last = store.addEntry(E('条目 9999', { group: '办公' }));
    view.reveal(last.id);
    const on = list().querySelector<HTMLElement>('.item.on');
    expect(on?.dataset.id).toBe(last.id);
    expect(document.activeElement).toBe(on);
    expect(rows() % LIST_CHUNK === 0 || rows() === 3 * LIST_CHUNK + 11).toBe(true);
  });
});

describe('the order of records never sorted before', () => {
  // Titles out of store order and many equal ones: only the full order's rows pass.
  const shuffled = (n: number) =>
    Array.from({ length: n }, (_, i) => E(`条目 ${String((i * 37) % 50).padStart(4, '0')}`, { userName: `u${i}`, group: i % 3 ? '办公' : '服务器' }));
  const inOrder = () => [...store.entries()].sort(compareEntries);
  const rowIds = () => [...list().querySelectorAll<HTMLElement>('.item')].map((r) => r.dataset.id);
  const afterFrame = () => new Promise((r) => setTimeout(r, 80));

  it.each([
    ['scrolled before the whole list is sorted', false, ALL_GROUP],
    ['scrolled after it', true, ALL_GROUP],
    ['in a category, scrolled before', false, '办公'],
    ['in a category, scrolled after', true, '办公'],
  ])('records never sorted show the rows of the full order, %s', async (_, wait, group) => {
    start(shuffled(4 * LIST_CHUNK + 7));
    if (group !== ALL_GROUP) view.selectGroup(group);
    const want = inOrder().filter((e) => group === ALL_GROUP || e.group === group).map((e) => e.id);
    expect(rowIds()).toEqual(want.slice(0, LIST_CHUNK));
    if (wait) await afterFrame();
    const scrollTo = layout();
    for (let i = 0; i < 6; i++) scrollTo(rows() * 50);
    expect(rowIds()).toEqual(want);
  });

  it('records never sorted: a selected entry far down has its row, in the full order', () => {
    start(shuffled(4 * LIST_CHUNK + 7));
    const want = inOrder();
    const far = want[3 * LIST_CHUNK + 2]!;
    view.reveal(far.id);
    expect(rowIds()).toEqual(want.slice(0, 4 * LIST_CHUNK).map((e) => e.id));
    expect(list().querySelector<HTMLElement>('.item.on')?.dataset.id).toBe(far.id);
  });

  it('after a change of one entry the list keeps the full order', async () => {
    start(shuffled(4 * LIST_CHUNK + 7));
    await afterFrame();
    const first = inOrder()[0]!;
    store.updateEntry({ ...first, title: '条目 0049' });
    view.refresh();
    const scrollTo = layout();
    for (let i = 0; i < 6; i++) scrollTo(rows() * 50);
    expect(rowIds()).toEqual(inOrder().map((e) => e.id));
  });
});

describe('notice', () => {
  beforeEach(() => start());

  it('stays above the list through every redraw until dismissed; a newer one replaces it', () => {
    const notice = byId('vault-notice');
    expect(notice.classList.contains('hidden')).toBe(true);
    view.notice('其他程序写的内容已另存为 /v/vault-其他程序的版本-1.kdbx <b>');
    view.refresh();
    search('邮');
    expect(notice.classList.contains('hidden')).toBe(false);
    expect(notice.querySelector('.vault-notice-text')!.textContent).toBe('其他程序写的内容已另存为 /v/vault-其他程序的版本-1.kdbx <b>');
    view.notice('第二份');
    expect(notice.querySelectorAll('.strip')).toHaveLength(1);
    notice.querySelector<HTMLButtonElement>('[data-role="dismiss"]')!.click();
    expect(notice.classList.contains('hidden')).toBe(true);
  });

  it('goes when taken away, with nothing of it left to show again', () => {
    const notice = byId('vault-notice');
    view.notice('其他程序写的内容已另存为 /v/vault-其他程序的版本-1.kdbx');
    view.notice(null);
    expect(notice.classList.contains('hidden')).toBe(true);
    expect(notice.textContent).toBe('');
  });
});
