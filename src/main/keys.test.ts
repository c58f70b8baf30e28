// @vitest-environment jsdom
// The global shortcuts, over the whole controller.
import { describe, expect, it } from 'vitest';
import { byId, key, openApp } from './testing';

describe('global shortcuts', () => {
  type Case = [string, KeyboardEventInit & { composing?: boolean }, { settings?: boolean; editor?: boolean; locked?: boolean }, string | null, boolean];
  const cases: Case[] = [
    ['Ctrl+N opens a new entry', { key: 'n', ctrlKey: true }, {}, 'openCreate', true],
    ['Cmd+N opens a new entry', { key: 'n', metaKey: true }, {}, 'openCreate', true],
    ['Ctrl+N with settings open: suppressed, nothing else', { key: 'n', ctrlKey: true }, { settings: true }, null, true],
    ['Ctrl+Shift+N is not ours', { key: 'N', ctrlKey: true, shiftKey: true }, {}, null, false],
    ['Ctrl+F focuses the search', { key: 'f', ctrlKey: true }, {}, 'focusSearch', true],
    ['Ctrl+F on the unlock view: suppressed only', { key: 'f', ctrlKey: true }, { locked: true }, null, true],
    ['Ctrl+Shift+F is not ours', { key: 'F', ctrlKey: true, shiftKey: true }, {}, null, false],
    ['Escape clears the search', { key: 'Escape' }, {}, 'clearSearch', false],
    ['Escape with settings open closes them', { key: 'Escape' }, { settings: true }, 'closeSettings', false],
    ['Escape while composing does nothing', { key: 'Escape', composing: true }, {}, null, false],
    ['Ctrl+N while composing does nothing', { key: 'n', ctrlKey: true, composing: true }, {}, null, false],
    ['keys are the editor\'s while it is open', { key: 'Escape' }, { editor: true }, null, false],
    ['Ctrl+N while the editor is open is left to it', { key: 'n', ctrlKey: true }, { editor: true }, null, false],
  ];

  it.each(cases)('%s', async (_name, init, state, action, prevented) => {
    const { app, f } = await openApp();
    if (state.settings) byId('btn-settings').click();
    if (state.editor) f.editor.isOpen = true;
    if (state.locked) await app.lock();
    f.editor.openCreate.mockClear();
    const ev = key(init);
    expect(ev.defaultPrevented).toBe(prevented);
    const did: string[] = [];
    if (f.editor.openCreate.mock.calls.length) did.push('openCreate');
    if (f.vault.focusSearch!.mock.calls.length) did.push('focusSearch');
    if (f.vault.clearSearch!.mock.calls.length) did.push('clearSearch');
    if (state.settings && !app.isSettingsOpen()) did.push('closeSettings');
    expect(did).toEqual(action ? [action] : []);
  });

  it('tooltips write each shortcut the way this desktop does, closed and open', async () => {
    await openApp();
    const tips = () => ['btn-new-entry', 'btn-lock', 'btn-settings', 'editor-save'].map((id) => byId(id).title);
    expect(tips()).toEqual(['新建条目（Ctrl+N）', '锁定（Ctrl+L）', '设置（Ctrl+,）', '保存（Ctrl+S）']);
    byId('btn-settings').click();
    expect(byId('btn-settings').title).toBe('返回密码库（Ctrl+,）');
    const marks = [...document.querySelectorAll('[title]')].map((el) => el.getAttribute('title')!).filter((t) => /⌘|访达/.test(t));
    expect(marks).toEqual([]);
  });

  it('a second Escape after closing settings clears the search', async () => {
    const { app, f } = await openApp();
    byId('btn-settings').click();
    key({ key: 'Escape' });
    expect(app.isSettingsOpen()).toBe(false);
    expect(f.vault.clearSearch).not.toHaveBeenCalled();
    key({ key: 'Escape' });
    expect(f.vault.clearSearch).toHaveBeenCalledTimes(1);
  });

  it('an Escape a dialog closed on does not also clear the search', async () => {
    const { f } = await openApp();
    document.addEventListener('keydown', (ev) => ev.preventDefault(), { capture: true, once: true });
    key({ key: 'Escape' });
    expect(f.vault.clearSearch).not.toHaveBeenCalled();
  });

  describe('Ctrl+C', () => {
    it('copies the current field and suppresses the system copy', async () => {
      const { f } = await openApp();
      f.vault.copyResult = 'Fake!pw-1';
      expect(key({ key: 'c', ctrlKey: true }).defaultPrevented).toBe(true);
      expect(f.vault.copyCurrentField).toHaveBeenCalledTimes(1);
    });

    it('with nothing to copy leaves the system copy alone', async () => {
      const { f } = await openApp();
      expect(key({ key: 'c', ctrlKey: true }).defaultPrevented).toBe(false);
      expect(f.vault.copyCurrentField).toHaveBeenCalledTimes(1);
    });

    it.each([
      ['a selection in the page', () => {
        byId('detail').textContent = '选中的文字';
        getSelection()!.selectAllChildren(byId('detail'));
      }],
      ['the focus in the search field', () => byId('search').focus()],
      ['settings open', () => byId('btn-settings').click()],
      ['Shift held', () => {}],
    ])('with %s is the system\'s', async (name, arrange) => {
      const { f } = await openApp();
      f.vault.copyResult = 'Fake!pw-1';
      arrange();
      const ev = key({ key: 'c', ctrlKey: true, shiftKey: name === 'Shift held' });
      expect(ev.defaultPrevented).toBe(false);
      expect(f.vault.copyCurrentField).not.toHaveBeenCalled();
      getSelection()!.removeAllRanges();
    });

    it('a blank selection does not count as one', async () => {
      const { f } = await openApp();
      byId('detail').textContent = '   ';
      getSelection()!.selectAllChildren(byId('detail'));
      key({ key: 'c', ctrlKey: true });
      expect(f.vault.copyCurrentField).toHaveBeenCalledTimes(1);
      getSelection()!.removeAllRanges();
    });
  });
});
