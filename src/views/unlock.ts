// The first screen, and the one every lock and every switch of vault returns
// to: the unlock card when a vault file exists at the current location, the
// create card when none does. A missing file is the normal first start, never
// an error. Key derivation takes about a second, so a progress bar runs for
// the whole wait and the card never looks frozen.
import { mark } from '../marks';
import { errorText } from '../errors';
import {
  argon2Prepare,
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
import { DEFAULT_PRESET, PRESET_NAMES, type PresetName } from '../vault/kdf';
import { sessionFailureText, VaultFormatError } from '../vault/session';
import { samePath, type VaultStore } from '../vault/store';
import { confirmDialog } from '../ui/modal';
import { isComposing, must, showFailure } from '../ui/dom';
import { formatSize, shortPath } from '../ui/format';
import { contextMenu, type MenuItem } from '../ui/menu';
import { passwordScore, weaknessOf } from '../ui/password';
import { SHARED_TEXTS, weakPasswordQuestion } from '../ui/texts';
import { REVEAL_LABEL, revealFailed } from '../shell/platform';

/** What the view asks of the host; tests pass their own. */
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
  /** Has the memory of the vault's key derivation made ready (a hint, never awaited). */
  argon2Prepare(path: string): void;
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
  argon2Prepare,
  vaultInfo,
};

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

export type UnlockStore = Pick<VaultStore, 'probe' | 'open' | 'readAhead' | 'warmUp' | 'create' | 'switchPath' | 'status' | 'isOpen' | 'close'>;

export const UNLOCK_TEXTS = {
  reading: '读取中…',
  locking: '正在写入最后的改动…',
  preview: '浏览器预览 · 数据不落盘',
  previewPassword: 'glimmer',
  previewHint: '预览模式：直接解锁',
  unknownPath: '—',
  backToUnlock: '返回解锁',
  switchVault: '切换密码库',
  noPassword: SHARED_TEXTS.noPassword,
  noName: '请输入库名',
  mismatch: '两次输入的主密码不一致',
  pwHint: '至少 12 位，用一句你记得住的话',
  menuSwitch: '切换密码库…',
  menuCreate: '新建密码库…',
  menuReveal: REVEAL_LABEL,
  pickerFailed: SHARED_TEXTS.pickerFailed,
  switched: (path: string) => `已切换到 ${path}，请输入它的主密码`,
  noVaultHere: '这个位置还没有库，会在这里新建',
  locationHint: '库文件会直接落在你选的这个位置，只保存在本机',
  revealFailed,
  cancelled: '已取消',
  recoveries: (count: number, newest: string) => (count > 1
    ? `数据文件夹里有 ${count} 份恢复副本，最新的一份：${newest}。里面是当时没能写进库文件的改动，可以用“切换密码库…”打开`
    : `数据文件夹里有一份恢复副本：${newest}。里面是当时没能写进库文件的改动，可以用“切换密码库…”打开`),
  isFolder: '这个位置是一个文件夹，不是库文件',
  notAFile: '这个位置不是普通文件，不能当库文件打开',
  /** Said at once, before any password: the row above still switches or creates. */
  refused: (why: string) => `${why}。点上面的“当前库”可以切换或新建密码库`,
} as const;

type Card = 'unlock' | 'create';

/** Errors are written in the danger colour; remarks ("已取消", "已切换到 …") are not. */
export type MessageKind = 'err' | 'info';

/** Writes a card's message line; the system's words of a failure and `detail` (a library's own words) go only into its tooltip. */
function say(line: HTMLElement, text: string, kind: MessageKind = 'err', detail = ''): void {
  showFailure(line, text, detail);
  line.classList.toggle('is-info', kind === 'info');
}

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

function isPreset(value: string): value is PresetName {
  return (PRESET_NAMES as readonly string[]).includes(value);
}

