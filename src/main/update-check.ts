// The manual update check: only when the user presses the button does the
// page fetch one version file from the maker's site, compare and stop. The
// program never contacts the network at start or in the background.
import site from '../../site.json';
import { errorText } from '../errors';
import type { CheckState } from '../views/settings/contract';

export type { CheckState };

/** The version file on the maker's site. */
export const UPDATE_JSON_URL: string = site.updateJsonUrl;
/** The download page, opened when the version file names no trusted address. */
export const DOWNLOAD_PAGE_URL: string = site.downloadPageUrl;
/** The donation page. */
export const DONATE_URL: string = site.donateUrl;
/** The application's own page on the maker's site. */
export const SITE_URL: string = site.siteUrl;
/** The maker site's secure root; a download address is trusted only below it. */
export const SITE_ROOT: string = site.sitePrefix;

/** How long the check may take, body included. */
export const UPDATE_TIMEOUT_MS = 4000;

export interface UpdateInfo {
  version: string;
  notes?: string;
  download_url?: string;
  release_url?: string;
}

function segmentValue(seg: string | undefined): number {
  const m = /^\d+/.exec(seg ?? '');
  return m ? Number(m[0]) : 0;
}

/** True when version a is newer than b; 1.0 equals 1.0.0, a letter counts as 0. */
export function isNewer(a: string, b: string): boolean {
  const pa = String(a ?? '').split('.');
  const pb = String(b ?? '').split('.');
  const n = Math.max(pa.length, pb.length);
  for (let i = 0; i < n; i++) {
    const x = segmentValue(pa[i]);
    const y = segmentValue(pb[i]);
    if (x !== y) return x > y;
  }
  return false;
}

// A version that does not even begin with a number cannot be compared: it
// would always read as "not newer", so an unreadable file would pass for "up
// to date". Such a check has failed.
const comparable = (v: string): boolean => /^\d/.test(v.trim());

/** Never throws: every failure becomes "failed", never "latest". */
export async function checkUpdate(running: string): Promise<CheckState> {
  if (typeof running !== 'string' || !comparable(running)) {
    return { kind: 'failed', reason: `当前版本号读不懂：${String(running)}` };
  }
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), UPDATE_TIMEOUT_MS);
  let body: unknown;
  try {
    const res = await fetch(UPDATE_JSON_URL, {
      cache: 'no-cache',
      signal: ctrl.signal,
      credentials: 'omit',
      referrerPolicy: 'no-referrer',
    });
    if (!res.ok) return { kind: 'failed', reason: `HTTP ${res.status}` };
    body = await res.json();
  } catch (e) {
    const reason = ctrl.signal.aborted ? '超时' : errorText(e);
    return { kind: 'failed', reason };
  } finally {
    clearTimeout(timer);
  }
  if (body === null || typeof body !== 'object' || Array.isArray(body)) return { kind: 'failed', reason: '版本文件不是对象' };
  const info = body as Partial<Record<keyof UpdateInfo, unknown>>;
  if (typeof info.version !== 'string' || info.version.trim() === '') return { kind: 'failed', reason: '版本文件没有版本号' };
  const version = info.version.trim();
  if (!comparable(version)) return { kind: 'failed', reason: `版本号读不懂：${version}` };
  if (!isNewer(version, running)) return { kind: 'latest' };
  // The version file is outside input: it may not choose a host.
  const url = typeof info.download_url === 'string' && info.download_url.startsWith(SITE_ROOT)
    ? info.download_url : DOWNLOAD_PAGE_URL;
  return { kind: 'available', version, notes: typeof info.notes === 'string' ? info.notes : '', url };
}
