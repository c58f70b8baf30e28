import { describe, expect, it } from 'vitest';
import { errorText } from './errors';

describe('errorText', () => {
  it.each<[string, unknown, string]>([
    ['a host rejection, plain text', '磁盘已满', '磁盘已满'],
    ['an error', new TypeError('bad input'), 'bad input'],
    ['an error without a message', new Error(), ''],
    ['an object that carries a message', { message: '权限不足', code: 13 }, '权限不足'],
    ['an object whose message is not text', { message: 42 }, '[object Object]'],
    ['a number', 7, '7'],
    ['nothing', undefined, 'undefined'],
    ['null', null, 'null'],
  ])('%s', (_, err, text) => {
    expect(errorText(err)).toBe(text);
  });
});
