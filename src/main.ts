// The page's entry: the style sheet, then the app controller over the static
// document. Everything runs when the page loads this module; it exports nothing.
import './styles/index.css';
import { clipboardCopy, openEntryUrl, reportError } from './host';
import { startApp } from './main/app';
import { EntryEditor } from './views/editor';
import { SettingsView } from './views/settings';
import { UnlockView } from './views/unlock';
import { VaultView } from './views/vault';

startApp({
  tStart: performance.now(),
  views: {
    vault: (store, hooks) => new VaultView(store, hooks, { clipboardCopy, openEntryUrl, reportError }),
    editor: (host) => new EntryEditor(host),
    settings: (hooks) => new SettingsView(hooks),
    unlock: (hooks) => new UnlockView(hooks),
  },
  // Only the `accept` switch loads the acceptance run.
  acceptance: () => import('./dev/accept').then((m) => m.startAcceptance),
});
