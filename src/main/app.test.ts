// @vitest-environment jsdom
// The whole controller started over the page's own document, with stand-ins
// for the views and the bridge. Each module's own behaviour through the
// controller is tested beside the module.
import { describe, expect, it } from 'vitest';
import type { EngineProbe } from './app';
import { byId, build, calls, store } from './testing';
import { SKIPPED_IN_USE } from './self-check';

describe('the start', () => {
  it('an engine that fails its probe is reported, and the start still ends with its report', async () => {
    const engine: EngineProbe = {
      describe: () => {
        throw new Error('KDBX 引擎脚本没有加载');
      },
      selfTest: async () => 1,
      install: () => {},
      installed: () => false,
    };
    const { app, f } = build({ calls, store, engine });
    await app.started;
    expect(calls).toContain('reportError 引擎自检失败：KDBX 引擎脚本没有加载');
    const sent = calls.find((c) => c.startsWith('reportBoot '))!;
    const report = JSON.parse(JSON.parse(sent.slice('reportBoot '.length)));
    expect(Object.keys(report)).toEqual([
      'environment', 'devFlags', 'engine', 'wasmSelfTestMs', 'argon2Injected', 'firstPaintMs', 'viewSwitch',
      'shellGeometry', 'uiAffordances', 'editorCategory', 'unlockGeometry', 'unlockParts', 'vault', 'totalMs', 'checkedAt',
    ]);
    expect(report.engine).toBeNull();
    expect(report.argon2Injected).toBe(false);
    expect(report.editorCategory).toBeNull();
    expect(report.vault['数据来源']).toBe('磁盘');
    // It ends where a start without a vault ends: the unlock view, as the start prepared it.
    expect(byId('view-unlock').classList.contains('is-active')).toBe(true);
    expect(f.unlock.prepare).toHaveBeenCalledTimes(1);
  });

  it('leaves the views alone when someone is already at the unlock card, and says so in the report', async () => {
    const engine: EngineProbe = { describe: () => ({ engine: 'fake' }), selfTest: async () => 1, install: () => {}, installed: () => true };
    const { app, f } = build({ calls, store, engine });
    f.unlock.inUse = true;
    // Whatever the start switches to, besides the unlock view, as it switches.
    const shown: string[] = [];
    const watch = new MutationObserver((records) => {
      for (const r of records) if ((r.target as HTMLElement).classList.contains('is-active')) shown.push((r.target as HTMLElement).id);
    });
    for (const id of ['view-app', 'pane-settings']) watch.observe(byId(id), { attributes: true });
    await app.started;
    watch.disconnect();
    const sent = calls.find((c) => c.startsWith('reportBoot '))!;
    const report = JSON.parse(JSON.parse(sent.slice('reportBoot '.length)));
    for (const key of ['viewSwitch', 'shellGeometry', 'uiAffordances', 'editorCategory', 'unlockGeometry', 'unlockParts']) {
      expect(report[key]).toBe(SKIPPED_IN_USE);
    }
    expect(report.vault['数据来源']).toBe('磁盘');
    expect(shown).toEqual([]);
    expect(app.isSettingsOpen()).toBe(false);
    expect(f.unlock.prepare).toHaveBeenCalledTimes(1);
  });
});
