// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { closeContextMenu, contextMenu } from './menu';

const q = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel);
const W = 1024;
const H = 768;
const MENU_W = 160;
const MENU_H = 100;

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = '<div id="outside"></div>';
  Object.defineProperty(window, 'innerWidth', { value: W, configurable: true });
  Object.defineProperty(window, 'innerHeight', { value: H, configurable: true });
  // jsdom lays nothing out: the menu measures as a fixed box.
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    return this.classList.contains('ctxmenu')
      ? new DOMRect(0, 0, MENU_W, MENU_H) : new DOMRect(0, 0, 0, 0);
  });
});
afterEach(() => {
  closeContextMenu();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const items = (picked: string[] = []) => [
  { label: '编辑分类…', onPick: () => picked.push('edit') },
  { label: '<img src=x onerror=alert(1)> &amp; 😀', onPick: () => picked.push('odd') },
  { label: '删除', danger: true, onPick: () => picked.push('delete') },
];
const openAt = (x: number, y: number, list = items()) => {
  contextMenu({ x, y }, list);
  vi.advanceTimersByTime(0);
  return q('.ctxmenu')!;
};

describe('contextMenu', () => {
  it('draws one button per item, labels as text, the dangerous one marked', () => {
    const menu = openAt(100, 100);
    expect(menu.getAttribute('role')).toBe('menu');
    const buttons = [...menu.querySelectorAll('button')];
    expect(buttons.map((b) => [b.dataset.i, b.getAttribute('role'), b.textContent, b.className])).toEqual([
      ['0', 'menuitem', '编辑分类…', ''],
      ['1', 'menuitem', '<img src=x onerror=alert(1)> &amp; 😀', ''],
      ['2', 'menuitem', '删除', 'is-danger'],
    ]);
    expect(menu.querySelector('img')).toBeNull();
    expect(menu.parentElement).toBe(document.body);
  });

  it.each([
    ['inside', 100, 120, 100, 120],
    ['at the bottom-right corner', W, H, W - MENU_W - 8, H - MENU_H - 8],
    ['past the right edge only', W - 10, 50, W - MENU_W - 8, 50],
    ['at the top-left corner', 0, 0, 8, 8],
    ['off the screen to the top-left', -50, -50, 8, 8],
  ])('opened %s stays 8 px inside the window', (_, x, y, left, top) => {
    const menu = openAt(x, y);
    expect([menu.style.left, menu.style.top]).toEqual([`${left}px`, `${top}px`]);
  });

  it('a menu with no items is not drawn, and closes the open one', () => {
    openAt(10, 10);
    contextMenu({ x: 10, y: 10 }, []);
    expect(q('.ctxmenu')).toBeNull();
  });

  it('opening another closes the previous one', () => {
    openAt(10, 10);
    openAt(20, 20);
    expect(document.querySelectorAll('.ctxmenu')).toHaveLength(1);
  });

  it('an item click closes the menu first, then picks', () => {
    const seen: string[] = [];
    const list = items(seen);
    list[2]!.onPick = () => seen.push(q('.ctxmenu') ? 'still open' : 'closed');
    const menu = openAt(10, 10, list);
    menu.querySelector<HTMLElement>('[data-i="2"]')!.click();
    expect(seen).toEqual(['closed']);
  });

  it.each([
    ['Escape', () => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))],
    ['a press outside', () => q('#outside')!.dispatchEvent(new Event('pointerdown', { bubbles: true }))],
    ['a scroll anywhere', () => q('#outside')!.dispatchEvent(new Event('scroll'))],
    ['window blur', () => window.dispatchEvent(new Event('blur'))],
    ['window resize', () => window.dispatchEvent(new Event('resize'))],
    ['closeContextMenu', () => closeContextMenu()],
  ])('closes on %s and detaches its listeners', (_, act) => {
    const add = vi.spyOn(window, 'addEventListener');
    const remove = vi.spyOn(window, 'removeEventListener');
    openAt(10, 10);
    act();
    expect(q('.ctxmenu')).toBeNull();
    expect(remove.mock.calls.length).toBe(add.mock.calls.length);
  });

  it('stays open for a press inside it and for the press that opened it', () => {
    contextMenu({ x: 10, y: 10 }, items());
    // the opening press is still travelling when the menu appears
    q('#outside')!.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    expect(q('.ctxmenu')).not.toBeNull();
    vi.advanceTimersByTime(0);
    q('.ctxmenu button')!.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    expect(q('.ctxmenu')).not.toBeNull();
  });

  it.each([
    ['isComposing', { isComposing: true }],
    ['keyCode 229', { keyCode: 229 }],
  ])('Escape while composing (%s) leaves it open', (_, init) => {
    openAt(10, 10);
    const ev = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true, ...init });
    document.body.dispatchEvent(ev);
    expect(q('.ctxmenu')).not.toBeNull();
    expect(ev.defaultPrevented).toBe(false);
  });

  it('prevents the default of the Escape it handles but lets it travel on', () => {
    openAt(10, 10);
    const later = vi.fn((ev: KeyboardEvent) => ev.defaultPrevented);
    document.addEventListener('keydown', later);
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    document.removeEventListener('keydown', later);
    expect(later).toHaveReturnedWith(true);
  });
});
