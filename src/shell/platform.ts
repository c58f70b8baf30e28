// Words that the desktop itself would supply: how a shortcut is written and
// what the file manager is called. The interface's own texts take them from
// here, so a tooltip and a hint never name a key or a program this desktop
// does not have.

/** The platform's way of writing a shortcut: "Ctrl+N", "Ctrl+,", "Ctrl+S". */
export function shortcut(key: string): string {
  return `Ctrl+${key.length === 1 ? key.toUpperCase() : key}`;
}

/** A label with its shortcut in full-width brackets: "新建条目（Ctrl+N）". */
export function withShortcut(label: string, key: string): string {
  return `${label}（${shortcut(key)}）`;
}

/** The program that shows files and folders. */
export const FILE_MANAGER = '文件管理器';

/** The menu item and button that show the vault file there. */
export const REVEAL_LABEL = `在${FILE_MANAGER}中显示`;

/** What a failed reveal says, with the system's reason. */
export const revealFailed = (err: string): string => `无法在${FILE_MANAGER}中显示：${err}`;

/**
 * Static tooltips of the document that carry a shortcut are written as
 * `data-tip` plus `data-key` and get their title here, once at start.
 */
export function applyShortcutTips(root: ParentNode = document): void {
  for (const el of root.querySelectorAll<HTMLElement>('[data-tip][data-key]')) {
    el.title = withShortcut(el.dataset.tip ?? '', el.dataset.key ?? '');
  }
}
