// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { icons, strokeWidth, type IconRole } from './icons';

const html = readFileSync(path.resolve(__dirname, '../../index.html'), 'utf8');
const doc = new DOMParser().parseFromString(html, 'text/html');

describe('icons', () => {
  it.each([[12, 3], [13, 2.769], [14, 2.571], [15, 2.4], [16, 2.25], [11, 3.273]])('size %i draws with stroke width %s', (size, w) => {
    expect(strokeWidth(size)).toBe(w);
  });

  it.each([
    ['copy', 'ic-copy', 15], ['eye', 'ic-eye', 15], ['eyeOff', 'ic-eye-off', 15], ['refresh', 'ic-refresh-cw', 15],
    ['edit', 'ic-pencil', 15], ['trash', 'ic-trash-2', 15], ['plus', 'ic-plus', 15], ['external', 'ic-external-link', 15],
    ['close', 'ic-x', 14], ['ok', 'ic-circle-check', 16], ['err', 'ic-circle-x', 16], ['info', 'ic-info', 16],
    ['alert', 'ic-triangle-alert', 14], ['stepDone', 'ic-circle-check', 16], ['stepNow', 'ic-loader-circle', 16],
    ['stepNext', 'ic-circle', 16], ['save', 'ic-save', 14], ['saveCheck', 'ic-save-check', 14], ['saveOff', 'ic-save-off', 14],
  ] as Array<[IconRole, string, number]>)('%s refers to the document symbol %s at %i px', (role, symbol, size) => {
    expect(doc.getElementById(symbol)?.tagName.toLowerCase()).toBe('symbol');
    const box = document.createElement('div');
    box.innerHTML = icons[role]();
    const svg = box.firstElementChild!;
    expect(box.children).toHaveLength(1);
    expect(svg.tagName.toLowerCase()).toBe('svg');
    expect([svg.getAttribute('width'), svg.getAttribute('height')]).toEqual([String(size), String(size)]);
    expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(svg.getAttribute('stroke-width')).toBe(String(strokeWidth(size)));
    expect([...svg.children].map((c) => [c.tagName.toLowerCase(), c.getAttribute('href')])).toEqual([['use', '#' + symbol]]);
  });

  it.each([[11, '11', '3.273'], [0, '15', '2.4'], [Number.NaN, '15', '2.4']])('an explicit size %s draws at %s', (size, w, sw) => {
    expect(icons.plus(size)).toBe(`<svg width="${w}" height="${w}" viewBox="0 0 24 24" stroke-width="${sw}" aria-hidden="true"><use href="#ic-plus"/></svg>`);
  });
});
