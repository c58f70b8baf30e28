// The page's own modal dialogs, in place of the webview's confirm and prompt
// boxes (which look like a web page and behave differently per runtime).
// Each dialog exists from its call until it resolves; several may be open,
// the one appended last on top, and only that one answers keys. The frame
// they share (`openModal`, with its title bar, buttons and refusal line) is
// here too, for the dialogs built elsewhere.
import { errorText, plainFailure } from '../errors';
import { escapeHtml, isComposing, onBackdropClose, showFailure } from './dom';
import { icons } from './icons';

export interface ConfirmOptions {
  title: string;
  body: string;
  confirmText?: string;
  cancelText?: string;
  danger?: boolean;
}

export interface Choice<T extends string> {
  value: T;
  label: string;
  /** The primary choice answers Enter and has the focus; a danger one is red. */
  kind?: 'primary' | 'danger' | 'plain';
}

export interface ChoiceOptions<T extends string> {
  title: string;
  body: string;
  /** Left to right; the one whose value is `cancelled` is the cancel button. */
  choices: Choice<T>[];
  /** Escape, the backdrop and a dialog closed from outside. */
  cancelled: T;
}

export interface PromptOptions {
  title: string;
  label?: string;
  value?: string;
  placeholder?: string;
  confirmText?: string;
  danger?: boolean;
  validate?: (value: string) => string | null | undefined;
}

export interface SecretField {
  id: string;
  label: string;
  placeholder?: string;
  validate?: (value: string, all: Record<string, string>) => string | null | undefined;
}

export interface SecretSegmentOption {
  value: string;
  label: string;
}

export interface SecretSegment {
  id: string;
  label: string;
  options: SecretSegmentOption[];
  value: string;
  describe?: (value: string) => string;
}

export interface SecretDialogOptions {
  title: string;
  body?: string;
  segments?: SecretSegment[];
  fields: SecretField[];
  confirmText?: string;
  validateAll?: (all: Record<string, string>) => string | null | undefined;
  /**
   * The work the dialog asks for, run once every check passed while the
   * dialog stays up with its controls disabled (the confirm button reads
   * `busyText`): a problem keeps it open with the text under the fields, as a
   * card keeps a wrong password; nothing resolves it with the values.
   */
  complete?: (all: Record<string, string>) => Promise<SecretProblem | null | undefined>;
  busyText?: string;
}

/** A refusal of `complete`: the text, and the field that gets the focus (default: the first empty, else the first). */
export type SecretProblem = string | { text: string; field: string };

/** What a dialog body gets to work with while it is open. */
export interface ModalHandle<T> {
  mask: HTMLElement;
  modal: HTMLElement;
  /** Resolves the dialog (only the first call counts) and removes it. */
  finish(value: T): void;
}

export interface ModalFrame<T> {
  maxWidth: number;
  /** Inner markup of the `modal` element; every outside text already escaped. */
  html: string;
  /** Result of Escape, of "cancel" and of the backdrop. */
  cancelled: T;
  /** Enter and "ok". */
  submit(handle: ModalHandle<T>): void;
  /** Escape, "cancel" and the backdrop; by default they resolve `cancelled` (a dialog may refuse while it works). */
  cancel?(handle: ModalHandle<T>): void;
  /** Wires the body's own controls; runs after the mask is in the document. */
  setup?(handle: ModalHandle<T>): void;
  /** Where the focus goes once the dialog is shown. */
  focus(handle: ModalHandle<T>): void;
}

const openMasks: HTMLElement[] = [];
/** Each open dialog's own cancel, as its cancel button would answer. */
const cancels = new Map<HTMLElement, () => void>();

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/**
 * The frame every dialog shares: `div.mask` > `div.modal` appended to body,
 * a capture-phase document keydown (so a dialog always sees a key before the
 * bubbling handlers of the views; it prevents the default of the keys it
 * handles but lets them travel on), the backdrop rule and the ok/cancel roles.
 */
