// The start-up self-check: at the end of every normal start it measures the
// first paint and the view switches, checks the geometry and reachability of
// a few controls, describes the open vault and restores the state the start
// ends in. The record goes to the host's standard output.
import { NEW_CATEGORY } from '../views/editor';
import { dismissAll } from '../ui/modal';
import type { Shell } from './contracts';
import { errorText } from '../errors';
import { round } from './shared';
import { restoreInitialState } from './dev-switches';
import { environmentLabel } from './environment';

export const FIRST_PAINT_LIMIT_MS = 3000;

/** In place of the checks that switch views, when someone was already at the unlock card. */
export const SKIPPED_IN_USE = '未测：解锁卡片已在使用';

export type Report = Record<string, unknown>;

/** The page clock at the second animation frame from now, or null when none comes in time. */
export function secondFrame(limitMs = FIRST_PAINT_LIMIT_MS): Promise<number | null> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), limitMs);
    requestAnimationFrame(() => {
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve(round(performance.now()));
      });
    });
  });
}

/**
 * Visible and clickable: laid out, not empty, and the topmost element at its
 * centre is the element or inside it (a programmatic click would bypass this).
 */
export function seen(el: Element | null): boolean {
  if (!el || el.getClientRects().length === 0 || typeof document.elementFromPoint !== 'function') return false;
  const r = el.getBoundingClientRect();
  if (!(r.width > 0 && r.height > 0)) return false;
  const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return top !== null && (top === el || el.contains(top));
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

async function waitFor<T>(probe: () => T | null, tries = 40, stepMs = 25): Promise<T | null> {
  for (let i = 0; i < tries; i++) {
    const v = probe();
    if (v) return v;
    await sleep(stepMs);
  }
  return probe();
}

function currentPreset(shell: Shell): string | null {
  if (!shell.store.isOpen()) return null;
  return shell.store.session().header().preset ?? null;
}

function shellGeometry(shell: Shell): { report: Report; vh: number } {
  shell.paintApp();
  shell.setSettingsOpen(true);
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const pane = shell.elements.settingsPane;
  const close = shell.settings.elements.close;
  const pr = pane.getBoundingClientRect();
  const cr = close.getBoundingClientRect();
  return {
    vh,
    report: {
      视口宽: round(vw),
      视口高: round(vh),
      面板可视高: pane.clientHeight,
      面板内容高: pane.scrollHeight,
      面板可滚: pane.scrollHeight > pane.clientHeight,
      面板左边界: round(pr.left),
      面板右边界: round(pr.right),
      面板覆盖整窗: Math.abs(pr.left) <= 0.5 && Math.abs(pr.right - vw) <= 0.5,
      出口按钮底边: round(cr.bottom),
      出口按钮在视口内: cr.bottom <= vh + 0.5 && cr.top >= 0,
    },
  };
}

async function uiAffordances(shell: Shell): Promise<Report> {
  // Settings are open (left so by the geometry step). The panel's KDF line
  // and buttons follow the store's every announcement, so they need no wait
  // for the refresh that the opening started.
  const exitSeen = seen(shell.settings.elements.close);
  const catsCovered = !seen(shell.vault.elements.newCategory);
  const preset = currentPreset(shell);
  const kdfLine = shell.settings.elements.kdfCurrent.textContent ?? '';
  const kdfLineOk = preset !== null && kdfLine.includes(preset);
  const change = shell.settings.elements.kdfChange;
  const changeFollows = change.disabled === !shell.store.isOpen();
  let dialogOk = false;
  // Only over an open vault (the development unlock's): the wait for the
  // dialog lets frames and input through.
  if (!change.disabled) {
    change.click();
    const segs = await waitFor(() => {
      const found = document.querySelectorAll<HTMLElement>('.mask .seg-btn');
      return found.length > 0 ? found : null;
    });
    const selected = document.querySelector<HTMLElement>('.mask .seg-btn.on')?.dataset.value ?? null;
    dialogOk = (segs?.length ?? 0) >= 2 && selected === preset;
    dismissAll();
  }
  shell.settings.elements.close.click();
  const backToVault = !shell.isSettingsOpen() && shell.elements.vaultPane.classList.contains('is-active');
  const catsNew = shell.vault.elements.newCategory;
  return {
    设置页有可见出口: exitSeen,
    点出口回到保险箱: backToVault,
    分类标题行有新建入口: seen(catsNew),
    新建入口在分类标题行内: !!catsNew?.closest('.cats-label'),
    设置打开时分类不可点: catsCovered,
    KDF当前档位那行报出实际档位: kdfLineOk,
    KDF更改按钮可用态跟着会话: changeFollows,
    KDF弹窗能开且默认选当前档: dialogOk,
  };
}

function escapeKey(): void {
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
}

function editorCategory(shell: Shell): Report | null {
  const { store, editor } = shell;
  if (!store.isOpen()) return null;
  const entry = store.entries()[0];
  if (!entry) return null;
  editor.openEdit(entry);
  const select = editor.elements.category;
  const options = [...select.options];
  const result: Report = {
    分类数: store.groups().length,
    选项数: options.length,
    条目当前分类: entry.group,
    下拉选中的值: select.value,
    当前值被选中: select.value === entry.group,
    当前值在选项里: options.some((o) => o.value === entry.group),
    末项是新建分类: options.length > 0 && options[options.length - 1]!.value === NEW_CATEGORY,
  };
  editor.close();
  // The editor's topmost rule: a mask above it takes the Escape.
  const above = document.createElement('div');
  above.className = 'mask';
  document.body.appendChild(above);
  editor.openEdit(entry);
  escapeKey();
  result['上层有弹窗时 Esc 不关编辑器'] = editor.isOpen;
  above.remove();
  escapeKey();
  result['没有上层时 Esc 照常关掉编辑器'] = !editor.isOpen;
  if (editor.isOpen) editor.close();
  return result;
}

function unlockGeometry(shell: Shell, vh: number): { geometry: Report; parts: Report } {
  shell.paintLock();
  return shell.unlock.measureCreateCard((card) => createCardGeometry(shell, card, vh));
}

function createCardGeometry(shell: Shell, card: HTMLElement, vh: number): { geometry: Report; parts: Report } {
  const container = shell.elements.unlockView;
  const box = container.getBoundingClientRect();
  const cr = card.getBoundingClientRect();
  const geometry: Report = {
    视口高: round(vh),
    容器可视高: container.clientHeight,
    容器内容高: container.scrollHeight,
    容器可滚: container.scrollHeight > container.clientHeight,
    卡片高: Math.round(cr.height),
    卡片顶边: Math.round(cr.top),
    卡片底边: Math.round(cr.bottom),
    顶边未越界: cr.top >= box.top - 0.5,
    底边在容器内: cr.bottom <= box.bottom + 0.5,
  };
  const parts: Report = {
    卡片内边距: getComputedStyle(card).padding,
    子块: [...card.children].map((c) => {
      let text = c.tagName.toLowerCase();
      if (c.id) text += `#${c.id}`;
      if (c.classList.length > 0) text += `.${c.classList[0]}`;
      return `${text} = ${Math.round(c.getBoundingClientRect().height)}`;
    }),
  };
  return { geometry, parts };
}

function vaultFacts(shell: Shell): Report {
  const { store, host } = shell;
  const status = store.status();
  let header: unknown = null;
  if (store.isOpen()) {
    try {
      header = store.session().header();
    } catch (err) {
      header = errorText(err);
    }
  }
  return {
    文件: status.path,
    存在: status.exists,
    字节: status.size,
    位置来源: status.configured ? '配置（打开其他库）' : '默认位置',
    条目: store.entries().length,
    分类: store.groups().length,
    回收站: store.trashCount(),
    解锁耗时: store.lastUnlockMs,
    建库耗时: store.lastCreateMs,
    文件头: header,
    数据来源: host.IN_HOST ? '磁盘' : '内存预览',
  };
}

/** Runs the whole check and ends in the start state; the caller sends the record. */
export async function selfCheck(
  shell: Shell,
  flags: readonly string[],
  engine: unknown,
  selfTest: Promise<number | null>,
): Promise<Report> {
  const report: Report = {
    environment: environmentLabel(shell.host.IN_HOST),
    devFlags: [...flags],
    engine: engine ?? null,
    wasmSelfTestMs: null,
    argon2Injected: shell.engine.installed(),
  };
  report.firstPaintMs = await secondFrame();
  // The self-test ran beside the start; its time is known by now or soon.
  const selfTestMs = await selfTest;
  report.wasmSelfTestMs = selfTestMs === null ? null : round(selfTestMs);
  report.argon2Injected = shell.engine.installed();

  // The checks below switch views and cards under whoever is at the unlock
  // card: someone already typing or unlocking there would lose keys to
  // another card, and their unlock to the card's fresh start, so the checks
  // are left out then. Else they run without a wait from here to the end of
  // the last switch: no frame shows them, and no key or click comes in
  // between.
  if (shell.unlock.inUse) {
    for (const key of ['viewSwitch', 'shellGeometry', 'uiAffordances', 'editorCategory', 'unlockGeometry', 'unlockParts']) {
      report[key] = SKIPPED_IN_USE;
    }
    report.vault = vaultFacts(shell);
    return finished(shell, report);
  }

  // A hidden view lets go of the focus; the card gets it back at the end.
  const focused = document.activeElement;

  // One synchronous block: nothing is painted between the four switches.
  const t0 = performance.now();
  shell.paintApp();
  const t1 = performance.now();
  shell.setSettingsOpen(true);
  const t2 = performance.now();
  shell.setSettingsOpen(false);
  const t3 = performance.now();
  shell.paintLock();
  const t4 = performance.now();
  report.viewSwitch = {
    '解锁 → 应用壳': round(t1 - t0),
    '保险箱 → 设置': round(t2 - t1),
    '设置 → 保险箱': round(t3 - t2),
    '应用壳 → 解锁': round(t4 - t3),
  };

  const geometry = shellGeometry(shell);
  report.shellGeometry = geometry.report;
  report.uiAffordances = await uiAffordances(shell);
  report.editorCategory = editorCategory(shell);
  const unlock = unlockGeometry(shell, geometry.vh);
  report.unlockGeometry = unlock.geometry;
  report.unlockParts = unlock.parts;
  report.vault = vaultFacts(shell);

  await restoreInitialState(shell, flags);
  if (!shell.store.isOpen() && focused instanceof HTMLElement) focused.focus();
  return finished(shell, report);
}

function finished(shell: Shell, report: Report): Report {
  report.totalMs = round(performance.now() - shell.tStart);
  report.checkedAt = new Date().toISOString();
  return report;
}
