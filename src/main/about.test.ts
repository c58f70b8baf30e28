// @vitest-environment jsdom
// The settings' about group through the controller: the version, the update
// check's states and the maker's pages.
import { describe, expect, it } from 'vitest';
import type { CheckState } from '../views/settings';
import { $, flush, mount, toastText } from './settings-testing';

describe('about', () => {
  it('shows the version, finds a newer one, and the next click opens its address without checking again', async () => {
    const url = 'https://kestrelane.example.com/vault/download/1.3.0';
    const { bridge } = await mount({ bridge: { update: { kind: 'available', version: '1.3.0', notes: '', url } } });
    expect($('#set-version').textContent).toBe('v1.2.2');
    $('#set-check-update').click();
    await flush();
    expect(bridge.calls).toEqual([['check_update', '1.2.2']]);
    expect($('#set-update-state').textContent).toBe('发现新版本 v1.3.0');
    expect($('#set-update-state').className).toBe('srow-sub is-new');
    expect($('#set-check-update').textContent).toBe('前往下载');
    $('#set-check-update').click();
    await flush();
    expect(bridge.calls).toEqual([['check_update', '1.2.2'], ['open_external', url]]);
  });

  it.each<[CheckState, string, string]>([
    [{ kind: 'latest' }, '已是最新版本', 'srow-sub'],
    [{ kind: 'failed' }, '检查失败，请稍后再试', 'srow-sub is-bad'],
  ])('shows %o', async (state, line, cls) => {
    await mount({ bridge: { update: state } });
    $('#set-check-update').click();
    await flush();
    expect($('#set-update-state').textContent).toBe(line);
    expect($('#set-update-state').className).toBe(cls);
    expect($('#set-check-update').textContent).toBe('立即检查');
  });

  it('shows the checking state while the request runs', async () => {
    let answer!: (s: CheckState) => void;
    const { bridge } = await mount();
    bridge.checkUpdate = () => new Promise((r) => (answer = r));
    $('#set-check-update').click();
    await flush();
    expect($('#set-check-update').textContent).toBe('检查中…');
    expect($<HTMLButtonElement>('#set-check-update').disabled).toBe(true);
    answer({ kind: 'latest' });
    await flush();
    expect($<HTMLButtonElement>('#set-check-update').disabled).toBe(false);
  });

  it('opens the two outside links and says when the host refuses', async () => {
    const { bridge } = await mount();
    $('#set-site').click();
    $('#set-donate').click();
    await flush();
    expect(bridge.calls).toEqual([['open_external', 'https://kestrelane.example.com/vault/'], ['open_external', 'https://donate.example.com/kestrelane/']]);
    bridge.openExternal = () => Promise.reject('不允许打开这个链接');
    $('#set-site').click();
    await flush();
    expect(toastText()).toBe('打开链接失败：不允许打开这个链接');
  });
});
