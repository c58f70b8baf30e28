// How a failure reads on screen and in a report, for every layer above the
// engine (which keeps its own words and imports nothing from outside).

/**
 * The words of a thrown value: a text as it is (the host rejects with plain
 * text), an error's message, an object's `message` text, else the value as text.
 */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return String(err);
}

/**
 * The kinds of the host's failures that the page tells apart, as the host
 * names them (core/failure.h). A failure's sentence names paths, and a
 * folder may be called anything: the page chooses its words by these.
 */
export const FAILURE_KINDS = {
  /** Another program wrote the vault file since this one read or wrote it. */
  vaultChanged: 'vault-changed',
  /** The move refused the folder before anything moved; the sentence says why. */
  moveBlocked: 'move-blocked',
  /** A copy on another disk did not read back as the original. */
  moveVerify: 'move-verify',
  /** After a failed move, some files could not be put back where they were. */
  notReturned: 'not-returned',
  /** A write kept another program's content as a copy before it failed; `keptCopy` names it. */
  theirsKept: 'theirs-kept',
} as const;

/**
 * A system error that a host failure tells of, as the host names it beside
 * its sentence: the number, and the words of it that stand in the sentence
 * ("No space left on device (os error 28)", in the machine's language).
 */
export interface SystemError {
  code: number;
  text: string;
}

/**
 * A host failure that carries kinds or system errors: `message` is the
 * host's sentence as it came, `code` its own kind, `kinds` every kind it
 * carries, `system` the system errors it tells of.
 */
export class HostFailure extends Error {
  readonly code: string | null;
  readonly kinds: readonly string[];
  /** The copy of another program's content the failed write kept, as the host named it. */
  readonly keptCopy: string | null;
  readonly system: readonly SystemError[];
  constructor(message: string, kinds: readonly string[], keptCopy: string | null = null, system: readonly SystemError[] = []) {
    super(message);
    this.name = 'HostFailure';
    this.kinds = [...kinds];
    this.code = this.kinds[0] ?? null;
    this.keptCopy = keptCopy;
    this.system = system.map((e) => ({ code: e.code, text: e.text }));
    // Its sentence is often worded later as text alone: its system errors' words are remembered.
    noteSystemErrors(this.system);
  }
}

/** The copy of another program's content that a failed write kept (its path), or null. */
export function keptCopyOf(err: unknown): string | null {
  if (!failureKinds(err).includes(FAILURE_KINDS.theirsKept)) return null;
  const kept = (err as { keptCopy?: unknown }).keptCopy;
  return typeof kept === 'string' && kept !== '' ? kept : null;
}

/** The kinds a thrown value carries (none for a plain text or another error). */
export function failureKinds(err: unknown): readonly string[] {
  if (!err || typeof err !== 'object') return [];
  const kinds = (err as { kinds?: unknown }).kinds;
  return Array.isArray(kinds) ? kinds.filter((k): k is string => typeof k === 'string') : [];
}

/** The system errors a thrown value tells of, as the host named them (none for a plain text). */
export function systemErrorsOf(err: unknown): SystemError[] {
  if (!err || typeof err !== 'object') return [];
  return systemErrorList((err as { system?: unknown }).system);
}

/** The well-formed system errors of a list the host sent (none for anything else). */
export function systemErrorList(list: unknown): SystemError[] {
  if (!Array.isArray(list)) return [];
  return list.filter((e): e is SystemError =>
    !!e && typeof e === 'object' && typeof (e as SystemError).code === 'number' && typeof (e as SystemError).text === 'string');
}

/** The system's error numbers of a failure, in the order of its sentence, as the host named them. */
export function systemErrorCodes(err: unknown): number[] {
  return systemErrorsOf(err).map((e) => e.code);
}

// The system errors the host has named beside its failures, by their words.
// A failure is often worded long after it came (a save's recorded error, a
// question that quotes it, a wrapper's own words around it), as text alone;
// so the page keeps the words the host named, and knows them wherever they
// stand again. No number is ever read out of a text: a folder may be called
// "x(os error 2)".
const namedByHost = new Map<string, SystemError>();

/** Remembers the system errors that came beside a host failure. */
export function noteSystemErrors(errors: readonly SystemError[]): void {
  for (const e of errors) namedByHost.set(e.text, { code: e.code, text: e.text });
}

/** System error numbers that a screen tells apart. */
export const EACCES = 13;
export const ENOSPC = 28;

/** A file command that got no answer from the disk, whatever the cause. */
export const DISK_NOT_RESPONDING = '磁盘没有回应';

/** How the host's refusal of a write begins when another program wrote the file. */
export const VAULT_CHANGED = '库文件已被其他程序修改';