export class UnlockView {
  private readonly lockCard: HTMLElement;
  private readonly lockVault: HTMLButtonElement;
  private readonly lockPath: HTMLElement;
  private readonly lockPw: HTMLInputElement;
  private readonly lockSubmit: HTMLButtonElement;
  private readonly lockMsg: HTMLElement;
  private readonly lockBar: HTMLElement;
  private readonly lockCancel: HTMLButtonElement;
  private readonly createCard: HTMLElement;
  private readonly newName: HTMLInputElement;
  private readonly newLoc: HTMLElement;
  private readonly newLocPick: HTMLButtonElement;
  private readonly newLocHint: HTMLElement;
  private readonly newPw: HTMLInputElement;
  private readonly newPw2: HTMLInputElement;
  private readonly newPwFill: HTMLElement;
  private readonly newPwHint: HTMLElement;
  private readonly newPreset: HTMLSelectElement;
  private readonly newSubmit: HTMLButtonElement;
  private readonly newMsg: HTMLElement;
  private readonly newBar: HTMLElement;
  private readonly newFoot: HTMLElement;
  private readonly newBack: HTMLButtonElement;

  private createPath = '';
  private defaultPath = '';
  private busy = false;
  private pendingNotice: { text: string; kind: MessageKind } | null = null;
  private hasVault = false;
  /** Why the file at the current location cannot be unlocked, known before a password is asked for. */
  private refusal: string | null = null;
  /** The vault the unlock card is for ('' when none), and when its derivation's memory was last asked for. */
  private vaultPath = '';
  private preparedAt = -Infinity;
  /** The warm-up due after the last keystroke, while one is. */
  private warming: ReturnType<typeof setTimeout> | null = null;
  /** Bumped by every unlock attempt, cancel and prepare: an outcome for an older number is stale. */
  private attempt = 0;
  /** Settles (never rejects) when the last unlock attempt has settled. */
  private inflight: Promise<void> | null = null;
  /** A key or a click reached a card since the last `prepare`. */
  private touched = false;

  constructor(
    private readonly store: UnlockStore,
    private readonly onUnlocked: () => void,
    private readonly host: UnlockHost = UNLOCK_BRIDGE,
  ) {
    this.lockCard = must('#lock-card');
    this.lockVault = must('#lock-vault') as HTMLButtonElement;
    this.lockPath = must('#lock-path');
    this.lockPw = must('#lock-pw') as HTMLInputElement;
    this.lockSubmit = must('#lock-submit') as HTMLButtonElement;
    this.lockMsg = must('#lock-msg');
    this.lockBar = must('#lock-bar');
    this.lockCancel = must('#lock-cancel') as HTMLButtonElement;
    this.createCard = must('#lock-create');
    this.newName = must('#new-name') as HTMLInputElement;
    this.newLoc = must('#new-loc');
    this.newLocPick = must('#new-loc-pick') as HTMLButtonElement;
    this.newLocHint = must('#new-loc-hint');
    this.newPw = must('#new-pw') as HTMLInputElement;
    this.newPw2 = must('#new-pw2') as HTMLInputElement;
    this.newPwFill = must('#new-pw-meter > i');
    this.newPwHint = must('#new-pw-hint');
    this.newPreset = must('#new-preset') as HTMLSelectElement;
    this.newSubmit = must('#new-submit') as HTMLButtonElement;
    this.newMsg = must('#new-msg');
    this.newBar = must('#new-bar');
    this.newFoot = must('#new-foot');
    this.newBack = must('#new-back') as HTMLButtonElement;
    this.wire();
  }

