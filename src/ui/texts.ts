// Words that more than one screen says, kept in one place so they stay the
// same everywhere. A view's own words stay in its own table.
import type { ConfirmOptions } from './modal';

export const SHARED_TEXTS = {
  /** A switch, a move or an edit refused while a rebuild rewrites the file. */
  rebuildBusy: '正在重建库，完成后再试',
  /** Empty master password: the unlock card and the rebuild's confirmation. */
  noPassword: '请输入主密码',
  pickerFailed: (err: string) => `打开文件选择器失败：${err}`,
} as const;

/**
 * The question before a weak master password is taken, for a new vault and a
 * changed password alike; `hint` says what is weak about it.
 */
export function weakPasswordQuestion(hint: string): ConfirmOptions {
  return {
    title: '主密码偏弱',
    body: `${hint}。\n\n主密码丢失后没有找回途径，请确认你记得住这一串。`,
    confirmText: '仍然使用',
    danger: true,
  };
}
