// The page's only way to the native host: one typed wrapper per bridge
// command, vault bytes as ArrayBuffers, the host's events and the file dialogs.
// The same page also runs in a plain browser; every wrapper then has a fixed
// answer (a neutral value, null, or a clear "needs the app" error).
import { DISK_NOT_RESPONDING, errorText, noteSystemErrors, systemErrorList, type SystemError } from './errors';
import { bridge, invoke } from './shell/core';
import { open as openDialog, save as saveDialog, type DialogFilter } from './shell/dialog';
import { revealItemInDir } from './shell/opener';
import { REVEAL_LABEL } from './shell/platform';

// ---------------------------------------------------------------- records

export interface VaultInfo {
  path: string;
  exists: boolean;
  size: number;
  modifiedAt: number | null;
  configured: boolean;
  /** What stands at the path: null when nothing does (absent from the browser preview's answer). */
  kind?: 'file' | 'folder' | 'other' | null;
  /** A regular file's first 8 bytes as lowercase hex; null when it is none or cannot be read. */
  head?: string | null;
  /**
   * Which regular file, in which state (device, inode, size, modification and
   * change times in ns, as text to compare); null when it is none.
   */
  identity?: string | null;
  /** Where the vault is by default: answered by a look at the current vault (no path named). */
  defaultPath?: string;
}

/** A file's bytes and the `identity` of the file they came from, as it was when opened for the read. */
export interface VaultRead {
  bytes: Uint8Array;
  identity: string | null;
  /** Every fact of `vaultInfo`, of the file as it was opened for the read; null when the answer has none. */
  info: VaultInfo | null;
}

/** The facts of a file in an answer that may carry them. */
function factsIn(answer: Record<string, unknown>): VaultInfo | null {
  if (typeof answer.path !== 'string' || typeof answer.exists !== 'boolean' || typeof answer.size !== 'number') return null;
  const modifiedAt = typeof answer.modifiedAt === 'number' ? answer.modifiedAt : null;
  const kind = answer.kind === 'file' || answer.kind === 'folder' || answer.kind === 'other' ? answer.kind : null;
  return {
    path: answer.path,
    exists: answer.exists,
    size: answer.size,
    modifiedAt,
    configured: answer.configured === true,
    kind,
    head: typeof answer.head === 'string' ? answer.head : null,
    identity: typeof answer.identity === 'string' ? answer.identity : null,
  };
}

export interface VersionInfo {
  path: string;
  name: string;
  size: number;
  modifiedAt: number | null;
}

export interface BackupStatus {
  configured: boolean;
  auto: boolean;
  dir: string | null;
  keepVersions: number;
  lastAt: string | null;
  lastError: string | null;
  stale: boolean;
  /** The system errors `lastError` tells of, by number (never read out of the text). */
  lastErrorSystem?: SystemError[];
  /** A copy into the chosen folder is under way in this process past the wait for it, and `lastError` says so. */
  pending?: boolean;
}

export interface BackupOutcome {
  dest: string;
  bytes: number;
  unchanged: boolean;
  rotated: string | null;
  pruned: number;
}

export interface BackupRun {
  status: BackupStatus;
  outcome: BackupOutcome | null;
  skipped: string | null;
  error: string | null;
  /** The system errors `error` tells of, by number. */
  errorSystem?: SystemError[];
}

export interface SaveResult {
  bytes: number;
  localVersion: string | null;
  backup: BackupRun;
  /** The copy of another program's content this save kept beside the vault (`keepTheirs`), or null. */
  keptCopy: string | null;
  /** The content token of the bytes as the host wrote them: what the next write expects. */
  token: string;
}

/**
 * What a write that replaces the vault file expects to find there: the
 * content token (SHA-256, lower-case hex) of the bytes last read or written
 * at that path, or NO_FILE before a new vault's first write. The host refuses
 * the write, touching nothing, with a failure that `isVaultChanged` knows
 * when the file holds anything else.
 */
export const NO_FILE = 'none';
// The refusal's words live with the other failures, where a view can read them without the bridge.
export { isVaultChanged, VAULT_CHANGED } from './errors';
// A failure that carries kinds rejects as a HostFailure: its message is the
// host's sentence, and the page chooses its words by its kinds.
export { failureKinds, FAILURE_KINDS, HostFailure } from './errors';

