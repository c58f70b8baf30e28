// The group "备份": the mirror folder and its health, automatic mirroring,
// a backup on demand and how many history versions are kept.
import type { AppConfig, BackupStatus } from '../../host';
import { must, showFailure } from '../../ui/dom';
import { friendlyTime, shortPath } from '../../ui/format';
import { contextMenu } from '../../ui/menu';
import type { SettingsHooks } from './contract';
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
  // A copy the folder has not answered is still being written: not failed yet.
  if (status.pending && status.lastError) {
    return { pill: T.backupPending, pillClass: 'warn', last: T.backupFailedLine(when ?? T.neverSucceeded, status.lastError) };
  }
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

  /** The folder of the settings last shown: "立即备份" follows it after a run. */
  private backupDir: string | null = null;

  constructor(private readonly hooks: SettingsHooks) {
    this.el.backupPick.addEventListener('click', () => hooks.backupFolder());
    this.el.backupAuto.addEventListener('change', () => hooks.backupAutoChanged(this.el.backupAuto.checked));
    this.el.backupNow.addEventListener('click', () => hooks.backupNow());
    this.el.keep.addEventListener('change', () => hooks.keepChanged(Number(this.el.keep.value)));
  }

  showConfig(c: AppConfig): void {
    this.backupDir = c.backupDir;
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

  showBackup(status: BackupStatus | null): void {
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

  holdBackupNow(on: boolean): void {
    this.el.backupNow.disabled = on || !this.backupDir;
  }

  offerBackupFolder(): void {
    const rect = this.el.backupPick.getBoundingClientRect();
    contextMenu({ x: rect.right - 260, y: rect.bottom + 6 }, [
      { label: T.changeDirItem, onPick: () => this.hooks.chooseBackupDir() },
      { label: T.clearDirItem, onPick: () => this.hooks.clearBackupDir() },
    ]);
  }
}
