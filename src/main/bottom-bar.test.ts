// @vitest-environment jsdom
// The bottom bar: the current vault.
import { describe, expect, it } from 'vitest';
import { VAULT_PATH, byId, fileHost, openApp } from './testing';

describe('bottom bar', () => {
  it.each([
    [false, ['切换密码库…', '在文件管理器中显示']],
    [true, ['切换密码库…', '在文件管理器中显示', '用默认位置']],
  ])('the current-vault menu when configured=%s', async (configured, items) => {
    fileHost.info = () => ({ path: VAULT_PATH, exists: true, size: 10, modifiedAt: 0, configured });
    await openApp();
    byId('btn-vault').click();
    expect([...document.querySelectorAll('.ctxmenu button')].map((b) => b.textContent)).toEqual(items);
    expect(byId('vault-name').textContent).toBe('测试库');
    expect(byId('btn-vault').title).toBe(`测试库\n${VAULT_PATH}\n点击切换密码库`);
  });
});
