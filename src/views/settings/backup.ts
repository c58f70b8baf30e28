// The group "备份": the mirror folder and its health, automatic mirroring,
// a backup on demand and how many history versions are kept.
import type { AppConfig, BackupStatus } from '../../host';
import { errorText } from '../../errors';
import { must, showFailure, toast } from '../../ui/dom';
import { formatSize, friendlyTime, shortPath } from '../../ui/format';
import { contextMenu } from '../../ui/menu';
import type { SettingsPanel } from './contract';
import { SETTINGS_TEXTS as T } from './texts';

/** The backup rows for a status; null stands for "not known" (no host yet). */
export interface BackupView {
  pill: string;
  pillClass: 'ok' | 'warn' | 'bad' | null;
  last: string;
}

export function backupView(status: BackupStatus | null, now: Date = new Date()): BackupView {
  if (!status) return { pill: T.none, pillClass: null, last: T.backupReading };
  if (!status.configured) return { pill: T.backupOff, pillClass: 'warn', last: T.none };
  const when = status.lastAt ? friendlyTime(status.lastAt, now) : null;
  if (status.lastError) {
    return {
      pill: status.stale ? T.backupStale : T.backupFailedLast,
      pillClass: 'bad',
      last: T.backupFailedLine(when ?? T.neverSucceeded, status.lastError),
    };
  }
  if (!when) return { pill: T.backupWaiting, pillClass: null, last: T.backupWaitingHint };
  if (status.stale) return { pill: T.backupStale, pillClass: 'bad', last: when };
  return { pill: T.backupOk, pillClass: 'ok', last: when };
}

export class BackupGroup {
  private readonly el = {
    backupPath: must<HTMLElement>('#set-backup-path'),
    backupPick: must<HTMLButtonElement>('#set-backup-pick'),
    backupAuto: must<HTMLInputElement>('#set-backup-auto'),
    backupLast: must<HTMLElement>('#set-backup-last'),
    backupState: must<HTMLElement>('#set-backup-state'),
    backupNow: must<HTMLButtonElement>('#set-backup-now'),
    keep: must<HTMLSelectElement>('#set-keep'),
  };

  // Answers of reads started by broadcasts may come back out of order; only
  // the latest one is drawn.
  private backupSeq = 0;

  constructor(private readonly panel: SettingsPanel) {
    this.el.backupPick.addEventListener('click', () => void this.backupFolderButton());
    this.el.backupAuto.addEventListener('change', () => {
      void panel.patch({ backupAuto: this.el.backupAuto.checked }, T.saveMirrorFailed);
    });
    this.el.backupNow.addEventListener('click', () => void this.backupNow());
    this.el.keep.addEventListener('change', () => {
      const n = Number(this.el.keep.value);
      if (!Number.isFinite(n)) {
        void panel.refresh();
        return;
      }
      void panel.patch({ keepVersions: n }, T.saveKeepFailed);
    });
  }

  showConfig(c: AppConfig): void {
    this.el.backupAuto.checked = c.backupAuto;
    this.renderKeep(c.keepVersions);
  }

  private renderKeep(n: number): void {
    const select = this.el.keep;
    select.querySelector('option[data-custom]')?.remove();
    if (![...select.options].some((o) => Number(o.value) === n)) {
      const option = document.createElement('option');
      option.value = String(n);
      option.dataset.custom = '1';
      option.textContent = T.keepCustom(n);
      select.appendChild(option);
    }
    select.value = String(n);
  }

  /** Re-reads the backup status and shows it; a failed read keeps the rows. */
  async render(): Promise<void> {
    const seq = ++this.backupSeq;
    if (!this.panel.bridge.inHost) {
      this.showBackup(null);
      return;
    }
    let status: BackupStatus;
    try {
      status = await this.panel.bridge.backupStatus();
    } catch {
      return;
    }
    if (seq === this.backupSeq) this.showBackup(status);
  }

  private showBackup(status: BackupStatus | null): void {
    const view = backupView(status);
    const pill = this.el.backupState;
    pill.classList.remove('ok', 'warn', 'bad');
    if (view.pillClass) pill.classList.add(view.pillClass);
    pill.textContent = view.pill;
    showFailure(this.el.backupLast, view.last);
    if (!status) {
      this.el.backupPath.textContent = T.none;
      this.el.backupPath.removeAttribute('title');
      this.el.backupNow.disabled = true;
      return;
    }
    this.el.backupPath.textContent = status.dir ? shortPath(status.dir) : T.noBackupDir;
    this.el.backupPath.title = status.dir ?? T.noBackupDirTip;
    this.el.backupNow.disabled = !status.configured;
    this.el.backupPick.textContent = status.configured ? T.changeBackupDir : T.pickBackupDir;
  }

  private async backupFolderButton(): Promise<void> {
    let dir: string | null;
    try {
      dir = (await this.panel.bridge.backupStatus()).dir;
    } catch {
      dir = this.panel.config?.backupDir ?? null;
    }
    if (!dir) {
      await this.chooseBackupDir();
      return;
    }
    const rect = this.el.backupPick.getBoundingClientRect();
    contextMenu({ x: rect.right - 260, y: rect.bottom + 6 }, [
      { label: T.changeDirItem, onPick: () => void this.chooseBackupDir() },
      { label: T.clearDirItem, onPick: () => void this.setBackupDir(null) },
    ]);
  }

  private async chooseBackupDir(): Promise<void> {
    let dir: string | null;
    try {
      dir = await this.panel.bridge.pickBackupDir();
    } catch (err) {
      toast(T.dirPickerFailed(errorText(err)), 'err', 3600);
      return;
    }
    if (dir === null) return;
    await this.setBackupDir(dir);
  }

  private async setBackupDir(dir: string | null): Promise<void> {
    const saved = await this.panel.patch({ backupDir: dir }, T.saveBackupDirFailed);
    if (saved && dir !== null && this.panel.config?.backupDir === dir) {
      toast(T.backupDirSet(shortPath(dir)), 'ok', 4200);
      await this.firstMirror();
    }
  }

  /**
   * With automatic mirroring on, a newly chosen folder gets its copy now rather
   * than at the next save, so a folder that already holds someone else's file
   * of that name is said at once instead of after the user has moved on.
   */
  private async firstMirror(): Promise<void> {
    if (!this.panel.store.isOpen() || !this.panel.config?.backupAuto) return;
    try {
      const run = await this.panel.bridge.backupRun(false);
      if (run.error) toast(run.error, 'err', 6400);
    } catch (err) {
      toast(T.backupFailed(errorText(err)), 'err', 4200);
    } finally {
      await this.render();
    }
  }

  private async backupNow(): Promise<void> {
    this.el.backupNow.disabled = true;
    try {
      const run = await this.panel.bridge.backupRun(true);
      if (run.error) toast(T.backupFailedSaved(run.error), 'err', 5200);
      else if (run.skipped) toast(run.skipped, 'info');
      else if (run.outcome?.unchanged) toast(T.backupUnchanged, 'info', 3600);
      else if (run.outcome) toast(T.backedUp(formatSize(run.outcome.bytes), shortPath(run.outcome.dest)), 'ok', 3600);
    } catch (err) {
      toast(T.backupFailed(errorText(err)), 'err', 4200);
    } finally {
      this.el.backupNow.disabled = !this.panel.config?.backupDir;
      await this.render();
    }
  }
}
