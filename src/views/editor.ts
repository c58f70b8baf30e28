// The modal in which an entry is created or edited. It only produces a
// `VaultEntry` and hands it to the app controller, which stores it; the editor
// never touches the store. A new entry carries an empty id: the session gives
// it its own UUID.
import type { VaultEntry } from '../vault/model';
import type { EntryInput } from '../vault/session';
import { confirmDialog, replay } from '../ui/modal';
import { isComposing, must, onBackdropClose, toast } from '../ui/dom';
import { icons } from '../ui/icons';
import { passwordScore, randomPassword } from '../ui/password';

/** What the editor asks of the app controller. */
export interface EditorHost {
  /** Asked on every opening for a new entry, so it follows the vault view's filter. */
  defaultGroup(): string;
  /** Asked on every rebuild of the select, never cached: a category may appear while the editor is open. */
  groups(): string[];
  /** The category dialog; the name finally created, or null. */
  onNewCategory(): Promise<string | null>;
  /** Empty id: create; otherwise update. */
  onSave(entry: VaultEntry): void;
  /** Asks first; true when the entry was deleted, false when the user kept it. */
  onDelete(entry: VaultEntry): Promise<boolean>;
}

/**
 * The value of the select's last option. No category can have an empty name,
 * so it never collides with a real one.
 */
export const NEW_CATEGORY = '';

export interface CatOption {
  value: string;
  label: string;
}

export const EDITOR_TEXTS = {
  newTitle: '新建条目',
  editTitle: (title: string) => `编辑“${title}”`,
  newCategory: '＋ 新建分类…',
  noTitle: '请输入标题',
  discardTitle: '放弃这次的改动？',
  discardBody: '编辑器里的改动还没有保存，关掉就没有了。',
  discard: '放弃改动',
  keepEditing: '继续编辑',
  /** A draft saved without the user's hand (a lock nobody asked for) still needs a title. */
  untitled: '未命名条目',
} as const;

/** The fields as the user sees them are what "changes" are measured against. */
function sameFields(a: EntryInput, b: EntryInput): boolean {
  return a.title === b.title && a.userName === b.userName && a.password === b.password
    && a.url === b.url && a.notes === b.notes && a.group === b.group;
}

/**
 * The select's options: the categories, then the entry's own category when it
 * is not among them (an entry in the root or a nested group of an imported
 * vault: without it a save without any change would silently move the entry),
 * then the new-category option.
 */
export function categoryOptions(categories: readonly string[], current: string): CatOption[] {
  const options: CatOption[] = categories.map((name) => ({ value: name, label: name }));
  if (current !== '' && !categories.includes(current)) options.push({ value: current, label: current });
  options.push({ value: NEW_CATEGORY, label: EDITOR_TEXTS.newCategory });
  return options;
}

/** How long after a vault's entries first show the dialog is laid out unseen: after the list's own work. */
const LAYOUT_AFTER_LIST_MS = 500;

export class EntryEditor {
  private readonly mask: HTMLElement;
  private readonly heading: HTMLElement;
  private readonly title: HTMLInputElement;
  private readonly cat: HTMLSelectElement;
  private readonly user: HTMLInputElement;
  private readonly pw: HTMLInputElement;
  private readonly pwReveal: HTMLButtonElement;
  private readonly pwGen: HTMLButtonElement;
  private readonly pwFill: HTMLElement;
  private readonly url: HTMLInputElement;
  private readonly notes: HTMLTextAreaElement;
  private readonly deleteBtn: HTMLButtonElement;
  private readonly saveBtn: HTMLButtonElement;

  private editing: VaultEntry | null = null;
  private lastCat = '';
  /** The fields as they were opened. */
  private opened: EntryInput | null = null;
  /** The discard question while it is open: a second close joins it. */
  private asking: Promise<boolean> | null = null;
  /** The delete question is open: a second click on 删除 asks nothing more. */
  private askingDelete = false;

  constructor(private readonly host: EditorHost) {
    this.mask = must('#editor-mask');
    this.heading = must('#editor-title');
    this.title = must('#f-title') as HTMLInputElement;
    this.cat = must('#f-cat') as HTMLSelectElement;
    this.user = must('#f-user') as HTMLInputElement;
    this.pw = must('#f-pw') as HTMLInputElement;
    this.pwReveal = must('#f-pw-reveal') as HTMLButtonElement;
    this.pwGen = must('#f-pw-gen') as HTMLButtonElement;
    this.pwFill = must('#f-pw-meter > i');
    this.url = must('#f-url') as HTMLInputElement;
    this.notes = must('#f-notes') as HTMLTextAreaElement;
    this.deleteBtn = must('#editor-delete') as HTMLButtonElement;
    this.saveBtn = must('#editor-save') as HTMLButtonElement;
    this.wire();
    this.layOutOnceListed();
  }