  private wire(): void {
    for (const card of [this.lockCard, this.createCard]) {
      for (const type of ['keydown', 'pointerdown', 'input']) {
        card.addEventListener(type, () => {
          this.touched = true;
        }, { capture: true });
      }
    }
    this.lockSubmit.addEventListener('click', () => void this.unlock());
    this.lockPw.addEventListener('input', () => {
      this.prepareDerivation(false);
      this.warmSoon();
    });
    this.lockPw.addEventListener('keydown', (ev) => {
      if (isComposing(ev)) return;
      if (ev.key === 'Enter') {
        ev.preventDefault();
        void this.unlock();
      }
    });
    this.lockCancel.addEventListener('click', () => this.cancelUnlock());
    this.lockVault.addEventListener('click', () => this.openVaultMenu());

    this.newSubmit.addEventListener('click', () => void this.createVault());
    for (const field of [this.newName, this.newPw, this.newPw2]) {
      field.addEventListener('keydown', (ev) => {
        // The name is usually Chinese: Enter there mostly confirms a candidate.
        if (isComposing(ev)) return;
        if (ev.key === 'Enter') {
          ev.preventDefault();
          void this.createVault();
        }
      });
    }
    this.newPw.addEventListener('input', () => this.updateMeter());
    this.newLocPick.addEventListener('click', () => void this.pickLocation());
    this.newBack.addEventListener('click', () => {
      if (this.hasVault) this.showCreate(false);
      else void this.openOther();
    });
  }

  // ------------------------------------------------------------ routing

  /** Shows the card that fits the current location. Never throws. */
  async prepare(): Promise<void> {
    const turn = ++this.attempt;
    this.touched = false;
    this.setBusy(false, 'unlock');
    this.lockVault.disabled = false;
    this.lockPw.value = '';
    say(this.lockMsg, '');
    this.lockPath.textContent = UNLOCK_TEXTS.reading;
    this.refusal = null;

    if (!this.host.inHost) {
      this.lockPath.textContent = UNLOCK_TEXTS.preview;
      this.showCreate(false);
      this.lockPw.value = UNLOCK_TEXTS.previewPassword;
      say(this.lockMsg, UNLOCK_TEXTS.previewHint, 'info');
    } else {
      this.vaultPath = '';
      // The card shows while it is prepared: an unlock may start meanwhile,
      // and then its progress and its outcome are what the card shows.
      const unlocking = () => this.attempt !== turn;
      try {
        this.defaultPath = await this.host.vaultDefaultPath();
        const info = await this.store.probe();
        this.hasVault = info.exists;
        this.refusal = refusalOf(info);
        // Only a file that can be a vault has a key derivation to get ready for.
        this.vaultPath = info.exists && this.refusal === null ? info.path : '';
        this.prepareDerivation(true);
        // The file's bytes while the password is typed.
        if (this.vaultPath && !unlocking()) this.store.readAhead();
        // A folder's size says nothing about a vault.
        this.lockPath.textContent = info.exists && info.kind !== 'folder'
          ? `${shortPath(info.path)} · ${formatSize(info.size)}`
          : shortPath(info.path);
        // Offer to create the vault exactly where the user pointed.
        if (!info.exists) this.createPath = info.path;
        if (!unlocking()) this.showCreate(!info.exists);
        // Also at a start after the program ended: the copy stays until the user deals with it.
        if (this.pendingNotice === null) this.pendingNotice = await this.recoveryNotice(info.path);
      } catch (err) {
        this.lockPath.textContent = UNLOCK_TEXTS.unknownPath;
        if (!unlocking()) {
          this.showCreate(false);
          say(this.lockMsg, errorText(err));
        }
      }
      if (unlocking()) {
        this.pendingNotice = null;
        return;
      }
    }

    // What is wrong with the file stays on the line; a lock reason would only hide it.
    if (this.pendingNotice !== null && this.refusal === null) {
      const target = this.createCard.classList.contains('hidden') ? this.lockMsg : this.newMsg;
      say(target, this.pendingNotice.text, this.pendingNotice.kind);
    }
    this.pendingNotice = null;
  }

  private async recoveryNotice(current: string): Promise<{ text: string; kind: MessageKind } | null> {
    let copies: string[];
    try {
      copies = (await this.host.vaultRecoveries()).filter((p) => !samePath(p, current));
    } catch {
      return null;
    }
    return copies.length > 0 ? { text: UNLOCK_TEXTS.recoveries(copies.length, copies[0]!), kind: 'info' } : null;
  }

