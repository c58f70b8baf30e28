// @vitest-environment jsdom
// The activity reports and the ASCII input source.
import { describe, expect, it, vi } from 'vitest';
import { NEVER_STARTS, byId, build, calls, fakeBridge, openApp, settle, store } from './testing';

describe('activity and input source', () => {
  it('ten seconds of pointer movement send five or six activity reports, never two within 2 s', async () => {
    await openApp();
    vi.useFakeTimers();
    let now = 100_000;
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    calls.length = 0;
    const sent: number[] = [];
    for (let t = 0; t <= 10_000; t += 16) {
      now = 100_000 + t;
      const before = calls.length;
      document.dispatchEvent(new Event('pointermove', { bubbles: true }));
      if (calls.length > before) sent.push(t);
    }
    expect(sent.length).toBeGreaterThanOrEqual(5);
    expect(sent.length).toBeLessThanOrEqual(6);
    for (let i = 1; i < sent.length; i++) expect(sent[i]! - sent[i - 1]!).toBeGreaterThanOrEqual(2000);
  });

  it('tabbing between two password fields keeps ASCII on; a plain field turns it off', async () => {
    let onActive: (a: boolean) => void = () => {};
    const host = { ...fakeBridge(calls), listenWindowActive: (cb: (a: boolean) => void) => { onActive = cb; return Promise.resolve(() => {}); } };
    build({ calls, store, host, engine: { ...NEVER_STARTS, selfTest: async () => 1 } });
    await settle();
    const pw1 = byId('new-pw');
    const pw2 = byId('new-pw2');
    const name = byId('new-name');
    byId('view-unlock').classList.add('is-active');
    const ascii = () => calls.filter((c) => c.startsWith('ascii'));
    pw1.focus();
    pw2.focus();
    expect(ascii()).toEqual(['ascii true', 'ascii true']);
    name.focus();
    expect(ascii()).toEqual(['ascii true', 'ascii true', 'ascii false']);
    pw1.focus();
    onActive(false);
    expect(document.body.classList.contains('is-blurred')).toBe(true);
    onActive(true);
    expect(document.body.classList.contains('is-blurred')).toBe(false);
    expect(ascii().slice(-3)).toEqual(['ascii true', 'ascii false', 'ascii true']);
  });
});
