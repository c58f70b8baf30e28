// The group "关于": the program's version, the manual update check and the
// maker's pages.
import { errorText } from '../../errors';
import { must, toast } from '../../ui/dom';
import type { SettingsBridge } from './contract';
import { SETTINGS_TEXTS as T, UPDATE_STATES } from './texts';
import { DONATE_URL, SITE_URL, type CheckState } from './update';

export class AboutGroup {
  currentVersion = '';
  /** Download address of a newer version found by the last check. */
  pendingUpdate: string | null = null;

  private readonly el = {
    version: must<HTMLElement>('#set-version'),
    updateState: must<HTMLElement>('#set-update-state'),
    checkUpdate: must<HTMLButtonElement>('#set-check-update'),
    site: must<HTMLButtonElement>('#set-site'),
    donate: must<HTMLButtonElement>('#set-donate'),
  };

  constructor(private readonly bridge: SettingsBridge) {
    this.el.checkUpdate.addEventListener('click', () => void this.checkForUpdate());
    this.el.site.addEventListener('click', () => void this.openLink(SITE_URL));
    this.el.donate.addEventListener('click', () => void this.openLink(DONATE_URL));
  }

  async renderVersion(): Promise<void> {
    try {
      this.currentVersion = await this.bridge.appVersion();
      this.el.version.textContent = T.version(this.currentVersion);
    } catch {
      this.el.version.textContent = T.none;
    }
  }

  private async checkForUpdate(): Promise<void> {
    if (this.pendingUpdate) {
      await this.openLink(this.pendingUpdate);
      return;
    }
    if (!this.bridge.inHost) {
      toast(T.noHostUpdate, 'info');
      return;
    }
    if (!this.currentVersion) await this.renderVersion();
    if (!this.currentVersion) {
      this.showUpdate({ kind: 'failed' });
      return;
    }
    const button = this.el.checkUpdate;
    button.disabled = true;
    this.showUpdate({ kind: 'checking' });
    const state = await this.bridge.checkUpdate(this.currentVersion);
    button.disabled = false;
    this.showUpdate(state);
  }

  private showUpdate(state: CheckState): void {
    const look = UPDATE_STATES[state.kind];
    this.el.checkUpdate.textContent = look.button;
    const line = this.el.updateState;
    line.classList.remove('is-new', 'is-bad');
    if (look.cls) line.classList.add(look.cls);
    if (state.kind === 'available') {
      line.textContent = T.newVersion(state.version);
      this.pendingUpdate = state.url;
    } else {
      line.textContent = look.line;
      this.pendingUpdate = null;
    }
  }

  private async openLink(url: string): Promise<void> {
    try {
      await this.bridge.openExternal(url);
    } catch (err) {
      toast(T.linkFailed(errorText(err)), 'err', 3600);
    }
  }
}