  /** Asks for the derivation's memory: when the card shows, and again on typing after a while. */
  private prepareDerivation(shown: boolean): void {
    if (!this.host.inHost || !this.vaultPath) return;
    const now = performance.now();
    if (!shown && now - this.preparedAt < PREPARE_AGAIN_MS) return;
    this.preparedAt = now;
    this.host.argon2Prepare(this.vaultPath);
  }

  /** While the password is typed: one warm-up at a time, after the keystroke's frame. */
  private warmSoon(): void {
    if (this.warming !== null || !this.vaultPath) return;
    this.warming = setTimeout(() => {
      this.warming = null;
      if (!this.busy) this.store.warmUp();
    }, WARM_UP_EVERY_MS);
  }

  /** The parts the start-up check looks at on screen. */
  get elements(): { createCard: HTMLElement } {
    return { createCard: this.createCard };
  }

  /** Until the next `prepare`: the session the card would open is still being written. */
  hold(): void {
    this.attempt += 1;
    this.setBusy(true, 'none');
    this.lockVault.disabled = true;
    this.lockPw.value = '';
    this.showCreate(false);
    say(this.lockMsg, UNLOCK_TEXTS.locking, 'info');
  }

  /** Someone has typed or clicked on the cards since they were last prepared, or an unlock runs. */
  get inUse(): boolean {
    return this.touched || this.busy;
  }

  /**
   * Lays the create card out at the default location, for `measure` to
   * read, and puts both cards back before returning: nothing is painted and
   * no key arrives in between, and neither card's fields change.
   */
  measureCreateCard<T>(measure: (card: HTMLElement) => T): T {
    const lockHidden = this.lockCard.classList.contains('hidden');
    const createHidden = this.createCard.classList.contains('hidden');
    this.lockCard.classList.add('hidden');
    this.createCard.classList.remove('hidden');
    if (this.defaultPath !== '' && createHidden) {
      this.createPath = this.defaultPath;
      this.renderLocation();
    }
    try {
      return measure(this.createCard);
    } finally {
      this.lockCard.classList.toggle('hidden', lockHidden);
      this.createCard.classList.toggle('hidden', createHidden);
    }
  }

  /** Remembered for the next `prepare`, which clears the message lines first. */
  notice(text: string, kind: MessageKind = 'info'): void {
    this.pendingNotice = { text, kind };
  }

  /** true: the create card as "新建密码库…" enters it; false: the unlock card. */
  async showCreateCard(create: boolean): Promise<void> {
    if (!create) {
      this.showCreate(false);
      return;
    }
    // The unlock card only shows where a vault already exists, and creating
    // there would be refused: the default location is the sensible start,
    // under a name that nothing holds yet.
    try {
      this.createPath = await freeVaultPath(await this.host.vaultDefaultPath(), async (path) => (await this.host.vaultInfo(path)).exists);
    } catch {
      this.createPath = this.store.status().path;
    }
    this.showCreate(true);
  }

  private showCreate(create: boolean): void {
    this.lockCard.classList.toggle('hidden', create);
    this.createCard.classList.toggle('hidden', !create);
    // Never hidden: someone with a vault file elsewhere must be able to leave.
    this.newFoot.classList.remove('hidden');
    this.newBack.textContent = this.hasVault ? UNLOCK_TEXTS.backToUnlock : UNLOCK_TEXTS.switchVault;
    say(this.lockMsg, '');
    say(this.newMsg, '');
    if (create) {
      this.newPw.value = '';
      this.newPw2.value = '';
      this.updateMeter();
      this.renderLocation();
      this.newPw.focus();
    } else if (this.refusal !== null) {
      // Nothing to type a password for; the vault row's menu stays open.
      say(this.lockMsg, UNLOCK_TEXTS.refused(this.refusal));
      this.lockPw.disabled = true;
      this.lockSubmit.disabled = true;
      this.lockVault.focus();
    } else {
      this.lockPw.focus();
    }
  }

