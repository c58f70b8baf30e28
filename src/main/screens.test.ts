// @vitest-environment jsdom
// What entering the app shows once: the repairs of opening.
import { describe, expect, it } from 'vitest';
import { VaultStore } from '../vault/store';
import { byId, fileSession, build, sessions, calls, fileHost, store, replaceStore, openApp } from './testing';

describe('open notices', () => {
  it('what opening repaired shows once as an info toast after the unlock', async () => {
    const notice = '库里有 2 条记录与前面的记录用了同一个编号，已给它们换了新编号；每条记录都还在，可以分别编辑';
    const repaired = () => Object.assign(fileSession(), { notices: [notice] });
    replaceStore(new VaultStore(fileHost, sessions(repaired)));
    const { app } = build({ calls, store });
    await store.open('pw');
    app.enterApp();
    const el = byId('toast');
    expect(el.classList.contains('on') && el.classList.contains('info')).toBe(true);
    expect(el.textContent).toBe(notice);
    // The same session entered again (after the acceptance run, say) does not repeat it.
    el.classList.remove('on');
    app.enterApp();
    expect(el.classList.contains('on')).toBe(false);
  });

  it('a session without notices shows no toast', async () => {
    await openApp();
    expect(byId('toast').classList.contains('on')).toBe(false);
  });
});