export function openModal<T>(frame: ModalFrame<T>): Promise<T> {
  return new Promise<T>((resolve) => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const mask = document.createElement('div');
    mask.className = 'mask';
    const modal = document.createElement('div');
    modal.className = 'modal';
    modal.setAttribute('role', 'dialog');
    modal.setAttribute('aria-modal', 'true');
    modal.style.maxWidth = `${frame.maxWidth}px`;
    modal.innerHTML = frame.html;
    mask.appendChild(modal);

    let done = false;
    const handle: ModalHandle<T> = {
      mask,
      modal,
      finish(value: T) {
        if (done) return;
        done = true;
        document.removeEventListener('keydown', onKey, true);
        mask.remove();
        const i = openMasks.indexOf(mask);
        if (i >= 0) openMasks.splice(i, 1);
        cancels.delete(mask);
        // Give the focus back to where it was, unless another dialog is still
        // open above that place; the caller may move it on afterwards.
        if (openMasks.length === 0 && before && before.isConnected) before.focus();
        resolve(value);
      },
    };

    const cancel = (): void => {
      if (frame.cancel) frame.cancel(handle);
      else handle.finish(frame.cancelled);
    };

    const onKey = (ev: KeyboardEvent): void => {
      // A dialog whose mask someone else took out of the page is over.
      if (!mask.isConnected) {
        handle.finish(frame.cancelled);
        return;
      }
      if (isComposing(ev)) return;
      if (topMask() !== mask) return;
      if (ev.key === 'Escape') {
        ev.preventDefault();
        cancel();
      } else if (ev.key === 'Enter') {
        ev.preventDefault();
        // A held Return repeats: the press that opened this dialog must not
        // also answer it (a "仍然使用" would go through unseen).
        if (ev.repeat) return;
        frame.submit(handle);
      } else if (ev.key === 'Tab') {
        keepFocusInside(modal, ev);
      }
    };

    modal.addEventListener('click', (ev) => {
      const target = ev.target instanceof Element ? ev.target : null;
      const role = target?.closest('[data-role]')?.getAttribute('data-role');
      if (role === 'ok') frame.submit(handle);
      else if (role === 'cancel') cancel();
    });
    onBackdropClose(mask, cancel);
    document.addEventListener('keydown', onKey, true);
    document.body.appendChild(mask);
    openMasks.push(mask);
    cancels.set(mask, cancel);
    frame.setup?.(handle);
    frame.focus(handle);
  });
}

/** A page dialog is up: the keys are its own. */
export function modalOpen(): boolean {
  return topMask() !== undefined;
}

/**
 * Answers every open dialog as its cancel would, the oldest first; one that
 * refuses while it works (a rebuild, a move) stays until its work is done.
 */
export function dismissAll(): void {
  for (const cancel of [...cancels.values()]) cancel();
}

// Tab and Shift+Tab cycle through the dialog's controls: the page behind the
// veil must not take keys (or typed text) while the dialog is up.
function topMask(): HTMLElement | undefined {
  for (let i = openMasks.length - 1; i >= 0; i--) if (openMasks[i]!.isConnected) return openMasks[i];
  return undefined;
}

function keepFocusInside(modal: HTMLElement, ev: KeyboardEvent): void {
  const items = [...modal.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest('.hidden'));
  if (items.length === 0) {
    ev.preventDefault();
    return;
  }
  const first = items[0]!;
  const last = items[items.length - 1]!;
  const active = document.activeElement;
  const inside = active instanceof HTMLElement && modal.contains(active);
  if (ev.shiftKey) {
    if (!inside || active === first) {
      ev.preventDefault();
      last.focus();
    }
  } else if (!inside || active === last) {
    ev.preventDefault();
    first.focus();
  }
}

/** A dialog's title bar. */
export function head(title: string): string {
  return `<div class="modal-head"><h2>${escapeHtml(title)}</h2></div>`;
}

/** A dialog's cancel and confirm buttons. */
export function foot(cancelText: string, confirmText: string, confirmClass: string): string {
  return '<div class="modal-foot">'
    + `<button class="btn btn-gho" type="button" data-role="cancel">${escapeHtml(cancelText)}</button>`
    + `<button class="btn ${confirmClass}" type="button" data-role="ok">${escapeHtml(confirmText)}</button>`
    + '</div>';
}

