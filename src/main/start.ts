// The start: the engine's probe and install, the host's events (lock, menu,
// window activity), then the acceptance branch, the development unlock or the
// unlock view, and on every normal start the self-check and its report.
import { devUnlock } from './dev-switches';
import { selfCheck } from './self-check';
import { followInputSource } from './activity';
import type { AcceptanceStart, Screens, Shell } from './contracts';
import type { LeaveQuestions } from './leave-questions';
import type { Locking } from './locking';
import { errorText } from '../errors';
import { APP_TEXTS } from './texts';

export interface StartParts {
  shell: Shell;
  screens: Screens;
  locking: Locking;
  questions: LeaveQuestions;
  acceptance?: () => Promise<AcceptanceStart>;
  signal?: AbortSignal;
}

export async function start(parts: StartParts): Promise<void> {
  const { shell, screens, locking, questions } = parts;
  const { store, host, engine, unlock } = shell;
  const flagsAsked = host.devFlags();

  // The install comes before any unlock or create can run. It needs nothing
  // of the self-test (in the program every derivation runs in the host), so
  // the self-test of the page's own Argon2 module runs beside the rest of
  // the start instead of in front of the first paint.
  let engineInfo: unknown = null;
  let selfTest: Promise<number | null> = Promise.resolve(null);
  const engineFailed = (err: unknown): null => {
    // Every later unlock or create fails with the engine's own message.
    host.reportError(APP_TEXTS.engineFailed(errorText(err)));
    return null;
  };
  try {
    engineInfo = engine.describe();
    engine.install();
    selfTest = engine.selfTest().catch(engineFailed);
  } catch (err) {
    engineFailed(err);
  }

  // Before the acceptance branch, so that its run can see a lock event arrive.
  void host.listenLock(locking.onAutoLock);
  // Command-comma and Command-L exist only as the menu's key equivalents.
  void host.listenMenu((action) => {
    if (action === 'settings') {
      if (screens.appActive()) screens.setSettingsOpen(!screens.isSettingsOpen());
    } else if (action === 'lock') {
      if (store.isOpen()) void questions.requestLock();
    } else if (action === 'quit') void questions.requestQuit();
  });
  followInputSource(host, parts.signal);

  const flags = await flagsAsked;
  if (flags.includes('accept') && parts.acceptance) {
    await selfTest;
    const runBranch = await parts.acceptance();
    await runBranch({ store, vault: shell.vault, settings: shell.settings, showVault: screens.enterApp });
    return;
  }

  if (flags.includes('unlocked')) {
    await devUnlock(shell, flags);
  } else {
    screens.paintLock();
    await unlock.prepare();
  }

  // On every normal start; it ends in the state the start should end in.
  const report = await selfCheck(shell, flags, engineInfo, selfTest);
  await host.reportBoot(JSON.stringify(report, null, 2));
}
