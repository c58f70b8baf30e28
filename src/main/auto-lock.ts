// The one owner of the host's auto-lock: armed while a vault is open (with the
// settings of the moment, and the pasteboard's clearing delay beside it),
// disarmed when it closes, held while the store rebuilds the file, and told
// the settings the user changes.
import type { LockHold } from '../vault/store';
import type { AppContext } from './contracts';
import { errorText } from '../errors';
import { APP_TEXTS } from './texts';

export interface AutoLock extends LockHold {
  /** The running service takes changed settings; also while no vault is open, so the next arming uses them. */
  configure(minutes: number, lockOnSleep: boolean): Promise<void>;
}

export function createAutoLock(ctx: Pick<AppContext, 'store' | 'host'>): AutoLock {
  const { store, host } = ctx;
  let armed = false;

  async function arm(): Promise<void> {
    const config = await host.settingsGet();
    await host.lockArm(config.autoLockMinutes, config.lockOnSleep);
    // The host's clearing delay would otherwise stay at its start value.
    await host.clipboardConfigure(config.clipboardClearSeconds);
  }

  store.subscribe(() => {
    const open = store.isOpen();
    if (open === armed) return;
    armed = open;
    if (!open) {
      // Every way of leaving a vault clears a copied secret at once.
      void host.lockDisarm();
      void host.clipboardClearNow();
      return;
    }
    if (!host.IN_HOST) return;
    arm().catch((err: unknown) => host.reportError(APP_TEXTS.autoLockFailed(errorText(err))));
  });

  const lock: AutoLock = {
    async pause() {
      await host.lockDisarm();
    },
    async resume() {
      // A vault locked meanwhile stays disarmed. The settings are read afresh:
      // a copy from before may be missing, and arming with 0 would switch the
      // auto-lock off unnoticed. A missing auto-lock must not hide the
      // rebuild's own outcome, so failures are ignored.
      if (!armed) return;
      try {
        const config = await host.settingsGet();
        await host.lockArm(config.autoLockMinutes, config.lockOnSleep);
      } catch {
        // see above
      }
    },
    async configure(minutes, lockOnSleep) {
      await host.lockConfigure(minutes, lockOnSleep);
    },
  };
  store.holdLockWith(lock);
  return lock;
}