/** A dialog's line for a refusal, `[data-role="err"]`. */
export function errLine(modal: HTMLElement): HTMLElement {
  return modal.querySelector<HTMLElement>('[data-role="err"]')!;
}

/** A question's text; a failure it tells of keeps the system's words in the tooltip. */
function bodyBlock(body: string): string {
  const plain = plainFailure(body);
  const tip = plain === body ? '' : ` title="${escapeHtml(body)}"`;
  return `<div class="modal-body"><div class="block-v"${tip}>${escapeHtml(plain)}</div></div>`;
}

/** Two buttons; true when confirmed. Enter confirms wherever the focus is. */
export function confirmDialog(options: ConfirmOptions): Promise<boolean> {
  const danger = options.danger === true;
  const html = head(options.title)
    + bodyBlock(options.body ?? '')
    + foot(options.cancelText ?? '取消', options.confirmText ?? '确认', danger ? 'btn-danger' : 'btn-pri');
  return openModal<boolean>({
    maxWidth: 390,
    html,
    cancelled: false,
    submit: (h) => h.finish(true),
    focus: (h) => h.modal.querySelector<HTMLElement>('[data-role="ok"]')?.focus(),
  });
}

/**
 * More than two ways on ("导出副本…", "仍然锁定", "取消"): the value of the
 * button pressed. Enter takes the primary choice, wherever the focus is.
 */
export function choiceDialog<T extends string>(options: ChoiceOptions<T>): Promise<T> {
  const style = { primary: 'btn-pri', danger: 'btn-danger', plain: 'btn-gho' } as const;
  const primary = options.choices.find((c) => c.kind === 'primary') ?? options.choices.at(-1)!;
  const buttons = options.choices.map((c) => {
    const role = c.value === options.cancelled ? ' data-role="cancel"' : c === primary ? ' data-role="ok"' : '';
    return `<button class="btn ${style[c.kind ?? 'plain']}" type="button"${role} data-choice="${escapeHtml(c.value)}">${escapeHtml(c.label)}</button>`;
  });
  const html = head(options.title)
    + bodyBlock(options.body)
    + `<div class="modal-foot">${buttons.join('')}</div>`;
  return openModal<T>({
    maxWidth: 420,
    html,
    cancelled: options.cancelled,
    submit: (h) => h.finish(primary.value),
    setup(h) {
      h.modal.addEventListener('click', (ev) => {
        const btn = ev.target instanceof Element ? ev.target.closest<HTMLElement>('[data-choice]') : null;
        // The ok and cancel roles are answered by the frame.
        if (btn && !btn.dataset.role) h.finish(options.choices.find((c) => c.value === btn.dataset.choice)!.value);
      });
    },
    focus: (h) => h.modal.querySelector<HTMLElement>('[data-role="ok"]')?.focus(),
  });
}

/** One line of text; the trimmed text, or null when cancelled. */
export function promptDialog(options: PromptOptions): Promise<string | null> {
  const label = options.label ?? '';
  const danger = options.danger === true;
  const html = head(options.title)
    + '<div class="modal-body"><div class="field">'
    + (label !== '' ? `<label for="prompt-inp">${escapeHtml(label)}</label>` : '')
    + '<input class="inp" id="prompt-inp" type="text" autocomplete="off" spellcheck="false"'
    + ` placeholder="${escapeHtml(options.placeholder ?? '')}" value="${escapeHtml(options.value ?? '')}">`
    + '<div class="lock-msg" data-role="err"></div>'
    + '</div></div>'
    + foot('取消', options.confirmText ?? '确定', danger ? 'btn-danger' : 'btn-pri');
  const input = (h: ModalHandle<string | null>): HTMLInputElement => h.modal.querySelector<HTMLInputElement>('#prompt-inp')!;
  return openModal<string | null>({
    maxWidth: 390,
    html,
    cancelled: null,
    submit(h) {
      const text = fieldText(input(h), options.validate, '不能为空', (problem) => showFailure(errLine(h.modal), problem));
      if (text !== null) h.finish(text);
    },
    setup(h) {
      input(h).addEventListener('input', () => { showFailure(errLine(h.modal), ''); });
    },
    focus: (h) => selectField(input(h)),
  });
}

