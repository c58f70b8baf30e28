// The page's view of a vault: the entry record and the pure rules about
// entries and categories that every view shares. Nothing here knows the
// KDBX engine.

export interface VaultEntry {
  /** KDBX UUID in standard base64 (the memory session uses its own ids). */
  id: string;
  title: string;
  userName: string;
  password: string;
  url: string;
  notes: string;
  /** Category name. */
  group: string;
  /** Local date of the last change, "YYYY-MM-DD". */
  updatedAt: string;
}

/** The category that always exists and can be neither renamed nor deleted. */
export const UNCATEGORIZED = '未分类';
/** The vault view's pseudo category listing every entry; never stored. */
export const ALL_GROUP = '全部';

export const DOT_COLORS = [
  '#f472b6',
  '#fb923c',
  '#facc15',
  '#a3e635',
  '#4ade80',
  '#2dd4bf',
  '#22d3ee',
  '#60a5fa',
  '#a78bfa',
  '#e879f9',
] as const;

export type DotColor = (typeof DOT_COLORS)[number];

// An earlier, lighter palette that older vault files may still hold; each
// colour maps to the current one at the same index.
const LEGACY_COLORS: readonly string[] = [
  '#f9a8d4',
  '#fdba74',
  '#fde047',
  '#bef264',
  '#86efac',
  '#5eead4',
  '#67e8f9',
  '#93c5fd',
  '#c4b5fd',
  '#f0abfc',
];

const DOT_SET: ReadonlySet<string> = new Set(DOT_COLORS);

export function isDotColor(value: unknown): value is DotColor {
  return typeof value === 'string' && DOT_SET.has(value);
}

/** Reads a colour stored in a vault file; null means "use the automatic colour". */
export function normalizeDotColor(value: string): DotColor | null {
  if (isDotColor(value)) return value;
  const legacy = LEGACY_COLORS.indexOf(value.toLowerCase());
  return legacy >= 0 ? DOT_COLORS[legacy]! : null;
}

/** The automatic colour of a category: a hash of the name, so it stays put. */
export function groupColor(name: string): DotColor {
  let h = 0;
  for (let i = 0; i < name.length; i++) {
    h = (Math.imul(h, 31) + name.charCodeAt(i)) >>> 0;
  }
  return DOT_COLORS[h % DOT_COLORS.length]!;
}

/** Search: title, user name, address, notes and category; never the password. */
export function matches(entry: VaultEntry, query: string): boolean {
  const q = searchQuery(query);
  return q === '' || searchText(entry).includes(q);
}

/** The query as `matches` looks for it; the empty text matches every entry. */
export function searchQuery(query: string): string {
  return query.trim().toLowerCase();
}

/**
 * The text `matches` looks in. Exported so that a list filtered on every
 * keystroke can keep it per entry instead of building it anew each time.
 */
export function searchText(entry: VaultEntry): string {
  return [entry.title, entry.userName, entry.url, entry.notes, entry.group].join('\n').toLowerCase();
}

// The locale is explicit because the default collation differs between
// systems; numeric so that "x2" sorts before "x10".
const titleCollator = new Intl.Collator('zh-Hans-CN', { numeric: true, sensitivity: 'base' });

export function compareEntries(a: VaultEntry, b: VaultEntry): number {
  return titleCollator.compare(a.title, b.title);
}

/** Where `e` goes among `sorted` by `cmp`: after every entry it does not precede. */
function insertionPoint(sorted: readonly VaultEntry[], e: VaultEntry, cmp: (a: VaultEntry, b: VaultEntry) => number): number {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (cmp(sorted[mid]!, e) <= 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * The first `k` entries of the list order (what a stable sort with
 * `compareEntries` puts first: equal titles keep the order of `entries`),
 * without sorting the rest. A list shows its first rows at the cost of
 * about one comparison per entry, and sorts the whole list later.
 */
export function firstEntries(entries: readonly VaultEntry[], k: number): VaultEntry[] {
  const head: VaultEntry[] = [];
  if (k <= 0) return head;
  for (const e of entries) {
    if (head.length === k && compareEntries(e, head[k - 1]!) >= 0) continue;
    head.splice(insertionPoint(head, e, compareEntries), 0, e);
    if (head.length > k) head.pop();
  }
  return head;
}

/**
 * `after` in list order, given `sorted`, the list order of `before`, when
 * `after` is `before` with a few records replaced, added or dropped (one
 * change of a big vault): the kept records keep their places and only the
 * new ones are placed, instead of sorting every title again. Null when that
 * does not hold (many new records, or kept ones in another order): the
 * caller sorts.
 */
export function resortEntries(
  before: readonly VaultEntry[],
  sorted: readonly VaultEntry[],
  after: readonly VaultEntry[],
  maxNew = 64,
): VaultEntry[] | null {
  if (sorted.length !== before.length) return null;
  // The stretch where the lists differ; around it they hold the same records
  // in the same places. No map over every record: a record's first use as
  // a key costs more than the rest of this put together.
  const n = Math.min(before.length, after.length);
  let start = 0;
  while (start < n && before[start] === after[start]) start++;
  let endBefore = before.length;
  let endAfter = after.length;
  while (endBefore > start && endAfter > start && before[endBefore - 1] === after[endAfter - 1]) {
    endBefore--;
    endAfter--;
  }
  const was = before.slice(start, endBefore);
  const now = after.slice(start, endAfter);
  const wasSet = new Set(was);
  const nowSet = new Set(now);
  if (wasSet.size !== was.length || nowSet.size !== now.length) return null;
  const removed = was.filter((e) => !nowSet.has(e));
  const added = now.filter((e) => !wasSet.has(e));
  if (added.length > maxNew) return null;
  // Equal titles are in list order by their place: it must not change for the kept ones.
  const keptWas = was.filter((e) => nowSet.has(e));
  const keptNow = now.filter((e) => wasSet.has(e));
  if (keptWas.some((e, i) => e !== keptNow[i])) return null;
  const gone = new Set(removed);
  const out = gone.size ? sorted.filter((e) => !gone.has(e)) : [...sorted];
  // A new record that is also kept elsewhere would be listed twice.
  if (added.some((e) => out.includes(e))) return null;
  const place = new Map(now.map((e, i) => [e, start + i]));
  const at = (e: VaultEntry) => place.get(e) ?? after.indexOf(e);
  const cmp = (a: VaultEntry, b: VaultEntry) => compareEntries(a, b) || at(a) - at(b);
  for (const e of added) out.splice(insertionPoint(out, e, cmp), 0, e);
  return out;
}

/** The secondary line of an entry in the list. */
export function entrySubtitle(entry: VaultEntry): string {
  const user = entry.userName.trim();
  if (user !== '') return user;
  const url = entry.url.trim();
  if (url !== '') return url;
  for (const line of entry.notes.split('\n')) {
    const t = line.trim();
    if (t !== '') return t;
  }
  return '';
}

const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;

/**
 * The address handed to the host's link opener. An explicit scheme is kept
 * as it is, even one the host will refuse, so the user sees that refusal
 * instead of a silent switch to https.
 */
export function normalizeEntryUrl(raw: string): string {
  const t = raw.trim();
  return SCHEME.test(t) ? t : 'https://' + t;
}
