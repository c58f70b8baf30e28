// The settings' group "关于": the program's version read once, the manual
// update check (whose find the next click opens), and the maker's pages.
import { errorText } from '../errors';
import { toast } from '../ui/dom';
import { SETTINGS_TEXTS as T, type CheckState, type SiteLink } from '../views/settings';
import type { SettingsContext } from './contracts';
import { DONATE_URL, SITE_URL } from './update-check';

const LINKS: Readonly<Record<SiteLink, string>> = { site: SITE_URL, donate: DONATE_URL };

export interface About {
  checkUpdate(): Promise<void>;
  openLink(link: SiteLink): Promise<void>;
}

export function createAbout(ctx: Pick<SettingsContext, 'bridge' | 'panel'>): About {
  const { bridge, panel } = ctx;
  let currentVersion = '';
  /** Download address of a newer version found by the last check. */
  let pendingUpdate: string | null = null;

  async function readVersion(): Promise<void> {
    try {
      currentVersion = await bridge.appVersion();
      panel.showVersion(currentVersion);
    } catch {
      panel.showVersion(null);
    }
  }

  function showUpdate(state: CheckState): void {
    panel.showUpdate(state);
    pendingUpdate = state.kind === 'available' ? state.url : null;
  }

  async function open(url: string): Promise<void> {
    try {
      await bridge.openExternal(url);
    } catch (err) {
      toast(T.linkFailed(errorText(err)), 'err', 3600);
    }
  }

  void readVersion();

  return {
    async checkUpdate() {
      if (pendingUpdate) {
        await open(pendingUpdate);
        return;
      }
      if (!bridge.inHost) {
        toast(T.noHostUpdate, 'info');
        return;
      }
      if (!currentVersion) await readVersion();
      if (!currentVersion) {
        showUpdate({ kind: 'failed' });
        return;
      }
      showUpdate({ kind: 'checking' });
      showUpdate(await bridge.checkUpdate(currentVersion));
    },
    openLink: (link) => open(LINKS[link]),
  };
}