/**
 * The failure of a write refused because another program wrote the file:
 * by its kind. A reason kept only as text (a save's recorded failure) is
 * known by how the host's sentence begins, which no path can change.
 */
export function isVaultChanged(reason: unknown): boolean {
  if (failureKinds(reason).includes(FAILURE_KINDS.vaultChanged)) return true;
  return errorText(reason).startsWith(VAULT_CHANGED);
}

// The causes a person can act on, by the system's error number. The host
// passes the system's own text on (for the log), which reads as
// "Operation not permitted (os error 1)" or, under a Chinese locale,
// "不允许的操作 (os error 1)": neither tells the user what to do.
const CAUSES: Readonly<Record<number, string>> = {
  1: '文件被设成了不可修改', // EPERM: what a write meets on an immutable or append-only file
  2: '文件或文件夹不存在', // ENOENT
  5: DISK_NOT_RESPONDING, // EIO
  6: '设备不存在', // ENXIO
  12: '内存不足', // ENOMEM
  16: '文件正被别的程序占用', // EBUSY
  17: '已经有同名的文件', // EEXIST
  18: '不能跨磁盘改名', // EXDEV
  19: '设备不存在', // ENODEV
  20: '路径中有一段不是文件夹', // ENOTDIR
  21: '这是一个文件夹，不是文件', // EISDIR
  23: '打开的文件太多', // ENFILE
  24: '打开的文件太多', // EMFILE
  26: '文件正被别的程序占用', // ETXTBSY
  27: '文件太大', // EFBIG
  [ENOSPC]: '磁盘已满',
  30: '磁盘是只读的', // EROFS
  36: '文件名太长', // ENAMETOOLONG
  40: '路径里的链接太多层', // ELOOP
  107: DISK_NOT_RESPONDING, // ENOTCONN: a network or FUSE mount that went away
  110: DISK_NOT_RESPONDING, // ETIMEDOUT
  112: DISK_NOT_RESPONDING, // EHOSTDOWN
  116: DISK_NOT_RESPONDING, // ESTALE
  122: '磁盘已满', // EDQUOT
};
const UNKNOWN_CAUSE = '系统出错';

function causeOf(code: number, lead: string): string {
  if (code === EACCES) return readingIn(lead) ? '没有读取权限' : '没有写入权限';
  return CAUSES[code] ?? UNKNOWN_CAUSE;
}

/**
 * Whether the failure that `lead` ends in was a read, by the operation the
 * host's words name: the last "…失败" of the labels that open it
 * ("备份失败：读主库失败：/h/v（"). A path may be called anything, so the
 * labels end where the first path begins (every path the host names starts
 * with "/"); nothing after that is read for meaning.
 */
function readingIn(lead: string): boolean {
  let verb = '';
  let rest = lead;
  for (;;) {
    const cut = Math.min(...['：', ':'].map((o) => (rest.includes(o) ? rest.indexOf(o) : Infinity)));
    if (cut === Infinity) break;
    const label = rest.slice(0, cut);
    if (label.includes('/')) break;
    if (label.endsWith('失败')) verb = label;
    rest = rest.slice(cut + 1);
  }
  return verb.includes('读');
}

interface NamedAt {
  /** Where the system's words start and end in the text. */
  start: number;
  end: number;
  code: number;
}

/** Where the named system errors' words stand in a text, in order, none overlapping. */
function namedIn(text: string, named: Iterable<SystemError>): NamedAt[] {
  const found: NamedAt[] = [];
  for (const { code, text: words } of named) {
    if (words === '') continue;
    for (let at = text.indexOf(words); at >= 0; at = text.indexOf(words, at + words.length)) {
      found.push({ start: at, end: at + words.length, code });
    }
  }
  found.sort((a, b) => a.start - b.start || b.end - a.end);
  const out: NamedAt[] = [];
  for (const f of found) if (out.length === 0 || f.start >= out[out.length - 1]!.end) out.push(f);
  return out;
}

/**
 * A failure text as a person reads it: the words of each system error the
 * host named (`named`, by default every one it has named so far) said as
 * its cause ("写入库文件失败：/a/v.kdbx（文件被设成了不可修改）"). The text as
 * it came keeps the system's words for a tooltip and the log.
 */
export function plainFailure(text: string, named: Iterable<SystemError> = namedByHost.values()): string {
  let out = '';
  let from = 0;
  for (const e of namedIn(text, named)) {
    // Each system error by the failure it ends, the words since the one before.
    out += text.slice(from, e.start) + causeOf(e.code, text.slice(from, e.start));
    from = e.end;
  }
  return out + text.slice(from);
}
