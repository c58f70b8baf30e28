// KDBX 3.1 with the AES-KDF, as keepassxc-cli writes it: made at test time.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Kdbx, KdbxError, ProtectedValue } from './index';
import { cred } from './testing';

const hasCli = (() => {
  try {
    execFileSync('keepassxc-cli', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

const PW = 'correct horse';

describe.skipIf(!hasCli)('a KDBX 3.1 file of keepassxc-cli', () => {
  let dir: string;
  let file: string;
  const cli = (args: string[], input: string) =>
    execFileSync('keepassxc-cli', args, { input, stdio: ['pipe', 'pipe', 'pipe'] }).toString();

  // Each call derives the key again; on a busy machine the peer needs its time.
  beforeAll(() => {
    dir = mkdtempSync(path.join(tmpdir(), 'kdbx3-'));
    file = path.join(dir, 'cli.kdbx');
    cli(['db-create', '-q', '-p', '-t', '100', file], `${PW}\n${PW}\n`);
    cli(['mkdir', '-q', file, 'Work'], `${PW}\n`);
    cli(['add', '-q', '-u', 'alice', '--url', 'https://mail.example', '--notes', 'tab\there', '-p', file, 'Work/Mail'], `${PW}\n密码-1\n`);
    writeFileSync(path.join(dir, 'a.txt'), 'attachment body');
    cli(['attachment-import', '-q', file, 'Work/Mail', 'a.txt', path.join(dir, 'a.txt')], `${PW}\n`);
  }, 60_000);
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it('opens with its entries, protected password and attachment, and fails on a wrong password', async () => {
    const bytes = readFileSync(file);
    expect([bytes[10], bytes[8]]).toEqual([3, 1]);
    const db = await Kdbx.load(bytes, cred(PW));
    expect(db.header.transformRounds).toBeGreaterThan(0n);
    const work = db.root.groups.find((g) => g.name === 'Work')!;
    const mail = work.entries[0]!;
    expect(['Title', 'UserName', 'Password', 'URL', 'Notes'].map((k) => mail.getFieldText(k))).toEqual([
      'Mail', 'alice', '密码-1', 'https://mail.example', 'tab\there',
    ]);
    expect(mail.fields.get('Password')).toBeInstanceOf(ProtectedValue);
    expect(new TextDecoder().decode(mail.binaries.get('a.txt')!.data)).toBe('attachment body');
    await expect(Kdbx.load(bytes, cred('wrong'))).rejects.toSatisfy((e) => e instanceof KdbxError && e.code === 'InvalidKey');
  });

  it.each([1, 16, 17, 200])('cut short by %i bytes is damage with the right password, a wrong key with another', async (cut) => {
    const bytes = readFileSync(file);
    const short = bytes.subarray(0, bytes.length - cut);
    await expect(Kdbx.load(short, cred(PW))).rejects.toSatisfy((e) => e instanceof KdbxError && e.code === 'FileCorrupt');
    await expect(Kdbx.load(short, cred('wrong'))).rejects.toSatisfy((e) => e instanceof KdbxError && e.code === 'InvalidKey');
  });

  it('is written back as 3.1 that keepassxc-cli opens with the edit and the attachment', async () => {
    const db = await Kdbx.load(readFileSync(file), cred(PW));
    const mail = db.root.groups.find((g) => g.name === 'Work')!.entries[0]!;
    mail.setField('Password', ProtectedValue.fromText('changed & <new>'));
    mail.touch();
    const out = await db.save();
    expect([out[10], out[8]]).toEqual([3, 1]);
    const back = path.join(dir, 'back.kdbx');
    writeFileSync(back, out);
    expect(cli(['show', '-q', '-s', '-a', 'Password', back, 'Work/Mail'], `${PW}\n`).trim()).toBe('changed & <new>');
    expect(cli(['attachment-export', '-q', '--stdout', back, 'Work/Mail', 'a.txt'], `${PW}\n`)).toBe('attachment body');
  });
});