  private visibleCard(): Card {
    return this.createCard.classList.contains('hidden') ? 'unlock' : 'create';
  }

  // ------------------------------------------------------------ unlocking

  private async unlock(): Promise<void> {
    if (this.busy) return;
    if (this.refusal !== null) {
      // Only reachable when the click came while the card was being prepared.
      say(this.lockMsg, UNLOCK_TEXTS.refused(this.refusal));
      return;
    }
    mark('unlock handler');
    const password = this.lockPw.value;
    if (password === '') {
      say(this.lockMsg, UNLOCK_TEXTS.noPassword);
      this.lockPw.focus();
      return;
    }
    say(this.lockMsg, '');
    this.setBusy(true, 'unlock');
    const token = ++this.attempt;
    const previous = this.inflight;
    const run = (async () => {
      // A cancelled attempt may still be finishing; two opens at once would
      // race for the store's session.
      if (previous) await previous;
      if (token !== this.attempt) return false;
      await this.store.open(password);
      if (token !== this.attempt) {
        // Cancelled, but the derivation had already finished: honour the cancel.
        if (this.store.isOpen()) this.store.close();
        return false;
      }
      return true;
    })();
    this.inflight = run.then(
      () => undefined,
      () => undefined,
    );

    let opened: boolean;
    try {
      opened = await run;
    } catch (err) {
      if (token !== this.attempt) return;
      this.setBusy(false, 'unlock');
      say(this.lockMsg, sessionFailureText(err), 'err', detailOf(err));
      // The bytes were used up; the next try gets its own.
      this.store.readAhead();
      this.lockPw.focus();
      this.lockPw.select();
      return;
    }
    if (!opened) return;
    this.setBusy(false, 'unlock');
    this.lockPw.value = '';
    mark('unlocked');
    this.onUnlocked();
  }

  /** The "取消" button: the card is usable at once; the abandoned attempt's outcome is dropped. */
  private cancelUnlock(): void {
    if (!this.busy) return;
    this.host.cancelDerivation();
    this.attempt += 1;
    this.setBusy(false, 'unlock');
    say(this.lockMsg, UNLOCK_TEXTS.cancelled, 'info');
    this.lockPw.focus();
    this.lockPw.select();
  }

  // ------------------------------------------------------------ creating

  private async createVault(): Promise<void> {
    if (this.busy) return;
    const name = this.newName.value.trim();
    if (name === '') {
      say(this.newMsg, UNLOCK_TEXTS.noName);
      this.newName.focus();
      return;
    }
    const password = this.newPw.value;
    if (password === '') {
      say(this.newMsg, UNLOCK_TEXTS.noPassword);
      this.newPw.focus();
      return;
    }
    if (password !== this.newPw2.value) {
      say(this.newMsg, UNLOCK_TEXTS.mismatch);
      this.newPw2.focus();
      this.newPw2.select();
      return;
    }
    const hint = weaknessOf(password);
    if (hint !== null) {
      // A refusal of the earlier try must not stand under the question about this one.
      say(this.newMsg, '');
      const goOn = await confirmDialog(weakPasswordQuestion(hint));
      if (!goOn) {
        this.newPw.focus();
        this.newPw.select();
        return;
      }
      // The dialog waited; another attempt may have started meanwhile.
      if (this.busy) return;
    }

    say(this.newMsg, '');
    this.setBusy(true, 'create');
    const preset = isPreset(this.newPreset.value) ? this.newPreset.value : DEFAULT_PRESET;
    try {
      await this.store.create({ password, name, preset, path: this.createPath });
    } catch (err) {
      this.setBusy(false, 'create');
      say(this.newMsg, sessionFailureText(err), 'err', detailOf(err));
      return;
    }
    this.setBusy(false, 'create');
    this.newPw.value = '';
    this.newPw2.value = '';
    this.hasVault = true;
    this.onUnlocked();
  }

