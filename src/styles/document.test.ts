// @vitest-environment jsdom
// The views find the static document's elements by id and switch the style
// sheet's classes; these checks keep that ground from shifting under them.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import site from '../../site.json';

const root = path.resolve(__dirname, '../..');
const html = readFileSync(path.join(root, 'index.html'), 'utf8');
const doc = new DOMParser().parseFromString(html, 'text/html');
const css = ['tokens', 'base', 'views'].map((n) => readFileSync(path.join(__dirname, `${n}.css`), 'utf8')).join('\n');

const byId = (id: string): HTMLElement => {
  const el = doc.getElementById(id);
  if (!el) throw new Error('missing #' + id);
  return el;
};

const IDS = [
  // app controller and self-check
  'view-unlock', 'view-app', 'pane-vault', 'pane-settings', 'btn-new-entry', 'btn-settings', 'btn-vault', 'btn-lock',
  'vault-name', 'save-flag', 'set-close', 'lock-create', 'set-kdf-change', 'set-kdf-current', 'f-cat', 'list', 'set-vault-path',
  // unlock view
  'lock-card', 'lock-vault', 'lock-path', 'lock-pw', 'lock-msg', 'lock-bar', 'lock-submit', 'new-name', 'new-loc',
  'new-loc-pick', 'new-loc-hint', 'new-pw', 'new-pw2', 'new-pw-meter', 'new-pw-hint', 'new-preset', 'new-msg', 'new-bar',
  'new-submit', 'new-foot', 'new-back', 'lock-cancel',
  // vault view
  'cats', 'search', 'search-clear', 'list-count', 'list-scope', 'detail',
  // settings view
  'set-autolock', 'set-lockonsleep', 'set-clipclear', 'set-change-pw', 'set-backup-path', 'set-backup-pick',
  'set-backup-auto', 'set-backup-last', 'set-backup-state', 'set-backup-now', 'set-keep', 'set-vault-name',
  'set-rename-vault', 'set-reveal', 'set-move-sub', 'set-move', 'set-export', 'set-open-other', 'set-version',
  'set-update-state', 'set-check-update', 'set-site', 'set-donate',
  // entry editor and toast
  'editor-mask', 'editor-title', 'editor-close', 'f-title', 'f-user', 'f-pw', 'f-pw-reveal', 'f-pw-gen', 'f-pw-meter',
  'f-url', 'f-notes', 'editor-delete', 'editor-cancel', 'editor-save', 'toast',
];

const SYMBOLS = [
  'chevrons-up-down', 'lock', 'settings', 'search', 'x', 'plus', 'square-arrow-out-up-right', 'coffee', 'eye',
  'refresh-cw', 'external-link', 'eye-off', 'copy', 'pencil', 'trash-2', 'circle-check', 'circle-x', 'info',
  'triangle-alert', 'circle', 'loader-circle', 'save', 'save-check', 'save-off',
];

