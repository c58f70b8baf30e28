// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  IN_HOST: true,
  reported: [] as string[],
  lines: [] as string[],
  password: '',
}));

vi.mock('../host', async (importOriginal) => {
  const real = await importOriginal<typeof import('../host')>();
  return {
    ...real,
    IN_HOST: true,
    devPassword: async () => bridge.password,
    reportBoot: async (report: string) => { bridge.reported.push(report); },
    reportErrorSync: async (line: string) => { bridge.lines.push(line); },
    vaultDefaultPath: async () => '/data/vault.kdbx',
  };
});

import { containsBytes, fingerprint, hexToRgb, keydown } from './accept-frame';
import { MISSING_PASSWORD, resultRecord, runAcceptance, startAcceptance } from './accept';
import type { VaultStore } from '../vault/store';
import type { AcceptanceStart } from '../main/app';

const view = { refresh() {}, selectGroup() {}, copyCurrentField: () => null, currentGroup: () => '全部' };
const settings = { refresh: async () => {} };

function storeThatCannotCreate(probe: () => Promise<unknown>) {
  const calls: (string | null)[] = [];
  const store = {
    probe,
    switchPath: async (path: string | null) => { calls.push(path); return { path: path ?? '/data/vault.kdbx' }; },
    create: async () => { throw new Error('磁盘满了'); },
    isOpen: () => false,
  };
  return { store: store as unknown as VaultStore, calls };
}

beforeEach(() => {
  bridge.reported = [];
  bridge.lines = [];
  bridge.password = '';
  document.body.innerHTML = '';
});

describe('acceptance run frame', () => {
  it('fingerprints bytes as length and FNV-1a', () => {
    expect(fingerprint(new Uint8Array())).toBe('0:811c9dc5');
    expect(fingerprint(new TextEncoder().encode('a'))).toBe('1:e40c292c');
    expect(fingerprint(new TextEncoder().encode('foobar'))).toBe('6:bf9cf968');
  });

  it.each([
    ['abcabd', 'abd', true],
    ['abcabc', 'abd', false],
    ['生产环境', '环境', true],
    ['ab', 'abc', false],
  ])('finds %j in %j: %s', (hay, needle, found) => {
    const enc = new TextEncoder();
    expect(containsBytes(enc.encode(hay), enc.encode(needle))).toBe(found);
  });

  it('writes colours the way a computed style reads them', () => {
    expect(hexToRgb('#60a5fa')).toBe('rgb(96, 165, 250)');
  });

  it('marks composing key presses on the event itself', () => {
    const seen: [boolean, number][] = [];
    document.addEventListener('keydown', (ev) => seen.push([ev.isComposing, ev.keyCode]), { once: false });
    keydown(document, 'Enter', 'composing');
    keydown(document, 'Enter', 'legacy');
    keydown(document, 'Enter');
    expect(seen).toEqual([[true, 0], [false, 229], [false, 0]]);
  });

  it('counts passed items in the result record, keys in order', () => {
    const rec = resultRecord([
      { id: 'A1', name: 'x', ok: true, detail: '' },
      { id: 'A2', name: 'y', ok: false, detail: 'z' },
    ], '普通浏览器');
    expect(Object.keys(rec)).toEqual(['模式', '环境', '通过', '全部通过', 'items']);
    expect(rec['通过']).toBe('1 / 2');
    expect(rec['全部通过']).toBe(false);
  });
});

describe('runAcceptance', () => {
  it('stops after a failed creation with A1, A25, A26 and A2, pointing back at the default location', async () => {
    const { store, calls } = storeThatCannotCreate(async () => ({ exists: false, path: '/data/vault.kdbx' }));
    const items = await runAcceptance(store, 'pw', view, settings, () => {});
    expect(items.map((i) => i.id)).toEqual(['A1', 'A25', 'A26', 'A2']);
    expect(items[0]!.ok).toBe(true);
    expect(items[3]).toMatchObject({ ok: false, detail: 'Error: 磁盘满了' });
    expect(calls).toEqual(['/data/vault.kdbx.decoy', null]);
    expect(bridge.lines[0]).toBe('验收进度：进入验收');
  });

  it('fails A1 when a vault file is already there', async () => {
    const { store } = storeThatCannotCreate(async () => ({ exists: true, path: '/data/vault.kdbx' }));
    const items = await runAcceptance(store, 'pw', view, settings, () => {});
    expect(items[0]).toMatchObject({ id: 'A1', ok: false });
  });
});

describe('the accept start', () => {
  it('fits the controller\'s acceptance slot', () => {
    const slot: AcceptanceStart = startAcceptance;
    expect(typeof slot).toBe('function');
  });

  it('sends only the missing-password record without a development password', async () => {
    const { store } = storeThatCannotCreate(async () => ({ exists: false, path: '' }));
    await startAcceptance({ store, vault: view, settings, showVault: () => {} });
    expect(bridge.reported).toEqual([JSON.stringify({ error: MISSING_PASSWORD }, null, 2)]);
    expect(bridge.lines).toEqual([]);
  });

  it('reports a throw as a progress line first, then as the error record', async () => {
    bridge.password = 'secret';
    const { store } = storeThatCannotCreate(async () => { throw new Error('桥断了'); });
    await startAcceptance({ store, vault: view, settings, showVault: () => {} });
    expect(bridge.lines.at(-1)).toBe('验收脚本抛异常：桥断了');
    expect(bridge.reported).toEqual([JSON.stringify({ error: '验收脚本抛异常：桥断了' }, null, 2)]);
  });

  it('sends a result record whose count matches its items', async () => {
    bridge.password = 'secret';
    const { store } = storeThatCannotCreate(async () => ({ exists: false, path: '/data/vault.kdbx' }));
    await startAcceptance({ store, vault: view, settings, showVault: () => {} });
    const rec = JSON.parse(bridge.reported[0]!);
    expect(rec['模式']).toBe('M3 自动化验收');
    expect(rec['通过']).toBe('1 / 4');
    expect(rec['全部通过']).toBe(false);
    expect(bridge.reported[0]).not.toContain('secret');
  });
});