export type MoveBlock = 'link' | 'same-dir' | 'missing' | 'conflict' | 'readonly';

export interface MoveCheck {
  dir: string;
  target: string;
  fileName: string;
  block: MoveBlock | null;
  conflict: string | null;
  crossDisk: boolean;
  cloud: boolean;
  versions: number;
}

export interface MoveReport {
  path: string;
  versions: number;
}

export interface MoveProgress {
  done: number;
  total: number;
}

/** The settings record as the page sees it (the saved window is the host's alone). */
export interface AppConfig {
  autoLockMinutes: number;
  clipboardClearSeconds: number;
  kdfPreset: string;
  backupDir: string | null;
  backupAuto: boolean;
  keepVersions: number;
  lockOnSleep: boolean;
  lastOpenedVault: string | null;
  lastBackupAt: string | null;
  lastBackupError: string | null;
}

/** The keys the page may change; a patch carries only the changed ones. */
export type SettingsPatch = Partial<Pick<AppConfig,
  'autoLockMinutes' | 'clipboardClearSeconds' | 'kdfPreset' | 'backupDir' | 'backupAuto' | 'keepVersions' | 'lockOnSleep'>>;

export interface SettingsChoices {
  autoLockMinutes: number[];
  clipboardClearSeconds: number[];
  kdfPresets: string[];
  keepVersionsMin: number;
  keepVersionsMax: number;
}

export type LockReason = 'idle' | 'slept' | 'session';

export interface LockStatus {
  armed: boolean;
  idleMinutes: number;
  lockOnSleep: boolean;
  idleSeconds: number;
  sinceActivityMs: number;
  fired: string | null;
  sessionAway: boolean | null;
}

export interface ClipboardStatus {
  armed: boolean;
  seconds: number;
  elapsedMs: number;
  fired: boolean;
  baseline: number;
  changeCount: number | null;
  unchanged: boolean;
}

// -------------------------------------------------------------- constants

/** Fixed when the module loads: the host injects its bridge before any page script. */
export const IN_HOST: boolean = bridge() !== undefined;

export const LOCK_EVENT = 'vault://lock';
export const MENU_EVENT = 'vault://menu';
export const MOVE_PROGRESS_EVENT = 'vault-move-progress';

export const KDBX_FILTER: DialogFilter = { name: 'KeePass 数据库', extensions: ['kdbx'] };

/** What the auto-lock answers without a host. */
export const LOCK_IDLE: Readonly<LockStatus> = Object.freeze({
  armed: false,
  idleMinutes: 0,
  lockOnSleep: false,
  idleSeconds: 0,
  sinceActivityMs: 0,
  fired: null,
  sessionAway: null,
});

/** What the pasteboard clearing answers without a host. */
export const CLIPBOARD_IDLE: Readonly<ClipboardStatus> = Object.freeze({
  armed: false,
  seconds: 0,
  elapsedMs: 0,
  fired: false,
  baseline: 0,
  changeCount: null,
  unchanged: false,
});

export const NO_HOST_SUFFIX = '需要应用环境，浏览器预览里不可用';

const noop = (): void => {};

/** Without a host: throws "{action}需要应用环境，浏览器预览里不可用". */
export function requireHost(action: string): void {
  if (!IN_HOST) throw new Error(action + NO_HOST_SUFFIX);
}

/**
 * How long the page waits for a file command: a disk that stopped answering
 * (a network mount after the laptop left its network) must not leave a lock,
 * the unlock card or a quit waiting for ever.
 */
export const FILE_ANSWER_MS = 10_000;
export const diskSilent = (action: string, ms: number = FILE_ANSWER_MS): string =>
  `${DISK_NOT_RESPONDING}…${action}在 ${Math.round(ms / 1000)} 秒内没有完成`;

/** A file command: `action` names it in the failures, without a host and after FILE_ANSWER_MS. */
function fileCall<T>(action: string, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  requireHost(action);
  return invoke<T>(cmd, args, { ms: FILE_ANSWER_MS, late: diskSilent(action) });
}

