// The first screen, and the one every lock and every switch of vault returns
// to: the unlock card when a vault file exists at the current location, the
// create card when none does. The view shows what the controller's unlock
// flow hands it (the location's facts, progress, messages) and reports what
// the user did; it knows neither the host nor the vault file. Key derivation
// takes about a second, so a progress bar runs for the whole wait and the
// card never looks frozen.
import { mark } from '../marks';
import { DEFAULT_PRESET, PRESET_NAMES, type PresetName } from '../vault/kdf';
import { samePath } from '../paths';
import { confirmDialog } from '../ui/modal';
import { isComposing, must, showFailure } from '../ui/dom';
import { contextMenu, type MenuItem } from '../ui/menu';
import { passwordScore, weaknessOf } from '../ui/password';
import { SHARED_TEXTS, weakPasswordQuestion } from '../ui/texts';
import { REVEAL_LABEL, revealFailed } from '../shell/platform';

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

export type Card = 'unlock' | 'create';

/** Errors are written in the danger colour; remarks ("已取消", "已切换到 …") are not. */
export type MessageKind = 'err' | 'info';

/** What a new vault is created with; the location is the one the card shows. */
export interface CreateValues {
  name: string;
  password: string;
  preset: PresetName;
  path: string;
}

/** What the user did on the cards, for the controller's unlock flow to act on. */
export interface UnlockHooks {
  /** Unlock with this password (never empty, never while a file is refused or an attempt runs). */
  unlock(password: string): void;
  /** "取消" while an unlock runs. */
  cancel(): void;
  /** Create a vault with these values (checked, the weak-password question answered). */
  create(values: CreateValues): void;
  /** A key changed the unlock card's password. */
  typed(): void;
  /** "切换密码库…": another file. */
  switchVault(): void;
  /** "新建密码库…": the create card. */
  newVault(): void;
  /** The create card's location button, starting from what it shows. */
  pickLocation(from: string): void;
  /** "在文件管理器中显示". */
  reveal(): void;
}

/** The location as the cards show it. */
export interface CardFacts {
  /** The vault row's text: the short path and the size, or why it is not known. */
  row: string;
  /** A file stands at the location: the create card's way back leads to the unlock card. */
  hasVault: boolean;
  /** Why the file there cannot be unlocked, known before a password is asked for. */
  refusal: string | null;
  /** The vault row's menu offers to show the file in the file manager. */
  canReveal: boolean;
}

/** The view's side the unlock flow calls. */
export interface UnlockCardApi {
  /** Fresh for a location being read: nothing typed, no message, nothing running. */
  reset(): void;
  /** The browser preview's card, with its fixed password. */
  showPreview(): void;
  /** The vault row's text only (the location could not be read). */
  showRow(row: string): void;
  showFacts(facts: CardFacts): void;
  /** Where a new vault would go. */
  showLocation(path: string): void;
  /** The default location: the one a location elsewhere is compared with, and the one the create card is measured at. */
  showDefaultLocation(path: string): void;
  /** true: the create card; false: the unlock card (with the refusal, if any). */
  showCard(create: boolean): void;
  /** Writes a card's message line; `detail` (a library's own words) goes only into its tooltip. */
  say(card: Card | 'shown', text: string, kind?: MessageKind, detail?: string): void;
  /** `none`: every field held, no card's progress shown. */
  setBusy(on: boolean, card: Card | 'none'): void;
  readonly busy: boolean;
  /** The password was refused or could not open the file: the card usable again with it selected. */
  unlockFailed(text: string, detail: string): void;
  unlockCancelled(): void;
  /** The vault is open: the password field is emptied. */
  unlocked(): void;
  /** The new vault is open: both password fields are emptied. */
  created(): void;
  /**
   * A lock's card until the next `reset`: nothing to type into or pick;
   * `writing`: the lock writes the last changes first, and the card says so.
   */
  hold(writing?: boolean): void;
  readonly shown: Card;
  /** Someone has typed or clicked on the cards since the last `reset`, or an attempt runs. */
  readonly inUse: boolean;
  measureCreateCard<T>(measure: (card: HTMLElement) => T): T;
  readonly elements: { readonly createCard: HTMLElement };
}

function isPreset(value: string): value is PresetName {
  return (PRESET_NAMES as readonly string[]).includes(value);
}

