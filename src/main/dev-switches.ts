// The development switches' effects on the start: the development unlock
// (open or create the development vault, or fall back to the in-memory
// session) and the view switches applied when the start-up self-check ends.
import { DEMO_CAT_COLORS, DEMO_ENTRIES, DEMO_GROUPS, demoSession } from '../dev/seed';
import { DEFAULT_GROUPS } from '../vault/store';
import type { Shell } from './contracts';
import { errorText } from '../errors';

export const DEV_VAULT_NAME = 'Kestrelane 密码管理';
export const MEMORY_LABEL = '内存预览（数据不落盘）';
export const devUnlockFailed = (error: string) => `开发直通解锁失败，退到内存会话：${error}`;

/** Opens or creates the development vault; without a host or password, or when that fails, a memory session. */
export async function devUnlock(shell: Shell, flags: readonly string[]): Promise<void> {
  const { store, host } = shell;
  if (host.IN_HOST) {
    const password = await host.devPassword();
    if (password) {
      try {
        const info = await store.probe();
        if (info.exists) {
          await store.open(password);
        } else {
          const seed = flags.includes('seed');
          await store.create({
            password,
            name: DEV_VAULT_NAME,
            path: await host.vaultDefaultPath(),
            groups: seed ? DEMO_GROUPS : DEFAULT_GROUPS,
          });
          if (seed) {
            // Straight into the session and one save, so the file is written once.
            const session = store.session();
            for (const input of DEMO_ENTRIES) session.createEntry({ ...input });
            await store.save();
          }
        }
        shell.enterApp();
        return;
      } catch (err) {
        host.reportError(devUnlockFailed(errorText(err)));
      }
    }
  }
  store.attach(demoSession(), MEMORY_LABEL);
  shell.enterApp();
}

/** One animation frame, or the limit when a covered window paints none. */
export function nextFrame(limitMs = 500): Promise<boolean> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), limitMs);
    requestAnimationFrame(() => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

/** The demo colours and order, straight on the session: nothing is saved, so runs start alike. */
function applyDemoCategories(shell: Shell): void {
  const session = shell.store.session();
  const existing = session.groups();
  const named: string[] = [];
  for (const [name, color] of DEMO_CAT_COLORS) {
    if (!existing.includes(name)) continue;
    session.setGroupColor(name, color);
    named.push(name);
  }
  session.reorderGroups([...named, ...existing.filter((g) => !named.includes(g))]);
  shell.vault.refresh();
}

let ringObserver: MutationObserver | null = null;

/** The focus ring on the first list row without real focus, put back after every redraw of the list. */
function ringFirstRow(list: HTMLElement): void {
  const mark = (): void => {
    list.querySelector('.item')?.setAttribute('data-ring', '');
  };
  mark();
  ringObserver?.disconnect();
  ringObserver = new MutationObserver(() => {
    requestAnimationFrame(mark);
  });
  ringObserver.observe(list, { childList: true, subtree: true });
}

/** The state the start ends in, with the development view switches when a vault is open. */
export async function restoreInitialState(shell: Shell, flags: readonly string[]): Promise<void> {
  const { store } = shell;
  if (!store.isOpen()) {
    shell.paintLock();
    return;
  }
  shell.paintApp();
  if (flags.includes('editor')) {
    const first = store.entries()[0];
    if (first) shell.editor.openEdit(first);
  }
  if (flags.includes('cats')) applyDemoCategories(shell);
  if (flags.includes('palette')) {
    const first = store.groups()[0];
    if (first !== undefined) void shell.editGroup(first);
  }
  if (flags.includes('focus')) ringFirstRow(shell.vault.elements.list);
  const withSettings = flags.some((f) => f === 'settings' || f.startsWith('settings:'));
  shell.setSettingsOpen(withSettings);
  if (withSettings && flags.includes('settings:data')) {
    await nextFrame();
    shell.settings.elements.dataGroup?.scrollIntoView({ block: 'start' });
  }
}