// ---------------------------------------------------------------- base64

/** Bytes per conversion step: one call with a whole vault as arguments would exceed the engine's argument limit. */
export const CHUNK = 0x8000;

function randomMask(n: number): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(n));
}

/**
 * A secret as it crosses the bridge: its bytes XOR a fresh random mask, and
 * the mask, each as base64. The host process keeps copies of what a call
 * carries that it cannot wipe (the script engine's strings of the message),
 * and none of them is then the secret; the host combines the two into a
 * buffer it wipes.
 */
function masked(bytes: Uint8Array): { masked: string; mask: string } {
  const mask = randomMask(bytes.length);
  const out = new Uint8Array(bytes.length);
  for (let i = 0; i < bytes.length; i++) out[i] = bytes[i]! ^ mask[i]!;
  const sent = { masked: bytesToB64(out), mask: bytesToB64(mask) };
  out.fill(0);
  mask.fill(0);
  return sent;
}

export function bytesToB64(bytes: Uint8Array): string {
  const parts: string[] = [];
  for (let i = 0; i < bytes.length; i += CHUNK) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK) as unknown as number[]));
  }
  return btoa(parts.join(''));
}

/** Throws on a text that is not base64; the caller sees it as the read's failure. */
export function b64ToBytes(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// ------------------------------------------------------------- reporting

/** Sends the framed start-up report to the host's standard output. Never fails. */
export async function reportBoot(report: string): Promise<void> {
  if (!IN_HOST) {
    console.info('[boot] 页面运行在应用外（普通浏览器），启动读数只写到控制台');
    console.info(report);
    return;
  }
  try {
    await invoke('report_boot', { report });
  } catch (err) {
    console.warn('启动读数上报失败', err);
  }
}

/** Sends one page-error line without waiting for the host. Never fails. */
export function reportError(message: string): void {
  if (!IN_HOST) {
    console.error('[前端]', message);
    return;
  }
  invoke('report_error', { message }).catch(noop);
}

/** Like `reportError`, but completes once the host has written and flushed the line. */
export async function reportErrorSync(message: string): Promise<void> {
  if (!IN_HOST) {
    console.error('[前端]', message);
    return;
  }
  try {
    await invoke('report_error', { message });
  } catch {
    // nothing is reported about a failed report
  }
}

function reasonText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return String(reason);
  if (reason && typeof reason === 'object') {
    try {
      return JSON.stringify(reason);
    } catch {
      // fall through to the plain form
    }
  }
  return String(reason);
}

/**
 * Sends every uncaught error and unhandled rejection of the page to the host's
 * standard output, for the life of the page.
 */
export function installErrorReporting(target: Window = window): void {
  target.addEventListener('error', (ev: ErrorEvent) => {
    reportError(`${ev.message} @ ${ev.filename ?? ''}:${ev.lineno ?? 0}`);
  });
  target.addEventListener('unhandledrejection', (ev: PromiseRejectionEvent) => {
    reportError(`未处理的拒绝：${reasonText(ev.reason)}`);
  });
}

// ------------------------------------------------------- development switches

function splitFlags(text: string): string[] {
  return text.split(',').map((s) => s.trim()).filter((s) => s.length > 0);
}

function pageFlagText(): string {
  if (typeof location === 'undefined' || !location) return '';
  try {
    return new URLSearchParams(location.search).get('dev') ?? '';
  } catch {
    return '';
  }
}

function firstOfEach(flags: string[]): string[] {
  return [...new Set(flags)];
}

/** `VAULT_DEV` followed by the address's "dev" list, each switch once at its first place. */
export async function devFlags(): Promise<string[]> {
  const page = splitFlags(pageFlagText());
  if (!IN_HOST) return firstOfEach(page);
  try {
    const text = await invoke('dev_flags');
    return firstOfEach([...splitFlags(typeof text === 'string' ? text : ''), ...page]);
  } catch {
    return firstOfEach(page);
  }
}

export async function devPassword(): Promise<string> {
  if (!IN_HOST) return '';
  try {
    const text = await invoke('dev_password');
    return typeof text === 'string' ? text : '';
  } catch {
    return '';
  }
}