describe('page document', () => {
  it('loads the two libraries, then the module, then the style sheet, and has no inline script', () => {
    const head = [...doc.head.querySelectorAll('script, link[rel="stylesheet"]')].map((el) =>
      el.tagName === 'LINK' ? 'css ' + el.getAttribute('href') : `${el.getAttribute('type') ?? 'classic'} ${el.getAttribute('src')}`);
    expect(head).toEqual([
      'classic /vendor/kdbx-engine.js',
      'classic /vendor/argon2-bundled.min.js',
      'module /src/main.ts',
      'css /src/styles/index.css',
    ]);
    for (const s of doc.querySelectorAll('script')) expect(s.textContent?.trim()).toBe('');
    expect(doc.querySelectorAll('[style]')).toHaveLength(0);
    expect(doc.documentElement.lang).toBe('zh-CN');
    expect(doc.title).toBe('Kestrelane 密码管理');
  });

  it('has every element the page looks up, each once, and none of the retired ones', () => {
    for (const id of IDS) expect(doc.querySelectorAll(`[id="${id}"]`), id).toHaveLength(1);
    const all = [...doc.querySelectorAll('[id]')].map((e) => e.id);
    expect(new Set(all).size).toBe(all.length);
    for (const id of ['lock-new', 'lock-open', 'lock-reveal', 'cats-new']) expect(doc.getElementById(id)).toBeNull();
    expect(doc.querySelector('#new-pw-meter > i')).not.toBeNull();
    expect(doc.querySelector('#f-pw-meter > i')).not.toBeNull();
  });

  // Where each piece sits: the views style and find them by this nesting.
  it.each([
    'body > section#view-unlock > #lock-card.lock-card',
    'body > section#view-unlock > #lock-create.lock-card',
    '#lock-card > .lock-mark img',
    '#lock-vault.vault-row > #lock-path',
    'body > section#view-app > aside.sider > nav#cats[aria-label="分类"]',
    '#view-app > aside.sider > .sider-foot > #btn-vault.vault-switch > #vault-name',
    '.sider-foot > span#save-flag[role="status"][aria-live="polite"]',
    '.sider-foot > #btn-lock[aria-label="锁定"]',
    '.sider-foot > #btn-settings[aria-label="设置"]',
    '#view-app > main.stage > #pane-vault.pane > .pane-list > #list',
    '#pane-vault > .pane-list #search',
    '#pane-vault > #detail.pane-detail',
    '#view-app > #pane-settings.pane',
    'body > #editor-mask > .modal',
    'body > #toast.toast',
  ])('%s', (selector) => {
    expect(doc.querySelectorAll(selector)).toHaveLength(1);
  });

  it('starts on the unlock card with everything else hidden or idle', () => {
    const classes = (id: string) => byId(id).className.split(/\s+/).sort().join(' ');
    expect(classes('view-unlock')).toBe('is-active view');
    expect(classes('view-app')).toBe('view');
    expect(classes('lock-card')).toBe('lock-card');
    expect(byId('lock-create').classList.contains('hidden')).toBe(true);
    expect(classes('pane-vault')).toBe('is-active pane');
    expect(byId('pane-settings').classList.contains('is-active')).toBe(false);
    expect(classes('editor-mask')).toBe('hidden mask');
    for (const id of ['search-clear', 'new-loc-hint', 'editor-delete']) expect(byId(id).classList.contains('hidden'), id).toBe(true);
    for (const id of ['lock-bar', 'new-bar']) expect(classes(id)).toBe('bar is-idle');
    expect(byId('save-flag').className).toBe('save-flag');
    expect(byId('detail').children).toHaveLength(0);
    expect(byId('lock-path').textContent).toBe('读取中…');
    expect(byId('toast').className).toBe('toast');
    // the drag strip comes first, then the hidden icon definitions
    expect(doc.body.firstElementChild?.className).toBe('drag-strip');
  });

  it('draws password fields as masked text inputs with every assistance off', () => {
    for (const id of ['lock-pw', 'new-pw', 'new-pw2', 'f-pw']) {
      const el = byId(id) as HTMLInputElement;
      expect(el.type, id).toBe('text');
      expect(el.classList.contains('pw-mask'), id).toBe(true);
      expect(el.getAttribute('autocapitalize'), id).toBe('off');
      expect(el.getAttribute('autocorrect'), id).toBe('off');
    }
    for (const el of doc.querySelectorAll('input[type="text"], textarea')) {
      expect(el.getAttribute('autocomplete'), el.id).toBe('off');
      expect(el.getAttribute('spellcheck'), el.id).toBe('false');
    }
    expect(doc.querySelectorAll('input[type="password"]')).toHaveLength(0);
  });

  it.each([
    ['new-preset', [['流畅', '流畅 · 约 0.35 秒'], ['均衡', '均衡 · 约 0.86 秒'], ['安全', '安全 · 约 1.6 秒']], '均衡'],
    ['set-autolock', [['1', '1 分钟'], ['5', '5 分钟'], ['15', '15 分钟'], ['30', '30 分钟'], ['0', '从不']], '5'],
    ['set-clipclear', [['15', '15 秒'], ['30', '30 秒'], ['60', '60 秒'], ['0', '不自动清除']], '30'],
    ['set-keep', [['1', '1 份'], ['3', '3 份'], ['5', '5 份'], ['10', '10 份'], ['20', '20 份'], ['50', '50 份']], '10'],
  ])('select #%s offers the legal values', (id, options, selected) => {
    const sel = byId(id) as HTMLSelectElement;
    expect([...sel.options].map((o) => [o.value, o.textContent])).toEqual(options);
    expect(sel.value).toBe(selected);
  });

  it('holds the 24 icon symbols once, stroked in the text colour without a width of their own', () => {
    const symbols = [...doc.querySelectorAll('symbol')];
    expect(symbols.map((s) => s.id)).toEqual(SYMBOLS.map((n) => 'ic-' + n));
    for (const s of symbols) {
      expect(s.getAttribute('viewBox')).toBe('0 0 24 24');
      expect(s.getAttribute('fill')).toBe('none');
      expect(s.getAttribute('stroke')).toBe('currentColor');
      expect(s.getAttribute('stroke-linecap')).toBe('round');
      expect(s.getAttribute('stroke-linejoin')).toBe('round');
      expect(s.querySelector('[stroke-width]')).toBeNull();
      expect(s.hasAttribute('stroke-width')).toBe(false);
    }
    const sprite = symbols[0].closest('svg')!;
    expect([sprite.getAttribute('width'), sprite.getAttribute('height'), sprite.getAttribute('aria-hidden')]).toEqual(['0', '0', 'true']);
  });

  it('references icons at a stroke width of 36 / size, so every outline is 1.5 px', () => {
    const uses = [...doc.querySelectorAll('use')];
    expect(uses.length).toBeGreaterThan(10);
    for (const use of uses) {
      const ref = use.getAttribute('href')!;
      expect(doc.querySelector(`symbol${ref}`), ref).not.toBeNull();
      const svg = use.closest('svg')!;
      const size = Number(svg.getAttribute('width'));
      expect(svg.getAttribute('height')).toBe(String(size));
      expect(Number(svg.getAttribute('stroke-width'))).toBe(Math.round((36 / size) * 1000) / 1000);
      expect(svg.getAttribute('aria-hidden')).toBe('true');
    }
    const sizeOf = (sel: string) => doc.querySelector(`${sel} svg`)?.getAttribute('width');
    expect([sizeOf('#lock-vault'), sizeOf('#btn-vault'), sizeOf('#btn-lock'), sizeOf('#search-clear'), sizeOf('#btn-new-entry'), sizeOf('#editor-close')])
      .toEqual(['14', '12', '14', '12', '16', '16']);
  });

  it('names the maker site only through settings that exist', () => {
    const keys = [...html.matchAll(/\{\{site\.(\w+)(?:\|bare)?\}\}/g)].map((m) => m[1]);
    expect(keys).toEqual(['siteUrl']);
    for (const k of keys) expect(typeof (site as Record<string, unknown>)[k]).toBe('string');
    expect(html).not.toMatch(/https?:\/\/(?!www\.w3\.org)[a-z0-9]/i);
  });
});

