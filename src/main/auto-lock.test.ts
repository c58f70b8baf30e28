// @vitest-environment jsdom
// The auto-lock's one owner: what it arms on opening, what it clears on
// leaving, how it holds the lock while the store rebuilds the file, and how
// changed settings reach it.
import { describe, expect, it, vi } from 'vitest';
import type { AppConfig } from '../host';
import { MemorySession } from '../vault/memory-session';
import { createAutoLock } from './auto-lock';
import { build, calls, fakeBridge, openApp, settle, store } from './testing';

/** The bridge whose settings reads answer `settings` in turn (a string rejects). */
function hostReading(settings: Array<Partial<AppConfig> | string>) {
  const host = fakeBridge(calls);
  let reads = 0;
  return {
    ...host,
    settingsGet: () => {
      const answer = settings[Math.min(reads++, settings.length - 1)]!;
      if (typeof answer !== 'string') return host.settingsGet().then((config) => ({ ...config, ...answer }));
      calls.push('settingsGet');
      return Promise.reject(new Error(answer));
    },
  };
}

async function openWith(settings: Array<Partial<AppConfig> | string>) {
  const handedIn = vi.spyOn(store, 'holdLockWith');
  const hold = createAutoLock({ store, host: hostReading(settings) });
  store.attach(new MemorySession(), '内存');
  await settle();
  return { hold, handedIn };
}

describe('the auto-lock', () => {
  it('hands its hold to the store, which never arms the lock itself', async () => {
    const { hold, handedIn } = await openWith([{}]);
    expect(handedIn).toHaveBeenCalledExactlyOnceWith(hold);
  });

  it.each([
    ['re-arms with the settings of the moment', [{}, { autoLockMinutes: 5, lockOnSleep: true }], ['settingsGet', 'lockArm 5 true']],
    ['a failed settings read leaves the outcome of the rebuild alone', [{}, '设置文件读不出'], ['settingsGet']],
  ])('around a rebuild it disarms first and %s', async (_label, settings, after) => {
    const { hold } = await openWith(settings);
    expect(calls).toEqual(['settingsGet', 'lockArm 15 false', 'clipboardConfigure 60']);
    calls.length = 0;
    await hold.pause();
    expect(calls).toEqual(['lockDisarm']);
    await expect(hold.resume()).resolves.toBeUndefined();
    expect(calls.slice(1)).toEqual(after);
  });

  it('a vault locked during the rebuild stays disarmed', async () => {
    const { hold } = await openWith([{}]);
    await hold.pause();
    store.close();
    calls.length = 0;
    await hold.resume();
    expect(calls).toEqual([]);
  });
});

// Through the whole controller: the hooks on the store's changes.
describe('session hooks', () => {
  it('arm with the settings on opening, disarm and clear on closing, once per change', async () => {
    const { app } = await openApp();
    expect(calls.filter((c) => !c.startsWith('lockActivity'))).toEqual([
      'settingsGet', 'lockArm 15 false', 'clipboardConfigure 60',
    ]);
    calls.length = 0;
    store.addEntry({ title: 'x', userName: '', password: '', url: '', notes: '', group: '' });
    await settle();
    expect(calls).toEqual([]);
    await app.lock();
    // The lock clears the copied secret as it hides the vault, before its write; closing clears again.
    expect(calls.filter((c) => c.startsWith('lockDisarm') || c.startsWith('clipboardClearNow'))).toEqual([
      'clipboardClearNow', 'lockDisarm', 'clipboardClearNow',
    ]);
  });

  it.each([
    ['no vault open', false],
    ['a vault open', true],
  ])('settings the user changes reach the running service through the auto-lock, with %s', async (_label, open) => {
    const { f } = build({ calls, store });
    if (open) await store.open('pw');
    await settle();
    calls.length = 0;
    await f.settingsHost.configureLock(30, true);
    expect(calls).toEqual(['lockConfigure 30 true']);
  });

  it('a failed settings read is reported and the vault stays usable', async () => {
    const host = { ...fakeBridge(calls), settingsGet: () => Promise.reject(new Error('读取设置失败')) };
    build({ calls, store, host });
    await store.open('pw');
    await settle();
    expect(calls).toContain('reportError 启用自动锁定失败：读取设置失败');
    expect(store.isOpen()).toBe(true);
  });
});
