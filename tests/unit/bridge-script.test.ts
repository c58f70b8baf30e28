// The bridge script the host injects, run as the page gets it (the same
// bytes the build embeds) against a stand-in for WebKit's message handler.
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { beforeEach, describe, expect, it } from 'vitest';
import { FAILURE_KINDS } from '../../src/errors';

type Bridge = {
  invoke(cmd: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  _emit(key: string, event: string, payloadJson: string): void;
};
type Sent = { key: string; cmd: string; args: object; page: string; seq: number };

const ROOT = `${process.cwd()}/`;
const generator: string = pathToFileURL(`${ROOT}scripts/gen-bridge-script.mjs`).href;
const { scriptBody } = (await import(generator)) as { scriptBody(source: string): string };
const BODY = scriptBody(readFileSync(`${ROOT}src-host/shell/bridge.js`, 'utf8'));
// jsdom ships no types of its own; this test needs only its window.
const jsdomModule = 'jsdom';
const { JSDOM } = (await import(jsdomModule)) as {
  JSDOM: new (html: string, options: object) => { window: unknown };
};
const KEY = 'k3y';
const ORIGIN = 'https://app.test';

let sent: Sent[];
let bridge: Bridge;

// A fresh page each time: the script pins its object for the page's life.
function page(
  origin: string,
  fetch: (url: string, init: object) => Promise<Response> = () => Promise.reject(new Error('no network here')),
  reply: (message: Sent) => Promise<string> = (message) => Promise.resolve(JSON.stringify({ answered: message.cmd })),
): Record<string, unknown> {
  const dom = new JSDOM('<!doctype html>', { url: `${ORIGIN}/`, runScripts: 'outside-only' });
  const w = dom.window as unknown as Record<string, unknown> & { eval(code: string): unknown };
  w.fetch = fetch;
  w.webkit = {
    messageHandlers: {
      bridge: {
        postMessage(message: Sent) {
          sent.push(JSON.parse(JSON.stringify(message)) as Sent);
          return reply(message);
        },
      },
    },
  };
  (w.eval(BODY) as (key: string, origin: string) => void)(KEY, origin);
  return w;
}

beforeEach(() => {
  sent = [];
  bridge = page(ORIGIN).__KESTRELANE__ as Bridge;
});

describe('the injected bridge', () => {
  it('numbers each call of the page in order and hands back the answer', async () => {
    await expect(bridge.invoke('vault_read', { path: 'a.kdbx' })).resolves.toEqual({ answered: 'vault_read' });
    await expect(bridge.invoke('settings_get')).resolves.toEqual({ answered: 'settings_get' });
    expect(sent.map(({ cmd, args, seq, key }) => ({ cmd, args, seq, key }))).toEqual([
      { cmd: 'vault_read', args: { path: 'a.kdbx' }, seq: 1, key: KEY },
      { cmd: 'settings_get', args: {}, seq: 2, key: KEY },
    ]);
    expect(sent[0].page).toMatch(/^[0-9a-f]{32}$/);
    expect(sent[1].page).toBe(sent[0].page);
  });

  // How the host answers: the JSON text behind its mark, on the reply's text channel.
  it.each([
    ['an object, its keys in the host\'s order', '{"z":1,"a":[true,null],"path":"/v/库.kdbx"}', { z: 1, a: [true, null], path: '/v/库.kdbx' }],
    ['a plain string', '"QUJD"', 'QUJD'],
    ['null', 'null', null],
    ['a text that looks like a failure', '"kestrelane-failure:{}"', 'kestrelane-failure:{}'],
  ])('takes an answer that comes as text for the call\'s value: %s', async (_what, json, value) => {
    const answered = page(ORIGIN, undefined, () => Promise.reject(new Error(`kestrelane-answer:${json}`))).__KESTRELANE__ as Bridge;
    const got = await answered.invoke('vault_info');
    expect(got).toEqual(value);
    if (value && typeof value === 'object') expect(Object.keys(got as object)).toEqual(Object.keys(value));
  });

  it('refuses a call WebKit cannot carry without sending it or spending a number', async () => {
    await expect(bridge.invoke('x', { a: new Uint8Array(2) })).rejects.toBe(
      '参数里有类型化数组，传不到宿主：请传它的 ArrayBuffer',
    );
    await bridge.invoke('settings_get');
    expect(sent.map((m) => [m.cmd, m.seq])).toEqual([['settings_get', 1]]);
  });

  it('delivers an event to its listeners only under the bridge key', () => {
    const got: unknown[] = [];
    const stop = bridge.listen('lock', (p) => got.push(p));
    bridge._emit('other', 'lock', '{"n":1}');
    bridge._emit(KEY, 'lock', '{"n":2}');
    stop();
    bridge._emit(KEY, 'lock', '{"n":3}');
    expect(JSON.parse(JSON.stringify(got))).toEqual([{ n: 2 }]);
  });

  it('hands back bytes as they came, and bytes with facts as one object', async () => {
    const octets = (headers: Record<string, string>) =>
      new Response(Uint8Array.of(1, 2, 3), { headers: { 'Content-Type': 'application/octet-stream', ...headers } });
    const answers = [
      octets({}),
      octets({ 'X-Kestrelane-Field': 'bytes', 'X-Kestrelane-Answer': encodeURIComponent('{"identity":"1:2:3:4.5:6.7","size":3}') }),
    ];
    const bulk = page(ORIGIN, async () => answers.shift()!).__KESTRELANE__ as Bridge;
    const bare = await bulk.invoke('vault_read', { binary: true });
    expect([...new Uint8Array(bare as ArrayBuffer)]).toEqual([1, 2, 3]);
    const { bytes, ...rest } = await bulk.invoke('vault_read', { binary: true }) as { bytes: ArrayBuffer };
    expect([...new Uint8Array(bytes)]).toEqual([1, 2, 3]);
    expect(rest).toEqual({ identity: '1:2:3:4.5:6.7', size: 3 });
  });

  it('tells the length of the bytes it sends apart from them', async () => {
    const lengths: (string | null)[] = [];
    const w = page(ORIGIN, async (_url, init) => {
      lengths.push(new Headers((init as { headers: Record<string, string> }).headers).get('X-Kestrelane-Length'));
      return new Response('1', { headers: { 'Content-Type': 'application/json' } });
    });
    const bulk = w.__KESTRELANE__ as Bridge;
    // The page's own ArrayBuffer, as the page's code makes them.
    const PageBuffer = w.ArrayBuffer as ArrayBufferConstructor;
    await bulk.invoke('vault_save', { data: new PageBuffer(5), path: null });
    await bulk.invoke('vault_read', { binary: true });
    expect(lengths).toEqual(['5', '0']);
  });

  // WebKit rejects a script message's reply with an error of the host's text;
  // the bulk channel answers it as the body of a 400.
  describe('a failure', () => {
    const MARK = 'kestrelane-failure:';
    const coded = MARK + JSON.stringify({ message: '校验失败：/mnt/请选择其他文件夹/v.kdbx', kinds: ['move-verify', 'not-returned'] });
    // The same failure by either way: a script message, and the bulk channel ("binary").
    const both = async (text: string): Promise<unknown[]> => {
      const message = page(ORIGIN, undefined, () => Promise.reject(new Error(text))).__KESTRELANE__ as Bridge;
      const bulk = page(ORIGIN, async () => new Response(text, { status: 400 })).__KESTRELANE__ as Bridge;
      const caught = (p: Promise<unknown>): Promise<unknown> => p.then(() => 'resolved', (e: unknown) => e);
      return [await caught(message.invoke('vault_move', { dir: '/mnt' })), await caught(bulk.invoke('vault_read', { binary: true }))];
    };

    it('with kinds becomes an error of the sentence, unchanged, with its kinds beside it', async () => {
      for (const err of await both(coded)) {
        expect(Object.prototype.toString.call(err)).toBe('[object Error]'); // the page's own Error
        expect(err).toMatchObject({ message: '校验失败：/mnt/请选择其他文件夹/v.kdbx', code: 'move-verify', kinds: ['move-verify', 'not-returned'] });
      }
    });

    it('with a kept copy brings its path beside the sentence', async () => {
      const kept = MARK + JSON.stringify({ message: '写入库文件失败：/v/a.kdbx；其他程序写的内容已另存为 /v/b.kdbx', kinds: ['theirs-kept'], keptCopy: '/v/b.kdbx' });
      for (const err of await both(kept)) expect(err).toMatchObject({ code: 'theirs-kept', keptCopy: '/v/b.kdbx' });
      for (const err of await both(coded)) expect(err).toMatchObject({ keptCopy: null });
    });

    it('with system errors brings their numbers beside the sentence, never out of it', async () => {
      const system = [{ code: 30, text: 'Read-only file system (os error 30)' }];
      const named = MARK + JSON.stringify({ message: '写入库文件失败：/h/x(os error 2)/vault.kdbx（Read-only file system (os error 30)）', kinds: [], system });
      for (const err of await both(named)) expect(err).toMatchObject({ code: null, kinds: [], system });
      for (const err of await both(coded)) expect(err).toMatchObject({ system: [] });
    });

    it('names the kinds as the page knows them', () => {
      const header = readFileSync(`${ROOT}src-host/core/failure.h`, 'utf8');
      const named = [...header.matchAll(/inline constexpr const char\* \w+ = "([^"]+)";/g)].map((m) => m[1]).sort();
      expect(named).toEqual(Object.values(FAILURE_KINDS).sort());
    });

    it.each([
      ['a plain sentence', '移动失败：/mnt/校验/v.kdbx（Input/output error (os error 5)）'],
      ['the mark without a failure after it', MARK + '{"message":1}'],
      ['the mark and no JSON', MARK + '校验'],
    ])('of %s stays that text', async (_what, text) => {
      expect(await both(text)).toEqual([text, text]);
    });
  });

  it('stays out of a page of another origin', () => {
    expect(page('https://elsewhere.test').__KESTRELANE__).toBeUndefined();
  });
});
