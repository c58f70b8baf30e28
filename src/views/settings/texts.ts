// The settings panel's words, by group in the order the panel shows them.
import { SHARED_TEXTS } from '../../ui/texts';

/** What becomes of the open vault before a switch: written first only when the file lacks something. */
const leaving = (saves: boolean): string => (saves ? '当前库会先保存，然后锁定。' : '当前库没有要保存的改动，会直接锁定。');

export const SETTINGS_TEXTS = {
  noHostSettings: '浏览器预览里改不了设置，请在应用里试',
  noHostUpdate: '浏览器预览里检查不了更新，请在应用里试',
  notOpen: '库还没打开',
  rebuilding: '重建中…',
  /** A switch or a move while a rebuild runs would take the file away under it. */
  busy: SHARED_TEXTS.rebuildBusy,
  keepCustom: (n: number) => `${n} 份（当前）`,
  readFailed: (err: string) => `读取设置失败：${err}`,
  /** A setting the file did not take: what failed, then why. */
  failed: (what: string, err: string) => `${what}：${err}`,
  /** A number the header does not carry (AES-KDF has no memory or passes). */
  none: '—',

  // ------------------------------------------------------------ security
  saveAutoLockFailed: '保存自动锁定设置失败',
  syncAutoLockFailed: (err: string) => `同步自动锁定设置失败：${err}`,
  saveClipboardFailed: '保存剪贴板设置失败',
  syncClipboardFailed: (err: string) => `同步剪贴板设置失败：${err}`,
  kdfPreset: (preset: string, memory: string) => `当前库：${preset} · ${memory} MiB`,
  kdfOwn: (memory: string, passes: string) => `当前库：文件自带参数 ${memory} MiB / ${passes} 轮`,
  presetHint: (memoryMiB: number, seconds: string) => `${memoryMiB} MiB 内存 · 本机解锁约 ${seconds} 秒`,
  ownPreset: (memory: string) => `文件自带参数 ${memory} MiB`,
  presetTitle: '更改 KDF 档位',
  presetBody: (shown: string) => [
    '会把整个库按新档位重新加密一次，库越大耗时越长。',
    `当前档位：${shown}。`,
    // True after a master-password change too: each copy keeps the password it was saved with.
    '本地历史版本与备份目录里的旧副本仍是旧参数，各自用保存它们时的主密码打开。',
  ].join('\n'),
  presetLabel: '新档位',
  presetPassword: '主密码',
  presetPasswordHint: '重建前确认一次',
  noPassword: SHARED_TEXTS.noPassword,
  presetConfirm: '重建库',
  samePreset: '与当前档位相同',
  presetDone: (preset: string) => `已按“${preset}”档重建库`,
  presetLateDone: (preset: string) => `已按“${preset}”档重建库：库文件后来写好了`,
  presetIdle: '更改…',
  passwordTitle: '修改主密码',
  passwordBody: [
    '会用新主密码把整个库重新加密一次。改完之后：',
    '· 本地历史版本与备份目录里的旧副本，仍然只能用旧主密码打开',
    '· 主密码丢失后没有找回途径',
  ].join('\n'),
  currentPassword: '当前主密码',
  noCurrentPassword: '请输入当前主密码',
  newPassword: '新主密码',
  noNewPassword: '请输入新主密码',
  newPasswordAgain: '再输一次新主密码',
  passwordConfirm: '更改',
  passwordMismatch: '两次输入的新主密码不一致',
  passwordDone: '主密码已更改',
  passwordLateDone: '主密码已经改好了：库文件后来写好了，以后请用新的主密码解锁',
  passwordIdle: '修改…',
  rebuildFailed: (err: string) => `重建库失败：${err}`,
  rebuildLateFailed: (err: string) => `重建库失败：${err}。库文件还是原来的，主密码和档位都没有变`,

  // -------------------------------------------------------------- backup
  saveMirrorFailed: '保存“自动镜像”开关失败',
  saveKeepFailed: '保存历史版本上限失败',
  saveBackupDirFailed: '保存备份目录失败',
  backupReading: '读取中…',
  backupOff: '未启用',
  backupStale: '超过 24 小时未成功',
  backupFailedLast: '上次备份失败',
  backupPending: '等待磁盘回应',
  neverSucceeded: '从未成功',
  backupFailedLine: (when: string, err: string) => `${when} · ${err}`,
  backupWaiting: '等待首次备份',
  backupWaitingHint: '保存或立即备份后开始',
  backupOk: '正常',
  noBackupDir: '尚未选择',
  noBackupDirTip: '尚未选择备份目录',
  changeBackupDir: '更改…',
  pickBackupDir: '选择…',
  changeDirItem: '更改目录…',
  clearDirItem: '清除备份目录',
  dirPickerFailed: (err: string) => `打开目录选择器失败：${err}`,
  backupDirSet: (dir: string) => `备份目录已设为 ${dir}`,
  backupFailed: (err: string) => `备份失败：${err}`,
  backupFailedSaved: (err: string) => `备份失败（库已保存）：${err}`,
  backupUnchanged: '备份目录里已是最新，没有产生新的历史版本',
  backedUp: (size: string, dest: string) => `已备份 ${size} 到 ${dest}`,

  // ---------------------------------------------------------- vault file
  movesAlong: (n: number) => `同目录的 ${n} 份历史版本一起移动`,
  /** As the unlock card names a recovery copy. */
  theirsCopies: (paths: readonly string[]) => (paths.length > 1
    ? `保留两份时另存的 ${paths.length} 份其他程序写的内容：${paths.join('、')}。可以用“切换密码库…”打开`
    : `保留两份时另存的其他程序写的内容：${paths[0]}。可以用“切换密码库…”打开`),
  renameTitle: '重命名密码库',
  renameLabel: '新的库名',
  renamePlaceholder: '例如：公司凭据',
  renameConfirm: '重命名',
  sameName: '与当前库名相同',
  renamed: (name: string) => `库名已改为“${name}”`,
  renameFailed: (err: string) => `改库名失败：${err}`,
  movedAlong: (n: number) => ` · 历史版本 ${n} 份一起移过去`,
  moved: (path: string, along: string) => `已移动到 ${path}${along}`,
  saveDialogFailed: (err: string) => `打开保存对话框失败：${err}`,
  exported: (size: string, path: string) => `已导出 ${size}：${path}`,
  exportFailed: (err: string) => `导出失败：${err}`,
  exportUnanswered: (reason: string) => `${reason}，它回应后会接着写，写完会告诉你`,
  pickerFailed: SHARED_TEXTS.pickerFailed,
  switchTitle: '切换密码库',
  switchBody: (chosen: string, current: string, saves: boolean) =>
    `将切换到：\n${chosen}\n\n${leaving(saves)}以后要回到 ${current} 需要重新输入它的主密码。`,
  switchConfirm: '切换',
  switchFailed: '换库失败',
  switched: (path: string) => `已切换到 ${path}`,
  defaultTitle: '切回默认位置',
  defaultBody: (saves: boolean) => `将切回默认位置。${leaving(saves)}`,
  defaultFailed: '切换失败',
  switchedDefault: (path: string) => `已切回默认位置：${path}`,

  // --------------------------------------------------------------- about
  version: (version: string) => `v${version}`,
  newVersion: (version: string) => `发现新版本 v${version}`,
  linkFailed: (err: string) => `打开链接失败：${err}`,
} as const;

/** The update row's look per state of the check. */
export const UPDATE_STATES = {
  checking: { button: '检查中…', line: '', cls: null },
  latest: { button: '立即检查', line: '已是最新版本', cls: null },
  available: { button: '前往下载', line: '', cls: 'is-new' },
  failed: { button: '立即检查', line: '检查失败，请稍后再试', cls: 'is-bad' },
} as const;
