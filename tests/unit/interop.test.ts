// Files written by real KeePass peers open here, files written here open in
// them, and what this program does not show survives an edit and a save.
// The fixtures are made at test time by the peers themselves.
import { copyFileSync, readFileSync, writeFileSync } from 'node:fs';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { CHEAP_KDF, setUpVaultEngine } from '../../src/vault/engine-node';
import { VaultSession } from '../../src/vault/kdbx-session';
import type { VaultEntry } from '../../src/vault/model';
import {
  hasKeepassxc,
  hasPykeepass,
  kxAdd,
  kxAttach,
  kxCreate,
  kxCreateWithKeyFile,
  kxDump,
  kxMkdir,
  kxOpens,
  kxSetPassword,
  pyDump,
  pyMake,
  tempDir,
  type KxEntry,
  type PyEntry,
} from './peers/peers';

const PW = 'peer-pässwörd';

beforeAll(() => {
  setUpVaultEngine();
});

let tmp: ReturnType<typeof tempDir>;
afterEach(() => tmp?.done());

const load = (file: string, password = PW) => VaultSession.open(readFileSync(file), password);
const save = async (s: VaultSession, file: string) => writeFileSync(file, await s.toBytes());
const content = (e: Pick<VaultEntry, 'title' | 'userName' | 'password' | 'url' | 'notes' | 'group'>) => ({
  title: e.title,
  userName: e.userName,
  password: e.password,
  url: e.url,
  notes: e.notes,
  group: e.group,
});
const byTitle = <T extends { title: string }>(xs: T[]) => [...xs].sort((a, b) => (a.title < b.title ? -1 : 1));

/** A vault of our own with a few categories and entries, cheap KDF. */
async function ourVault(): Promise<VaultSession> {
  const s = await VaultSession.create({ name: '互通测试库', password: PW, preset: '均衡', groups: ['办公', 'Servers'] }, CHEAP_KDF);
  s.createEntry({ title: '企业邮箱', userName: 'demo@example.org', password: 'Fake!Post-08', url: 'mail.example.org', notes: '第一行\n\t第二行', group: '办公' });
  s.createEntry({ title: 'NAS', userName: 'admin', password: 'p<&>"\'w', url: 'http://192.0.2.20:5000', notes: '', group: 'Servers' });
  s.createEntry({ title: 'No Category', userName: '', password: '', url: '', notes: '', group: '' });
  const gone = s.createEntry({ title: 'Trashed', userName: 'x', password: 'y', url: '', notes: '', group: '办公' });
  s.removeEntry(gone.id);
  return s;
}