  /** The parts the start-up check looks at on screen. */
  get elements(): { category: HTMLSelectElement } {
    return { category: this.cat };
  }

  get isOpen(): boolean {
    return !this.mask.classList.contains('hidden');
  }

  openCreate(): void {
    this.editing = null;
    this.heading.textContent = EDITOR_TEXTS.newTitle;
    this.deleteBtn.classList.add('hidden');
    this.title.value = '';
    this.user.value = '';
    this.pw.value = '';
    this.url.value = '';
    this.notes.value = '';
    this.renderCatOptions(this.host.defaultGroup());
    this.resetPasswordField();
    this.opened = this.fields();
    this.show();
    this.title.focus();
  }

  openEdit(entry: VaultEntry): void {
    this.editing = { ...entry };
    this.heading.textContent = EDITOR_TEXTS.editTitle(entry.title);
    this.deleteBtn.classList.remove('hidden');
    this.title.value = entry.title;
    this.user.value = entry.userName;
    this.pw.value = entry.password;
    this.url.value = entry.url;
    this.notes.value = entry.notes;
    this.renderCatOptions(entry.group);
    this.resetPasswordField();
    this.opened = this.fields();
    this.show();
    this.title.focus();
    this.title.select();
  }

  private show(): void {
    this.mask.classList.add('is-kept');
    this.mask.classList.remove('hidden');
  }

  /**
   * The dialog's first layout costs several times a later one (the first
   * open after unlocking a big vault spent 20–100 ms in it, a later one
   * 7–13): it is laid out at a quiet moment after a vault's entries first
   * show, so that the first edit does not pay it, and stays laid out while
   * closed ("is-kept": unseen instead of undisplayed), so that no open pays
   * for building its boxes again (the rest of a layout at each open: 4–6 ms
   * instead of 7–11).
   */
  private layOutOnceListed(): void {
    const view = document.getElementById('view-app');
    const list = document.getElementById('list');
    if (!view || !list || typeof MutationObserver !== 'function') return;
    const observer = new MutationObserver(() => {
      if (!view.classList.contains('is-active') || !list.querySelector('.item')) return;
      observer.disconnect();
      setTimeout(() => this.layOutUnseen(), LAYOUT_AFTER_LIST_MS);
    });
    observer.observe(view, { attributes: true, attributeFilter: ['class'] });
    observer.observe(list, { childList: true });
  }

  private layOutUnseen(): void {
    // Laid out already: opened, or laid out unseen before.
    if (this.mask.classList.contains('is-kept')) return;
    this.mask.classList.add('is-kept');
    void this.mask.offsetHeight;
  }

  /** Hides the editor and forgets the entry; nothing is saved. */
  close(): void {
    this.mask.classList.add('hidden');
    this.editing = null;
    this.opened = null;
  }

  /** Open with fields that differ from what it was opened with. */
  get hasChanges(): boolean {
    return this.isOpen && this.opened !== null && !sameFields(this.fields(), this.opened);
  }

  /**
   * Closes when nothing would be lost; with changes, asks first. True when
   * the editor is closed afterwards, false when the user keeps editing.
   */
  requestClose(): Promise<boolean> {
    if (this.asking) return this.asking;
    if (!this.hasChanges) {
      this.close();
      return Promise.resolve(true);
    }
    this.asking = confirmDialog({
      title: EDITOR_TEXTS.discardTitle,
      body: EDITOR_TEXTS.discardBody,
      confirmText: EDITOR_TEXTS.discard,
      cancelText: EDITOR_TEXTS.keepEditing,
      danger: true,
    }).then((discard) => {
      this.asking = null;
      // A lock may have closed the editor while the question was up.
      if (discard || !this.isOpen) {
        this.close();
        return true;
      }
      return false;
    });
    return this.asking;
  }

  /**
   * The entry the editor's own save would hand over, for a save nobody
   * pressed: a blank title falls back to the one it was opened with, else a
   * placeholder, so that nothing typed is lost. Null without changes.
   */
  draft(): VaultEntry | null {
    if (!this.hasChanges) return null;
    return this.entryOf(this.title.value.trim() || this.editing?.title.trim() || EDITOR_TEXTS.untitled);
  }

  // ------------------------------------------------------------ fields

  private resetPasswordField(): void {
    this.pw.classList.add('pw-mask');
    this.pw.classList.remove('is-swap');
    this.syncRevealIcon();
    this.updateMeter();
    this.updateSaveButton();
  }

