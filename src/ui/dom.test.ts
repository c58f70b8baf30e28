// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { $, escapeHtml, highlight, hide, isComposing, must, onBackdropClose, show, toast, toggleClass, holdTooltipsOnPress } from './dom';

const HOSTILE = ['<img src=x onerror=alert(1)>', '&amp;', '"quoted" & \'single\'', '</span><script>x()</script>', '😀 密码 🔑'];

describe('escapeHtml', () => {
  it.each([
    ['a & b', 'a &amp; b'],
    ['&amp;', '&amp;amp;'],
    ['<img src=x onerror=alert(1)>', '&lt;img src=x onerror=alert(1)&gt;'],
    ['say "hi"', 'say &quot;hi&quot;'],
    ["it's", "it's"],
    ['😀 密码', '😀 密码'],
    ['', ''],
  ])('%j becomes %j', (text, html) => {
    expect(escapeHtml(text)).toBe(html);
  });

  it.each(HOSTILE)('%j survives a round trip through markup as the same text', (text) => {
    const div = document.createElement('div');
    div.innerHTML = `<span title="${escapeHtml(text)}">${escapeHtml(text)}</span>`;
    expect(div.children).toHaveLength(1);
    expect(div.firstElementChild!.textContent).toBe(text);
    expect(div.firstElementChild!.getAttribute('title')).toBe(text);
  });
});

describe('highlight', () => {
  it.each([
    ['Admin 后台', ' adm ', '<mark>Adm</mark>in 后台'],
    ['<b>&', '', '&lt;b&gt;&amp;'],
    ['<b>&', '   ', '&lt;b&gt;&amp;'],
    ['aaaa', 'aa', '<mark>aa</mark><mark>aa</mark>'],
    ['aaa', 'aa', '<mark>aa</mark>a'],
    ['Tom & Jerry', '&', 'Tom <mark>&amp;</mark> Jerry'],
    ['a<b', '<', 'a<mark>&lt;</mark>b'],
    // a hit inside an entity of the escaped text would show "&amp;amp;"
    ['AMP &amp;', 'amp', '<mark>AMP</mark> &amp;<mark>amp</mark>;'],
    ['a<b', 'lt', 'a&lt;b'],
    ['İstanbul istanbul', 'ist', 'İstanbul <mark>ist</mark>anbul'],
    ['ÄRGER ärger', 'är', '<mark>ÄR</mark>GER <mark>är</mark>ger'],
    ['生产-JumpServer', 'jump', '生产-<mark>Jump</mark>Server'],
    ['nothing here', 'zzz', 'nothing here'],
    ['😀 key 😀', '😀', '<mark>😀</mark> key <mark>😀</mark>'],
  ])('%j with %j', (text, query, html) => {
    expect(highlight(text, query)).toBe(html);
  });

  it('never lets a hostile text become an element', () => {
    const div = document.createElement('div');
    div.innerHTML = highlight('<img src=x onerror=alert(1)>', 'img');
    expect(div.querySelector('img')).toBeNull();
    expect([...div.querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['img']);
    expect(div.textContent).toBe('<img src=x onerror=alert(1)>');
  });
});

describe('look-up and classes', () => {
  beforeEach(() => { document.body.innerHTML = '<div id="a" class="x"><i class="k"></i></div>'; });

  it('finds elements or answers null', () => {
    expect($('#a')?.id).toBe('a');
    expect($('.k', must('#a'))?.tagName).toBe('I');
    expect($('#missing')).toBeNull();
  });

  it('must names the selector it could not find', () => {
    expect(() => must('#nope')).toThrow(new Error('找不到元素：#nope'));
    expect(() => must('.k', document.createElement('div'))).toThrow('找不到元素：.k');
  });

  it('shows, hides and toggles', () => {
    const el = must('#a');
    hide(el);
    expect(el.classList.contains('hidden')).toBe(true);
    show(el);
    expect(el.classList.contains('hidden')).toBe(false);
    toggleClass(el, 'on', true);
    toggleClass(el, 'on', true);
    expect(el.className).toBe('x on');
    toggleClass(el, 'on', false);
    expect(el.className).toBe('x');
  });
});

describe('toast', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = '<div id="toast" class="toast"></div>';
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    ['ok', '#ic-circle-check'],
    ['err', '#ic-circle-x'],
    ['info', '#ic-info'],
  ] as const)('kind %s shows its icon and the message as text', (kind, symbol) => {
    const el = must('#toast');
    toast('<img src=x onerror=alert(1)> &amp;', kind);
    expect(el.querySelector('use')?.getAttribute('href')).toBe(symbol);
    expect(el.querySelector('svg')?.getAttribute('width')).toBe('16');
    expect(el.querySelector('img')).toBeNull();
    expect(el.querySelector('span')?.textContent).toBe('<img src=x onerror=alert(1)> &amp;');
    expect([...el.classList].sort()).toEqual(['on', 'toast', kind].sort());
  });

  it('a second toast replaces the first and keeps its own full duration', () => {
    const el = must('#toast');
    toast('one', 'err', 2000);
    vi.advanceTimersByTime(1500);
    toast('two', 'ok', 2000);
    expect(el.classList.contains('err')).toBe(false);
    vi.advanceTimersByTime(1999);
    expect(el.classList.contains('on')).toBe(true);
    expect(el.textContent).toBe('two');
    vi.advanceTimersByTime(1);
    expect(el.classList.contains('on')).toBe(false);
  });

  it('does nothing without the toast element', () => {
    document.body.innerHTML = '';
    expect(() => toast('x', 'info')).not.toThrow();
  });
});

