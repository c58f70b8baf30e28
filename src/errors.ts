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
 * A host failure that carries kinds: `message` is the host's sentence as
 * it came, `code` its own kind, `kinds` every kind it carries.
 */
export class HostFailure extends Error {
  readonly code: string | null;
  readonly kinds: readonly string[];
  /** The copy of another program's content the failed write kept, as the host named it. */
  readonly keptCopy: string | null;
  constructor(message: string, kinds: readonly string[], keptCopy: string | null = null) {
    super(message);
    this.name = 'HostFailure';
    this.kinds = [...kinds];
    this.code = this.kinds[0] ?? null;
    this.keptCopy = keptCopy;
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

/** Where a system error's own text ends: its number, as the host writes it. */
const SYSTEM_CODE = /\s*\(?os error (\d+)\)?/g;
/** What stands before the system's description in the host's messages. */
const OPENERS = ['（', '(', '：', ':', '；'];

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

interface SystemError {
  /** Where the system's description starts and where its number ends. */
  start: number;
  end: number;
  code: number;
}

function systemErrors(text: string): SystemError[] {
  const found: SystemError[] = [];
  let from = 0;
  for (const m of text.matchAll(SYSTEM_CODE)) {
    const lead = text.slice(from, m.index);
    const start = from + Math.max(...OPENERS.map((o) => lead.lastIndexOf(o) + o.length), 0);
    found.push({ start, end: m.index + m[0].length, code: Number(m[1]) });
    from = m.index + m[0].length;
  }
  return found;
}

/** The system's error numbers in a failure text, in order. */
export function systemErrorCodes(text: string): number[] {
  return systemErrors(text).map((e) => e.code);
}

/**
 * A failure text as a person reads it: each system error in it said as its
 * cause ("写入库文件失败：/a/v.kdbx（文件被设成了不可修改）"). The text as it
 * came keeps the system's words for a tooltip and the log.
 */
export function plainFailure(text: string): string {
  let out = '';
  let from = 0;
  for (const e of systemErrors(text)) {
    // Each system error by the failure it ends, the words since the one before.
    out += text.slice(from, e.start) + causeOf(e.code, text.slice(from, e.start));
    from = e.end;
  }
  return out + text.slice(from);
}
