// Icon markup: every icon is a reference to one of the document's symbols,
// never a copy of its path data, so the shapes exist once.

/** Outline width that draws every stroke 1.5 CSS pixels thick at any size. */
export function strokeWidth(size: number): number {
  return Math.round((36 / size) * 1000) / 1000;
}

function icon(symbol: string, defaultSize: number): (size?: number) => string {
  return (size?: number) => {
    const s = typeof size === 'number' && Number.isFinite(size) && size > 0 ? size : defaultSize;
    return `<svg width="${s}" height="${s}" viewBox="0 0 24 24" stroke-width="${strokeWidth(s)}" aria-hidden="true"><use href="#${symbol}"/></svg>`;
  };
}

export const icons = {
  copy: icon('ic-copy', 15),
  eye: icon('ic-eye', 15),
  eyeOff: icon('ic-eye-off', 15),
  refresh: icon('ic-refresh-cw', 15),
  edit: icon('ic-pencil', 15),
  trash: icon('ic-trash-2', 15),
  plus: icon('ic-plus', 15),
  external: icon('ic-external-link', 15),
  close: icon('ic-x', 14),
  ok: icon('ic-circle-check', 16),
  err: icon('ic-circle-x', 16),
  info: icon('ic-info', 16),
  alert: icon('ic-triangle-alert', 14),
  stepDone: icon('ic-circle-check', 16),
  stepNow: icon('ic-loader-circle', 16),
  stepNext: icon('ic-circle', 16),
  save: icon('ic-save', 14),
  saveCheck: icon('ic-save-check', 14),
  saveOff: icon('ic-save-off', 14),
} as const;

export type IconRole = keyof typeof icons;
