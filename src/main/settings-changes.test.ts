// @vitest-environment jsdom
// Changes of the settings from the panel: what is patched, what the running
// services are told, and what a failed save leaves on the controls.
import { describe, expect, it } from 'vitest';
import { failedWith } from './testing';
import { $, choose, DEFAULTS, flip, flush, mount, toastKind, toastText } from './settings-testing';

describe('settings', () => {
  it('shows what the file holds, with an extra option for a kept-version count outside the steps', async () => {
    const { bridge } = await mount({ bridge: { config: { ...DEFAULTS, autoLockMinutes: 30, clipboardClearSeconds: 0, keepVersions: 7, lockOnSleep: false, backupAuto: false } } });
    expect($<HTMLSelectElement>('#set-autolock').value).toBe('30');
    expect($<HTMLSelectElement>('#set-clipclear').value).toBe('0');
    expect($<HTMLInputElement>('#set-lockonsleep').checked).toBe(false);
    expect($<HTMLInputElement>('#set-backup-auto').checked).toBe(false);
    const keep = $<HTMLSelectElement>('#set-keep');
    expect(keep.value).toBe('7');
    expect(keep.selectedOptions[0]!.textContent).toBe('7 份（当前）');

    choose('#set-keep', '10');
    await flush();
    expect(bridge.calls[0]).toEqual(['settings_update', { keepVersions: 10 }]);
    expect([...keep.options].map((o) => o.value)).toEqual(['1', '3', '5', '10', '20', '50']);
  });

  it.each<[string, () => void, unknown[][]]>([
    ['auto-lock', () => choose('#set-autolock', '15'), [['settings_update', { autoLockMinutes: 15, lockOnSleep: true }], ['lock_configure', 15, true]]],
    ['lock on sleep', () => flip('#set-lockonsleep'), [['settings_update', { autoLockMinutes: 5, lockOnSleep: false }], ['lock_configure', 5, false]]],
    ['pasteboard clearing', () => choose('#set-clipclear', '60'), [['settings_update', { clipboardClearSeconds: 60 }], ['clipboard_configure', 60]]],
    ['automatic mirror', () => flip('#set-backup-auto'), [['settings_update', { backupAuto: false }]]],
  ])('%s patches only its keys and then tells the running service', async (_label, act, expected) => {
    const { bridge } = await mount();
    act();
    await flush();
    expect(bridge.calls.filter((c) => c[0] !== 'backup_status')).toEqual(expected);
  });

  it.each<[string, () => void, string, unknown[][]]>([
    ['auto-lock', () => choose('#set-autolock', '15'), '保存自动锁定设置失败', [['lock_configure', 15, true]]],
    ['pasteboard clearing', () => choose('#set-clipclear', '15'), '保存剪贴板设置失败', [['clipboard_configure', 15]]],
    ['automatic mirror', () => flip('#set-backup-auto'), '保存“自动镜像”开关失败', []],
    ['kept versions', () => choose('#set-keep', '3'), '保存历史版本上限失败', []],
  ])('a failed save of %s says so and puts the controls back to the file', async (_label, act, hint, service) => {
    const { bridge } = await mount();
    bridge.failUpdate = failedWith('保存设置失败：Read-only file system (os error 30)', [30, 'Read-only file system']);
    act();
    await flush();
    expect(toastText()).toBe(`${hint}：保存设置失败：磁盘是只读的`);
    expect(toastKind()).toBe('err');
    expect(bridge.calls.filter((c) => c[0] === 'settings_get')).toHaveLength(1);
    expect(bridge.calls.filter((c) => c[0] === 'lock_configure' || c[0] === 'clipboard_configure')).toEqual(service);
    expect($<HTMLSelectElement>('#set-autolock').value).toBe('5');
    expect($<HTMLSelectElement>('#set-clipclear').value).toBe('30');
    expect($<HTMLInputElement>('#set-backup-auto').checked).toBe(true);
    expect($<HTMLSelectElement>('#set-keep').value).toBe('10');
  });

  it('redraws from the answer, which the host may have snapped', async () => {
    const { bridge } = await mount();
    bridge.settingsUpdate = async (patch) => {
      bridge.config = { ...bridge.config, ...patch, keepVersions: 50 };
      return { ...bridge.config };
    };
    choose('#set-keep', '20');
    await flush();
    expect($<HTMLSelectElement>('#set-keep').value).toBe('50');
  });
});

describe('without a host', () => {
  it('shows "—" and "读取中…", keeps a changed control as chosen, and says what needs the app', async () => {
    const { bridge } = await mount({ bridge: { inHost: false } });
    expect($('#set-version').textContent).toBe('—');
    expect($('#set-backup-last').textContent).toBe('读取中…');
    expect($('#set-backup-state').textContent).toBe('—');
    expect($('#set-backup-path').textContent).toBe('—');
    expect($<HTMLButtonElement>('#set-backup-now').disabled).toBe(true);
    expect($('#set-move-sub').textContent).toBe('');

    choose('#set-autolock', '15');
    await flush();
    expect(toastText()).toBe('浏览器预览里改不了设置，请在应用里试');
    expect(toastKind()).toBe('info');
    expect($<HTMLSelectElement>('#set-autolock').value).toBe('15');

    $('#set-check-update').click();
    await flush();
    expect(toastText()).toBe('浏览器预览里检查不了更新，请在应用里试');
    expect(bridge.calls).toEqual([]);
  });
});
