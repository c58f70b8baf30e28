import { describe, expect, it } from 'vitest';
import {
  compareEntries,
  entrySubtitle,
  firstEntries,
  groupColor,
  matches,
  normalizeDotColor,
  normalizeEntryUrl,
  resortEntries,
  type VaultEntry,
} from './model';
import { KDF_PRESETS, presetForMemory, presetToKdfParams } from './kdf';

const entry = (over: Partial<VaultEntry> = {}): VaultEntry => ({
  id: 'x',
  title: '',
  userName: '',
  password: '',
  url: '',
  notes: '',
  group: '未分类',
  updatedAt: '2024-01-01',
  ...over,
});

describe('groupColor', () => {
  it.each([
    ['', '#f472b6'],
    ['a', '#60a5fa'],
    ['办公', '#4ade80'],
    ['服务器', '#4ade80'],
    ['数据库', '#a3e635'],
    ['未分类', '#2dd4bf'],
  ])('%j → %s', (name, color) => {
    expect(groupColor(name)).toBe(color);
  });

  const PALETTE = ['#f472b6', '#fb923c', '#facc15', '#a3e635', '#4ade80', '#2dd4bf', '#22d3ee', '#60a5fa', '#a78bfa', '#e879f9'];
  const reference = (name: string) => {
    let h = 0n;
    for (let i = 0; i < name.length; i++) h = (h * 31n + BigInt(name.charCodeAt(i))) % 2n ** 32n;
    return PALETTE[Number(h % 10n)];
  };

  it.each(['😀', '𠀀数据', '这是一个非常长的分类名字用来让散列越过二的三十二次方'.repeat(3)])(
    'hashes UTF-16 units modulo 2^32: %s',
    (name) => {
      expect(groupColor(name)).toBe(reference(name));
    },
  );
});

describe('normalizeDotColor', () => {
  it.each([
    ['#60a5fa', '#60a5fa'],
    ['#60A5FA', null], // current colours only in their exact form
    ['#93c5fd', '#60a5fa'], // legacy maps to the same index
    ['#93C5FD', '#60a5fa'], // legacy in any case
    ['#f0abfc', '#e879f9'],
    ['#123456', null],
    ['blue', null],
    ['', null],
  ])('%j → %j', (stored, color) => {
    expect(normalizeDotColor(stored)).toBe(color);
  });
});

describe('normalizeEntryUrl', () => {
  it.each([
    ['example.org', 'https://example.org'],
    ['  192.0.2.1:8080/x  ', 'https://192.0.2.1:8080/x'],
    ['http://example.org', 'http://example.org'],
    ['HTTPS://Example.org', 'HTTPS://Example.org'],
    [' ftp://files.example.org ', 'ftp://files.example.org'],
    ['mailto:a@example.org', 'https://mailto:a@example.org'],
    ['', 'https://'],
  ])('%j → %j', (raw, url) => {
    expect(normalizeEntryUrl(raw)).toBe(url);
  });
});

describe('matches', () => {
  const e = entry({ title: 'GitHub', userName: 'Demo', url: 'github.com', notes: 'line\nSecond', group: '数据库', password: 'hunter2' });
  it.each([
    ['   ', true],
    ['', true],
    ['git', true],
    [' DEMO ', true],
    ['second', true],
    ['数据库', true],
    ['hunter2', false],
    ['line\nsecond', true], // fields are joined by line feeds, notes keep theirs
    ['github.com\nline', true],
    ['nothing', false],
  ])('%j → %s', (q, hit) => {
    expect(matches(e, q)).toBe(hit);
  });
});

describe('entrySubtitle', () => {
  it.each([
    [{ userName: ' bob ', url: 'x.org' }, 'bob'],
    [{ userName: '  ', url: ' x.org ' }, 'x.org'],
    [{ notes: '\n   \n  third line \nfourth' }, 'third line'],
    [{ notes: ' \n ' }, ''],
    [{}, ''],
  ])('%j → %j', (over, sub) => {
    expect(entrySubtitle(entry(over))).toBe(sub);
  });
});