interface Parts {
  lockCard: HTMLElement;
  lockVault: HTMLButtonElement;
  lockPath: HTMLElement;
  lockPw: HTMLInputElement;
  lockSubmit: HTMLButtonElement;
  lockMsg: HTMLElement;
  lockBar: HTMLElement;
  lockCancel: HTMLButtonElement;
  createCard: HTMLElement;
  newName: HTMLInputElement;
  newLoc: HTMLElement;
  newLocPick: HTMLButtonElement;
  newLocHint: HTMLElement;
  newPw: HTMLInputElement;
  newPw2: HTMLInputElement;
  newPwFill: HTMLElement;
  newPwHint: HTMLElement;
  newPreset: HTMLSelectElement;
  newSubmit: HTMLButtonElement;
  newMsg: HTMLElement;
  newBar: HTMLElement;
  newFoot: HTMLElement;
  newBack: HTMLButtonElement;
}

/** The selector of each part of the two cards. */
const PART_SELECTORS: Record<keyof Parts, string> = {
  lockCard: '#lock-card',
  lockVault: '#lock-vault',
  lockPath: '#lock-path',
  lockPw: '#lock-pw',
  lockSubmit: '#lock-submit',
  lockMsg: '#lock-msg',
  lockBar: '#lock-bar',
  lockCancel: '#lock-cancel',
  createCard: '#lock-create',
  newName: '#new-name',
  newLoc: '#new-loc',
  newLocPick: '#new-loc-pick',
  newLocHint: '#new-loc-hint',
  newPw: '#new-pw',
  newPw2: '#new-pw2',
  newPwFill: '#new-pw-meter > i',
  newPwHint: '#new-pw-hint',
  newPreset: '#new-preset',
  newSubmit: '#new-submit',
  newMsg: '#new-msg',
  newBar: '#new-bar',
  newFoot: '#new-foot',
  newBack: '#new-back',
};

function findParts(): Parts {
  const found: Partial<Record<keyof Parts, HTMLElement>> = {};
  for (const [name, selector] of Object.entries(PART_SELECTORS) as [keyof Parts, string][]) found[name] = must<HTMLElement>(selector);
  return found as Parts;
}

export class UnlockView implements UnlockCardApi {
  private readonly p: Parts = findParts();
  private createPath = '';
  private defaultPath = '';
  private isBusy = false;
  private facts: CardFacts = { row: '', hasVault: false, refusal: null, canReveal: false };
  /** A key or a click reached a card since the last `reset`. */
  private touched = false;

  constructor(private readonly hooks: UnlockHooks) {
    this.wire();
  }

  private wire(): void {
    const p = this.p;
    for (const card of [p.lockCard, p.createCard]) {
      for (const type of ['keydown', 'pointerdown', 'input']) {
        card.addEventListener(type, () => {
          this.touched = true;
        }, { capture: true });
      }
    }
    p.lockSubmit.addEventListener('click', () => this.unlock());
    p.lockPw.addEventListener('input', () => this.hooks.typed());
    p.lockPw.addEventListener('keydown', (ev) => {
      if (isComposing(ev)) return;
      if (ev.key === 'Enter') {
        ev.preventDefault();
        this.unlock();
      }
    });
    p.lockCancel.addEventListener('click', () => {
      if (this.isBusy) this.hooks.cancel();
    });
    p.lockVault.addEventListener('click', () => this.openVaultMenu());

    p.newSubmit.addEventListener('click', () => void this.createVault());
    for (const field of [p.newName, p.newPw, p.newPw2]) {
      field.addEventListener('keydown', (ev) => {
        // The name is usually Chinese: Enter there mostly confirms a candidate.
        if (isComposing(ev)) return;
        if (ev.key === 'Enter') {
          ev.preventDefault();
          void this.createVault();
        }
      });
    }
    p.newPw.addEventListener('input', () => this.updateMeter());
    p.newLocPick.addEventListener('click', () => {
      if (!this.isBusy) this.hooks.pickLocation(this.createPath || this.defaultPath);
    });
    p.newBack.addEventListener('click', () => {
      if (this.facts.hasVault) this.showCard(false);
      else this.switchVault();
    });
  }

  // ------------------------------------------------------------ shown

