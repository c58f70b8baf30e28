import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import site from '../../site.json';
import { DOWNLOAD_PAGE_URL, SITE_ROOT, UPDATE_JSON_URL, checkUpdate, isNewer } from './update-check';

describe('isNewer', () => {
  it.each([
    ['1.2.3', '1.2.2', true],
    ['1.2.2', '1.2.3', false],
    ['1.10', '1.9', true],
    ['1.0', '1.0.0', false],
    ['1.0.0', '1.0', false],
    ['1.2.2', '1.2.2', false],
    ['v2', '1.0', false],
    ['2', '1.99.99', true],
    ['1.3rc1', '1.2', true],
    ['1.x.1', '1.0.0', true],
    ['', '0', false],
  ])('%j against %j is %s', (a, b, newer) => {
    expect(isNewer(a, b)).toBe(newer);
  });
});

describe('the site settings', () => {
  it('come from site.json and sit on the maker\'s secure root', () => {
    expect(UPDATE_JSON_URL).toBe(site.updateJsonUrl);
    expect(SITE_ROOT).toMatch(/^https:\/\/[^/]+\/$/);
    expect(UPDATE_JSON_URL.startsWith(SITE_ROOT)).toBe(true);
    expect(DOWNLOAD_PAGE_URL.startsWith(SITE_ROOT)).toBe(true);
  });
});

type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;

const json = (body: unknown, status = 200) => async () =>
  new Response(typeof body === 'string' ? body : JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });

describe('checkUpdate', () => {
  let fetchMock: ReturnType<typeof vi.fn<FetchFn>>;
  beforeEach(() => {
    fetchMock = vi.fn<FetchFn>();
    vi.stubGlobal('fetch', fetchMock);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('loading the kit asks the network nothing', async () => {
    vi.resetModules();
    for (const m of ['./update-check', '../ui/format', '../ui/password', '../ui/dom', '../ui/modal', '../ui/menu', '../ui/palette', '../ui/icons']) await import(m);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('asks nothing until called, then fetches the version file once, uncached, with an abort signal', async () => {
    expect(fetchMock).not.toHaveBeenCalled();
    fetchMock.mockImplementation(json({ version: '1.2.2' }));
    await checkUpdate('1.2.2');
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0]!;
    expect(url).toBe(UPDATE_JSON_URL);
    expect(init?.cache).toBe('no-cache');
    expect(init?.signal).toBeInstanceOf(AbortSignal);
  });

  const trusted = SITE_ROOT + 'vault/download/kestrelane-1.3.0.deb';
  it.each([
    ['same version', json({ version: '1.2.2' }), { kind: 'latest' }],
    ['older version', json({ version: '1.2.1', download_url: trusted }), { kind: 'latest' }],
    ['same version written longer', json({ version: '1.2.2.0' }), { kind: 'latest' }],
    ['newer, trusted address', json({ version: '1.3.0', notes: '修复', download_url: trusted }),
      { kind: 'available', version: '1.3.0', notes: '修复', url: trusted }],
    ['newer, address on another host', json({ version: '1.3.0', download_url: 'https://evil.example.net/x.deb' }),
      { kind: 'available', version: '1.3.0', notes: '', url: DOWNLOAD_PAGE_URL }],
    ['newer, address that only looks like the site', json({ version: '1.3.0', download_url: SITE_ROOT.slice(0, -1) + '.evil.example/' }),
      { kind: 'available', version: '1.3.0', notes: '', url: DOWNLOAD_PAGE_URL }],
    ['newer, plain http address of the site', json({ version: '1.3.0', download_url: SITE_ROOT.replace('https:', 'http:') + 'x' }),
      { kind: 'available', version: '1.3.0', notes: '', url: DOWNLOAD_PAGE_URL }],
    ['newer, notes and address not texts', json({ version: '1.3.0', notes: 5, download_url: ['x'] }),
      { kind: 'available', version: '1.3.0', notes: '', url: DOWNLOAD_PAGE_URL }],
  ])('%s', async (_, impl, state) => {
    fetchMock.mockImplementation(impl);
    expect(await checkUpdate('1.2.2')).toEqual(state);
  });

  it.each([
    ['server error', json({ version: '9.9.9' }, 500)],
    ['not found', json('missing', 404)],
    ['network error', async () => { throw new TypeError('Load failed'); }],
    ['body not JSON', json('<html>captive portal</html>')],
    ['body empty', json('')],
    ['body null', json('null')],
    ['body an array', json([{ version: '9.0' }])],
    ['body a number', json('9')],
    ['no version', json({ notes: 'x' })],
    ['version not a text', json({ version: 2 })],
    ['version empty', json({ version: '' })],
    ['version blank', json({ version: '  ' })],
    ['version without a number', json({ version: 'latest' })],
    ['version with a letter in front', json({ version: 'v9.0' })],
  ])('%s: failed, never up to date', async (_, impl) => {
    fetchMock.mockImplementation(impl);
    const state = await checkUpdate('1.2.2');
    expect(state.kind).toBe('failed');
  });

  it.each(['', 'dev', undefined as unknown as string])('a running version %j that cannot be compared fails without asking', async (v) => {
    expect((await checkUpdate(v)).kind).toBe('failed');
    expect(fetchMock).not.toHaveBeenCalled();
  });

  // A server that takes the request and never answers.
  const hanging: FetchFn = (_url, init) => new Promise((_, reject) => {
    init?.signal?.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError')));
  });

  it('gives up after 4 seconds without an answer', async () => {
    vi.useFakeTimers();
    fetchMock.mockImplementation(hanging);
    let state: { kind: string } | undefined;
    void checkUpdate('1.2.2').then((s) => { state = s; });
    await vi.advanceTimersByTimeAsync(3999);
    expect(state).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(state?.kind).toBe('failed');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('gives up when the body does not arrive within the 4 seconds', async () => {
    vi.useFakeTimers();
    fetchMock.mockImplementation(async (_url, init) => ({
      ok: true,
      status: 200,
      json: () => hanging('', init),
    }) as unknown as Response);
    const pending = checkUpdate('1.2.2');
    await vi.advanceTimersByTimeAsync(4000);
    expect((await pending).kind).toBe('failed');
  });

  it.each([
    ['an answer', json({ version: '1.3.0' })],
    ['a failure', async () => { throw new TypeError('offline'); }],
  ])('clears its timer after %s', async (_, impl) => {
    vi.useFakeTimers();
    fetchMock.mockImplementation(impl);
    await checkUpdate('1.2.2');
    expect(vi.getTimerCount()).toBe(0);
  });
});
