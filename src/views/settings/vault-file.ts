// The group "库文件": the open vault's name and location, and what can be done
// with the file (show it, move it with its history, export a copy, switch to
// another file or back to the default place). None of it runs into a rebuild.
import type { VaultInfo } from '../../host';
import { errorText } from '../../errors';
import { REVEAL_LABEL, revealFailed } from '../../shell/platform';
import { escapeHtml, must, toast } from '../../ui/dom';
import { exportFileName, formatSize, pathParts, shortPath, vaultDisplayName } from '../../ui/format';
import { confirmDialog, promptDialog } from '../../ui/modal';
import { samePath } from '../../paths';
import type { SettingsPanel } from './contract';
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

  // The move hint's reads may come back out of order; only the latest is drawn.
  private hintSeq = 0;
  private theirsSeq = 0;

  constructor(private readonly panel: SettingsPanel) {
    this.el.rename.addEventListener('click', () => void this.renameVault());
    this.el.reveal.textContent = REVEAL_LABEL;
    this.el.reveal.addEventListener('click', () => void this.revealVault());
    this.el.move.addEventListener('click', () => void this.moveVault());
    this.el.exportBtn.addEventListener('click', () => void this.exportCopy());
    this.el.openOther.addEventListener('click', () => void this.openOtherVault());
  }

  /** The store changed: a vault opened, closed, moved or renamed. */
  onStore(): void {
    this.renderLocation();
    void this.renderMoveHint();
    void this.renderTheirs();
    this.renderName();
    this.el.exportBtn.disabled = !this.panel.store.isOpen() || this.panel.busy;
  }

  private renderName(): void {
    const { store } = this.panel;
    const text = vaultDisplayName(store.vaultName, store.status().path);
    this.el.vaultName.textContent = text;
    this.el.vaultName.title = text;
    this.el.rename.disabled = !store.isOpen() || this.panel.busy;
  }

  private renderLocation(): void {
    const { path, exists, size } = this.panel.store.status();
    this.el.vaultPath.innerHTML = locationMarkup(path, exists, size);
    this.el.vaultPath.title = path;
    const gone = !path || !exists;
    this.el.reveal.disabled = gone;
    this.el.move.disabled = gone || this.panel.busy;
  }

  /** The controls a rebuild must not run into: they would change or take away the file under it. */
  renderActions(): void {
    this.renderName();
    this.renderLocation();
    this.el.exportBtn.disabled = !this.panel.store.isOpen() || this.panel.busy;
    this.el.openOther.disabled = this.panel.busy;
  }

  private async renderMoveHint(): Promise<void> {
    const seq = ++this.hintSeq;
    const path = this.panel.store.status().path;
    if (!path || !this.panel.bridge.inHost) {
      this.el.moveSub.textContent = '';
      return;
    }
    let n = 0;
    try {
      n = (await this.panel.bridge.vaultVersions(path)).length;
    } catch {
      n = 0;
    }
    if (seq !== this.hintSeq) return;
    this.el.moveSub.textContent = n > 0 ? T.movesAlong(n) : '';
  }

  /**
   * Where keeping both put another program's content, as long as the copy
   * is there: the toast that said it is long gone.
   */
  async renderTheirs(): Promise<void> {
    const seq = ++this.theirsSeq;
    const copies = this.panel.store.theirsCopies();
    const there: string[] = [];
    if (this.panel.bridge.inHost) {
      for (const path of copies) {
        try {
          if ((await this.panel.bridge.vaultInfo(path)).exists) there.push(path);
        } catch {
          // a copy that cannot be looked at is not named
        }
      }
    }
    if (seq !== this.theirsSeq) return;
    this.el.theirsRow.classList.toggle('hidden', there.length === 0);
    this.el.theirs.textContent = there.length > 0 ? T.theirsCopies(there) : '';
  }

  private async renameVault(): Promise<void> {
    const { store } = this.panel;
    if (!store.isOpen() || this.panel.busy) return;
    const current = store.vaultName;
    const name = await promptDialog({
      title: T.renameTitle,
      label: T.renameLabel,
      value: current,
      placeholder: T.renamePlaceholder,
      confirmText: T.renameConfirm,
      validate: (value: string) => (value === current ? T.sameName : null),
    });
    if (name === null || name === current) return;
    try {
      const stored = store.renameVault(name);
      toast(T.renamed(stored), 'ok');
    } catch (err) {
      toast(T.renameFailed(errorText(err)), 'err', 3600);
    }
  }

  /** Shows the vault file in the file manager. */
  async revealVault(): Promise<void> {
    const path = this.panel.store.status().path;
    if (!path) return;
    try {
      await this.panel.bridge.revealInFinder(path);
    } catch (err) {
      toast(revealFailed(errorText(err)), 'err');
    }
  }

  private async moveVault(): Promise<void> {
    const { store, bridge, host } = this.panel;
    if (!store.isOpen() || this.panel.busy) return;
    const path = store.status().path;
    let versions = 0;
    try {
      versions = (await bridge.vaultVersions(path)).length;
    } catch {
      versions = 0;
    }
    const outcome = await bridge.moveDialog({
      source: path,
      fileName: pathParts(path).file,
      versions,
      prepare: async () => {
        // A file that holds everything is moved as it is, not written once more.
        if (!store.unsaved) return;
        await store.save();
        const after = store.status();
        if (after.saveState === 'error') throw new Error(after.error ?? '');
      },
      run: (dir) => store.moveTo(dir),
      afterChanged: host.afterChanged ? () => host.afterChanged!('move') : undefined,
    });
    if (!outcome) return;
    const along = outcome.versions > 0 ? T.movedAlong(outcome.versions) : '';
    toast(T.moved(shortPath(outcome.path), along), 'ok', 4600);
    this.renderLocation();
    await this.renderMoveHint();
  }

  /** Asks where, writes a copy of the open vault there and toasts the outcome; the path written, or null. */
  async exportCopy(): Promise<string | null> {
    const { store } = this.panel;
    if (!store.isOpen() || this.panel.busy) return null;
    let path: string | null;
    try {
      path = await this.panel.bridge.pickSavePath(exportFileName(store.vaultName));
    } catch (err) {
      toast(T.saveDialogFailed(errorText(err)), 'err', 3600);
      return null;
    }
    if (path === null) return null;
    try {
      const bytes = await store.exportTo(path);
      toast(T.exported(formatSize(bytes), shortPath(path)), 'ok', 4200);
      return path;
    } catch (err) {
      toast(T.exportFailed(errorText(err)), 'err', 4200);
      return null;
    }
  }

  /** Saves and locks the current vault, then points at another file. */
  async openOtherVault(): Promise<void> {
    if (this.panel.busy) {
      toast(T.busy, 'info');
      return;
    }
    let chosen: string | null;
    try {
      chosen = await this.panel.bridge.pickVaultFile();
    } catch (err) {
      toast(T.pickerFailed(errorText(err)), 'err', 3600);
      return;
    }
    if (chosen === null) return;
    const current = this.panel.store.status().path;
    if (current && !samePath(current, chosen)) {
      const go = await confirmDialog({
        title: T.switchTitle,
        body: T.switchBody(chosen, shortPath(current)),
        confirmText: T.switchConfirm,
      });
      if (!go) return;
    }
    await this.switchTo(chosen, T.switchFailed, (info) => T.switched(shortPath(info.path)));
  }

  /** Saves and locks the current vault, then points back at the default location. */
  async useDefaultVault(): Promise<void> {
    if (this.panel.busy) {
      toast(T.busy, 'info');
      return;
    }
    const go = await confirmDialog({
      title: T.defaultTitle,
      body: T.defaultBody,
      confirmText: T.switchConfirm,
    });
    if (!go) return;
    await this.switchTo(null, T.defaultFailed, (info) => T.switchedDefault(shortPath(info.path)));
  }

  /** The switch itself, after the confirmation: a rebuild may have started while it was open. */
  private async switchTo(path: string | null, failure: string, done: (info: VaultInfo) => string): Promise<void> {
    const { store, host } = this.panel;
    if (this.panel.busy) {
      toast(T.busy, 'info');
      return;
    }
    // The switch writes first, and a write that fails would not stop it.
    if (store.isOpen() && host.mayLeave && !(await host.mayLeave())) return;
    let info: VaultInfo;
    try {
      info = await store.switchPath(path);
    } catch (err) {
      toast(T.failed(failure, errorText(err)), 'err', 3600);
      return;
    }
    toast(done(info), 'ok');
    await host.onVaultSwitched();
  }
}