  reset(): void {
    this.touched = false;
    this.setBusy(false, 'unlock');
    this.p.lockVault.disabled = false;
    this.p.lockPw.value = '';
    this.say('unlock', '');
    this.p.lockPath.textContent = UNLOCK_TEXTS.reading;
    this.facts = { ...this.facts, refusal: null };
  }

  showPreview(): void {
    this.p.lockPath.textContent = UNLOCK_TEXTS.preview;
    this.showCard(false);
    this.p.lockPw.value = UNLOCK_TEXTS.previewPassword;
    this.say('unlock', UNLOCK_TEXTS.previewHint, 'info');
  }

  showRow(row: string): void {
    this.p.lockPath.textContent = row;
  }

  showFacts(facts: CardFacts): void {
    this.facts = facts;
    this.showRow(facts.row);
  }

  showLocation(path: string): void {
    this.createPath = path;
    this.renderLocation();
  }

  showDefaultLocation(path: string): void {
    this.defaultPath = path;
  }

  showCard(create: boolean): void {
    const p = this.p;
    p.lockCard.classList.toggle('hidden', create);
    p.createCard.classList.toggle('hidden', !create);
    // Never hidden: someone with a vault file elsewhere must be able to leave.
    p.newFoot.classList.remove('hidden');
    p.newBack.textContent = this.facts.hasVault ? UNLOCK_TEXTS.backToUnlock : UNLOCK_TEXTS.switchVault;
    this.say('unlock', '');
    this.say('create', '');
    if (create) {
      p.newPw.value = '';
      p.newPw2.value = '';
      this.updateMeter();
      this.renderLocation();
      p.newPw.focus();
    } else if (this.facts.refusal !== null) {
      // Nothing to type a password for; the vault row's menu stays open.
      this.say('unlock', UNLOCK_TEXTS.refused(this.facts.refusal));
      p.lockPw.disabled = true;
      p.lockSubmit.disabled = true;
      p.lockVault.focus();
    } else {
      p.lockPw.focus();
    }
  }

  get shown(): Card {
    return this.p.createCard.classList.contains('hidden') ? 'unlock' : 'create';
  }

  say(card: Card | 'shown', text: string, kind: MessageKind = 'err', detail = ''): void {
    const line = (card === 'shown' ? this.shown : card) === 'create' ? this.p.newMsg : this.p.lockMsg;
    showFailure(line, text, detail);
    line.classList.toggle('is-info', kind === 'info');
  }

  /** The parts the start-up check looks at on screen. */
  get elements(): { createCard: HTMLElement } {
    return { createCard: this.p.createCard };
  }

  hold(writing = true): void {
    this.setBusy(true, 'none');
    this.p.lockVault.disabled = true;
    this.p.lockPw.value = '';
    this.showCard(false);
    this.say('unlock', writing ? UNLOCK_TEXTS.locking : '', 'info');
  }

  get inUse(): boolean {
    return this.touched || this.isBusy;
  }

  get busy(): boolean {
    return this.isBusy;
  }

  /**
   * Lays the create card out at the default location, for `measure` to
   * read, and puts both cards back before returning: nothing is painted and
   * no key arrives in between, and neither card's fields change.
   */
  measureCreateCard<T>(measure: (card: HTMLElement) => T): T {
    const p = this.p;
    const lockHidden = p.lockCard.classList.contains('hidden');
    const createHidden = p.createCard.classList.contains('hidden');
    p.lockCard.classList.add('hidden');
    p.createCard.classList.remove('hidden');
    if (this.defaultPath !== '' && createHidden) {
      this.createPath = this.defaultPath;
      this.renderLocation();
    }
    try {
      return measure(p.createCard);
    } finally {
      p.lockCard.classList.toggle('hidden', lockHidden);
      p.createCard.classList.toggle('hidden', createHidden);
    }
  }

  // ------------------------------------------------------------ unlocking

  private unlock(): void {
    if (this.isBusy) return;
    if (this.facts.refusal !== null) {
      // Only reachable when the click came while the card was being prepared.
      this.say('unlock', UNLOCK_TEXTS.refused(this.facts.refusal));
      return;
    }
    mark('unlock handler');
    const password = this.p.lockPw.value;
    if (password === '') {
      this.say('unlock', UNLOCK_TEXTS.noPassword);
      this.p.lockPw.focus();
      return;
    }
    this.hooks.unlock(password);
  }

  unlockFailed(text: string, detail: string): void {
    this.setBusy(false, 'unlock');
    this.say('unlock', text, 'err', detail);
    this.selectPassword();
  }

