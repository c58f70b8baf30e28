// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { choiceDialog, confirmDialog, dismissAll, modalOpen, promptDialog, secretDialog } from './modal';
import { click, key, q, settled } from './testing';

const HOSTILE = '<img src=x onerror=alert(1)> &amp; "q" \'s\' 😀 密码';

const pressBackdrop = () => {
  const masks = document.querySelectorAll('.mask');
  const mask = masks[masks.length - 1]!;
  mask.dispatchEvent(new Event('pointerdown', { bubbles: true }));
  mask.dispatchEvent(new MouseEvent('click', { bubbles: true }));
};
const type = (inp: HTMLInputElement, value: string) => {
  inp.value = value;
  inp.dispatchEvent(new Event('input', { bubbles: true }));
};
const COMPOSING: Array<[string, KeyboardEventInit & { keyCode?: number }]> = [
  ['isComposing', { isComposing: true }],
  ['keyCode 229', { keyCode: 229 }],
];

beforeEach(() => { document.body.innerHTML = '<input id="behind">'; });
afterEach(() => {
  // Closed the way a user would, so no listener outlives its test.
  for (let i = 0; i < 10 && q('.mask'); i++) key('Escape', {}, document.body);
  expect(q('.mask')).toBeNull();
});

describe('confirmDialog', () => {
  it('draws title and body as text, with the default buttons, and focuses the confirm button', () => {
    void confirmDialog({ title: HOSTILE, body: 'line one\n' + HOSTILE });
    const modal = q('.mask > .modal')!;
    expect(modal.querySelector('img')).toBeNull();
    expect(modal.querySelector('h2')!.textContent).toBe(HOSTILE);
    expect(modal.querySelector('.modal-body > .block-v')!.textContent).toBe('line one\n' + HOSTILE);
    expect(modal.style.maxWidth).toBe('390px');
    const [cancel, ok] = [...modal.querySelectorAll('.modal-foot button')] as HTMLButtonElement[];
    expect([cancel!.textContent, cancel!.className, cancel!.dataset.role]).toEqual(['取消', 'btn btn-gho', 'cancel']);
    expect([ok!.textContent, ok!.className, ok!.dataset.role]).toEqual(['确认', 'btn btn-pri', 'ok']);
    expect(document.activeElement).toBe(ok);
  });

  it('paints a dangerous confirm with its own texts', () => {
    void confirmDialog({ title: 't', body: 'b', confirmText: '删除', cancelText: '留着', danger: true });
    expect(q('[data-role="ok"]')!.className).toBe('btn btn-danger');
    expect(q('[data-role="ok"]')!.textContent).toBe('删除');
    expect(q('[data-role="cancel"]')!.textContent).toBe('留着');
  });

  it.each([
    ['Enter while the cancel button has the focus', () => { q('[data-role="cancel"]')!.focus(); return key('Enter'); }, true],
    ['Enter', () => key('Enter'), true],
    ['Escape', () => key('Escape'), false],
    ['the confirm button', () => click(q('[data-role="ok"]')), true],
    ['the cancel button', () => click(q('[data-role="cancel"]')), false],
    ['the backdrop', () => pressBackdrop(), false],
  ])('%s resolves %s and removes the dialog', async (_, act, result) => {
    const p = confirmDialog({ title: 't', body: 'b' });
    const ev: unknown = act();
    expect(await p).toBe(result);
    if (ev instanceof KeyboardEvent) expect(ev.defaultPrevented).toBe(true);
    expect(q('.mask')).toBeNull();
  });

  it.each(COMPOSING)('Enter and Escape during a composition (%s) do nothing', async (_, init) => {
    const p = confirmDialog({ title: 't', body: 'b' });
    const enter = key('Enter', init);
    const esc = key('Escape', init);
    expect(await settled(p)).toBeUndefined();
    expect([enter.defaultPrevented, esc.defaultPrevented]).toEqual([false, false]);
    expect(q('.mask')).not.toBeNull();
    key('Escape');
    expect(await p).toBe(false);
  });

  it('lets the keys it handles travel on to later handlers, and stops listening once resolved', async () => {
    const seen: string[] = [];
    const later = (ev: KeyboardEvent) => seen.push(`${ev.key}:${ev.defaultPrevented}`);
    document.addEventListener('keydown', later);
    const p = confirmDialog({ title: 't', body: 'b' });
    key('Enter');
    await p;
    key('Enter');
    document.removeEventListener('keydown', later);
    expect(seen).toEqual(['Enter:true', 'Enter:false']);
  });

  it('a repeated Return from a held key does not answer it', async () => {
    const p = confirmDialog({ title: '主密码偏弱', body: '', confirmText: '仍然使用', danger: true });
    const ev = key('Enter', { repeat: true });
    expect(ev.defaultPrevented).toBe(true);
    expect(await settled(p)).toBeUndefined();
    key('Enter');
    expect(await p).toBe(true);
  });

  it('resolves once: a second answer changes nothing', async () => {
    const p = confirmDialog({ title: 't', body: 'b' });
    const ok = q('[data-role="ok"]');
    click(ok);
    click(ok);
    key('Escape');
    expect(await p).toBe(true);
  });

  it('keeps Tab inside the dialog and gives the focus back when it closes', async () => {
    const behind = q<HTMLInputElement>('#behind')!;
    behind.focus();
    const p = confirmDialog({ title: 't', body: 'b' });
    const [cancel, ok] = [...document.querySelectorAll<HTMLElement>('.modal-foot button')];
    expect(key('Tab').defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(cancel);
    expect(key('Tab', { shiftKey: true }).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(ok);
    key('Escape');
    await p;
    expect(document.activeElement).toBe(behind);
  });

  it('only the dialog on top answers keys', async () => {
    const below = confirmDialog({ title: 'below', body: '' });
    const above = confirmDialog({ title: 'above', body: '' });
    key('Escape');
    expect(await above).toBe(false);
    expect(await settled(below)).toBeUndefined();
    expect(q('h2')!.textContent).toBe('below');
    key('Enter');
    expect(await below).toBe(true);
  });
});

describe('choiceDialog', () => {
  const open = () => choiceDialog({
    title: HOSTILE,
    body: HOSTILE,
    choices: [
      { value: 'stay', label: '取消' },
      { value: 'leave', label: '仍然锁定', kind: 'danger' },
      { value: 'export', label: '导出副本…', kind: 'primary' },
    ],
    cancelled: 'stay',
  });
  const button = (label: string) => [...document.querySelectorAll<HTMLButtonElement>('.modal-foot button')].find((b) => b.textContent === label)!;

  it('draws every choice as text, in order, with the primary one focused', () => {
    void open();
    expect(q('h2')!.textContent).toBe(HOSTILE);
    expect(q('.block-v')!.textContent).toBe(HOSTILE);
    expect([...document.querySelectorAll('.modal-foot button')].map((b) => [b.textContent, b.className])).toEqual([
      ['取消', 'btn btn-gho'], ['仍然锁定', 'btn btn-danger'], ['导出副本…', 'btn btn-pri'],
    ]);
    expect(document.activeElement).toBe(button('导出副本…'));
  });

  it.each<[string, () => void, string]>([
    ['the cancel choice', () => click(button('取消')), 'stay'],
    ['a plain choice', () => click(button('仍然锁定')), 'leave'],
    ['the primary choice', () => click(button('导出副本…')), 'export'],
    ['Enter, wherever the focus is', () => { button('取消').focus(); key('Enter'); }, 'export'],
    ['Escape', () => key('Escape'), 'stay'],
    ['the backdrop', pressBackdrop, 'stay'],
  ])('%s answers its value', async (_name, act, value) => {
    const answer = open();
    act();
    expect(await settled(answer)).toEqual({ v: value });
    expect(q('.mask')).toBeNull();
  });
});

describe('promptDialog', () => {
  const inp = () => q<HTMLInputElement>('#prompt-inp')!;
  const err = () => q('[data-role="err"]')!;

  it('draws the label, placeholder and value as text and selects the value', () => {
    void promptDialog({ title: 'T', label: HOSTILE, placeholder: HOSTILE, value: HOSTILE });
    expect(q('.modal img')).toBeNull();
    expect(q('label[for="prompt-inp"]')!.textContent).toBe(HOSTILE);
    expect(inp().placeholder).toBe(HOSTILE);
    expect(inp().value).toBe(HOSTILE);
    expect(inp().getAttribute('autocomplete')).toBe('off');
    expect(inp().getAttribute('spellcheck')).toBe('false');
    expect(document.activeElement).toBe(inp());
    expect([inp().selectionStart, inp().selectionEnd]).toEqual([0, HOSTILE.length]);
    expect(q('[data-role="ok"]')!.textContent).toBe('确定');
  });

  it('has no label element when the label is empty', () => {
    void promptDialog({ title: 'T' });
    expect(q('.modal label')).toBeNull();
  });

  it.each([
    ['  spaced out  ', 'spaced out'],
    [HOSTILE, HOSTILE],
  ])('resolves %j trimmed', async (typed, result) => {
    const p = promptDialog({ title: 'T', validate: () => null });
    type(inp(), typed);
    key('Enter');
    expect(await p).toBe(result);
  });

  it.each(['', '   ', '\u3000'])('refuses %j with "不能为空" even when the validator accepts everything', async (typed) => {
    const p = promptDialog({ title: 'T', validate: () => null });
    type(inp(), typed);
    click(q('[data-role="ok"]'));
    expect(await settled(p)).toBeUndefined();
    expect(err().textContent).toBe('不能为空');
    expect(document.activeElement).toBe(inp());
  });

  it('shows the validator\'s problem, keeps the dialog, and clears it on typing', async () => {
    const p = promptDialog({ title: 'T', validate: (v) => (v === 'taken' ? '名字已被占用' : null) });
    type(inp(), ' taken ');
    key('Enter');
    expect(await settled(p)).toBeUndefined();
    expect(err().textContent).toBe('名字已被占用');
    type(inp(), 'free');
    expect(err().textContent).toBe('');
    key('Enter');
    expect(await p).toBe('free');
  });

  it.each([
    ['Escape', () => key('Escape')],
    ['cancel', () => click(q('[data-role="cancel"]'))],
    ['the backdrop', () => pressBackdrop()],
  ])('%s resolves null', async (_, act) => {
    const p = promptDialog({ title: 'T', value: 'x' });
    act();
    expect(await p).toBeNull();
  });

  it.each(COMPOSING)('Enter during a composition (%s) neither submits nor closes', async (_, init) => {
    const p = promptDialog({ title: 'T' });
    type(inp(), '中文');
    key('Enter', init);
    key('Escape', init);
    expect(await settled(p)).toBeUndefined();
    expect(err().textContent).toBe('');
    key('Enter');
    expect(await p).toBe('中文');
  });
});

describe('secretDialog', () => {
  const field = (id: string) => q<HTMLInputElement>(`#secret-${id}`)!;
  const err = () => q('[data-role="err"]')!;
  const segOpts = {
    id: 'preset',
    label: 'KDF 强度档位',
    options: [{ value: '流畅', label: '流畅' }, { value: '均衡', label: '均衡' }, { value: '安全', label: '安全' }],
    value: '均衡',
    describe: (v: string) => `${v} 的说明`,
  };

  it('draws masked text fields with their hooks and focuses the first', () => {
    void secretDialog({ title: 'T', body: HOSTILE, fields: [{ id: 'old', label: HOSTILE, placeholder: HOSTILE }, { id: 'new', label: '新密码' }] });
    expect(q('.modal img')).toBeNull();
    expect(q('.modal')!.style.maxWidth).toBe('400px');
    expect(q('.modal-body > .block-v')!.textContent).toBe(HOSTILE);
    const f = field('old');
    expect(f.type).toBe('text');
    expect(f.className).toBe('inp pw-mask');
    expect(f.dataset.field).toBe('old');
    expect(f.placeholder).toBe(HOSTILE);
    for (const a of ['autocomplete', 'autocapitalize', 'autocorrect']) expect(f.getAttribute(a)).toBe('off');
    expect(f.getAttribute('spellcheck')).toBe('false');
    expect(q('label[for="secret-old"]')!.textContent).toBe(HOSTILE);
    expect(f.closest('.pw-wrap')!.classList.contains('is-single')).toBe(true);
    expect(q('[data-eye="old"]')!.getAttribute('title')).toBe('显示 / 隐藏');
    expect(document.activeElement).toBe(f);
    expect(q('[data-role="ok"]')!.className).toBe('btn btn-pri');
  });

  it('runs its work with the dialog up: controls off, Escape refused, a refusal kept under the fields, success resolves', async () => {
    const answers: Array<(v: unknown) => void> = [];
    const seen: string[] = [];
    const p = secretDialog({
      title: 'T',
      fields: [{ id: 'old', label: '当前' }, { id: 'next', label: '新' }],
      confirmText: '更改',
      busyText: '重建中…',
      complete: (all) => new Promise((resolve) => { seen.push(all.old!); answers.push(resolve as (v: unknown) => void); }),
    });
    type(field('old'), 'wrong');
    type(field('next'), 'n');
    click(q('[data-role="ok"]'));
    expect(q('[data-role="ok"]')!.textContent).toBe('重建中…');
    expect([field('old').disabled, q<HTMLButtonElement>('[data-role="cancel"]')!.disabled]).toEqual([true, true]);
    key('Escape', {}, document.body);
    pressBackdrop();
    expect(q('.mask')).not.toBeNull();
    answers[0]!({ text: '主密码不正确', field: 'old' });
    await Promise.resolve();
    await Promise.resolve();
    expect(err().textContent).toBe('主密码不正确');
    expect([field('old').value, field('next').value, field('old').disabled]).toEqual(['wrong', 'n', false]);
    expect(document.activeElement).toBe(field('old'));
    expect(q('[data-role="ok"]')!.textContent).toBe('更改');
    type(field('old'), 'right');
    expect(err().textContent).toBe('');
    key('Enter');
    answers[1]!(null);
    expect(await p).toEqual({ old: 'right', next: 'n' });
    expect(seen).toEqual(['wrong', 'right']);
    expect(q('.mask')).toBeNull();
  });

  it('has no body line when the body is empty', () => {
    void secretDialog({ title: 'T', fields: [{ id: 'a', label: 'A' }] });
    expect(q('.block-v')).toBeNull();
  });

  it('resolves untrimmed values with the chosen segment under its id', async () => {
    const p = secretDialog({ title: 'T', segments: [segOpts], fields: [{ id: 'pw', label: '主密码' }, { id: 'pw2', label: '再输一次' }] });
    expect(q('[data-seg="preset"] .seg-btn.on')!.dataset.value).toBe('均衡');
    expect(q('[data-hint="preset"]')!.textContent).toBe('均衡 的说明');
    click(q('[data-seg="preset"] [data-value="安全"]'));
    expect(await settled(p)).toBeUndefined();
    expect([...document.querySelectorAll('.seg-btn.on')].map((b) => b.textContent)).toEqual(['安全']);
    expect(q('[data-hint="preset"]')!.textContent).toBe('安全 的说明');
    type(field('pw'), '  spaced 😀 ');
    type(field('pw2'), '<img src=x>');
    key('Enter');
    expect(await p).toEqual({ preset: '安全', pw: '  spaced 😀 ', pw2: '<img src=x>' });
  });

  it('stops at the first field problem, then asks the cross check, and focuses the first empty field', async () => {
    const seen: Array<Record<string, string>> = [];
    const p = secretDialog({
      title: 'T',
      segments: [segOpts],
      fields: [
        { id: 'a', label: 'A', validate: (v) => (v === '' ? '请输入旧密码' : null) },
        { id: 'b', label: 'B', validate: (v, all) => { seen.push({ ...all }); return null; } },
      ],
      validateAll: (all) => (all.a === all.b ? null : '两次输入的主密码不一致'),
    });
    type(field('b'), 'x');
    key('Enter');
    expect(err().textContent).toBe('请输入旧密码');
    expect(document.activeElement).toBe(field('a'));
    expect(seen).toHaveLength(0);
    type(field('a'), 'y');
    expect(err().textContent).toBe('');
    click(q('[data-role="ok"]'));
    expect(err().textContent).toBe('两次输入的主密码不一致');
    expect(seen).toEqual([{ preset: '均衡', a: 'y', b: 'x' }]);
    expect(document.activeElement).toBe(field('a'));
    click(q('[data-seg="preset"] [data-value="流畅"]'));
    expect(err().textContent).toBe('');
    type(field('b'), 'y');
    key('Enter');
    expect(await p).toEqual({ preset: '流畅', a: 'y', b: 'y' });
  });

  it('segment buttons neither submit nor cancel', async () => {
    const p = secretDialog({ title: 'T', segments: [segOpts], fields: [{ id: 'a', label: 'A' }] });
    click(q('[data-value="流畅"]'));
    click(q('[data-value="流畅"]'));
    expect(await settled(p)).toBeUndefined();
  });

  it('the eye reveals and masks a field, replays its animations and focuses the field', () => {
    void secretDialog({ title: 'T', fields: [{ id: 'a', label: 'A' }] });
    const eye = q<HTMLButtonElement>('[data-eye="a"]')!;
    expect(eye.querySelector('use')!.getAttribute('href')).toBe('#ic-eye');
    click(eye);
    expect(field('a').classList.contains('pw-mask')).toBe(false);
    expect(eye.querySelector('use')!.getAttribute('href')).toBe('#ic-eye-off');
    expect(eye.classList.contains('is-pop')).toBe(true);
    expect(field('a').classList.contains('is-swap')).toBe(true);
    expect(document.activeElement).toBe(field('a'));
    click(eye);
    expect(field('a').classList.contains('pw-mask')).toBe(true);
    expect(eye.querySelector('use')!.getAttribute('href')).toBe('#ic-eye');
  });

  it.each([
    ['Escape', () => key('Escape')],
    ['cancel', () => click(q('[data-role="cancel"]'))],
    ['the backdrop', () => pressBackdrop()],
  ])('%s resolves null', async (_, act) => {
    const p = secretDialog({ title: 'T', fields: [{ id: 'a', label: 'A' }] });
    type(field('a'), 'secret');
    act();
    expect(await p).toBeNull();
  });

  it.each(COMPOSING)('Enter and Escape during a composition (%s) do nothing', async (_, init) => {
    const p = secretDialog({ title: 'T', fields: [{ id: 'a', label: 'A' }] });
    key('Enter', init);
    key('Escape', init);
    expect(await settled(p)).toBeUndefined();
    key('Escape');
    expect(await p).toBeNull();
  });

  it('takes field ids with any characters', async () => {
    const p = secretDialog({ title: 'T', fields: [{ id: 'a"b c', label: 'A' }] });
    const f = q<HTMLInputElement>('input[data-field]')!;
    expect(f.dataset.field).toBe('a"b c');
    type(f, 'v');
    key('Enter');
    expect(await p).toEqual({ 'a"b c': 'v' });
  });
});

describe('a dialog taken out of the page from outside', () => {
  it('resolves as cancelled at the next key instead of listening forever', async () => {
    const p = confirmDialog({ title: 't', body: 'b' });
    q('.mask')!.remove();
    const ev = key('Enter', {}, document.body);
    expect(await p).toBe(false);
    expect(ev.defaultPrevented).toBe(false);
  });
});

describe('every open dialog at once', () => {
  it('is answered as its cancel would, and the page counts none open afterwards', async () => {
    expect(modalOpen()).toBe(false);
    const confirm = confirmDialog({ title: 'a', body: 'b' });
    const choice = choiceDialog({
      title: 'c', body: 'd', cancelled: 'stay',
      choices: [{ value: 'stay', label: '取消' }, { value: 'go', label: '走', kind: 'primary' }],
    });
    const prompt = promptDialog({ title: 'e', value: 'typed' });
    expect(modalOpen()).toBe(true);
    dismissAll();
    expect(await Promise.all([confirm, choice, prompt])).toEqual([false, 'stay', null]);
    expect(q('.mask')).toBeNull();
    expect(modalOpen()).toBe(false);
  });

  it('leaves a dialog whose work runs until the work is done', async () => {
    let finish: (v: null) => void = () => {};
    const p = secretDialog({
      title: 'T',
      fields: [{ id: 'pw', label: '密码' }],
      complete: () => new Promise((resolve) => { finish = resolve; }),
    });
    const other = confirmDialog({ title: 'a', body: 'b' });
    type(q<HTMLInputElement>('.mask [data-field="pw"]')!, 'x');
    click(q('.mask [data-role="ok"]'));
    dismissAll();
    expect(await other).toBe(false);
    expect(modalOpen()).toBe(true);
    finish(null);
    expect(await p).toEqual({ pw: 'x' });
    expect(modalOpen()).toBe(false);
  });

  it('a dialog taken out of the page no longer counts as open', async () => {
    const p = confirmDialog({ title: 't', body: 'b' });
    q('.mask')!.remove();
    expect(modalOpen()).toBe(false);
    dismissAll();
    expect(await p).toBe(false);
  });
});
