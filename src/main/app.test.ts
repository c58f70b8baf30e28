// @vitest-environment jsdom
// The whole controller started over the page's own document, with stand-ins
// for the views and the bridge. Each module's own behaviour through the
// controller is tested beside the module.
import { describe, expect, it } from 'vitest';
import type { EngineProbe } from './app';
import { byId, build, calls, store } from './testing';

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
    // It ends where a start without a vault ends: the unlock view, prepared.
    expect(byId('view-unlock').classList.contains('is-active')).toBe(true);
    expect(f.unlock.prepare).toHaveBeenCalledTimes(2);
  });
});