// ------------------------------------------------------------- vault file

export async function vaultInfo(path?: string | null): Promise<VaultInfo> {
  return fileCall<VaultInfo>('读取库文件信息', 'vault_info', { path: path ?? null });
}

export async function vaultReadFile(path?: string | null): Promise<VaultRead> {
  // The bytes themselves, not base64: the bridge sends a call with
  // "binary" or an ArrayBuffer argument as one block each way.
  // The answer holds the file's facts beside its bytes, from the descriptor
  // they were read through: a read ahead needs no look of its own.
  const answer = await fileCall<Record<string, unknown> | null>('读取库文件', 'vault_read', { path: path ?? null, binary: true });
  const bytes = answer?.bytes;
  if (!(bytes instanceof ArrayBuffer)) throw new Error('读取库文件失败：应用返回的不是库文件的字节');
  return { bytes: new Uint8Array(bytes), identity: typeof answer?.identity === 'string' ? answer.identity : null, info: factsIn(answer!) };
}

export async function vaultRead(path?: string | null): Promise<Uint8Array> {
  return (await vaultReadFile(path)).bytes;
}

/** The bytes as an ArrayBuffer of their own (the bridge carries only whole buffers). */
export function wholeBuffer(bytes: Uint8Array): ArrayBuffer {
  if (bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength && bytes.buffer instanceof ArrayBuffer) {
    return bytes.buffer;
  }
  return bytes.slice().buffer as ArrayBuffer;
}

/**
 * An export: a plain atomic write to `path`, no history version, no backup
 * mirror. Not dropped after FILE_ANSWER_MS: the copy may still land on a
 * disk that answers late, and the caller bounds its own wait and keeps
 * listening, so that the landing is told.
 */
export async function vaultExport(bytes: Uint8Array, path: string): Promise<number> {
  requireHost('导出库文件');
  return invoke<number>('vault_write', { data: wholeBuffer(bytes), path, expected: null });
}

/** How an export that has not answered in time names its own file. */
export const exportSilent = (path: string, ms: number = FILE_ANSWER_MS): string => diskSilent(`导出到 ${path} `, ms);

/** Exports: a plain atomic write, no history version, no backup mirror; unchecked without `expected`. */
export async function vaultWrite(bytes: Uint8Array, path?: string | null, expected?: string | null): Promise<number> {
  return fileCall<number>('写入库文件', 'vault_write', { data: wholeBuffer(bytes), path: path ?? null, expected: expected ?? null });
}

/**
 * The vault itself: history version, atomic write, backup mirror. A backup
 * error inside the answer is not a failed save. `keepTheirs`: content other
 * than `expected` is kept as a copy beside the vault instead of refusing.
 */
export async function vaultSave(
  bytes: Uint8Array,
  path?: string | null,
  expected?: string | null,
  keepTheirs = false,
): Promise<SaveResult> {
  // Not dropped after FILE_ANSWER_MS: the host may still write the file,
  // and its answer carries the token the next write is held to. The writer
  // bounds its own wait and keeps listening.
  requireHost('保存库文件');
  const saved = await invoke<SaveResult>('vault_save', { data: wholeBuffer(bytes), path: path ?? null, expected: expected ?? null, keepTheirs });
  if (saved && typeof saved === 'object') noteRunErrors(saved.backup);
  return saved;
}

/**
 * A new owner-only recovery copy of the encrypted vault in the data folder,
 * for changes the vault file could not take; answers the copy's path.
 */
export async function vaultRecover(bytes: Uint8Array): Promise<string> {
  return fileCall<string>('写恢复副本', 'vault_recover', { data: wholeBuffer(bytes) });
}

/** The recovery copies in the data folder, newest first. */
export async function vaultRecoveries(): Promise<string[]> {
  if (!IN_HOST) return [];
  return fileCall<string[]>('读取恢复副本', 'vault_recoveries', {});
}

/**
 * The page's answer to a quit the user asked for ("quit" on the menu
 * event): `now` ends the program; otherwise the page is asking the user
 * first and the host stops waiting for it.
 */
export function appQuit(now: boolean): Promise<void> {
  if (!IN_HOST) return Promise.resolve();
  return invoke<void>('app_quit', { now });
}

