// The controller's own words and times: its toasts, tooltips and questions.
import { REVEAL_LABEL, withShortcut } from '../shell/platform';
import { SHARED_TEXTS } from '../ui/texts';
import type { ChangedAction } from './contracts';

/** The words of a rebuild or a move that another program's write stopped. */
interface ChangedTexts {
  notDone: string;
  retry: string;
}

export const ACTIVITY_INTERVAL = 2000;
export const ACTION_TOAST_MS = 2600;
/** What opening repaired in the file is a sentence or two: long enough to be read. */
export const NOTICE_TOAST_MS = 6000;
export const SAVE_ERROR_TOAST_MS = 3200;
export const SAVED_FLAG_MS = 2000;

export const APP_TEXTS = {
  rebuildBusy: SHARED_TEXTS.rebuildBusy,
  settingsTip: withShortcut('设置', ','),
  settingsBackTip: withShortcut('返回密码库', ','),
  settingsName: '设置',
  settingsBackName: '返回密码库',
  deleteEntryTitle: (title: string) => `删除“${title}”？`,
  deleteEntryBody: '会移入回收站，可在回收站里恢复。',
  deleteButton: '删除',
  editGroupTitle: '编辑分类',
  newGroupTitle: '新建分类',
  groupCreated: (name: string) => `已新建分类“${name}”`,
  groupUpdated: (name: string) => `已更新分类“${name}”`,
  groupRenamed: (name: string) => `已改名为“${name}”`,
  groupColored: '已设置颜色',
  groupAutoColor: '已改回自动色',
  deleteGroupTitle: (name: string) => `删除分类“${name}”？`,
  deleteGroupBody: (name: string, count: number) => `分类“${name}”里的 ${count} 条会移入“未分类”，不会被删除。`,
  deleteEmptyGroupBody: '这个分类是空的，删除后不能撤销。',
  groupDeleted: (name: string) => `已删除分类“${name}”`,
  switchVault: '切换密码库…',
  revealVault: REVEAL_LABEL,
  defaultVault: '用默认位置',
  vaultTipKnown: (label: string, path: string) => `${label}\n${path}\n点击切换密码库`,
  vaultTipUnknown: '切换密码库',
  saving: '保存中…',
  saveError: '保存失败，改动只在内存里，退出会丢失',
  /** A write the disk has not answered: the same words as the quit question's and the unlock card's. */
  saveUnanswered: '磁盘没有回应，最后的改动也许还会写进库文件',
  saveErrorToast: (error: string) => `保存失败：${error}`,
  savedAt: (time: string) => `已保存 ${time}`,
  saved: '已保存',
  lockedPlain: '已锁定',
  lockSaveFailed: (label: string, error: string) => `${label}。最后的改动没能写进磁盘，已经丢失：${error}`,
  lockRecovered: (label: string, error: string, path: string) =>
    `${label}。最后的改动没能写进库文件（${error}），已另存一份恢复副本：${path}`,
  lockRecoverFailed: (error: string) => `；恢复副本也没能写出：${error}`,
  // A write the disk has not answered may still land: neither lost nor written yet.
  lockUnanswered: (label: string, path: string | null) =>
    `${label}。磁盘没有回应，最后的改动也许还会写进库文件` + (path !== null ? `；恢复副本已写到：${path}` : ''),
  lockRebuildUnanswered: (label: string, path: string | null) =>
    `${label}。磁盘没有回应，重建后的库也许还会写进库文件` + (path !== null ? `；恢复副本已写到：${path}（用重建后的主密码打开）` : ''),
  lockLateLanded: (label: string, path: string | null) =>
    `${label}。库文件后来写好了，最后的改动都在里面` + (path !== null ? `；恢复副本 ${path} 用不着了，可以删掉` : ''),
  lockLateEarlier: (label: string, path: string | null) =>
    `${label}。库文件后来写进的是较早的一次保存，之后的改动` + (path !== null ? `在恢复副本里：${path}` : '没有写进去，已经丢失'),
  lockLateFailed: (label: string, error: string, path: string | null) =>
    `${label}。库文件最后没有写成（${error}）` + (path !== null ? `；最后的改动在恢复副本里：${path}` : '，最后的改动已经丢失'),
  lockExported: (label: string, path: string) => `${label}。最后的改动没能写进库文件，副本已导出到：${path}`,
  lockDraftSaved: (label: string) => `${label}。编辑器里没保存的改动已经存进库里`,
  unsavedTitle: '改动没能写进磁盘',
  unsavedBody: (error: string, leaving: string) =>
    `最后的改动只在内存里（${error}），${leaving}就没有了。可以先导出一份副本。`,
  unsavedUnanswered: (error: string, leaving: string) =>
    `磁盘没有回应，最后的改动也许还会写进库文件，也许不会（${error}）。${leaving}它们也不会丢：会先另存一份恢复副本，放在数据文件夹里。也可以先导出一份副本。`,
  rebuildUnansweredBody: (leaving: string) =>
    `磁盘没有回应，重建后的库也许还会写进库文件，也许不会。${leaving}它也不会丢：会先另存一份恢复副本，放在数据文件夹里，用重建后的主密码打开。也可以先导出一份副本。`,
  /** A quit from the unlock card while the locked vault's write is still out. */
  quitLockedUnanswered: (rebuild: boolean, path: string | null) =>
    `磁盘没有回应，${rebuild ? '重建后的库' : '最后的改动'}也许还会写进库文件，也许不会。`
    + (path !== null
      ? `恢复副本已写到：${path}${rebuild ? '（用重建后的主密码打开）' : ''}，退出后它还在。`
      : '恢复副本没能写出，退出后程序不再等磁盘回应，这些改动也许会丢失。'),
  /** The recovery copy a quit makes first could not be written. */
  keepFailedBody: (error: string, leaving: string) => `恢复副本没能写出：${error}。${leaving}这些改动也许会丢失。`,
  exportCopy: '导出副本…',
  stay: '取消',
  changedTitle: '库文件已被其他程序修改',
  /** After a refused save, or with `stopped` after a refused rebuild or move: what did not happen and what keeping both goes on with. */
  changedBody: (path: string, stopped?: ChangedTexts) =>
    `${path}\n在这个程序上次读写之后被别的程序改过（比如 keepassxc-cli、同步软件或另一个窗口）。`
    + `${stopped ? stopped.notDone : '这边的改动还没有写进去'}，磁盘上的文件也原样未动。\n\n`
    + '打开磁盘上的版本：这边的改动先另存为恢复副本，然后锁定，输入主密码就打开磁盘上的版本。\n'
    + `保留两份：磁盘上的版本另存一份放在库文件旁边（不会被自动清理），再写入这边的改动${stopped ? `，然后${stopped.retry}` : ''}。\n`
    + (stopped ? `取消：什么都不写，${stopped.notDone}。` : '取消：什么都不写，继续编辑；下次保存时会再问。'),
  /** What a rebuild or a move stopped by another program's write did not do, and how keeping both goes on. */
  changedStopped: {
    password: { notDone: '主密码没有改', retry: '重新修改主密码' },
    preset: { notDone: 'KDF 档位没有改', retry: '重新按新档位重建库' },
    move: { notDone: '库文件没有移动，还在原位置', retry: '重新移动' },
  } satisfies Record<ChangedAction, ChangedTexts>,
  openDiskVersion: '打开磁盘上的版本',
  keepBoth: '保留两份',
  keptTheirs: (path: string, written: boolean) =>
    `其他程序写的内容已另存为 ${path}` + (written ? '，这边的改动已写进库文件' : ''),
  /** Stays on the vault screen until dismissed, as the unlock card names a recovery copy. */
  keptTheirsNotice: (path: string) =>
    `其他程序写的内容已另存为 ${path}。库里现在是这边的内容；要看那份内容，可以用“切换密码库…”打开它`,
  /** The copy is made, but this side's write failed after it: the file still holds their content. */
  keptTheirsUnwrittenNotice: (path: string) =>
    `其他程序写的内容已另存为 ${path}。这边的改动还没能写进库文件，下次保存会再写；要看那份内容，可以用“切换密码库…”打开它`,
  keepOursFailed: (error: string) => `这边的改动没能另存为恢复副本，库没有锁定：${error}`,
  engineFailed: (error: string) => `引擎自检失败：${error}`,
  autoLockFailed: (error: string) => `启用自动锁定失败：${error}`,
} as const;

/** The questions before leaving the vault by the user's own request. */
export interface LeaveTexts {
  draftTitle: string;
  draftBody: string;
  discardDraft: string;
  /** What leaving does, as in "…，{锁定后}就没有了". */
  leaving: string;
  leaveAnyway: string;
}

export const LOCK_QUESTIONS: LeaveTexts = {
  draftTitle: '锁定前放弃编辑器里的改动？',
  draftBody: '编辑器里的改动还没有保存，锁定后就没有了。',
  discardDraft: '放弃并锁定',
  leaving: '锁定后',
  leaveAnyway: '仍然锁定',
};

export const SWITCH_QUESTIONS: LeaveTexts = {
  draftTitle: '切换前放弃编辑器里的改动？',
  draftBody: '编辑器里的改动还没有保存，切换后就没有了。',
  discardDraft: '放弃并切换',
  leaving: '切换后',
  leaveAnyway: '仍然切换',
};

export const QUIT_QUESTIONS: LeaveTexts = {
  draftTitle: '退出前放弃编辑器里的改动？',
  draftBody: '编辑器里的改动还没有保存，退出后就没有了。',
  discardDraft: '放弃并退出',
  leaving: '退出后',
  leaveAnyway: '仍然退出',
};
