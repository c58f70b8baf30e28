// @vitest-environment jsdom
// The category actions with their dialogs and toasts.
import { describe, expect, it } from 'vitest';
import { DOT_COLORS } from '../vault/model';
import { settle, byId, toastText, fileHost, store, openApp } from './testing';

describe('category actions', () => {
  async function answerGroupDialog(name: string | null, color: string | null | 'keep'): Promise<void> {
    await settle();
    const input = document.querySelector<HTMLInputElement>('#group-name')!;
    if (name !== null) {
      input.value = name;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
    if (color !== 'keep') document.querySelector<HTMLElement>(`.palette-sw[data-color="${color ?? ''}"]`)!.click();
    document.querySelector<HTMLElement>('.mask [data-role="ok"]')!.click();
    await settle();
  }

  it.each([
    ['name and colour', '办公室', DOT_COLORS[3], '已更新分类“办公室”'],
    ['only the name', '办公室', 'keep', '已改名为“办公室”'],
    ['only the colour', null, DOT_COLORS[3], '已设置颜色'],
    ['back to automatic', null, null, '已改回自动色'],
    ['nothing', null, 'keep', null],
  ] as const)('editing %s', async (_what, name, color, expected) => {
    const { f } = await openApp();
    if (color === null) store.setGroupColor('办公', DOT_COLORS[1]);
    await settle();
    byId('toast').classList.remove('on');
    const saves = fileHost.saves;
    f.hooks.onEditGroup('办公');
    await answerGroupDialog(name, color);
    await settle();
    expect(toastText()).toBe(expected);
    if (expected === null) expect(fileHost.saves).toBe(saves);
    if (name !== null) expect(f.vault.selectGroup).toHaveBeenCalledWith(name);
  });

  it('deleting asks with the count, or with the empty text', async () => {
    const { f } = await openApp();
    f.hooks.onDeleteGroup('办公');
    await settle();
    const dialog = () => document.querySelector('body > .mask:not(#editor-mask)')!;
    expect(dialog().textContent).toContain('分类“办公”里的 1 条会移入“未分类”，不会被删除。');
    dialog().querySelector<HTMLElement>('[data-role="ok"]')!.click();
    await settle();
    expect(store.groups()).not.toContain('办公');
    expect(f.vault.selectGroup).toHaveBeenCalledWith('全部');
    f.hooks.onDeleteGroup('服务器');
    await settle();
    expect(dialog().textContent).toContain('这个分类是空的，删除后不能撤销。');
  });

  it('a refused order is toasted and redrawn', async () => {
    const { f } = await openApp();
    f.vault.refresh!.mockClear();
    f.hooks.onReorderGroups(['办公']);
    expect(toastText()).toBe('排序请求与当前分类对不上，已放弃');
    expect(f.vault.refresh).toHaveBeenCalledTimes(1);
  });

  it('a new category from the editor is not selected in the list behind it', async () => {
    const { f } = await openApp();
    const created = f.editorHost.onNewCategory();
    await answerGroupDialog('新分类', 'keep');
    expect(await created).toBe('新分类');
    expect(f.vault.selectGroup).not.toHaveBeenCalled();
    expect(toastText()).toBe('已新建分类“新分类”');
  });
});