/** Records the vault location (null: the default one); the file itself is not touched. */
export async function vaultSetPath(path: string | null): Promise<VaultInfo> {
  return fileCall<VaultInfo>('切换库文件', 'vault_set_path', { path });
}

export async function vaultDefaultPath(): Promise<string> {
  return fileCall<string>('读取默认位置', 'vault_default_path');
}

export async function vaultMoveCheck(dir: string): Promise<MoveCheck> {
  return fileCall<MoveCheck>('检查目标位置', 'vault_move_check', { dir });
}

/** `expected`: moved only while the vault holds that content. */
export async function vaultMove(dir: string, expected?: string | null): Promise<MoveReport> {
  requireHost('移动库文件');
  return invoke<MoveReport>('vault_move', { dir, expected: expected ?? null });
}

/** History versions, newest first. */
export async function vaultVersions(path?: string | null): Promise<VersionInfo[]> {
  return fileCall<VersionInfo[]>('读取历史版本', 'vault_versions', { path: path ?? null });
}

// --------------------------------------------------------------- settings

export async function settingsGet(): Promise<AppConfig> {
  return fileCall<AppConfig>('读取设置', 'settings_get');
}

/** Send only the changed keys, and redraw from the answer: the host may snap a value. */
export async function settingsUpdate(patch: SettingsPatch): Promise<AppConfig> {
  return fileCall<AppConfig>('保存设置', 'settings_update', { patch });
}

export async function settingsChoices(): Promise<SettingsChoices> {
  requireHost('读取设置项的可选值');
  return invoke<SettingsChoices>('settings_choices');
}

// ----------------------------------------------------------------- backup

export async function backupStatus(): Promise<BackupStatus> {
  return noteStatusErrors(await fileCall<BackupStatus>('读取备份状态', 'backup_status'));
}

export async function backupRun(manual: boolean): Promise<BackupRun> {
  return noteRunErrors(await fileCall<BackupRun>('执行备份', 'backup_run', { manual }));
}

// A backup's failure comes as a text inside its answer, shown later in the
// page's own words: the system errors the host named beside it are
// remembered, so that those words know them (errors.ts).
function noteStatusErrors(status: BackupStatus): BackupStatus {
  if (status && typeof status === 'object') noteSystemErrors(systemErrorList(status.lastErrorSystem));
  return status;
}
function noteRunErrors(run: BackupRun): BackupRun {
  if (run && typeof run === 'object') {
    noteSystemErrors(systemErrorList(run.errorSystem));
    noteStatusErrors(run.status);
  }
  return run;
}

// -------------------------------------------------------------- auto-lock

function lockCall(cmd: string, args: Record<string, unknown> = {}): Promise<LockStatus> {
  if (!IN_HOST) return Promise.resolve({ ...LOCK_IDLE });
  return invoke<LockStatus>(cmd, args);
}

export function lockActivity(): Promise<LockStatus> {
  return lockCall('lock_activity');
}

export function lockArm(minutes: number, lockOnSleep: boolean): Promise<LockStatus> {
  return lockCall('lock_arm', { minutes, lockOnSleep });
}

export function lockDisarm(): Promise<LockStatus> {
  return lockCall('lock_disarm');
}

/** Also called while no vault is open, so the next arming uses the new values. */
export function lockConfigure(minutes: number, lockOnSleep: boolean): Promise<LockStatus> {
  return lockCall('lock_configure', { minutes, lockOnSleep });
}

export function lockStatus(): Promise<LockStatus> {
  return lockCall('lock_status');
}

export async function lockLabel(reason: string): Promise<string> {
  if (!IN_HOST) return '已锁定';
  return invoke<string>('lock_label', { reason });
}

// -------------------------------------------------------------- clipboard

function clipboardCall(cmd: string, args: Record<string, unknown> = {}): Promise<ClipboardStatus> {
  if (!IN_HOST) return Promise.resolve({ ...CLIPBOARD_IDLE });
  return invoke<ClipboardStatus>(cmd, args);
}

