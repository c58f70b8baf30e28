// How sizes, paths, times, export file names and the vault's display name
// are written on screen. Every view uses these, so one thing never reads two
// different ways.

const pad2 = (n: number): string => String(n).padStart(2, '0');

/** "3 B", "1.5 KB", "2048.0 MB" (one decimal, halves upward, no larger unit). */
export function formatSize(bytes: number): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '—';
  if (bytes < 1024) return `${bytes} B`;
  // Tenths counted in whole numbers, so a half rounds up instead of landing
  // on whichever side its binary form happens to fall.
  if (bytes < 1024 * 1024) return `${(Math.floor((bytes * 10) / 1024 + 0.5) / 10).toFixed(1)} KB`;
  return `${(Math.floor((bytes * 10) / (1024 * 1024) + 0.5) / 10).toFixed(1)} MB`;
}

function segments(path: string): string[] {
  return String(path ?? '').split('/').filter((s) => s !== '');
}

/** The path itself when short; else "…/" and its last two segments. */
export function shortPath(path: string): string {
  const parts = segments(path);
  if (parts.length <= 2) return String(path ?? '');
  return '…/' + parts.slice(-2).join('/');
}

export interface PathParts {
  /** The kept folders joined by "/" with a trailing "/", or empty. */
  dir: string;
  file: string;
  /** Folders before the kept ones were dropped (drawn as a leading ellipsis). */
  clipped: boolean;
}

export function pathParts(path: string, keep = 2): PathParts {
  const parts = segments(path);
  if (parts.length === 0) return { dir: '', file: '', clipped: false };
  const file = parts[parts.length - 1]!;
  const folders = parts.slice(0, -1);
  const n = Math.max(0, Math.floor(Number.isFinite(keep) ? keep : 2));
  const kept = n === 0 ? [] : folders.slice(-n);
  return {
    dir: kept.length > 0 ? kept.join('/') + '/' : '',
    file,
    clipped: folders.length > kept.length,
  };
}

/** Local time "HH:MM", 24-hour. */
export function clockTime(ms: number): string {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '—';
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

const localDay = (d: Date): string => `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;

/** "{name}-{YYYY-MM-DD}.kdbx" with the local date and a name fit for a file system. */
export function exportFileName(vaultName: string, moment: Date | number = new Date()): string {
  const when = moment instanceof Date ? moment : new Date(moment);
  const base = String(vaultName ?? '').replace(/[/\\:*?"<>|]/g, '').trim();
  return `${base === '' ? 'Kestrelane 密码管理' : base}-${localDay(when)}.kdbx`;
}

/** The trimmed vault name; else the file name of the path; else "—". */
export function vaultDisplayName(name: string | null | undefined, path: string | null | undefined): string {
  const n = String(name ?? '').trim();
  if (n !== '') return n;
  const parts = segments(path ?? '');
  return parts.length > 0 ? parts[parts.length - 1]! : '—';
}

/**
 * "今天 HH:MM", "M月D日 HH:MM" or "YYYY年M月D日 HH:MM" in local time; a text
 * that does not parse as a date is returned unchanged.
 */
export function friendlyTime(text: string, now: Date | number = new Date()): string {
  const t = parseMoment(text);
  if (Number.isNaN(t)) return text;
  const d = new Date(t);
  const today = now instanceof Date ? now : new Date(now);
  const hm = clockTime(t);
  const sameYear = d.getFullYear() === today.getFullYear();
  if (sameYear && d.getMonth() === today.getMonth() && d.getDate() === today.getDate()) return `今天 ${hm}`;
  const md = `${d.getMonth() + 1}月${d.getDate()}日 ${hm}`;
  return sameYear ? md : `${String(d.getFullYear()).padStart(4, '0')}年${md}`;
}

// RFC 3339 (and the plain ISO forms around it) only: engines' loose date
// parsers differ, and some read a stray word with a number as a date.
const MOMENT = /^\d{4}-\d{2}-\d{2}(?:[Tt ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:[Zz]|[+-]\d{2}:\d{2})?)?$/;

function parseMoment(text: string): number {
  if (typeof text !== 'string') return NaN;
  const s = text.trim();
  if (!MOMENT.test(s)) return NaN;
  return Date.parse(s.replace(/^(.{10})[t ]/, '$1T').replace(/z$/, 'Z'));
}
