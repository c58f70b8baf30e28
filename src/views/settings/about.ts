// The group "关于": the program's version, the manual update check's button
// and line, and the maker's pages.
import { must } from '../../ui/dom';
import type { CheckState, SettingsHooks } from './contract';
import { SETTINGS_TEXTS as T, UPDATE_STATES } from './texts';

export class AboutGroup {
  private readonly el = {
    version: must<HTMLElement>('#set-version'),
    updateState: must<HTMLElement>('#set-update-state'),
    checkUpdate: must<HTMLButtonElement>('#set-check-update'),
    site: must<HTMLButtonElement>('#set-site'),
    donate: must<HTMLButtonElement>('#set-donate'),
  };

  constructor(hooks: SettingsHooks) {
    this.el.checkUpdate.addEventListener('click', () => hooks.checkUpdate());
    this.el.site.addEventListener('click', () => hooks.openLink('site'));
    this.el.donate.addEventListener('click', () => hooks.openLink('donate'));
  }

  showVersion(version: string | null): void {
    this.el.version.textContent = version === null ? T.none : T.version(version);
  }

  showUpdate(state: CheckState): void {
    const look = UPDATE_STATES[state.kind];
    const button = this.el.checkUpdate;
    button.textContent = look.button;
    // No second check while one runs.
    button.disabled = state.kind === 'checking';
    const line = this.el.updateState;
    line.classList.remove('is-new', 'is-bad');
    if (look.cls) line.classList.add(look.cls);
    line.textContent = state.kind === 'available' ? T.newVersion(state.version) : look.line;
  }
}
