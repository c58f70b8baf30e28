import { describe, expect, it } from 'vitest';
import { ProtectedValue } from './protected-value';

const decoded = (b: Uint8Array) => new TextDecoder('utf-8', { ignoreBOM: true }).decode(b);
const ascii = (n: number) => Array.from({ length: n }, (_, i) => String.fromCharCode(32 + (i % 95))).join('');

describe('ProtectedValue text', () => {
  // Short ASCII is read without the decoder; every other value goes through it.
  it.each([
    ['empty', new Uint8Array(0)],
    ['short ASCII', new TextEncoder().encode('Fake!x7-42')],
    ['ASCII at the short limit', new TextEncoder().encode(ascii(64))],
    ['ASCII past it', new TextEncoder().encode(ascii(65))],
    ['control characters and NUL', new Uint8Array([0, 1, 9, 10, 13, 0x7f])],
    ['non-ASCII at the end', new TextEncoder().encode('abc密')],
    ['non-ASCII first', new TextEncoder().encode('密码abc')],
    ['a byte order mark first', new TextEncoder().encode('\uFEFFpw')],
    ['bytes that are no UTF-8', new Uint8Array([0x61, 0xff, 0x62, 0xc3])],
    ['an emoji', new TextEncoder().encode('pw😀')],
  ])('reads %s as UTF-8 does', (_, bytes) => {
    const pv = ProtectedValue.fromBytes(bytes);
    expect(pv.getText()).toBe(decoded(bytes));
    // A second read (the scratch wiped in between) gives the same.
    expect(pv.getText()).toBe(decoded(bytes));
  });
});