  unlockCancelled(): void {
    this.setBusy(false, 'unlock');
    this.say('unlock', UNLOCK_TEXTS.cancelled, 'info');
    this.selectPassword();
  }

  private selectPassword(): void {
    this.p.lockPw.focus();
    this.p.lockPw.select();
  }

  unlocked(): void {
    this.setBusy(false, 'unlock');
    this.p.lockPw.value = '';
  }

  // ------------------------------------------------------------ creating

  private async createVault(): Promise<void> {
    const p = this.p;
    if (this.isBusy) return;
    const name = p.newName.value.trim();
    if (name === '') {
      this.say('create', UNLOCK_TEXTS.noName);
      p.newName.focus();
      return;
    }
    const password = p.newPw.value;
    if (password === '') {
      this.say('create', UNLOCK_TEXTS.noPassword);
      p.newPw.focus();
      return;
    }
    if (password !== p.newPw2.value) {
      this.say('create', UNLOCK_TEXTS.mismatch);
      p.newPw2.focus();
      p.newPw2.select();
      return;
    }
    const hint = weaknessOf(password);
    if (hint !== null) {
      // A refusal of the earlier try must not stand under the question about this one.
      this.say('create', '');
      const goOn = await confirmDialog(weakPasswordQuestion(hint));
      if (!goOn) {
        p.newPw.focus();
        p.newPw.select();
        return;
      }
      // The dialog waited; another attempt may have started meanwhile.
      if (this.isBusy) return;
    }
    const preset = isPreset(p.newPreset.value) ? p.newPreset.value : DEFAULT_PRESET;
    this.hooks.create({ password, name, preset, path: this.createPath });
  }

  created(): void {
    this.setBusy(false, 'create');
    this.p.newPw.value = '';
    this.p.newPw2.value = '';
    this.facts = { ...this.facts, hasVault: true };
  }

  private updateMeter(): void {
    const password = this.p.newPw.value;
    const score = passwordScore(password);
    this.p.newPwFill.style.width = `${(score.level / 3) * 100}%`;
    this.p.newPwFill.style.background = score.color;
    const hint = password === '' ? null : weaknessOf(password);
    this.p.newPwHint.textContent = hint ?? UNLOCK_TEXTS.pwHint;
    this.p.newPwHint.classList.toggle('warn', hint !== null);
  }

  // ------------------------------------------------------------ busy state

  setBusy(on: boolean, card: Card | 'none'): void {
    const p = this.p;
    this.isBusy = on;
    // The bar hides by visibility, so the card keeps its height while it runs.
    p.lockBar.classList.toggle('is-idle', !(on && card === 'unlock'));
    p.newBar.classList.toggle('is-idle', !(on && card === 'create'));
    p.lockCancel.classList.toggle('hidden', !(on && card === 'unlock'));
    for (const el of [p.lockSubmit, p.lockPw, p.newSubmit, p.newName, p.newPw, p.newPw2, p.newPreset, p.newLocPick]) {
      el.disabled = on;
    }
  }

  // ------------------------------------------------------------ vault menu

  private openVaultMenu(): void {
    const rect = this.p.lockVault.getBoundingClientRect();
    const items: MenuItem[] = [
      { label: UNLOCK_TEXTS.menuSwitch, onPick: () => this.switchVault() },
      { label: UNLOCK_TEXTS.menuCreate, onPick: () => this.hooks.newVault() },
    ];
    if (this.facts.canReveal) items.push({ label: UNLOCK_TEXTS.menuReveal, onPick: () => this.hooks.reveal() });
    contextMenu({ x: rect.left, y: rect.bottom + 6 }, items);
  }

  private switchVault(): void {
    if (!this.isBusy) this.hooks.switchVault();
  }

  // ------------------------------------------------------------ location

  private renderLocation(): void {
    const text = this.createPath || UNLOCK_TEXTS.unknownPath;
    this.p.newLoc.textContent = text;
    this.p.newLoc.title = text;
    const elsewhere = this.createPath !== '' && this.defaultPath !== '' && !samePath(this.createPath, this.defaultPath);
    this.p.newLocHint.textContent = elsewhere ? UNLOCK_TEXTS.locationHint : '';
    this.p.newLocHint.classList.toggle('hidden', !elsewhere);
  }
}