  private updateMeter(): void {
    const password = this.newPw.value;
    const score = passwordScore(password);
    this.newPwFill.style.width = `${(score.level / 3) * 100}%`;
    this.newPwFill.style.background = score.color;
    const hint = password === '' ? null : weaknessOf(password);
    this.newPwHint.textContent = hint ?? UNLOCK_TEXTS.pwHint;
    this.newPwHint.classList.toggle('warn', hint !== null);
  }

  // ------------------------------------------------------------ busy state

  /** `none`: every field held, no card's progress shown. */
  private setBusy(on: boolean, card: Card | 'none'): void {
    this.busy = on;
    // The bar hides by visibility, so the card keeps its height while it runs.
    this.lockBar.classList.toggle('is-idle', !(on && card === 'unlock'));
    this.newBar.classList.toggle('is-idle', !(on && card === 'create'));
    this.lockCancel.classList.toggle('hidden', !(on && card === 'unlock'));
    for (const el of [
      this.lockSubmit,
      this.lockPw,
      this.newSubmit,
      this.newName,
      this.newPw,
      this.newPw2,
      this.newPreset,
      this.newLocPick,
    ]) {
      el.disabled = on;
    }
  }

  // ------------------------------------------------------------ vault menu

  private openVaultMenu(): void {
    const rect = this.lockVault.getBoundingClientRect();
    const items: MenuItem[] = [
      { label: UNLOCK_TEXTS.menuSwitch, onPick: () => void this.openOther() },
      { label: UNLOCK_TEXTS.menuCreate, onPick: () => void this.showCreateCard(true) },
    ];
    if (this.host.inHost && this.hasVault && this.store.status().path !== '') {
      items.push({ label: UNLOCK_TEXTS.menuReveal, onPick: () => void this.revealCurrent() });
    }
    contextMenu({ x: rect.left, y: rect.bottom + 6 }, items);
  }

  private async openOther(): Promise<void> {
    if (this.busy) return;
    let picked: string | null;
    try {
      picked = await this.host.pickVaultFile();
    } catch (err) {
      this.showMessage(UNLOCK_TEXTS.pickerFailed(errorText(err)));
      return;
    }
    if (picked === null) return;
    let exists: boolean;
    try {
      exists = (await this.store.switchPath(picked)).exists;
    } catch (err) {
      this.showMessage(errorText(err));
      return;
    }
    await this.prepare();
    if (this.refusal !== null) return;
    if (exists) say(this.lockMsg, UNLOCK_TEXTS.switched(shortPath(picked)), 'info');
    else say(this.newMsg, UNLOCK_TEXTS.noVaultHere, 'info');
  }

  /** The message line of the card on screen ("切换密码库" also sits in the create card's footer). */
  private showMessage(text: string): void {
    say(this.visibleCard() === 'create' ? this.newMsg : this.lockMsg, text);
  }

  private async revealCurrent(): Promise<void> {
    const path = this.store.status().path;
    if (path === '') return;
    try {
      await this.host.revealInFinder(path);
    } catch (err) {
      say(this.lockMsg, UNLOCK_TEXTS.revealFailed(errorText(err)));
    }
  }

  // ------------------------------------------------------------ location

  private async pickLocation(): Promise<void> {
    if (this.busy) return;
    let picked: string | null;
    try {
      picked = await this.host.pickNewVaultPath(this.createPath || this.defaultPath);
    } catch (err) {
      say(this.newMsg, UNLOCK_TEXTS.pickerFailed(errorText(err)));
      return;
    }
    if (picked === null) return;
    this.createPath = picked;
    this.renderLocation();
    say(this.newMsg, '');
  }

  private renderLocation(): void {
    const text = this.createPath || UNLOCK_TEXTS.unknownPath;
    this.newLoc.textContent = text;
    this.newLoc.title = text;
    const elsewhere = this.createPath !== '' && this.defaultPath !== '' && !samePath(this.createPath, this.defaultPath);
    this.newLocHint.textContent = elsewhere ? UNLOCK_TEXTS.locationHint : '';
    this.newLocHint.classList.toggle('hidden', !elsewhere);
  }
}
