// The settings record behind the panel: read from the settings file, and
// changed a setting at a time. A patch carries only the keys that changed,
// so values the host writes by itself (the backup time and error) are never
// overwritten by an old copy; the controls never show a value the file does
// not hold. The running services follow what the user chose: the auto-lock
// through its one owner, the pasteboard's clearing here.
import type { SettingsPatch } from '../host';
import { errorText } from '../errors';
import { toast } from '../ui/dom';
import { SETTINGS_TEXTS as T } from '../views/settings';
import type { SettingsContext, SettingsHost } from './contracts';

export interface SettingsChanges {
  /** Reads the settings anew and shows them; false when the read failed, which is said. */
  read(): Promise<boolean>;
  /** Writes one setting; false when it was not saved. */
  patch(keys: SettingsPatch, hint: string): Promise<boolean>;
  autoLock(minutes: number, lockOnSleep: boolean): Promise<void>;
  clipboard(seconds: number): Promise<void>;
  backupAuto(on: boolean): Promise<void>;
  keep(versions: number): Promise<void>;
}

export function createSettingsChanges(ctx: SettingsContext, configureLock: SettingsHost['configureLock']): SettingsChanges {
  const { bridge, panel } = ctx;

  async function patch(keys: SettingsPatch, hint: string): Promise<boolean> {
    if (!bridge.inHost) {
      toast(T.noHostSettings, 'info');
      return false;
    }
    try {
      ctx.config = await bridge.settingsUpdate(keys);
    } catch (err) {
      toast(T.failed(hint, errorText(err)), 'err', 3600);
      // The controls must never show a value the file does not hold.
      await ctx.refresh();
      return false;
    }
    panel.showConfig(ctx.config);
    await ctx.readBackup();
    return true;
  }

  /** Tells a running service the new value, also after a failed save: it follows what the user chose. */
  async function tell(service: () => Promise<unknown>, failed: (err: string) => string): Promise<void> {
    try {
      await service();
    } catch (err) {
      bridge.reportError(failed(errorText(err)));
    }
  }

  return {
    async read() {
      try {
        ctx.config = await bridge.settingsGet();
      } catch (err) {
        toast(T.readFailed(errorText(err)), 'err');
        return false;
      }
      panel.showConfig(ctx.config);
      return true;
    },
    patch,
    async autoLock(minutes, lockOnSleep) {
      if (!bridge.inHost) {
        toast(T.noHostSettings, 'info');
        return;
      }
      await patch({ autoLockMinutes: minutes, lockOnSleep }, T.saveAutoLockFailed);
      await tell(() => configureLock(minutes, lockOnSleep), T.syncAutoLockFailed);
    },
    async clipboard(seconds) {
      if (!bridge.inHost) {
        toast(T.noHostSettings, 'info');
        return;
      }
      await patch({ clipboardClearSeconds: seconds }, T.saveClipboardFailed);
      await tell(() => bridge.clipboardConfigure(seconds), T.syncClipboardFailed);
    },
    async backupAuto(on) {
      await patch({ backupAuto: on }, T.saveMirrorFailed);
    },
    async keep(versions) {
      if (!Number.isFinite(versions)) {
        await ctx.refresh();
        return;
      }
      await patch({ keepVersions: versions }, T.saveKeepFailed);
    },
  };
}
