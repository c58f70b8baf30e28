import { describe, expect, it } from 'vitest';
import { MemorySession, MEMORY_VAULT_NAME } from './memory-session';
import { DEMO_GROUPS, demoSession } from '../dev/seed';
import { DOT_COLORS, UNCATEGORIZED } from './model';

const blank = { title: 't', userName: '', password: '', url: '', notes: '', group: '' };

describe('MemorySession', () => {
  it('over the demo data starts with the demo vault and is never persistable', async () => {
    const s = demoSession();
    expect(s.name).toBe(MEMORY_VAULT_NAME);
    expect(s.persistable).toBe(false);
    expect(s.entries()).toHaveLength(29);
    expect(s.entries()[0].id).toBe('mem-1');
    expect(s.entries()[28].id).toBe('mem-29');
    expect(s.entries()[0].updatedAt).toMatch(/^\d{4}-\d{2}-\d{2}$/);
    expect(s.groups()).toEqual(['办公', '服务器', '数据库', '未分类', '云服务']);
    expect(s.trashCount()).toBe(0);
    expect((await s.toBytes()).length).toBe(0);
    expect(new MemorySession('x', [], ['b', 'a', 'b']).groups()).toEqual([UNCATEGORIZED, 'a', 'b']);
  });

  it('files entries by their trimmed category, adding new ones at the end', () => {
    const s = new MemorySession('x', [], DEMO_GROUPS);
    expect(s.createEntry({ ...blank, group: '  ' }).group).toBe(UNCATEGORIZED);
    s.reorderGroups(s.groups());
    const e = s.createEntry({ ...blank, title: '  keep ', group: ' 阿新 ' });
    expect(e).toMatchObject({ id: 'mem-2', title: '  keep ', group: '阿新' });
    expect(s.groups().at(-1)).toBe('阿新');
    expect(s.updateEntry({ ...e, group: '另一个' }).group).toBe('另一个');
    expect(() => s.updateEntry({ ...e, id: 'mem-99' })).toThrow('这条记录已经不在库里了');
    s.removeEntry('mem-99');
    s.removeEntry(e.id);
    expect(s.entries().map((x) => x.id)).toEqual(['mem-1']);
  });

  it.each([
    ['createGroup 未分类', (s: MemorySession) => s.createGroup(UNCATEGORIZED), '分类“未分类”已存在'],
    ['createGroup blank', (s: MemorySession) => s.createGroup(' '), '分类名不能为空'],
    ['rename 未分类 before anything else', (s: MemorySession) => s.renameGroup(UNCATEGORIZED, ''), '“未分类”不能改名'],
    ['rename to blank before missing', (s: MemorySession) => s.renameGroup('没有', ' '), '分类名不能为空'],
    ['rename missing', (s: MemorySession) => s.renameGroup('没有', '有'), '找不到分类“没有”'],
    ['rename onto existing', (s: MemorySession) => s.renameGroup('办公', ' 服务器 '), '分类“服务器”已存在'],
    ['remove 未分类', (s: MemorySession) => s.removeGroup(UNCATEGORIZED), '“未分类”不能删除'],
    ['remove missing', (s: MemorySession) => s.removeGroup('没有'), '找不到分类“没有”'],
    ['colour of missing', (s: MemorySession) => s.setGroupColor('没有', null), '找不到分类“没有”'],
    ['colour off palette', (s: MemorySession) => s.setGroupColor('办公', '#000000' as never), '这个颜色不在可选色板里'],
    ['rename vault blank', (s: MemorySession) => s.renameVault('  '), '请输入库名'],
  ])('%s fails with its message', (_label, op, message) => {
    expect(() => op(demoSession())).toThrow(message);
  });

  it('reorders only with every category exactly once', () => {
    const s = demoSession();
    const before = s.groups();
    expect(() => s.reorderGroups(before.slice(1))).toThrow('排序请求与当前分类对不上，已放弃');
    expect(() => s.reorderGroups([...before, before[0]])).toThrow('排序请求与当前分类对不上，已放弃');
    expect(s.groups()).toEqual(before);
    const wanted = ['云服务', '未分类', '办公', '服务器', '数据库'];
    s.reorderGroups([...wanted, '不是分类']);
    expect(s.groups()).toEqual(wanted);
    s.createGroup('阿');
    expect(s.groups()).toEqual([...wanted, '阿']);
  });

  it('moves colour, order and entries with a renamed category and drops them with a removed one', () => {
    const s = demoSession();
    s.setGroupColor('办公', DOT_COLORS[4]);
    s.reorderGroups(['办公', '服务器', '数据库', '未分类', '云服务']);
    expect(s.renameGroup('办公', ' 行政 ')).toBe('行政');
    expect(s.groups()[0]).toBe('行政');
    expect(s.groupColors()).toEqual(new Map([['行政', DOT_COLORS[4]]]));
    expect(s.entries().filter((e) => e.group === '行政')).toHaveLength(6);
    s.removeGroup('行政');
    expect(s.groupColors().size).toBe(0);
    expect(s.groups()).not.toContain('行政');
    expect(s.entries().filter((e) => e.group === UNCATEGORIZED)).toHaveLength(12);
  });

  it('shows the chosen preset and ignores password changes', async () => {
    const s = demoSession();
    expect(s.header()).toEqual({ version: '预览', memoryMiB: 256, iterations: 3, parallelism: 4, preset: '均衡', cipher: 'AES-256-CBC' });
    s.applyPreset('安全');
    expect(s.header()).toMatchObject({ memoryMiB: 512, preset: '安全' });
    await s.changeMasterPassword('new');
    expect(s.entries()).toHaveLength(29);
  });
});