/**
 * Puts a copy on the pasteboard and arms its clearing. The host writes it,
 * beside the mark by which clipboard histories leave a secret out (the
 * webview's clipboard cannot add one), and arms with the change count read
 * right after the write. Without a host the webview writes it; nothing arms.
 */
export async function clipboardCopy(text: string): Promise<ClipboardStatus> {
  if (!IN_HOST) {
    await navigator.clipboard.writeText(text);
    return { ...CLIPBOARD_IDLE };
  }
  const bytes = new TextEncoder().encode(text);
  const sent = masked(bytes);
  bytes.fill(0);
  return invoke<ClipboardStatus>('clipboard_copy', { text: sent.masked, mask: sent.mask });
}

/** Call only after a write of the program's own to the pasteboard succeeded: the host takes that copy as its baseline. */
export function clipboardArm(): Promise<ClipboardStatus> {
  return clipboardCall('clipboard_arm');
}

export function clipboardDisarm(): Promise<ClipboardStatus> {
  return clipboardCall('clipboard_disarm');
}

export function clipboardClearNow(): Promise<ClipboardStatus> {
  return clipboardCall('clipboard_clear_now');
}

export function clipboardConfigure(seconds: number): Promise<ClipboardStatus> {
  return clipboardCall('clipboard_configure', { seconds });
}

export function clipboardStatus(): Promise<ClipboardStatus> {
  return clipboardCall('clipboard_status');
}

// -------------------------------------------------------- key derivation

/** Inputs of one Argon2 derivation by the host (libargon2 on a worker thread). */
export interface Argon2Request {
  password: Uint8Array;
  salt: Uint8Array;
  memoryKiB: number;
  iterations: number;
  parallelism: number;
  type: 'd' | 'id';
  version: number;
  length: number;
}

/**
 * The key the host derives. The host answers one request at a time: a new
 * one supersedes a request still running there (that one is answered
 * "已取消"), so callers send the next one only after the previous settled.
 */
export async function argon2Derive(req: Argon2Request): Promise<Uint8Array> {
  requireHost('派生密钥');
  const password = masked(req.password);
  const keyMask = randomMask(req.length);
  const answer = await invoke<{ key?: unknown }>('argon2_derive', {
    password: password.masked,
    passwordMask: password.mask,
    keyMask: bytesToB64(keyMask),
    salt: bytesToB64(req.salt),
    memoryKiB: req.memoryKiB,
    iterations: req.iterations,
    parallelism: req.parallelism,
    type: req.type,
    version: req.version,
    length: req.length,
  });
  if (!answer || typeof answer.key !== 'string') throw '派生密钥的应答里没有密钥';
  const key = b64ToBytes(answer.key);
  for (let i = 0; i < key.length; i++) key[i]! ^= keyMask[i] ?? 0;
  keyMask.fill(0);
  return key;
}

/**
 * Asks the host to make the block memory of the vault's key derivation ready
 * while the unlock card waits for the password: on the machines measured the
 * first touch of fresh memory costs more than the derivation itself. The
 * memory is the one the vault's header names (in KiB, as the derivation
 * will ask for it); the host holds it a while and lets it go unused after
 * that, and refuses more than it holds ahead. Not awaited; its failures are
 * never shown.
 */
export function argon2Prepare(memoryKiB: number): void {
  if (!IN_HOST) return;
  invoke('argon2_prepare', { memoryKiB }).catch(noop);
}

// ------------------------------------------------------------ input source

/** A convenience: not awaited, and its failures are never shown. */
export function asciiInput(on: boolean): void {
  if (!IN_HOST) return;
  invoke('ascii_input', { on }).catch(noop);
}

// ------------------------------------------------------- version and links

/** The only source of the version shown and compared by the update check. */
export async function appVersion(): Promise<string> {
  requireHost('读取版本号');
  return invoke<string>('app_version');
}

/** The program's own links; the host's prefix list decides. */
export async function openExternal(url: string): Promise<void> {
  requireHost('打开链接');
  await invoke('open_external', { url });
}

/** An entry's web address (completed by the caller); the host accepts http and https only. */
export async function openEntryUrl(url: string): Promise<void> {
  requireHost('打开网址');
  await invoke('open_entry_url', { url });
}

