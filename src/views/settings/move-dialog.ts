// The dialog "移动库文件": choose a folder, see at once what the host's check
// found, move with a progress list, and read a failure in plain words.
//
// The dialog owns only its screen and its states. Saving first and moving
// afterwards is handed in by the caller (the store's `save` and `moveTo`), so
// that order exists in one place. The inner steps of a move (copy, verify,
// delete the source) never appear on screen; the host's raw text goes into the
// body's tooltip for diagnosis.
import { EACCES, ENOSPC, errorText, FAILURE_KINDS, failureKinds, isVaultChanged, systemErrorCodes } from '../../errors';
import type { MoveCheck, MoveProgress, Unsubscribe } from '../../host';
import { openModal, type ModalHandle } from '../../ui/modal';
import { escapeHtml } from '../../ui/dom';
import { icons } from '../../ui/icons';
import { FILE_MANAGER } from '../../shell/platform';

export interface MoveDialogOptions {
  /** Full path of the current vault, shown unshortened. */
  source: string;
  /** The vault's file name; the move keeps it. */
  fileName: string;
  /** History versions beside the vault. */
  versions: number;
  /** Writes the open vault's pending changes to disk; fails when they did not get there. */
  prepare: () => Promise<unknown>;
  /** Moves the vault into a folder. */
  run: (dir: string) => Promise<MoveOutcome>;
  /**
   * The move was refused because another program changed the vault file:
   * the question a refused save asks, carried out. 'retry' moves again,
   * 'locked' ends the dialog. Absent: the failure is shown.
   */
  afterChanged?: () => Promise<'retry' | 'locked' | 'stay'>;
}

export interface MoveOutcome {
  path: string;
  versions: number;
}

/** What the dialog needs from the bridge client, handed in by the controller; tests hand in their own. */
export interface MoveDialogBridge {
  pickFolder(title: string): Promise<string | null>;
  vaultMoveCheck(dir: string): Promise<MoveCheck>;
  listenMoveProgress(cb: (progress: MoveProgress) => void): Promise<Unsubscribe>;
}

export const MOVE_TEXTS = {
  title: '移动库文件',
  pickTitle: '选择目标文件夹',
  pickFirst: '选择文件夹…',
  pickAgain: '重新选择…',
  notChosen: '尚未选择',
  crossDisk: '目标位置位于另一个磁盘，移动可能需要较长时间。',
  cloud: '这个文件夹在云盘同步范围内，移动后库文件会被同步到云端。',
  stepSaving: '正在保存当前改动',
  stepSaved: '已保存当前改动',
  stepMoveAll: '正在移动库文件与历史版本',
  stepMoveOne: '正在移动库文件',
  stepDone: '完成移动',
} as const;

/** The vault's path is a symbolic link: nothing moves, whatever folder is chosen. */
const LINK_SENTENCE =
  '库文件是指向别处的符号链接，移动会让链接失效，所以没有移动。请在文件管理器里移动链接指向的文件，再用「切换密码库…」打开它。';

/** The host's vault move refuses with the same sentences. */
export function blockSentence(check: Pick<MoveCheck, 'block' | 'fileName'>): string {
  switch (check.block) {
    case 'same-dir':
      return '库文件已经在这个文件夹里。请选择其他文件夹。';
    case 'missing':
      return '这个文件夹打不开。请选择其他文件夹。';
    case 'conflict':
      return `这个文件夹里已有同名文件 <b>${escapeHtml(check.fileName)}</b>。请选择其他文件夹，或先重命名该文件。`;
    case 'readonly':
      return '这个文件夹不能写入。请选择其他文件夹。';
    case 'link':
      return LINK_SENTENCE;
    default:
      return '这个文件夹不能用来放库文件。请选择其他文件夹。';
  }
}

/**
 * Markup: the reason, then where the files are now. Chosen by the failure's
 * kinds (`failureKinds`) and the numbers of the system errors the host
 * named beside it (`systemErrorCodes`): the raw text names the folder,
 * which may be called anything, and is only shown.
 */
export function failureText(raw: string, kinds: readonly string[] = [], codes: readonly number[] = []): string {
  // One of the host's block sentences: it already says everything.
  if (kinds.includes(FAILURE_KINDS.moveBlocked)) return escapeHtml(raw);
  let reason: string;
  if (codes.includes(EACCES)) reason = '没有写入这个文件夹的权限。';
  else if (codes.includes(ENOSPC)) reason = '这个磁盘没有足够空间。';
  else if (kinds.includes(FAILURE_KINDS.vaultChanged) || isVaultChanged(raw)) reason = '库文件已被其他程序修改，没有移动。';
  else if (kinds.includes(FAILURE_KINDS.moveVerify)) reason = '复制之后校验没通过，文件可能已损坏。';
  else reason = '移动没有完成。';
  const place = kinds.includes(FAILURE_KINDS.notReturned) ? `有文件没能退回原处，请到${FILE_MANAGER}里确认。` : '库文件还在原位置。';
  return reason + place;
}

