// Values that test the XML writer's escaping, and a payload of several HMAC
// blocks, read by real peers from a file written here.
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes as nodeRandom } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { setUpVaultEngine } from '../vault/engine-node';
import {
  hasKeepassxc, hasPykeepass, kxAdd, kxCreate, kxDump, kxMkdir, kxOpens, pyAddNewer, pyDump, pyMake, pyNewerDump, tempDir,
} from '../../tests/unit/peers/peers';
import { CipherId, Credentials, CrsAlgorithm, Kdbx, KdbxBinary, ProtectedValue, VarType } from './index';

// pykeepass itself drops these characters from every value it returns.
const carried = (s: string) => s.replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\uD800-\uDFFF\uFFFE\uFFFF]/gu, '');
// keepassxc-cli's XML export, read back with xmldom, folds line ends and drops a leading BOM of a protected value.
const folded = (s: string) => carried(s).replace(/\r\n?|[\u0085\u2028\u2029]/g, '\n');

const PY = `import sys, json, hashlib
from pykeepass import PyKeePass
kp = PyKeePass(sys.argv[1], password=sys.argv[2])
print(json.dumps({'groups': [g.name for g in kp.root_group.subgroups], 'entries': [
  {'title': e.title, 'notes': e.notes or '', 'password': e.password or '', 'extra': e.get_custom_property('Extra 中') or '',
   'att': {a.filename: hashlib.sha256(a.data).hexdigest() for a in e.attachments}} for e in kp.entries]}))`;

const VALUES = ['a\tb\nc\r\nd\re', ' lead and trail ', '<&>"\' ]]> &amp; &#13;', '\u0085\u2028\u2029 😀 中', 'ctl\u0001\u001f\uFFFE\uFFFF end', '\ufeffbom'];

describe.skipIf(!hasPykeepass || !hasKeepassxc)('peers read what the writer escapes', () => {
  it.each([
    ['AES-256 with a ChaCha20 inner stream', CipherId.Aes256, CrsAlgorithm.ChaCha20],
    ['ChaCha20 with a Salsa20 inner stream', CipherId.ChaCha20, CrsAlgorithm.Salsa20],
  ])('%s', async (_name, cipher, stream) => {
    setUpVaultEngine();
    const db = Kdbx.create(new Credentials('pw'), 'Tricky');
    const kdf = db.header.kdfParameters!;
    kdf.set('M', VarType.UInt32, 64 * 1024);
    kdf.set('I', VarType.UInt32, 1);
    kdf.set('P', VarType.UInt32, 1);
    db.header.cipherUuid = cipher;
    db.header.crsAlgorithm = stream;
    const g = db.createGroup(db.root, 'G <&> "x"');
    // Incompressible, so that the payload spans three 1 MiB blocks.
    const big = new Uint8Array(nodeRandom(2_600_000));
    VALUES.forEach((v, i) => {
      const e = db.createEntry(g);
      e.setField('Title', 'T' + i);
      e.setField('Notes', v);
      e.setField('Password', ProtectedValue.fromText(v));
      e.setField('Extra 中', v);
      if (i === 0) e.binaries.set('big.bin', new KdbxBinary(big, false));
    });
    const tmp = tempDir();
    try {
      const file = tmp.file('t.kdbx');
      writeFileSync(file, await db.save());
      const py = JSON.parse(execFileSync('/usr/bin/python3', ['-c', PY, file, 'pw'], { encoding: 'utf8' }));
      const kx = kxDump(file, 'pw');
      expect(py.groups).toContain('G <&> "x"');
      VALUES.forEach((v, i) => {
        const p = py.entries.find((e: { title: string }) => e.title === 'T' + i);
        const k = kx.entries.find((e) => e.title === 'T' + i)!;
        expect([p.notes, p.password, p.extra], JSON.stringify(v)).toEqual([carried(v), carried(v), carried(v)]);
        expect([k.notes, k.password.replace(/^\ufeff/, '')], JSON.stringify(v)).toEqual([folded(v), folded(v).replace(/^\ufeff/, '')]);
      });
      expect(py.entries.find((e: { title: string }) => e.title === 'T0').att['big.bin']).toBe(createHash('sha256').update(big).digest('hex'));
    } finally {
      tmp.done();
    }
  }, 60_000);
});

// Elements that KDBX 4.1 brought, in files of 3.1 and 4.0 that hold them
// anyway: another client keeps them, so a save here must too, in the file's
// own version (which is what every reader of that version expects).
describe.skipIf(!hasPykeepass || !hasKeepassxc)('a save keeps the later elements an older file holds', () => {
  it.each([
    ['3.1, made by keepassxc-cli', async (file: string) => {
      kxCreate(file, 'pw');
      kxMkdir(file, 'pw', 'Work');
      kxAdd(file, 'pw', 'Work/Mail', { userName: 'u', url: '', notes: '', password: 'p' });
      // Fewer AES-KDF rounds than the peer allows, so that pykeepass's own derivations stay quick.
      const db = await Kdbx.load(readFileSync(file), new Credentials('pw'));
      db.header.transformRounds = 1000n;
      writeFileSync(file, await db.save());
    }],
    ['4.0, made by pykeepass', async (file: string) => pyMake(file, 'pw', 'argon2id', 'aes256')],
  ])('%s', async (name, make) => {
    setUpVaultEngine();
    const tmp = tempDir();
    try {
      const file = tmp.file('v.kdbx');
      await make(file);
      pyAddNewer(file, 'pw');
      const made = pyNewerDump(file, 'pw');
      expect(made.version).toBe(name.slice(0, 3));
      const db = await Kdbx.load(readFileSync(file), new Credentials('pw'));
      const group = db.root.groups[0]!;
      const entry = group.entries[0]!;
      expect([group.tags, group.previousParentGroup, entry.qualityCheck, entry.previousParentGroup]).toEqual([['a', 'b'], made.root, false, made.root]);

      writeFileSync(file, await db.save());
      const saved = pyNewerDump(file, 'pw');
      expect(saved).toEqual({ ...made, Group: { Tags: 'a, b', PreviousParentGroup: made.root } });
      expect(kxOpens(file, 'pw')).toBe(true);
      expect(kxDump(file, 'pw').entries.map((e) => e.title).sort()).toEqual(pyDump(file, 'pw').entries.map((e) => e.title).sort());
    } finally {
      tmp.done();
    }
  }, 120_000);
});