/** Focuses a text field with its whole text selected, so that typing replaces it. */
export function selectField(inp: HTMLInputElement): void {
  inp.focus();
  inp.select();
}

/**
 * The trimmed text of a dialog's one-line field, or null when it is refused:
 * the caller's validator speaks first, then an empty text gets `emptyProblem`.
 * A refusal goes to `show` and the field is selected for typing again.
 */
export function fieldText(
  inp: HTMLInputElement,
  validate: ((text: string) => string | null | undefined) | undefined,
  emptyProblem: string,
  show: (problem: string) => void,
): string | null {
  const text = inp.value.trim();
  const problem = problemOf(validate?.(text)) ?? (text === '' ? emptyProblem : null);
  if (problem === null) return text;
  show(problem);
  selectField(inp);
  return null;
}

/** A validator's answer as a refusal: an empty text refuses nothing. */
export function problemOf(value: string | null | undefined): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

/**
 * Masked fields, optionally with choice segments above them. Resolves every
 * segment id and field id to its value (fields untrimmed: a password is what
 * was typed), or null. Checking a password is the caller's business.
 */
export function secretDialog(options: SecretDialogOptions): Promise<Record<string, string> | null> {
  const segments = options.segments ?? [];
  const fields = options.fields;
  const chosen = new Map<string, string>(segments.map((s) => [s.id, s.value]));
  let html = head(options.title) + '<div class="modal-body">';
  if ((options.body ?? '') !== '') html += `<div class="block-v" style="padding-bottom:12px">${escapeHtml(options.body!)}</div>`;
  for (const seg of segments) {
    html += `<div class="field"><label>${escapeHtml(seg.label)}</label><div class="seg" data-seg="${escapeHtml(seg.id)}">`;
    for (const opt of seg.options) {
      html += `<button class="seg-btn${opt.value === seg.value ? ' on' : ''}" type="button" data-value="${escapeHtml(opt.value)}">${escapeHtml(opt.label)}</button>`;
    }
    html += '</div>';
    if (seg.describe) html += `<div class="seg-hint" data-hint="${escapeHtml(seg.id)}">${escapeHtml(seg.describe(seg.value) ?? '')}</div>`;
    html += '</div>';
  }
  for (const f of fields) {
    const id = escapeHtml(f.id);
    html += `<div class="field"><label for="secret-${id}">${escapeHtml(f.label)}</label>`
      + '<div class="pw-wrap is-single">'
      + `<input class="inp pw-mask" id="secret-${id}" data-field="${id}" type="text" autocomplete="off" autocapitalize="off" autocorrect="off" spellcheck="false" placeholder="${escapeHtml(f.placeholder ?? '')}">`
      + `<div class="pw-tools"><button class="icon-btn" type="button" data-eye="${id}" title="显示 / 隐藏">${icons.eye(14)}</button></div>`
      + '</div></div>';
  }
  html += '<div class="lock-msg" data-role="err"></div></div>'
    + foot('取消', options.confirmText ?? '确定', 'btn-pri');

  type Result = Record<string, string> | null;
  // Looked up by attribute value in code, not through a selector, so ids
  // with any characters work.
  const inputOf = (modal: HTMLElement, id: string): HTMLInputElement =>
    [...modal.querySelectorAll<HTMLInputElement>('input[data-field]')].find((el) => el.dataset.field === id)!;
  const values = (modal: HTMLElement): Record<string, string> => {
    const all: Record<string, string> = {};
    for (const s of segments) all[s.id] = chosen.get(s.id) ?? s.value;
    for (const f of fields) all[f.id] = inputOf(modal, f.id)?.value ?? '';
    return all;
  };
  let busy = false;
  const setBusy = (h: ModalHandle<Result>, on: boolean): void => {
    busy = on;
    for (const el of h.modal.querySelectorAll<HTMLButtonElement | HTMLInputElement>('button, input')) el.disabled = on;
    const ok = h.modal.querySelector<HTMLButtonElement>('[data-role="ok"]');
    if (ok && options.busyText) ok.textContent = on ? options.busyText : options.confirmText ?? '确定';
  };
  // A refusal of the work selects the text it refers to, so it can be typed again at once.
  const refuse = (h: ModalHandle<Result>, problem: string, field?: string, select = false): void => {
    showFailure(errLine(h.modal), problem);
    const inputs = fields.map((f) => inputOf(h.modal, f.id));
    const target = (field !== undefined ? inputOf(h.modal, field) : undefined) ?? inputs.find((el) => el.value === '') ?? inputs[0];
    target?.focus();
    if (select) target?.select();
  };
  return openModal<Result>({
    maxWidth: 400,
    html,
    cancelled: null,
    cancel(h) {
      // The work cannot be stopped halfway; the dialog goes when it is done.
      if (!busy) h.finish(null);
    },
    submit(h) {
      if (busy) return;
      const all = values(h.modal);
      let problem: string | null = null;
      for (const f of fields) {
        problem = problemOf(f.validate?.(all[f.id]!, all));
        if (problem !== null) break;
      }
      if (problem === null) problem = problemOf(options.validateAll?.(all));
      if (problem !== null) {
        refuse(h, problem);
        return;
      }
      if (!options.complete) {
        h.finish(all);
        return;
      }
      showFailure(errLine(h.modal), '');
      setBusy(h, true);
      void options.complete(all).then(
        (refusal) => {
          setBusy(h, false);
          if (refusal === null || refusal === undefined) h.finish(all);
          else if (typeof refusal === 'string') refuse(h, refusal, undefined, true);
          else refuse(h, refusal.text, refusal.field, true);
        },
        (err: unknown) => {
          setBusy(h, false);
          refuse(h, errorText(err), undefined, true);
        },
      );
    },
    setup(h) {
      const err = errLine(h.modal);
      h.modal.addEventListener('input', (ev) => {
        if (ev.target instanceof HTMLInputElement && ev.target.dataset.field !== undefined) showFailure(err, '');
      });
      h.modal.addEventListener('click', (ev) => {
        const target = ev.target instanceof Element ? ev.target : null;
        const segBtn = target?.closest<HTMLButtonElement>('.seg-btn');
        const row = segBtn?.closest<HTMLElement>('[data-seg]');
        if (segBtn && row) {
          const seg = segments.find((s) => s.id === row.dataset.seg);
          if (!seg) return;
          const value = segBtn.dataset.value ?? '';
          chosen.set(seg.id, value);
          for (const b of row.querySelectorAll('.seg-btn')) b.classList.toggle('on', b === segBtn);
          const hint = [...h.modal.querySelectorAll<HTMLElement>('[data-hint]')].find((el) => el.dataset.hint === seg.id);
          if (hint && seg.describe) hint.textContent = seg.describe(value) ?? '';
          showFailure(err, '');
          return;
        }
        const eye = target?.closest<HTMLButtonElement>('[data-eye]');
        if (eye) {
          const inp = inputOf(h.modal, eye.dataset.eye ?? '');
          if (!inp) return;
          const reveal = inp.classList.contains('pw-mask');
          inp.classList.toggle('pw-mask', !reveal);
          eye.innerHTML = reveal ? icons.eyeOff(14) : icons.eye(14);
          replay(eye, 'is-pop');
          replay(inp, 'is-swap');
          inp.focus();
        }
      });
    },
    focus(h) {
      if (fields[0]) inputOf(h.modal, fields[0].id)?.focus();
    },
  });
}

/** Plays a one-shot animation class again: remove, force a layout read, add. */
export function replay(el: HTMLElement, className: string): void {
  el.classList.remove(className);
  void el.offsetWidth;
  el.classList.add(className);
}