  private renderCatOptions(selected: string): void {
    this.cat.replaceChildren();
    // Built through the document interface: names are user input, never markup.
    for (const option of categoryOptions(this.host.groups(), selected)) {
      const el = document.createElement('option');
      el.value = option.value;
      el.textContent = option.label;
      this.cat.appendChild(el);
    }
    this.cat.value = selected;
    this.lastCat = selected;
  }

  private syncRevealIcon(): void {
    // Removed first: a new icon under a parent still carrying the class would pop at once.
    this.pwReveal.classList.remove('is-pop');
    this.pwReveal.innerHTML = this.pw.classList.contains('pw-mask') ? icons.eye(15) : icons.eyeOff(15);
  }

  private replaySwap(): void {
    replay(this.pw, 'is-swap');
    this.syncRevealIcon();
    replay(this.pwReveal, 'is-pop');
  }

  private updateMeter(): void {
    const score = passwordScore(this.pw.value);
    this.pwFill.style.width = `${(score.level / 3) * 100}%`;
    this.pwFill.style.background = score.color;
  }

  private updateSaveButton(): void {
    this.saveBtn.disabled = this.title.value.trim() === '';
  }

  private fields(): EntryInput {
    return {
      title: this.title.value,
      userName: this.user.value,
      password: this.pw.value,
      url: this.url.value,
      notes: this.notes.value,
      group: this.cat.value || this.lastCat,
    };
  }

  private async askNewCategory(): Promise<void> {
    // The select must never rest on the sentinel while the dialog is up.
    this.cat.value = this.lastCat;
    const created = await this.host.onNewCategory();
    if (created !== null) this.renderCatOptions(created);
    this.cat.focus();
  }

  // ------------------------------------------------------------ events

  private wire(): void {
    const close = () => void this.requestClose();
    must('#editor-close').addEventListener('click', close);
    must('#editor-cancel').addEventListener('click', close);
    onBackdropClose(this.mask, close);
    this.saveBtn.addEventListener('click', () => this.commit());
    this.title.addEventListener('input', () => this.updateSaveButton());
    this.deleteBtn.addEventListener('click', () => void this.askDelete());
    this.pwReveal.addEventListener('click', () => {
      this.pw.classList.toggle('pw-mask');
      this.replaySwap();
    });
    this.pwGen.addEventListener('click', () => {
      this.pw.value = randomPassword(20);
      this.pw.classList.remove('pw-mask');
      this.replaySwap();
      this.updateMeter();
    });
    this.pw.addEventListener('input', () => this.updateMeter());
    this.cat.addEventListener('change', () => {
      if (this.cat.value === NEW_CATEGORY) void this.askNewCategory();
      else this.lastCat = this.cat.value;
    });
    document.addEventListener('keydown', (ev) => this.onKey(ev));
  }

  /**
   * The editor's own keys, only while it is the topmost open mask. A dialog
   * above it handles its keys first (capture phase) and prevents the Escape
   * it closes on; that same key must not close the editor too.
   */
  private onKey(ev: KeyboardEvent): void {
    if (isComposing(ev) || ev.defaultPrevented || !this.isTopmost()) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      void this.requestClose();
    } else if (ev.key === 's' && (ev.metaKey || ev.ctrlKey)) {
      ev.preventDefault();
      this.commit();
    }
  }

  private isTopmost(): boolean {
    if (!this.isOpen) return false;
    const open = [...document.querySelectorAll('.mask')].filter((el) => !el.classList.contains('hidden'));
    return open[open.length - 1] === this.mask;
  }

  private commit(): void {
    const title = this.title.value.trim();
    if (title === '') {
      toast(EDITOR_TEXTS.noTitle, 'err');
      this.title.focus();
      return;
    }
    const entry = this.entryOf(title);
    this.close();
    this.host.onSave(entry);
  }

  /**
   * The editor stays open behind the question: kept, the entry is still
   * being edited, every change as it was; deleted, the editor closes.
   */
  private async askDelete(): Promise<void> {
    const entry = this.editing;
    if (!entry || this.askingDelete) return;
    this.askingDelete = true;
    try {
      const deleted = await this.host.onDelete(entry);
      // A lock may have closed the editor, or another entry opened, meanwhile.
      if (deleted && this.editing?.id === entry.id) this.close();
    } finally {
      this.askingDelete = false;
    }
  }

  private entryOf(title: string): VaultEntry {
    return {
      id: this.editing?.id ?? '',
      title,
      userName: this.user.value.trim(),
      // Exactly as typed: blanks may be part of a secret.
      password: this.pw.value,
      url: this.url.value.trim(),
      notes: this.notes.value,
      group: this.cat.value || this.lastCat || this.host.defaultGroup(),
      updatedAt: new Date().toISOString().slice(0, 10),
    };
  }
}