describe('style sheet', () => {
  it('is dark only', () => {
    expect(css).toMatch(/:root\s*\{[^}]*color-scheme:\s*dark;/);
    expect(css).not.toMatch(/prefers-color-scheme/);
  });

  it.each([
    ['--bg', '#0a0a0a'], ['--panel', '#171717'], ['--panel-2', '#262626'], ['--panel-3', '#404040'],
    ['--ink', '#f5f5f5'], ['--accent-2', '#51a2ff'], ['--accent-fill', '#155dfc'], ['--danger-ink-strong', '#ff6467'],
    ['--ok', '#00bc7d'], ['--warn-ink-strong', '#ffb900'], ['--mark-ink', '#fee685'], ['--toast-bg', '#e5e5e5'],
    ['--r-16', '16px'], ['--sp-24', '24px'], ['--fs-34', '34px'], ['--ctl-38', '38px'], ['--lw-hairline', '0.5px'],
    ['--mo-base', '0.22s'], ['--layout-titlebar', '30px'], ['--sider-w', '248px'], ['--list-w', '322px'],
  ])('token %s is %s', (token, value) => {
    expect(css).toContain(`${token}: ${value};`);
  });

  it('lays the modal mask over the window with the veil and blur, appearing at once', () => {
    // Without comments, the rule's own declarations.
    const rule = css.replace(/\/\*[\s\S]*?\*\//g, '').match(/(?:^|\})\s*\.mask\s*\{([^}]*)\}/)?.[1] ?? '';
    expect(rule).toMatch(/position:\s*fixed;/);
    expect(rule).toMatch(/z-index:\s*50;/);
    expect(rule).toMatch(/background:\s*var\(--mask\);/);
    expect(rule).toMatch(/(?:^|[^-])backdrop-filter:\s*blur\(3px\);/);
    // A fade repaints the blurred backdrop and the modal's shadow on every
    // frame: with software rendering, several long frames each time a modal opens.
    expect(rule).not.toMatch(/animation|transition/);
  });

  it('defines every state class the views switch', () => {
    const classes = [
      'is-active', 'hidden', 'on', 'is-on', 'is-saving', 'is-saved', 'is-error', 'is-idle', 'is-sorting', 'is-dragging',
      'is-swap', 'is-pop', 'is-off', 'is-done', 'is-now', 'is-spin', 'is-auto', 'is-single', 'is-copyable', 'is-danger',
      'is-new', 'is-bad', 'is-empty', 'ok', 'warn', 'bad', 'info', 'danger', 'pw-mask',
    ];
    for (const c of classes) expect(css, c).toMatch(new RegExp(`\\.${c}(?![\\w-])`));
    expect(css).toMatch(/\[data-ring\]/);
    expect(css).not.toMatch(/\.is-blurred/);
    expect(css).toMatch(/\.hidden\s*\{\s*display:\s*none\s*!important;/);
  });
});