describe('compareEntries', () => {
  const sorted = (titles: string[]) =>
    titles
      .map((title, i) => entry({ title, id: String(i) }))
      .sort(compareEntries)
      .map((e) => e.title);

  it('ignores case, orders numbers numerically and keeps equal titles stable', () => {
    expect(compareEntries(entry({ title: 'GitHub' }), entry({ title: 'github' }))).toBe(0);
    expect(sorted(['host10', 'host2', 'Host1'])).toEqual(['Host1', 'host2', 'host10']);
    const list = [entry({ title: 'a', id: '1' }), entry({ title: 'A', id: '2' })].sort(compareEntries);
    expect(list.map((e) => e.id)).toEqual(['1', '2']);
  });

  it('sorts Chinese titles by pinyin', () => {
    expect(sorted(['数据库', '阿里云', '办公'])).toEqual(['阿里云', '办公', '数据库']);
  });
});

describe('list order without sorting everything', () => {
  // Few distinct titles, so that most entries tie and only a stable order passes.
  const TITLES = ['b', 'A', 'a', '邮箱', 'x10', 'x2', '', 'B', '服务器', 'a'];
  const list = (n: number, seed = 1): VaultEntry[] => {
    let r = seed;
    const next = () => (r = (Math.imul(r, 1103515245) + 12345) >>> 0);
    return Array.from({ length: n }, (_, i) => entry({ id: `e${i}`, title: TITLES[next() % TITLES.length]! }));
  };
  const sorted = (xs: readonly VaultEntry[]) => [...xs].sort(compareEntries);

  it.each([
    [0, 10],
    [5, 10],
    [60, 10],
    [60, 59],
    [60, 60],
    [60, 61],
    [60, 500],
  ])('the first %i of %i entries are those of the full sort, equal titles in list order', (k, n) => {
    const xs = list(n, n + k);
    expect(firstEntries(xs, k)).toEqual(sorted(xs).slice(0, k));
  });

  const change = {
    'one record replaced': (xs: VaultEntry[]) => xs.map((e, i) => (i === 7 ? { ...e, title: 'a' } : e)),
    'one added at the end': (xs: VaultEntry[]) => [...xs, entry({ id: 'new', title: 'A' })],
    'one added in the middle': (xs: VaultEntry[]) => [...xs.slice(0, 50), entry({ id: 'new', title: 'b' }), ...xs.slice(50)],
    'one dropped': (xs: VaultEntry[]) => xs.filter((_, i) => i !== 3),
    'one moved to the end as a new record': (xs: VaultEntry[]) => [...xs.filter((_, i) => i !== 3), { ...xs[3]! }],
    'nothing changed': (xs: VaultEntry[]) => [...xs],
  };
  it.each(Object.entries(change))('mends the order after %s', (_, f) => {
    const before = list(200, 3);
    const after = f(before);
    expect(resortEntries(before, sorted(before), after)).toEqual(sorted(after));
  });

  it.each([
    ['kept records in another order', (xs: VaultEntry[]) => [xs[1]!, xs[0]!, ...xs.slice(2)]],
    ['more new records than allowed', (xs: VaultEntry[]) => xs.map((e) => ({ ...e }))],
    ['a record listed twice', (xs: VaultEntry[]) => [...xs, xs[0]!]],
  ])('leaves the sort to the caller with %s', (_, f) => {
    const before = list(200, 5);
    expect(resortEntries(before, sorted(before), f(before))).toBeNull();
  });
});

describe('presets', () => {
  it('converts to header parameters', () => {
    expect(presetToKdfParams(KDF_PRESETS['均衡'])).toEqual({
      memoryBytes: 268435456,
      iterations: 3,
      parallelism: 4,
      version: 0x13,
      saltBytes: 32,
    });
    expect(presetToKdfParams(KDF_PRESETS['流畅']).memoryBytes).toBe(134217728);
    expect(presetToKdfParams(KDF_PRESETS['安全']).memoryBytes).toBe(536870912);
  });

  it.each([
    [128 * 1048576, '流畅'],
    [256 * 1048576, '均衡'],
    [512 * 1048576, '安全'],
    [192 * 1048576, null],
    [64 * 1048576, null],
    [256 * 1048576 + 1024, null],
  ])('memory %d bytes → %j', (bytes, preset) => {
    expect(presetForMemory(bytes)).toBe(preset);
  });
});
