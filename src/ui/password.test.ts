import { describe, expect, it, vi } from 'vitest';
import { COMMON_WORDS, PW_ALPHABET, passwordScore, randomPassword, weaknessOf } from './password';

describe('PW_ALPHABET', () => {
  it('holds 25 lower, 24 upper, 8 digits and 12 symbols, none easily confused or needing quotes', () => {
    expect(PW_ALPHABET).toHaveLength(69);
    expect(new Set(PW_ALPHABET).size).toBe(69);
    const count = (re: RegExp) => [...PW_ALPHABET].filter((c) => re.test(c)).length;
    expect([count(/[a-z]/), count(/[A-Z]/), count(/[0-9]/)]).toEqual([25, 24, 8]);
    expect(PW_ALPHABET.slice(57)).toBe('!@#$%^&*-_=+');
    for (const c of 'l1I0O\'"`\\ ') expect(PW_ALPHABET).not.toContain(c);
  });
});

describe('randomPassword', () => {
  it('gives 20 characters of the alphabet by default, from one call of the platform source', () => {
    const spy = vi.spyOn(crypto, 'getRandomValues');
    const pw = randomPassword();
    expect(spy).toHaveBeenCalledTimes(1);
    spy.mockRestore();
    expect(pw).toHaveLength(20);
    for (const c of pw) expect(PW_ALPHABET).toContain(c);
  });

  it.each([0, 1, 12, 64, 20000])('gives exactly %i characters', (n) => {
    const pw = randomPassword(n);
    expect(pw).toHaveLength(n);
    expect(pw).toMatch(/^[a-km-zA-HJ-NP-Z2-9!@#$%^&*\-_=+]*$/);
  });

  it.each([-1, 1.5, Number.NaN, 100_001])('refuses the length %s', (n) => {
    expect(() => randomPassword(n)).toThrow(/密码长度/);
  });

  it('maps a word to its position modulo 69 and draws again for the biased top of the range', () => {
    const limit = Math.floor(2 ** 32 / 69) * 69;
    const batches = [[0, 68, limit, 2 ** 32 - 1], [69 * 5 + 1, 70]];
    const source = (words: Uint32Array) => {
      words.set(batches.shift()!.slice(0, words.length));
      return words;
    };
    expect(randomPassword(4, source)).toBe(PW_ALPHABET[0]! + PW_ALPHABET[68]! + PW_ALPHABET[1]! + PW_ALPHABET[1]!);
    expect(batches).toHaveLength(0);
  });

  it('is uniform over the alphabet (chi-square, 68 degrees of freedom)', () => {
    const per = 2000;
    const counts = new Map<string, number>();
    for (let i = 0; i < 69; i++) for (const c of randomPassword(per)) counts.set(c, (counts.get(c) ?? 0) + 1);
    expect(counts.size).toBe(69);
    let chi = 0;
    for (const n of counts.values()) chi += (n - per) ** 2 / per;
    // The 99.999 % point of chi-square with 68 degrees of freedom is about 124.
    expect(chi).toBeLessThan(124);
  });

  it('covers every character class in long draws', () => {
    const pw = randomPassword(2000);
    for (const re of [/[a-z]/, /[A-Z]/, /[2-9]/, /[!@#$%^&*\-_=+]/]) expect(pw).toMatch(re);
  });
});

describe('passwordScore', () => {
  it.each([
    ['', 0, 'transparent'],
    ['abcdefghij', 1, 'var(--danger)'], // 10 + 4 × 1 = 14
    ['abcdefghijk', 1, 'var(--danger)'], // 15
    ['abcdefghijkl', 2, 'var(--warn)'], // 16
    ['abcDEF1234', 2, 'var(--warn)'], // 10 + 4 × 3 = 22
    ['abcDEF12345', 2, 'var(--warn)'], // 23
    ['abcDEF1234!', 3, 'var(--ok)'], // 11 + 4 × 4 = 27
    ['abcDEF123!?x', 3, 'var(--ok)'], // 12 + 16 = 28
    ['密码密码密码密码', 1, 'var(--danger)'], // 8 + 4 = 12
    ['😀😀😀😀😀😀', 2, 'var(--warn)'], // 12 code units + 4 = 16
  ])('%j scores level %i', (pw, level, color) => {
    expect(passwordScore(pw)).toEqual({ level, color });
  });
});

describe('weaknessOf', () => {
  it.each([
    ['', '只有 0 位，至少 12 位'],
    ['password123', '只有 11 位，至少 12 位'],
    ['xxPassWORDxx', '包含常见词“password”，容易被猜到'],
    ['q-123456-abc123', '包含常见词“123456”，容易被猜到'],
    ['aaaaaaaaaaaa', '全部是同一个字符'],
    ['😀😀😀😀😀😀', '全部是同一个字符'],
    ['correct horse', null],
    ['Tr4il-m1x-gl4ss', null],
  ])('%j', (pw, hint) => {
    expect(weaknessOf(pw)).toBe(hint);
  });

  it('names the first listed word it contains', () => {
    expect(COMMON_WORDS[0]).toBe('password');
    expect(weaknessOf('admin-password')).toBe('包含常见词“password”，容易被猜到');
  });
});
