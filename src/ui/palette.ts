// The category dialog: a category's name and colour are edited together and
// saved in one go.
import { DOT_COLORS, isDotColor, type DotColor } from '../vault/model';
import { errLine, fieldText, foot, head, openModal, selectField, type ModalHandle } from './modal';
import { escapeHtml } from './dom';

/** Spoken names of the palette colours, in `DOT_COLORS` order. */
export const SWATCH_LABELS: readonly string[] = ['粉', '橙', '黄', '柠檬', '绿', '青绿', '青', '蓝', '紫', '洋红'];

export interface GroupDraft {
  name: string;
  /** A palette colour, or null: the category follows its automatic colour. */
  color: DotColor | null;
}

export interface GroupDialogOptions {
  title: string;
  name: string;
  color: string | null;
  validate?: (name: string) => string | null | undefined;
}

/** Resolves the draft, or undefined when cancelled (a cancel never clears a colour). */
export function groupDialog(options: GroupDialogOptions): Promise<GroupDraft | undefined> {
  const initial = options.color !== null && isDotColor(options.color) ? options.color : '';
  const swatch = (color: string, label: string, extra: string): string => {
    const on = color === initial;
    const style = color !== '' ? ` style="--sw:${escapeHtml(color)}"` : '';
    return `<button class="palette-sw${extra}${on ? ' is-on' : ''}" type="button" role="radio" aria-checked="${on}"`
      + ` aria-label="${escapeHtml(label)}" title="${escapeHtml(label)}" data-color="${escapeHtml(color)}"${style}></button>`;
  };
  let swatches = swatch('', '跟随自动', ' is-auto');
  DOT_COLORS.forEach((c, i) => { swatches += swatch(c, SWATCH_LABELS[i] ?? c, ''); });
  const html = head(options.title)
    + '<div class="modal-body">'
    + '<div class="field"><label for="group-name">分类名</label>'
    + `<input class="inp" id="group-name" type="text" autocomplete="off" spellcheck="false" placeholder="例如：服务器" value="${escapeHtml(options.name ?? '')}">`
    + '<div class="lock-msg" data-role="err"></div></div>'
    + '<div class="field palette-field"><label>颜色</label>'
    + `<div class="palette" role="radiogroup" aria-label="分类颜色">${swatches}</div></div>`
    + '</div>'
    + foot('取消', '保存', 'btn-pri');

  type Result = GroupDraft | undefined;
  const input = (h: ModalHandle<Result>): HTMLInputElement => h.modal.querySelector<HTMLInputElement>('#group-name')!;
  const err = (h: ModalHandle<Result>): HTMLElement => errLine(h.modal);
  return openModal<Result>({
    maxWidth: 420,
    html,
    cancelled: undefined,
    submit(h) {
      const text = fieldText(input(h), options.validate, '分类名不能为空', (problem) => { err(h).textContent = problem; });
      if (text === null) return;
      const on = h.modal.querySelector<HTMLElement>('.palette-sw.is-on');
      const color = on?.dataset.color ?? '';
      h.finish({ name: text, color: isDotColor(color) ? color : null });
    },
    setup(h) {
      input(h).addEventListener('input', () => { err(h).textContent = ''; });
      h.modal.querySelector('.palette')!.addEventListener('click', (ev) => {
        const sw = ev.target instanceof Element ? ev.target.closest<HTMLButtonElement>('.palette-sw') : null;
        if (!sw) return;
        for (const b of h.modal.querySelectorAll('.palette-sw')) {
          const on = b === sw;
          b.classList.toggle('is-on', on);
          b.setAttribute('aria-checked', String(on));
        }
        sw.focus();
      });
    },
    focus: (h) => selectField(input(h)),
  });
}
