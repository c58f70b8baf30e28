// The two KeePass peers the vault must interoperate with, driven from tests:
// Debian's keepassxc-cli and pykeepass (under the system python, which has it
// even when another python comes first on PATH).
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { DOMParser } from '@xmldom/xmldom';

const PYTHON = '/usr/bin/python3';
const TOOL = path.join(path.dirname(new URL(import.meta.url).pathname), 'pykeepass_tool.py');

export const hasPykeepass = spawnSync(PYTHON, ['-c', 'import pykeepass'], { stdio: 'ignore' }).status === 0;
export const hasKeepassxc = spawnSync('keepassxc-cli', ['--version'], { stdio: 'ignore' }).status === 0;

export function tempDir(): { dir: string; file: (name: string) => string; done: () => void } {
  const dir = mkdtempSync(path.join(tmpdir(), 'kdbx-peer-'));
  return { dir, file: (name) => path.join(dir, name), done: () => rmSync(dir, { recursive: true, force: true }) };
}

// ---- pykeepass ----

export interface PyEntry {
  uuid: string;
  title: string;
  userName: string;
  password: string;
  url: string;
  notes: string;
  group: string;
  custom: Record<string, string>;
  attachments: Record<string, string>;
  history: string[];
}

export interface PyDump {
  version: string;
  cipher: string;
  kdf: string;
  name: string;
  root: string;
  groups: string[];
  entries: PyEntry[];
  kdfParams?: Record<'I' | 'M' | 'P' | 'V', number>;
}

function py(...args: string[]): string {
  return execFileSync(PYTHON, [TOOL, ...args], { encoding: 'utf8' });
}

export const pyMake = (file: string, password: string, kdf: 'argon2d' | 'argon2id', cipher: 'aes256' | 'chacha20') =>
  void py('make', file, password, kdf, cipher);
export const pyDump = (file: string, password: string): PyDump => JSON.parse(py('dump', file, password));
export const pyEdit = (file: string, password: string, title: string, field: string, value: string) =>
  void py('edit', file, password, title, field, value);

/** KDBX 4.1's own elements on the first group and entry, saved by pykeepass in the file's own version. */
export const pyAddNewer = (file: string, password: string) => void py('newer', file, password);
export interface PyNewer {
  version: string;
  root: string;
  Group: { Tags: string | null; PreviousParentGroup: string | null };
  Entry: { QualityCheck: string | null; PreviousParentGroup: string | null };
}
export const pyNewerDump = (file: string, password: string): PyNewer => JSON.parse(py('newer-dump', file, password));

// ---- keepassxc-cli ----

function kx(args: string[], stdin: string): string {
  return execFileSync('keepassxc-cli', args, { input: stdin, encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] });
}

/** keepassxc-cli's own new database: KDBX 3.1, AES-KDF, the fewest rounds it allows. */
export function kxCreate(file: string, password: string): void {
  kx(['db-create', '-q', '-p', '-t', '100', file], `${password}\n${password}\n`);
}
/** The same, locked by a key file as well as the password. */
export function kxCreateWithKeyFile(file: string, password: string, keyFile: string): void {
  kx(['db-create', '-q', '-p', '--set-key-file', keyFile, '-t', '100', file], `${password}\n${password}\n`);
}
export const kxMkdir = (file: string, password: string, group: string) => void kx(['mkdir', '-q', file, group], `${password}\n`);
export function kxAdd(
  file: string,
  password: string,
  entryPath: string,
  e: { userName: string; url: string; notes: string; password: string },
): void {
  kx(['add', '-q', '-u', e.userName, '--url', e.url, '--notes', e.notes, '-p', file, entryPath], `${password}\n${e.password}\n`);
}
export const kxAttach = (file: string, password: string, entryPath: string, name: string, source: string) =>
  void kx(['attachment-import', '-q', file, entryPath, name, source], `${password}\n`);
export const kxSetPassword = (file: string, password: string, entryPath: string, next: string) =>
  void kx(['edit', '-q', '-p', file, entryPath], `${password}\n${next}\n`);
export const kxExportXml = (file: string, password: string): string => kx(['export', '-q', '-f', 'xml', file], `${password}\n`);
export const kxOpens = (file: string, password: string) =>
  spawnSync('keepassxc-cli', ['ls', '-q', file], { input: `${password}\n` }).status === 0;

export interface KxEntry {
  title: string;
  userName: string;
  password: string;
  url: string;
  notes: string;
  /** Group path below the root, "/"-joined ("" for the root itself). */
  group: string;
  fields: Record<string, string>;
  attachments: string[];
  history: string[];
}

export interface KxDump {
  name: string;
  root: string;
  /** Names of the root's child groups, in file order. */
  groups: string[];
  entries: KxEntry[];
  recycleBin: string;
}

const kids = (el: Element, name: string): Element[] =>
  Array.from(el.childNodes).filter((n): n is Element => n.nodeType === 1 && (n as Element).tagName === name);
const text = (el: Element | undefined): string => el?.textContent ?? '';

function readEntry(el: Element, group: string): KxEntry {
  const fields: Record<string, string> = {};
  for (const s of kids(el, 'String')) fields[text(kids(s, 'Key')[0])] = text(kids(s, 'Value')[0]);
  const history = kids(el, 'History')[0];
  return {
    title: fields.Title ?? '',
    userName: fields.UserName ?? '',
    password: fields.Password ?? '',
    url: fields.URL ?? '',
    notes: fields.Notes ?? '',
    group,
    fields,
    attachments: kids(el, 'Binary').map((b) => text(kids(b, 'Key')[0])),
    history: history ? kids(history, 'Entry').map((h) => readEntry(h, group).password) : [],
  };
}

/** The vault as keepassxc-cli exports it (protected values in the clear). */
export function kxDump(file: string, password: string): KxDump {
  const doc = new DOMParser().parseFromString(kxExportXml(file, password), 'text/xml') as unknown as Document;
  const meta = doc.getElementsByTagName('Meta')[0]!;
  const rootGroup = kids(doc.getElementsByTagName('Root')[0]!, 'Group')[0]!;
  const binUuid = text(kids(meta, 'RecycleBinUUID')[0]);
  const entries: KxEntry[] = [];
  let recycleBin = '';
  const walk = (g: Element, trail: string[]) => {
    for (const e of kids(g, 'Entry')) entries.push(readEntry(e, trail.join('/')));
    for (const sub of kids(g, 'Group')) {
      const name = text(kids(sub, 'Name')[0]);
      if (text(kids(sub, 'UUID')[0]) === binUuid) recycleBin = name;
      walk(sub, [...trail, name]);
    }
  };
  walk(rootGroup, []);
  return {
    name: text(kids(meta, 'DatabaseName')[0]),
    root: text(kids(rootGroup, 'Name')[0]),
    groups: kids(rootGroup, 'Group').map((g) => text(kids(g, 'Name')[0])),
    entries,
    recycleBin,
  };
}