describe.skipIf(!hasPykeepass)('pykeepass' + (hasPykeepass ? '' : ' (skipped: /usr/bin/python3 cannot import pykeepass)'), () => {
  it.each([
    ['argon2d', 'aes256', 'AES-256-CBC'],
    ['argon2id', 'chacha20', 'ChaCha20'],
    ['argon2d', 'chacha20', 'ChaCha20'],
    ['argon2id', 'aes256', 'AES-256-CBC'],
  ] as const)('a %s / %s file opens here, and an edit here keeps what we do not show', async (kdf, cipher, cipherName) => {
    tmp = tempDir();
    const file = tmp.file('py.kdbx');
    pyMake(file, PW, kdf, cipher);
    const before = pyDump(file, PW);

    await expect(load(file, 'not it')).rejects.toMatchObject({ name: 'WrongPasswordError', message: '主密码不正确' });
    const s = await load(file);
    expect(s.header()).toMatchObject({ version: '4.0', memoryMiB: 1, iterations: 2, parallelism: 2, preset: null, cipher: cipherName });
    expect(s.groups()).toEqual(['家庭', 'Work']); // zh-Hans-CN collation puts Han before Latin
    expect(byTitle(s.entries().map(content))).toEqual(byTitle(before.entries.map((e: PyEntry) => content(e))));
    expect(s.entries().find((e) => e.title === 'At Root')!.group).toBe(before.root);
    expect(s.entries().find((e) => e.title === 'Deep')!.group).toBe('Nested');

    // Edit the entry with extra fields, attachment and history; add and remove others.
    const mail = s.entries().find((e) => e.title === 'Mail')!;
    s.updateEntry({ ...mail, title: 'Mail (edited)', password: 'changed-here', group: '家庭' });
    s.createEntry({ title: 'Made here', userName: 'me', password: '新密码', url: '', notes: 'n', group: '' });
    s.removeEntry(s.entries().find((e) => e.title === 'Deep')!.id);
    s.setGroupColor('Work', '#60a5fa');
    await save(s, file);

    const after = pyDump(file, PW);
    expect(after).toMatchObject({ version: '4.0', cipher: before.cipher, kdf: before.kdf, kdfParams: { I: 2, M: 1048576, P: 2, V: 19 } });
    const edited = after.entries.find((e) => e.uuid === mail.id)!;
    const original = before.entries.find((e) => e.uuid === mail.id)!;
    expect(edited).toMatchObject({ title: 'Mail (edited)', password: 'changed-here', group: '家庭' });
    expect(edited.custom).toEqual(original.custom);
    expect(edited.attachments).toEqual(original.attachments);
    expect(edited.history).toEqual(original.history);
    expect(after.entries.find((e) => e.title === 'Made here')).toMatchObject({ password: '新密码', group: '未分类' });
    // deleting means the recycle bin, which pykeepass's template did not have
    expect(after.groups).toEqual(['Work', '家庭', 'Recycle Bin', '未分类']);
    expect(after.entries.find((e) => e.title === 'Deep')!.group).toBe('Recycle Bin');

    // and it opens here again, the same
    const again = await load(file);
    expect(byTitle(again.entries())).toEqual(byTitle(s.entries()));
    expect(again.trashCount()).toBe(1);
  });

  it('a vault written here opens in pykeepass with the same entries and passwords', async () => {
    tmp = tempDir();
    const file = tmp.file('ours.kdbx');
    const s = await ourVault();
    await save(s, file);
    const d = pyDump(file, PW);
    expect(d).toMatchObject({ version: '4.0', cipher: 'aes256', kdf: 'argon2id', name: '互通测试库', root: '互通测试库' });
    expect(d.groups).toEqual(['Recycle Bin', '办公', 'Servers', '未分类']);
    const live = d.entries.filter((e) => e.group !== 'Recycle Bin');
    expect(byTitle(live.map(content))).toEqual(byTitle(s.entries().map(content)));
    expect(live.map((e) => e.uuid).sort()).toEqual(s.entries().map((e) => e.id).sort());
    expect(d.entries.find((e) => e.title === 'Trashed')!.group).toBe('Recycle Bin');
  });
});

