// The group "库文件": the open vault's name and location, and the buttons of
// what can be done with the file (show it, move it with its history, export a
// copy, switch to another file). None of it may run into a rebuild.
import { REVEAL_LABEL } from '../../shell/platform';
import { escapeHtml, must } from '../../ui/dom';
import { formatSize, pathParts, vaultDisplayName } from '../../ui/format';
import type { SettingsHooks, VaultFacts } from './contract';
import { SETTINGS_TEXTS as T } from './texts';

/** The location line's markup: dimmed folders, the bright file name, the size. */
export function locationMarkup(path: string, exists: boolean, size: number): string {
  const parts = pathParts(path, 2);
  let html = '';
  if (parts.clipped) html += '<span class="m">…</span>';
  if (parts.file) html += `<span class="d">/${escapeHtml(parts.dir)}</span>`;
  html += `<span class="f">${parts.file ? escapeHtml(parts.file) : T.none}</span>`;
  if (exists && size > 0) html += `<span class="d"> · ${escapeHtml(formatSize(size))}</span>`;
  return html;
}

export class VaultFileGroup {
  readonly el = {
    vaultName: must<HTMLElement>('#set-vault-name'),
    rename: must<HTMLButtonElement>('#set-rename-vault'),
    vaultPath: must<HTMLElement>('#set-vault-path'),
    reveal: must<HTMLButtonElement>('#set-reveal'),
    moveSub: must<HTMLElement>('#set-move-sub'),
    theirsRow: must<HTMLElement>('#set-theirs-row'),
    theirs: must<HTMLElement>('#set-theirs'),
    move: must<HTMLButtonElement>('#set-move'),
    exportBtn: must<HTMLButtonElement>('#set-export'),
    openOther: must<HTMLButtonElement>('#set-open-other'),
  };

  constructor(hooks: SettingsHooks) {
    this.el.rename.addEventListener('click', () => hooks.rename());
    this.el.reveal.textContent = REVEAL_LABEL;
    this.el.reveal.addEventListener('click', () => hooks.reveal());
    this.el.move.addEventListener('click', () => hooks.move());
    this.el.exportBtn.addEventListener('click', () => hooks.exportCopy());
    this.el.openOther.addEventListener('click', () => hooks.openOther());
  }

  /** During a rebuild nothing here may change or take away the file under it. */
  showVault(facts: VaultFacts, busy: boolean): void {
    const name = vaultDisplayName(facts.name, facts.path);
    this.el.vaultName.textContent = name;
    this.el.vaultName.title = name;
    this.el.rename.disabled = !facts.open || busy;
    this.el.vaultPath.innerHTML = locationMarkup(facts.path, facts.exists, facts.size);
    this.el.vaultPath.title = facts.path;
    const gone = !facts.path || !facts.exists;
    this.el.reveal.disabled = gone;
    this.el.move.disabled = gone || busy;
    this.el.exportBtn.disabled = !facts.open || busy;
    this.el.openOther.disabled = busy;
  }

  showMoveHint(versions: number): void {
    this.el.moveSub.textContent = versions > 0 ? T.movesAlong(versions) : '';
  }

  /**
   * Where keeping both put another program's content, as long as the copy
   * is there: the toast that said it is long gone.
   */
  showTheirs(paths: readonly string[]): void {
    this.el.theirsRow.classList.toggle('hidden', paths.length === 0);
    this.el.theirs.textContent = paths.length > 0 ? T.theirsCopies(paths) : '';
  }
}
