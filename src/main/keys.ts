// The page's only table of global shortcuts: new entry, search, copying the
// current field, and Escape back out of the settings or the search. The
// editor and a dialog above everything own the keys while they are open.
import { modalOpen } from '../ui/modal';
import { isComposing } from '../ui/dom';
import type { AppContext, Screens } from './contracts';
import type { EntryActions } from './entry-actions';

const TEXT_INPUT_TYPES = new Set(['text', 'search', 'password', 'email', 'url', 'tel', 'number', '']);

function isTextField(el: Element | null): boolean {
  if (el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLInputElement && TEXT_INPUT_TYPES.has(el.type);
}

function pageHasSelection(): boolean {
  const sel = document.getSelection();
  return !!sel && !sel.isCollapsed && sel.toString().trim() !== '';
}

export function wireKeys(ctx: AppContext, screens: Screens, entries: EntryActions): void {
  const { vault, editor, signal } = ctx;
  const inVault = () => screens.appActive() && !screens.isSettingsOpen();

  document.addEventListener('keydown', (ev: KeyboardEvent) => {
    if (isComposing(ev)) return;
    // The editor handles Escape and Command-S itself.
    if (editor.isOpen) return;
    if (modalOpen()) return;
    const command = ev.metaKey || ev.ctrlKey;
    if (command && ev.key === 'n') {
      ev.preventDefault();
      if (inVault()) entries.openNew();
      return;
    }
    if (command && ev.key === 'f') {
      ev.preventDefault();
      if (inVault()) vault.focusSearch();
      return;
    }
    if (command && ev.key === 'c' && !ev.shiftKey && !ev.altKey) {
      // Anything else that wants the key gets the system's own copy.
      if (!inVault() || pageHasSelection() || isTextField(document.activeElement)) return;
      if (vault.copyCurrentField() !== null) ev.preventDefault();
      return;
    }
    // The Escape a dialog closed itself on must not also close the settings
    // or clear the search behind it.
    if (ev.key === 'Escape' && screens.appActive() && !ev.defaultPrevented) {
      if (screens.isSettingsOpen()) screens.setSettingsOpen(false);
      else vault.clearSearch();
    }
  }, { signal });
}