// ----------------------------------------------------------------- events

export type Unsubscribe = () => void;

async function subscribe<T>(event: string, failure: string, handler: (payload: unknown) => void): Promise<Unsubscribe> {
  if (!IN_HOST) return noop;
  try {
    const { listen } = await import('./shell/event');
    return await listen<T>(event, handler);
  } catch (err) {
    reportError(failure + errorText(err));
    return noop;
  }
}

/**
 * The host repeats the lock event until the lock is disarmed or re-armed, so
 * the callback must do nothing when the vault is already locked.
 */
export function listenLock(cb: (reason: string) => void): Promise<Unsubscribe> {
  return subscribe(LOCK_EVENT, '订阅锁定事件失败：', (p) => cb(typeof p === 'string' ? p : String(p)));
}

/** The menu's actions: "settings" or "lock". */
export function listenMenu(cb: (action: string) => void): Promise<Unsubscribe> {
  return subscribe(MENU_EVENT, '订阅菜单事件失败：', (p) => cb(typeof p === 'string' ? p : String(p)));
}

/** Take one per move and release it after: one left behind delivers the next move's events twice. */
export function listenMoveProgress(cb: (progress: MoveProgress) => void): Promise<Unsubscribe> {
  return subscribe(MOVE_PROGRESS_EVENT, '订阅移动进度失败：', (p) => {
    const o = (p && typeof p === 'object' ? p : {}) as { done?: unknown; total?: unknown };
    cb({ done: Number(o.done), total: Number(o.total) });
  });
}

function listenDomFocus(cb: (active: boolean) => void): Unsubscribe {
  const onFocus = (): void => cb(true);
  const onBlur = (): void => cb(false);
  window.addEventListener('focus', onFocus);
  window.addEventListener('blur', onBlur);
  cb(typeof document !== 'undefined' && document.hasFocus());
  return () => {
    window.removeEventListener('focus', onFocus);
    window.removeEventListener('blur', onBlur);
  };
}

/** Whether the window is the active one; with the host no initial call, without it one at once. */
export async function listenWindowActive(cb: (active: boolean) => void): Promise<Unsubscribe> {
  if (IN_HOST) {
    try {
      const { getCurrentWindow } = await import('./shell/window');
      return await getCurrentWindow().onFocusChanged(cb);
    } catch (err) {
      reportError('订阅窗口焦点事件失败，退回 DOM 事件：' + errorText(err));
    }
  }
  return listenDomFocus(cb);
}

// ----------------------------------------------------------- file dialogs

function singlePath(answer: unknown): string | null {
  return typeof answer === 'string' ? answer : null;
}

export async function pickVaultFile(): Promise<string | null> {
  if (!IN_HOST) return null;
  return singlePath(await openDialog({ title: '切换密码库', directory: false, filters: [KDBX_FILTER] }));
}

function withKdbx(path: string | null): string | null {
  if (path === null) return null;
  return path.toLowerCase().endsWith('.kdbx') ? path : path + '.kdbx';
}

/**
 * An exported copy named without ".kdbx" gets it too: the open dialog lists
 * only ".kdbx" files, so the copy could not be opened again from the program.
 */
export async function pickSavePath(defaultName: string): Promise<string | null> {
  if (!IN_HOST) return null;
  return withKdbx(singlePath(await saveDialog({ title: '导出库文件', defaultPath: defaultName, filters: [KDBX_FILTER] })));
}

/** Opens in the data folder with the name filled in; a name typed without ".kdbx" gets it appended. */
export async function pickNewVaultPath(defaultPath: string): Promise<string | null> {
  if (!IN_HOST) return null;
  return withKdbx(singlePath(await saveDialog({ title: '库文件保存到', defaultPath, filters: [KDBX_FILTER] })));
}

export async function pickFolder(title: string): Promise<string | null> {
  if (!IN_HOST) return null;
  return singlePath(await openDialog({ title, directory: true }));
}

export function pickBackupDir(): Promise<string | null> {
  return pickFolder('选择备份目录');
}

export async function revealInFinder(path: string): Promise<void> {
  requireHost(REVEAL_LABEL);
  await revealItemInDir(path);
}