describe('onBackdropClose', () => {
  const setup = () => {
    document.body.innerHTML = '<div class="mask"><div class="modal"><input></div></div>';
    const mask = must('.mask');
    const close = vi.fn();
    onBackdropClose(mask, close);
    return { mask, inner: must('input'), close };
  };
  const press = (down: Element, up: Element) => {
    down.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    up.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  };

  it.each([
    ['press and release on the backdrop', 'mask', 'mask', 1],
    ['press inside, release on the backdrop (a dragged selection)', 'inner', 'mask', 0],
    ['press on the backdrop, release inside', 'mask', 'inner', 0],
    ['press and release inside', 'inner', 'inner', 0],
  ] as const)('%s', (_, down, up, calls) => {
    const s = setup();
    press(s[down], s[up]);
    expect(s.close).toHaveBeenCalledTimes(calls);
  });

  it('forgets the press after each click', () => {
    const s = setup();
    s.mask.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    s.inner.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    s.mask.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(s.close).not.toHaveBeenCalled();
  });
});

describe('isComposing', () => {
  it.each([
    ['plain Enter', { key: 'Enter', keyCode: 13 }, false],
    ['composing Enter', { key: 'Enter', isComposing: true }, true],
    ['legacy composing (keyCode 229)', { key: 'Process', keyCode: 229 }, true],
    ['composing Escape', { key: 'Escape', isComposing: true }, true],
  ])('%s: %s', (_, init, composing) => {
    expect(isComposing(new KeyboardEvent('keydown', init))).toBe(composing);
  });
});

describe('holdTooltipsOnPress', () => {
  const press = (el: Element, type = 'pointerdown') => el.dispatchEvent(new MouseEvent(type, { bubbles: type !== 'pointerleave' }));

  it('a press takes the tooltip away until the pointer leaves; a title set meanwhile wins', () => {
    const stop = new AbortController();
    document.body.innerHTML = '<button id="a" title="新建条目（Ctrl+N）"><svg><use href="#ic-plus"/></svg></button><button id="b" title="切换密码库"></button><span id="c"></span>';
    holdTooltipsOnPress(document, stop.signal);
    const [a, b] = ['#a', '#b'].map((s) => document.querySelector<HTMLElement>(s)!);
    press(a.querySelector('use')!);
    expect(a.hasAttribute('title')).toBe(false);
    press(a, 'pointerleave');
    expect(a.title).toBe('新建条目（Ctrl+N）');

    press(b);
    b.title = '点击切换密码库';
    press(b, 'pointerleave');
    expect(b.title).toBe('点击切换密码库');

    press(document.querySelector('#c')!);
    stop.abort();
    press(a);
    expect(a.title).toBe('新建条目（Ctrl+N）');
  });
});