export function moveNote(fileName: string, versions: number): string {
  const file = `<b>${escapeHtml(fileName)}</b>`;
  // Below 0: not counted yet (a disk that does not answer); the check after
  // the folder is picked counts them.
  if (versions < 0) return `会一起移动 ${file} 与同目录的历史版本。`;
  return versions > 0
    ? `会一起移动 ${file} 与同目录的 <b>${versions} 份历史版本</b>。`
    : `会移动 ${file}。同目录没有其他历史版本。`;
}

function strip(kind: 'info' | 'warn' | 'danger', html: string): string {
  const icon = kind === 'info' ? icons.info(14) : icons.alert(14);
  return `<div class="strip ${kind}">${icon}<div>${html}</div></div>`;
}

/** Resolves to the outcome of a successful move, or null when closed without one. */
export function moveVaultDialog(options: MoveDialogOptions, bridge: MoveDialogBridge): Promise<MoveOutcome | null> {
  let target: string | null = null;
  let check: MoveCheck | null = null;
  let running = false;
  // After a failure the only way on is to close: the vault is in its old
  // place, and a retry means choosing again.
  let failed = false;
  let versions = options.versions;

  const html = `<div class="modal-head"><h2>${MOVE_TEXTS.title}</h2><button class="icon-btn" type="button" data-role="close" title="关闭" aria-label="关闭">${icons.close()}</button></div>
<div class="modal-body" data-role="body"></div>
<div class="modal-foot" data-role="foot"><button class="btn btn-gho" type="button" data-role="cancel">取消</button><button class="btn btn-pri" type="button" data-role="ok" disabled>移动</button></div>`;

  let body!: HTMLElement;
  let foot!: HTMLElement;
  let closeBtn!: HTMLButtonElement;
  // Answers that arrive after the dialog closed change nothing.
  const closed = (): boolean => !body.isConnected;
  const okBtn = (): HTMLButtonElement | null => foot.querySelector<HTMLButtonElement>('[data-role="ok"]');

  const renderChoose = (): void => {
    const blocked = check !== null && check.block !== null;
    // A link moves into no folder at all: nothing would move along either.
    const linked = check?.block === 'link';
    let strips = '';
    if (check && check.block !== null) strips = strip('danger', blockSentence(check));
    else if (check) {
      if (check.crossDisk) strips += strip('info', MOVE_TEXTS.crossDisk);
      if (check.cloud) strips += strip('warn', MOVE_TEXTS.cloud);
    }
    const value = target === null
      ? `<span class="mv-val is-empty">${MOVE_TEXTS.notChosen}</span>`
      : `<span class="mv-val">${escapeHtml(target)}</span>`;
    body.innerHTML = `<div class="mv-lbl">当前位置</div>
<div class="mv-path">${escapeHtml(options.source)}</div>
<div class="mv-lbl">移到</div>
<div class="mv-target"><button class="btn" type="button" data-role="pick">${target === null ? MOVE_TEXTS.pickFirst : MOVE_TEXTS.pickAgain}</button>${value}</div>
${strips}${linked ? '' : `<p class="mv-note">${moveNote(options.fileName, versions)}</p>`}`;
    const ok = okBtn();
    if (ok) ok.disabled = target === null || blocked;
    closeBtn.classList.remove('is-off');
  };

  // A step shows done only once it is: the save is the first one running.
  let saved = false;
  const step = (state: 'done' | 'now' | 'next', text: string): string => {
    if (state === 'done') return `<div class="mv-step is-done"><span class="ico">${icons.stepDone(16)}</span><span>${text}</span></div>`;
    if (state === 'now') return `<div class="mv-step is-now"><span class="ico is-spin">${icons.stepNow(16)}</span><span>${text}</span></div>`;
    return `<div class="mv-step"><span class="ico">${icons.stepNext(16)}</span><span>${text}</span></div>`;
  };
  const renderRunning = (done: number | null, total: number): void => {
    const counted = total > 1 && done !== null;
    const moving = (total > 1 ? MOVE_TEXTS.stepMoveAll : MOVE_TEXTS.stepMoveOne) + (counted ? `（${done}/${total}）` : '…');
    body.innerHTML = `<div class="mv-steps">
${saved ? step('done', MOVE_TEXTS.stepSaved) : step('now', MOVE_TEXTS.stepSaving)}
${step(saved ? 'now' : 'next', moving)}
${step('next', MOVE_TEXTS.stepDone)}
</div>`;
  };

  const renderFailure = (reason: string, kinds: readonly string[], codes: readonly number[]): void => {
    running = false;
    failed = true;
    body.innerHTML = strip('danger', failureText(reason, kinds, codes));
    // The host's raw text, with its path and error number, for diagnosis.
    body.title = reason;
    foot.innerHTML = '<button class="btn btn-gho" type="button" data-role="cancel">关闭</button>';
    foot.classList.remove('hidden');
    closeBtn.classList.remove('is-off');
    foot.querySelector<HTMLElement>('[data-role="cancel"]')?.focus();
  };

  const choose = async (): Promise<void> => {
    let dir: string | null;
    try {
      dir = await bridge.pickFolder(MOVE_TEXTS.pickTitle);
    } catch {
      return; // a failing dialog changes nothing
    }
    if (dir === null || closed() || running) return;
    try {
      const answer = await bridge.vaultMoveCheck(dir);
      if (closed() || running) return;
      check = answer;
      versions = answer.versions;
    } catch {
      // A check that could not run does not bar the move; the move itself
      // will report the problem.
      if (closed() || running) return;
      check = null;
    }
    target = dir;
    renderChoose();
  };

  const start = async (handle: ModalHandle<MoveOutcome | null>): Promise<void> => {
    // A blocked choice is not refused here: Enter still starts it, and the
    // host's refusal shows as the failure. A link is refused for every
    // folder, and the dialog already says so.
    if (target === null || running || failed || closed() || check?.block === 'link') return;
    const dir = target;
    running = true;
    const ok = okBtn();
    if (ok) ok.disabled = true;
    foot.classList.add('hidden');
    closeBtn.classList.add('is-off');
    renderRunning(null, 1 + Math.max(0, versions));

    let unsubscribe: Unsubscribe = () => {};
    try {
      unsubscribe = await bridge.listenMoveProgress((p) => {
        if (running && !closed()) renderRunning(p.done, p.total);
      });
    } catch {
      // the move goes on without counts
    }
    try {
      for (;;) {
        saved = false;
        renderRunning(null, 1 + Math.max(0, versions));
        try {
          await options.prepare();
          saved = true;
          renderRunning(null, 1 + Math.max(0, versions));
          const outcome = await options.run(dir);
          running = false;
          handle.finish({ path: outcome.path, versions: outcome.versions });
          return;
        } catch (err) {
          const reason = errorText(err);
          // Asked over this dialog; the steps stay as they are until the answer is carried out.
          const way = isVaultChanged(err) && options.afterChanged ? await options.afterChanged() : null;
          if (way === 'retry' && !closed()) continue;
          if (way === 'locked' || closed()) {
            running = false;
            handle.finish(null);
            return;
          }
          renderFailure(reason, failureKinds(err), systemErrorCodes(err));
          return;
        }
      }
    } finally {
      // One left behind would hear the next move's events twice.
      try {
        unsubscribe();
      } catch {
        // nothing to release
      }
    }
  };

  return openModal<MoveOutcome | null>({
    maxWidth: 440,
    html,
    cancelled: null,
    // Nothing stops a move midway: it would leave two copies of the vault.
    // Enter on the failure's "关闭" closes, as the button would.
    submit: (h) => {
      if (failed) h.finish(null);
      else if (!running) void start(h);
    },
    cancel: (h) => {
      if (!running) h.finish(null);
    },
    setup: (h) => {
      h.modal.setAttribute('aria-label', MOVE_TEXTS.title);
      body = h.modal.querySelector<HTMLElement>('[data-role="body"]')!;
      foot = h.modal.querySelector<HTMLElement>('[data-role="foot"]')!;
      closeBtn = h.modal.querySelector<HTMLButtonElement>('[data-role="close"]')!;
      h.modal.addEventListener('click', (ev) => {
        if (running) return;
        const role = (ev.target instanceof Element ? ev.target : null)?.closest('[data-role]')?.getAttribute('data-role');
        if (role === 'close') h.finish(null);
        else if (role === 'pick') void choose();
      });
      renderChoose();
    },
    focus: () => okBtn()?.focus(),
  });
}
