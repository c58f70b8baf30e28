// The label that names where the page runs, shared by the start-up report and
// the acceptance result so that both say the same thing.
import { IN_HOST } from '../host';

/** The desktop shell this page runs in, inside the program. */
export const SHELL_LABEL = 'Kestrelane GTK 3 + WebKitGTK 桌面壳';

export const HOST_ENVIRONMENT = `${SHELL_LABEL}（真实 WKWebView）`;
export const BROWSER_ENVIRONMENT = '普通浏览器';

export function environmentLabel(inHost: boolean = IN_HOST): string {
  return inHost ? HOST_ENVIRONMENT : BROWSER_ENVIRONMENT;
}
