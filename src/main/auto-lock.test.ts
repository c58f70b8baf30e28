// @vitest-environment jsdom
// The auto-lock's one owner: what it arms on opening, what it clears on
// leaving, and how it holds the lock while the store rebuilds the file.
import { describe, expect, it, vi } from 'vitest';
import { CLIPBOARD_IDLE, LOCK_IDLE, type AppConfig } from '../host';
import { MemorySession } from '../vault/memory-session';
import { VaultStore } from '../vault/store';
import { createAutoLock } from './auto-lock';
import type { ControllerHost } from './contracts';
import { build, calls, fakeBridge, openApp, settle, store } from './testing';

const CONFIG = { autoLockMinutes: 15, lockOnSleep: false, clipboardClearSeconds: 60 } as AppConfig;

/** The lock commands in order; `settings` answers each settings read in turn (a string rejects). */
function lockHost(settings: Array<Partial<AppConfig> | string>) {
  const calls: string[] = [];
  let reads = 0;
  const rec = (name: string) => (...args: unknown[]) => {
    calls.push([name, ...args].join(' '));
    return Promise.resolve(name.startsWith('clipboard') ? { ...CLIPBOARD_IDLE } : { ...LOCK_IDLE });
  };
  const host = {
    IN_HOST: true,
    reportError: (m: string) => void calls.push(`reportError ${m}`),
    settingsGet: () => {
      calls.push('settingsGet');
      const answer = settings[Math.min(reads++, settings.length - 1)]!;
      return typeof answer === 'string' ? Promise.reject(new Error(answer)) : Promise.resolve({ ...CONFIG, ...answer });
    },
    lockArm: rec('lockArm'),
    lockDisarm: rec('lockDisarm'),
    clipboardConfigure: rec('clipboardConfigure'),
    clipboardClearNow: rec('clipboardClearNow'),
  } as Partial<ControllerHost> as ControllerHost;
  return { host, calls };
}

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

async function openWith(settings: Array<Partial<AppConfig> | string>) {
  const { host, calls } = lockHost(settings);
  const store = new VaultStore();
  const handedIn = vi.spyOn(store, 'holdLockWith');
  const hold = createAutoLock({ store, host });
  store.attach(new MemorySession(), '内存');
  await settled();
  return { store, hold, calls, handedIn };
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
    const { hold, calls } = await openWith(settings);
    expect(calls).toEqual(['settingsGet', 'lockArm 15 false', 'clipboardConfigure 60']);
    calls.length = 0;
    await hold.pause();
    expect(calls).toEqual(['lockDisarm']);
    await expect(hold.resume()).resolves.toBeUndefined();
    expect(calls.slice(1)).toEqual(after);
  });

  it('a vault locked during the rebuild stays disarmed', async () => {
    const { store, hold, calls } = await openWith([{}]);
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
    expect(calls.filter((c) => c.startsWith('lockDisarm') || c.startsWith('clipboardClearNow'))).toEqual([
      'lockDisarm', 'clipboardClearNow',
    ]);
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
