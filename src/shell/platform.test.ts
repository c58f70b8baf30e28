// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { applyShortcutTips, revealFailed, REVEAL_LABEL, shortcut, withShortcut } from './platform';

describe('platform words', () => {
  it.each([
    ['N', 'Ctrl+N'],
    ['n', 'Ctrl+N'],
    [',', 'Ctrl+,'],
    ['S', 'Ctrl+S'],
    ['Esc', 'Ctrl+Esc'],
  ])('the shortcut %s is written %s', (key, text) => {
    expect(shortcut(key)).toBe(text);
  });

  it('a label carries its shortcut in full-width brackets; the file manager has its own name', () => {
    expect(withShortcut('新建条目', 'N')).toBe('新建条目（Ctrl+N）');
    expect(REVEAL_LABEL).toBe('在文件管理器中显示');
    expect(revealFailed('没有文件管理器')).toBe('无法在文件管理器中显示：没有文件管理器');
  });

  it('static tooltips with a shortcut get their title from the same function', () => {
    document.body.innerHTML = '<button data-tip="锁定" data-key="L"></button><button title="清空（Esc）"></button>';
    applyShortcutTips();
    expect([...document.querySelectorAll('button')].map((b) => b.title)).toEqual(['锁定（Ctrl+L）', '清空（Esc）']);
  });
});