describe.skipIf(!hasKeepassxc)('keepassxc-cli' + (hasKeepassxc ? '' : ' (skipped: keepassxc-cli not found)'), () => {
  // keepassxc-cli's own database (KDBX 3.1, AES-KDF), made once: each call of
  // the tool costs a key derivation of its minimum 100 ms.
  let fixture: ReturnType<typeof tempDir>;
  beforeAll(() => {
    fixture = tempDir();
    const file = fixture.file('kx.kdbx');
    kxCreate(file, PW);
    kxMkdir(file, PW, 'Work');
    kxMkdir(file, PW, '家庭');
    kxAdd(file, PW, 'Work/Mail', { userName: 'alice', url: 'https://mail.example.org', notes: 'one\ntwo', password: 'first-pass' });
    kxAdd(file, PW, '家庭/路由器', { userName: 'admin', url: '192.0.2.1', notes: '', password: '密码123' });
    kxAdd(file, PW, 'Top', { userName: 'root-user', url: '', notes: '', password: 'top-pass' });
    writeFileSync(fixture.file('note.txt'), 'attached bytes\n');
    kxAttach(file, PW, 'Work/Mail', 'note.txt', fixture.file('note.txt'));
    kxSetPassword(file, PW, 'Work/Mail', 'second-pass');
  });
  afterAll(() => fixture?.done());
  const kxVault = (file: string) => copyFileSync(fixture.file('kx.kdbx'), file);

  const kxContent = (e: KxEntry, root: string) => content({ ...e, group: e.group === '' ? root : e.group.split('/').pop()! });

  it('a vault that also needs a key file is refused as a wrong password, whatever the password', async () => {
    tmp = tempDir();
    const file = tmp.file('keyed.kdbx');
    writeFileSync(tmp.file('vault.key'), 'a key file of the user\n');
    kxCreateWithKeyFile(file, PW, tmp.file('vault.key'));
    for (const password of [PW, 'not it'])
      await expect(load(file, password)).rejects.toMatchObject({ name: 'WrongPasswordError', message: '主密码不正确' });
  });

  it('its KDBX 3.1 AES-KDF file opens here, and an edit here keeps attachments and history', async () => {
    tmp = tempDir();
    const file = tmp.file('kx.kdbx');
    kxVault(file);
    expect(Buffer.from(readFileSync(file).subarray(8, 12)).toString('hex')).toBe('01000300'); // 3.1
    const before = kxDump(file, PW);

    const s = await load(file);
    expect(s.header().version).toBe('3.1');
    expect(s.header().preset).toBeNull();
    expect(s.groups()).toEqual(['家庭', 'Work']); // zh-Hans-CN collation puts Han before Latin
    expect(byTitle(s.entries().map(content))).toEqual(byTitle(before.entries.map((e) => kxContent(e, before.root))));

    const mail = s.entries().find((e) => e.title === 'Mail')!;
    s.updateEntry({ ...mail, notes: 'edited here', password: 'third-pass' });
    s.createEntry({ title: 'Made here', userName: 'me', password: '新密码', url: '', notes: '', group: 'Work' });
    s.removeEntry(s.entries().find((e) => e.title === 'Top')!.id);
    await save(s, file);
    expect(Buffer.from(readFileSync(file).subarray(8, 12)).toString('hex')).toBe('01000300'); // still 3.1

    const after = kxDump(file, PW);
    const m = after.entries.find((e) => e.title === 'Mail')!;
    expect(m).toMatchObject({ notes: 'edited here', password: 'third-pass', attachments: ['note.txt'] });
    expect(m.history).toEqual(before.entries.find((e) => e.title === 'Mail')!.history);
    expect(after.entries.find((e) => e.title === 'Made here')).toMatchObject({ password: '新密码', group: 'Work' });
    expect(after.entries.find((e) => e.title === 'Top')!.group).toBe(after.recycleBin);
  });

  it('a vault written here opens in keepassxc-cli with the same entries and passwords', async () => {
    tmp = tempDir();
    const file = tmp.file('ours.kdbx');
    const s = await ourVault();
    await save(s, file);
    const d = kxDump(file, PW);
    expect(d).toMatchObject({ name: '互通测试库', root: '互通测试库', recycleBin: 'Recycle Bin' });
    expect(d.groups).toEqual(['Recycle Bin', '办公', 'Servers', '未分类']);
    const live = d.entries.filter((e) => e.group !== 'Recycle Bin');
    expect(byTitle(live.map((e) => kxContent(e, d.root)))).toEqual(byTitle(s.entries().map(content)));
    expect(kxOpens(file, 'wrong')).toBe(false);
  });

  it('a preset change makes a KDBX 3.1 file a KDBX 4.0 Argon2id file that both peers open', async () => {
    tmp = tempDir();
    const file = tmp.file('kx.kdbx');
    kxVault(file);
    const s = await load(file);
    s.applyKdfParams(CHEAP_KDF);
    await save(s, file);
    expect(Buffer.from(readFileSync(file).subarray(8, 12)).toString('hex')).toBe('00000400');
    const reopened = await load(file);
    expect(reopened.header()).toMatchObject({ version: '4.0', memoryMiB: CHEAP_KDF.memoryBytes / 1048576, iterations: 1 });
    const d = kxDump(file, PW);
    expect(d.entries.find((e) => e.title === 'Mail')).toMatchObject({ password: 'second-pass', attachments: ['note.txt'] });
    if (hasPykeepass) {
      const p = pyDump(file, PW);
      expect(p).toMatchObject({ version: '4.0', kdf: 'argon2id' });
      expect(p.entries.find((e) => e.title === 'Mail')).toMatchObject({ password: 'second-pass', attachments: { 'note.txt': Buffer.from('attached bytes\n').toString('base64') } });
    }
  });
});
