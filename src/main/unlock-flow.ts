// The unlock flow: what the unlock and create cards ask for, done. It reads
// the location (probe, recovery copies, the default place), has the file
// read and the key derivation's memory made ready while the password is
// typed, opens or creates the vault through the store, words the failures
// and hands the open vault to the app. The view only shows and reports; the
// turn of each attempt is counted here, so that an outcome that comes after
// a cancel, a lock or a fresh card is dropped.
import { mark } from '../marks';
import { errorText } from '../errors';
import {
  IN_HOST,
  pickNewVaultPath,
  pickVaultFile,
  revealInFinder,
  vaultDefaultPath,
  vaultInfo,
  vaultRecoveries,
  type VaultInfo,
} from '../host';
import { cancelDerivation, headProblem } from '../vault/kdbx-session';
import { sessionFailureText, VaultFormatError } from '../vault/session';
import { samePath } from '../paths';
import type { VaultStore } from '../vault/store';
import { formatSize, shortPath } from '../ui/format';
import { UNLOCK_TEXTS, type CreateValues, type MessageKind, type UnlockCardApi, type UnlockHooks } from '../views/unlock';
import type { UnlockApi } from './contracts';

/** What the flow asks of the host; tests pass their own. */
export interface UnlockHost {
  readonly inHost: boolean;
  vaultDefaultPath(): Promise<string>;
  pickVaultFile(): Promise<string | null>;
  pickNewVaultPath(defaultPath: string): Promise<string | null>;
  revealInFinder(path: string): Promise<void>;
  /** The recovery copies in the data folder, newest first. */
  vaultRecoveries(): Promise<string[]>;
  /** Aborts a running key derivation; true when one was running. */
  cancelDerivation(): boolean;
  /** What is at a location, leaving the store's current vault as it is. */
  vaultInfo(path: string): Promise<VaultInfo>;
}

export const UNLOCK_BRIDGE: UnlockHost = {
  inHost: IN_HOST,
  vaultDefaultPath,
  pickVaultFile,
  pickNewVaultPath,
  revealInFinder,
  vaultRecoveries,
  cancelDerivation,
  vaultInfo,
};

export type UnlockStore = Pick<
  VaultStore,
  'probe' | 'open' | 'readAhead' | 'prepareKeyAgain' | 'warmUp' | 'create' | 'switchPath' | 'status' | 'isOpen' | 'close'
>;

export interface UnlockFlowParts {
  /** Builds the cards over the hooks the flow answers. */
  view(hooks: UnlockHooks): UnlockCardApi;
  store: UnlockStore;
  host?: UnlockHost;
  /** A vault was opened or created. */
  onUnlocked(): void;
}

/**
 * The host holds the prepared memory for two minutes; typing after a longer
 * wait asks again, so the memory is ready by the time the password is.
 */
export const PREPARE_AGAIN_MS = 60_000;

/**
 * While the password is typed, the code of an unlock is run over a small
 * made-up vault at most this often, each time after the keystroke's own turn.
 */
export const WARM_UP_EVERY_MS = 150;

/** How long after a look at the location that failed the next one starts. */
export const LOOK_AGAIN_MS = 2000;

/** How many numbered names beside a taken one are tried before it is offered anyway (and refused with a reason). */
const FREE_NAME_TRIES = 99;

/** `path` when nothing is there, else the first free of "vault-2.kdbx", "vault-3.kdbx", … beside it. */
export async function freeVaultPath(path: string, taken: (path: string) => Promise<boolean>): Promise<string> {
  const slash = path.lastIndexOf('/') + 1;
  const name = path.slice(slash);
  const dot = name.toLowerCase().endsWith('.kdbx') ? name.length - '.kdbx'.length : name.length;
  for (let n = 1; n <= FREE_NAME_TRIES; n += 1) {
    const candidate = n === 1 ? path : `${path.slice(0, slash)}${name.slice(0, dot)}-${n}${name.slice(dot)}`;
    if (!(await taken(candidate))) return candidate;
  }
  return path;
}

function detailOf(err: unknown): string {
  return err instanceof VaultFormatError ? err.detail ?? '' : '';
}

/** Why the file at the location cannot be a vault, as far as its kind and first bytes tell; null when it may be one. */
export function refusalOf(info: VaultInfo): string | null {
  if (!info.exists) return null;
  if (info.kind === 'folder') return UNLOCK_TEXTS.isFolder;
  if (info.kind === 'other') return UNLOCK_TEXTS.notAFile;
  return headProblem(info.head);
}

/** The vault row: the short path, with the size of a file (a folder's size says nothing about a vault). */
function rowOf(info: VaultInfo): string {
  return info.exists && info.kind !== 'folder' ? `${shortPath(info.path)} · ${formatSize(info.size)}` : shortPath(info.path);
}

