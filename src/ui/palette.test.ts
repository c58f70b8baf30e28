// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { DOT_COLORS } from '../vault/model';
import { SWATCH_LABELS, groupDialog } from './palette';
import { click, key, q, settled } from './testing';

const name = () => q<HTMLInputElement>('#group-name')!;
const swatch = (color: string) => [...document.querySelectorAll<HTMLElement>('.palette-sw')].find((b) => b.dataset.color === color)!;
const chosen = () => [...document.querySelectorAll<HTMLElement>('.palette-sw')].filter((b) => b.classList.contains('is-on'));

afterEach(() => {
  for (let i = 0; i < 10 && q('.mask'); i++) key('Escape');
});

describe('groupDialog', () => {
  it('names the ten swatches in palette order', () => {
    expect(SWATCH_LABELS).toEqual(['粉', '橙', '黄', '柠檬', '绿', '青绿', '青', '蓝', '紫', '洋红']);
    expect(SWATCH_LABELS).toHaveLength(DOT_COLORS.length);
  });

  it('draws the name as text, the automatic swatch first, then one per colour, and selects the name', () => {
    const hostile = '<img src=x onerror=alert(1)> "办公" &amp; 😀';
    void groupDialog({ title: hostile, name: hostile, color: null });
    expect(q('.modal img')).toBeNull();
    expect(q('.modal h2')!.textContent).toBe(hostile);
    expect(name().value).toBe(hostile);
    expect(name().placeholder).toBe('例如：服务器');
    expect(document.activeElement).toBe(name());
    expect([name().selectionStart, name().selectionEnd]).toEqual([0, hostile.length]);
    expect(q('.modal')!.style.maxWidth).toBe('420px');
    const sws = [...document.querySelectorAll<HTMLElement>('.palette[role="radiogroup"] .palette-sw')];
    expect(q('.palette')!.getAttribute('aria-label')).toBe('分类颜色');
    expect(sws.map((b) => b.dataset.color)).toEqual(['', ...DOT_COLORS]);
    expect(sws.map((b) => b.getAttribute('aria-label'))).toEqual(['跟随自动', ...SWATCH_LABELS]);
    expect(sws[0]!.classList.contains('is-auto')).toBe(true);
    expect(sws[3]!.style.getPropertyValue('--sw')).toBe(DOT_COLORS[2]);
    for (const b of sws) expect([b.getAttribute('role'), (b as HTMLButtonElement).type]).toEqual(['radio', 'button']);
    expect(q('[data-role="ok"]')!.textContent).toBe('保存');
  });

  it.each([
    ['no colour', null, ''],
    ['a colour outside the palette', '#123456', ''],
    ['a palette colour', DOT_COLORS[4], DOT_COLORS[4]],
  ])('opened with %s chooses its swatch and saving untouched keeps it', async (_, color, expected) => {
    const p = groupDialog({ title: 'T', name: '服务器', color });
    expect(chosen().map((b) => b.dataset.color)).toEqual([expected]);
    expect(chosen()[0]!.getAttribute('aria-checked')).toBe('true');
    key('Enter');
    expect(await p).toEqual({ name: '服务器', color: expected === '' ? null : expected });
  });

  it('a swatch click moves the choice, and Enter on the focused swatch saves it', async () => {
    const p = groupDialog({ title: 'T', name: '  办公  ', color: DOT_COLORS[0] });
    const sw = swatch(DOT_COLORS[7]);
    click(sw);
    expect(chosen()).toEqual([sw]);
    expect(document.querySelectorAll('[aria-checked="true"]')).toHaveLength(1);
    expect(document.activeElement).toBe(sw);
    const ev = key('Enter');
    expect(ev.defaultPrevented).toBe(true);
    expect(await p).toEqual({ name: '办公', color: DOT_COLORS[7] });
  });

  it('choosing the automatic swatch gives null, which differs from cancelling', async () => {
    const p1 = groupDialog({ title: 'T', name: 'a', color: DOT_COLORS[1] });
    click(swatch(''));
    click(q('[data-role="ok"]'));
    expect(await p1).toEqual({ name: 'a', color: null });
    const p2 = groupDialog({ title: 'T', name: 'a', color: DOT_COLORS[1] });
    click(swatch(''));
    key('Escape');
    expect(await p2).toBeUndefined();
  });

  it.each([
    ['an empty name', '   ', () => null, '分类名不能为空'],
    ['a name the validator refuses', ' 办公 ', (n: string) => (n === '办公' ? '已有同名分类' : null), '已有同名分类'],
  ])('%s keeps the dialog open with the problem, cleared on typing', async (_, typed, validate, problem) => {
    const p = groupDialog({ title: 'T', name: '', color: null, validate });
    name().value = typed;
    key('Enter');
    expect(await settled(p)).toBeUndefined();
    expect(q('[data-role="err"]')!.textContent).toBe(problem);
    expect(document.activeElement).toBe(name());
    name().value = '新名';
    name().dispatchEvent(new Event('input', { bubbles: true }));
    expect(q('[data-role="err"]')!.textContent).toBe('');
    key('Enter');
    expect(await p).toEqual({ name: '新名', color: null });
  });

  it.each([
    ['isComposing', { isComposing: true }],
    ['keyCode 229', { keyCode: 229 }],
  ])('Enter and Escape while composing (%s) do nothing', async (_, init) => {
    const p = groupDialog({ title: 'T', name: '分', color: null });
    key('Enter', init);
    key('Escape', init);
    expect(await settled(p)).toBeUndefined();
  });

  it.each([
    ['cancel', () => click(q('[data-role="cancel"]'))],
    ['the backdrop', () => {
      const mask = q('.mask')!;
      mask.dispatchEvent(new Event('pointerdown', { bubbles: true }));
      mask.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    }],
  ])('%s resolves nothing', async (_, act) => {
    const p = groupDialog({ title: 'T', name: 'x', color: null });
    act();
    expect(await p).toBeUndefined();
    expect(q('.mask')).toBeNull();
  });
});