export function createUnlockFlow(parts: UnlockFlowParts): UnlockApi {
  const { store, onUnlocked } = parts;
  const host = parts.host ?? UNLOCK_BRIDGE;

  let pendingNotice: { text: string; kind: MessageKind } | null = null;
  /** Why the file at the current location cannot be unlocked. */
  let refusal: string | null = null;
  /** The vault the unlock card is for ('' when none), and when its derivation's memory was last asked for. */
  let vaultPath = '';
  let preparedAt = -Infinity;
  /** The warm-up due after the last keystroke, while one is. */
  let warming: ReturnType<typeof setTimeout> | null = null;
  /** Bumped by every unlock attempt, cancel, hold and prepare: an outcome for an older number is stale. */
  let attempt = 0;
  /** Settles (never rejects) when the last unlock attempt has settled. */
  let inflight: Promise<void> | null = null;

  const view = parts.view({
    unlock: (password) => void unlock(password),
    cancel,
    create: (values) => void create(values),
    typed() {
      prepareDerivation(false);
      warmSoon();
    },
    switchVault: () => void switchVault(),
    newVault: () => void showCreateCard(true),
    pickLocation: (from) => void pickLocation(from),
    reveal: () => void reveal(),
  });

  // ------------------------------------------------------------ the card

  /** Shows the card that fits the current location. Never throws. */
  async function prepare(): Promise<void> {
    const turn = ++attempt;
    view.reset();
    refusal = null;
    // A lock's words stand while the location is read: a disk that does not
    // answer would leave the card blank until the look gives up.
    if (pendingNotice !== null) view.say('shown', pendingNotice.text, pendingNotice.kind);

    if (!host.inHost) {
      view.showPreview();
    } else {
      vaultPath = '';
      // The card shows while it is prepared: an unlock may start meanwhile,
      // and then its progress and its outcome are what the card shows.
      const unlocking = () => attempt !== turn;
      try {
        const info = await store.probe();
        // The look at the current vault names the default place too.
        view.showDefaultLocation(info.defaultPath ?? (await host.vaultDefaultPath()));
        refusal = refusalOf(info);
        // Only a file that can be a vault has a key derivation to get ready for.
        vaultPath = info.exists && refusal === null ? info.path : '';
        prepareDerivation(true);
        // The file's bytes while the password is typed, and with them the
        // derivation's memory made ready.
        if (vaultPath && !unlocking()) store.readAhead();
        view.showFacts({ row: rowOf(info), hasVault: info.exists, refusal, canReveal: info.exists && info.path !== '' });
        // Offer to create the vault exactly where the user pointed.
        if (!info.exists) view.showLocation(info.path);
        if (!unlocking()) view.showCard(!info.exists);
        // Also at a start after the program ended: the copy stays until the user deals with it.
        if (pendingNotice === null) pendingNotice = await recoveryNotice(info.path);
      } catch (err) {
        // Not known whether a file stands there (a disk that does not
        // answer): the unlock card, which says so, is where the create
        // card's way back leads, not a dialog asking for another vault.
        view.showFacts({ row: UNLOCK_TEXTS.unknownPath, hasVault: true, refusal: null, canReveal: false });
        if (!unlocking()) {
          view.showCard(false);
          view.say('unlock', errorText(err));
          awaitAnswer(turn, pendingNotice);
        }
      }
      if (unlocking()) {
        pendingNotice = null;
        return;
      }
    }

    // What is wrong with the file stays on the line; a lock reason would only hide it.
    if (pendingNotice !== null && refusal === null) view.say('shown', pendingNotice.text, pendingNotice.kind);
    pendingNotice = null;
  }

  /**
   * The location could not be read (a disk that does not answer): it is
   * looked at again, one look at a time, until it answers, while the card
   * is not prepared again nor an unlock tried. The card then shows the
   * location, with the words it showed besides the failed look: prepared
   * anew, or, when someone is typing into it, with what was typed kept.
   */
  function awaitAnswer(turn: number, notice: { text: string; kind: MessageKind } | null): void {
    const current = () => attempt === turn;
    void (async () => {
      for (;;) {
        await new Promise((resolve) => setTimeout(resolve, LOOK_AGAIN_MS));
        if (!current()) return;
        let info: VaultInfo;
        try {
          info = await store.probe();
        } catch {
          continue;
        }
        if (!current()) return;
        if (!view.inUse) {
          if (pendingNotice === null) pendingNotice = notice;
          await prepare();
          return;
        }
        refusal = refusalOf(info);
        vaultPath = info.exists && refusal === null ? info.path : '';
        if (vaultPath) store.readAhead();
        view.showFacts({ row: rowOf(info), hasVault: info.exists, refusal, canReveal: info.exists && info.path !== '' });
        if (view.shown === 'unlock') view.say('unlock', notice?.text ?? '', notice?.kind ?? 'info');
        return;
      }
    })();
  }

  async function recoveryNotice(current: string): Promise<{ text: string; kind: MessageKind } | null> {
    let copies: string[];
    try {
      copies = (await host.vaultRecoveries()).filter((p) => !samePath(p, current));
    } catch {
      return null;
    }
    return copies.length > 0 ? { text: UNLOCK_TEXTS.recoveries(copies.length, copies[0]!), kind: 'info' } : null;
  }

  /**
   * The derivation's memory: asked for by the read ahead when the card
   * shows, and again here on typing after a while.
   */
  function prepareDerivation(shown: boolean): void {
    if (!host.inHost || !vaultPath) return;
    const now = performance.now();
    if (!shown && now - preparedAt < PREPARE_AGAIN_MS) return;
    preparedAt = now;
    if (!shown) store.prepareKeyAgain();
  }

  /** While the password is typed: one warm-up at a time, after the keystroke's frame. */
  function warmSoon(): void {
    if (warming !== null || !vaultPath) return;
    warming = setTimeout(() => {
      warming = null;
      if (!view.busy) store.warmUp();
    }, WARM_UP_EVERY_MS);
  }

  /** true: the create card as "新建密码库…" enters it; false: the unlock card. */
  async function showCreateCard(create: boolean): Promise<void> {
    if (!create) {
      view.showCard(false);
      return;
    }
    // The unlock card only shows where a vault already exists, and creating
    // there would be refused: the default location is the sensible start,
    // under a name that nothing holds yet.
    let path: string;
    try {
      path = await freeVaultPath(await host.vaultDefaultPath(), async (p) => (await host.vaultInfo(p)).exists);
    } catch {
      path = store.status().path;
    }
    view.showLocation(path);
    view.showCard(true);
  }

  // ------------------------------------------------------------ unlocking

  async function unlock(password: string): Promise<void> {
    view.say('unlock', '');
    view.setBusy(true, 'unlock');
    const token = ++attempt;
    const previous = inflight;
    const run = (async () => {
      // A cancelled attempt may still be finishing; two opens at once would
      // race for the store's session.
      if (previous) await previous;
      if (token !== attempt) return false;
      await store.open(password);
      if (token !== attempt) {
        // Cancelled, but the derivation had already finished: honour the cancel.
        if (store.isOpen()) store.close();
        return false;
      }
      return true;
    })();
    inflight = run.then(
      () => undefined,
      () => undefined,
    );

    let opened: boolean;
    try {
      opened = await run;
    } catch (err) {
      if (token !== attempt) return;
      view.unlockFailed(sessionFailureText(err), detailOf(err));
      // The bytes were used up; the next try gets its own.
      store.readAhead();
      return;
    }
    if (!opened) return;
    view.unlocked();
    mark('unlocked');
    onUnlocked();
  }

  /** The "取消" button: the card is usable at once; the abandoned attempt's outcome is dropped. */
  function cancel(): void {
    host.cancelDerivation();
    attempt += 1;
    view.unlockCancelled();
  }

  // ------------------------------------------------------------ creating

  async function create(values: CreateValues): Promise<void> {
    view.say('create', '');
    view.setBusy(true, 'create');
    try {
      await store.create(values);
    } catch (err) {
      view.setBusy(false, 'create');
      view.say('create', sessionFailureText(err), 'err', detailOf(err));
      return;
    }
    view.created();
    onUnlocked();
  }

  // ------------------------------------------------------------ the location

  async function switchVault(): Promise<void> {
    let picked: string | null;
    try {
      picked = await host.pickVaultFile();
    } catch (err) {
      view.say('shown', UNLOCK_TEXTS.pickerFailed(errorText(err)));
      return;
    }
    if (picked === null) return;
    let exists: boolean;
    try {
      exists = (await store.switchPath(picked)).exists;
    } catch (err) {
      view.say('shown', errorText(err));
      return;
    }
    await prepare();
    if (refusal !== null) return;
    if (exists) view.say('unlock', UNLOCK_TEXTS.switched(shortPath(picked)), 'info');
    else view.say('create', UNLOCK_TEXTS.noVaultHere, 'info');
  }

  async function reveal(): Promise<void> {
    const path = store.status().path;
    if (path === '') return;
    try {
      await host.revealInFinder(path);
    } catch (err) {
      view.say('unlock', UNLOCK_TEXTS.revealFailed(errorText(err)));
    }
  }

  async function pickLocation(from: string): Promise<void> {
    let picked: string | null;
    try {
      picked = await host.pickNewVaultPath(from);
    } catch (err) {
      view.say('create', UNLOCK_TEXTS.pickerFailed(errorText(err)));
      return;
    }
    if (picked === null) return;
    view.showLocation(picked);
    view.say('create', '');
  }

  return {
    prepare,
    hold(writing = true) {
      attempt += 1;
      view.hold(writing);
    },
    notice(text, kind = 'info') {
      pendingNotice = { text, kind };
    },
    amend(text, kind = 'info') {
      // Still due: the card shows this one instead when it is ready.
      if (pendingNotice !== null) pendingNotice = { text, kind };
      else if (!view.inUse) {
        // The card is read again with it: what the disk held back (the
        // vault's row) may be there now.
        pendingNotice = { text, kind };
        void prepare();
      }
    },
    showCreateCard,
    get inUse() {
      return view.inUse;
    },
    measureCreateCard: (measure) => view.measureCreateCard(measure),
    get elements() {
      return view.elements;
    },
  };
}
