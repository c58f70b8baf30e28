import { beforeAll, describe, expect, it } from 'vitest';
import { createCipheriv } from 'node:crypto';
import { Kdbx, ProtectedValue, VarType, CipherId, CrsAlgorithm, KdfId, Argon2Type, KdbxBinary, installArgon2 } from './index';
import type { Group } from './index';
import { aesKdfTransform } from './crypto';
import { readOuterHeader, writeOuterHeader, KdbxHeader } from './header';
import { cred, installFakeArgon2, outcome, testStream, withKdfParameters, xmlOf, type Argon2Call } from './testing';
import { collectPool, finish, prepareXmlSteps } from './xml-write';
import { utf8Encode } from './bytes';

let calls: Argon2Call[];
beforeAll(() => {
  calls = installFakeArgon2();
});

/** A small vault: one category with two entries, one with a protected password. */
function sample(password = 'pw'): Kdbx {
  const db = Kdbx.create(cred(password), 'Sample');
  const g = db.createGroup(db.root, 'Mail');
  const a = db.createEntry(g);
  a.setField('Title', 'Inbox');
  a.setField('UserName', 'alice');
  a.setField('Password', ProtectedValue.fromText('s3cret-密码'));
  const b = db.createEntry(g);
  b.setField('Title', 'Second');
  b.setField('Notes', 'line 1\nline 2');
  db.header.kdfParameters!.set('M', VarType.UInt32, 64 * 1024);
  return db;
}

/** What a reader sees of a vault: groups, entries and their fields as text. */
function summary(db: Kdbx): unknown {
  const walk = (g: Group): unknown => ({
    name: g.name,
    uuid: g.uuid,
    entries: g.entries.map((e) => ({
      uuid: e.uuid,
      fields: [...e.fields].map(([k, v]) => [k, typeof v === 'string' ? v : { protected: v.getText() }]),
    })),
    groups: g.groups.map(walk),
  });
  return { name: db.meta.name, root: walk(db.root) };
}

describe('writing', () => {
  it('starts a new vault with the signature, version 4.0 and the AES-256 cipher field', async () => {
    const bytes = await sample().save();
    const head = Buffer.from(bytes.subarray(0, 33)).toString('hex');
    expect(head).toBe('03d9a29a67fb4bb5' + '00000400' + '02' + '10000000' + '31c1f2e6bf714350be5805216afc5aff');
  });

  it('gives different bytes for two writes of one tree, and both read back to the same tree', async () => {
    const db = sample();
    const one = await db.save();
    const two = await db.save();
    expect(Buffer.from(one).equals(Buffer.from(two))).toBe(false);
    const [a, b] = await Promise.all([Kdbx.load(one, cred()), Kdbx.load(two, cred())]);
    expect(summary(a)).toEqual(summary(db));
    expect(summary(b)).toEqual(summary(db));
    expect(readOuterHeader(one).header.masterSeed).not.toEqual(readOuterHeader(two).header.masterSeed);
  });

  it('uses a password set after creation for the next write', async () => {
    const db = sample('old');
    await db.credentials.setPassword('new');
    const bytes = await db.save();
    expect(await outcome(Kdbx.load(bytes, cred('old')))).toBe('InvalidKey');
    expect((await Kdbx.load(bytes, cred('new'))).meta.name).toBe('Sample');
  });

  it('fixes the content when the write starts', async () => {
    const db = sample();
    const pending = db.save();
    db.setName('Changed meanwhile');
    const read = await Kdbx.load(await pending, cred());
    expect(read.meta.name).toBe('Sample');
  });
});

describe('a save in slices', () => {
  /** The sample with many more entries, so that tiny slices make many steps. */
  function big(): Kdbx {
    const db = sample();
    const g = db.root.groups.find((x) => x.name === 'Mail')!;
    for (let i = 0; i < 300; i++) {
      const e = db.createEntry(g);
      e.setField('Title', `条目 ${i} 😀`);
      e.setField('Password', ProtectedValue.fromText(`pw-${i}-密码`));
    }
    e0Notes(db, 'x'.repeat(1 << 20) + '😀 — 最后');
    return db;
  }
  const e0Notes = (db: Kdbx, text: string) => db.root.groups.find((x) => x.name === 'Mail')!.entries[0]!.setField('Notes', text);
  const read = async (bytes: Uint8Array) => summary(await Kdbx.load(bytes, cred()));

  it('encodes the document a save at once writes, byte for byte', () => {
    const db = big();
    const options = { versionMajor: 4, versionMinor: 0, pool: collectPool(db.root) };
    const pieces = finish(finish(prepareXmlSteps(db, options)).pieces(testStream()));
    expect(pieces.length).toBeGreaterThan(1);
    expect(Buffer.concat(pieces).equals(Buffer.from(utf8Encode(xmlOf(db))))).toBe(true);
  });

  it('writes what a save at once writes', async () => {
    const db = big();
    expect(await read(await db.save({ sliceMs: 0.01 }))).toEqual(await read(await db.save()));
  });

  const mail = (db: Kdbx) => db.root.groups.find((x) => x.name === 'Mail')!;
  const changes: [string, (db: Kdbx) => void][] = [
    ['renamed through the engine', (db) => db.setName('Changed meanwhile')],
    ['an entry moved', (db) => db.move(mail(db).entries[250]!, db.root)],
    ['an entry added', (db) => db.createEntry(db.root).setField('Title', 'new')],
    ['a field set after settling the writes', (db) => {
      db.settleWrites();
      mail(db).entries[299]!.setField('Title', 'changed');
    }],
  ];
  it.each(changes)('keeps the content of when it started: %s while it runs', async (_, change) => {
    const db = big();
    const want = await read(await db.save());
    const pending = db.save({ sliceMs: 0.01 });
    expect(db.buildingWrites.size).toBe(1); // still building: the change lands in the middle
    change(db);
    expect(db.buildingWrites.size).toBe(0);
    expect(await read(await pending)).toEqual(want);
    expect(await read(await db.save({ sliceMs: 0.01 }))).not.toEqual(want);
  });

  it('a failure while building reaches the save, not the change that completed it', async () => {
    const db = big();
    let deep = db.root;
    for (let i = 0; i < 600; i++) deep = db.createGroup(deep, `g${i}`);
    const pending = db.save({ sliceMs: 0.01 });
    expect(() => db.setName('Changed meanwhile')).not.toThrow();
    expect(await outcome(pending)).toMatch(/^TooDeep/);
  });
});

describe('damaged and foreign files', () => {
  let good: Uint8Array;
  let headerEnd: number;
  beforeAll(async () => {
    good = await sample().save();
    headerEnd = readOuterHeader(good).end;
  });

  const patch = (at: (b: Uint8Array) => void) => {
    const b = good.slice();
    at(b);
    return b;
  };

  it.each([
    ['fewer than 8 bytes', () => good.slice(0, 7), 'FileCorrupt: file too short'],
    ['another signature', () => patch((b) => (b[0] = 0x04)), 'BadSignature'],
    ['the old KDB signature', () => patch((b) => b.set([0x03, 0xd9, 0xa2, 0x9a, 0x65, 0xfb, 0x4b, 0xb5])), 'BadSignature'],
    ['version 5.0', () => patch((b) => b.set([0, 0, 5, 0], 8)), 'InvalidVersion'],
    ['version 4.2', () => patch((b) => b.set([2, 0, 4, 0], 8)), 'InvalidVersion'],
    ['a changed header byte (master seed)', () => patch((b) => (b[50]! ^= 1)), 'FileCorrupt: header hash mismatch'],
    ['a cut header', () => good.slice(0, headerEnd - 3), 'FileCorrupt: unexpected end of header'],
    ['a file cut after its header', () => good.slice(0, headerEnd + 64), 'FileCorrupt: unexpected end of file'],
    ['a file cut inside its first block', () => good.slice(0, headerEnd + 64 + 50), 'FileCorrupt: unexpected end of file'],
    ['a changed block byte', () => patch((b) => (b[headerEnd + 64 + 36 + 5]! ^= 1)), 'FileCorrupt: block hmac mismatch'],
    ['compression flag 2', () => patch((b) => (b[38] = 2)), 'Unsupported: compression'],
    ['the Twofish cipher', () => patch((b) => b.set(Buffer.from(CipherId.Twofish, 'base64'), 17)), 'Unsupported: unsupported cipher'],
  ])('%s', async (_name, make, expected) => {
    expect(await outcome(Kdbx.load(make(), cred()))).toBe(expected);
  });

  it('reports a wrong password before any block is read or decrypted', async () => {
    // A damaged first block would be FileCorrupt if blocks were read before the key check.
    const damaged = good.slice();
    damaged[headerEnd + 64 + 36 + 5]! ^= 1;
    expect(await outcome(Kdbx.load(damaged, cred('wrong')))).toBe('InvalidKey');
    expect(await outcome(Kdbx.load(damaged, cred('pw')))).toBe('FileCorrupt: block hmac mismatch');
  });

  it('fails on a missing required header field', () => {
    const h = KdbxHeader.create();
    h.refreshSeeds();
    h.kdfParameters = undefined;
    expect(() => readOuterHeader(writeOuterHeader(h))).toThrow('Error FileCorrupt: missing KdfParameters');
  });

  it.each([
    ['a secret key K', (d: any) => d.set('K', VarType.Bytes, new Uint8Array(8)), 'Unsupported: argon2 secret key'],
    ['associated data A', (d: any) => d.set('A', VarType.Bytes, new Uint8Array(8)), 'Unsupported: argon2 assoc data'],
    ['an unknown KDF', (d: any) => d.set('$UUID', VarType.Bytes, new Uint8Array(16)), 'Unsupported: bad kdf'],
    ['no KDF identifier', (d: any) => d.remove('$UUID'), 'FileCorrupt: no kdf uuid'],
    ['a 16-byte salt', (d: any) => d.set('S', VarType.Bytes, new Uint8Array(16)), 'FileCorrupt: bad argon2 salt'],
    ['memory not a multiple of 1024', (d: any) => d.set('M', VarType.UInt32, 65537), 'FileCorrupt: bad argon2 memory'],
    ['zero iterations', (d: any) => d.set('I', VarType.UInt64, 0n), 'UnsupportedParameters: iterations = 0 (1..100000)'],
    ['version 0x14', (d: any) => d.set('V', VarType.UInt32, 0x14), 'FileCorrupt: bad argon2 version'],
  ])('refuses a KDF dictionary with %s', async (_name, change, expected) => {
    expect(await outcome(Kdbx.load(await withKdfParameters(good, change), cred()))).toBe(expected);
  });

  it('refuses a dictionary of another format version', async () => {
    const b = good.slice();
    // Fields of 21, 9, 37 and 21 bytes follow signature and version; then the
    // KdfParameters field (id, length) with the dictionary's version 00 01.
    const at = 12 + 21 + 9 + 37 + 21;
    expect([b[at], b[at + 5], b[at + 6]]).toEqual([0x0b, 0x00, 0x01]);
    b[at + 6] = 2;
    expect(await outcome(Kdbx.load(b, cred()))).toBe('InvalidVersion');
  });
});

describe('the key derivation', () => {
  it.each([
    ['Argon2id', KdfId.Argon2id, Argon2Type.Argon2id],
    ['Argon2d', KdfId.Argon2d, Argon2Type.Argon2d],
  ])('hands %s to the Argon2 function with memory in KiB', async (_name, kdf, type) => {
    const db = sample();
    db.setKdf(kdf);
    db.header.kdfParameters!.set('M', VarType.UInt32, 2 * 1024 * 1024);
    db.header.kdfParameters!.set('I', VarType.UInt32, 2);
    db.header.kdfParameters!.set('P', VarType.UInt32, 3);
    calls.length = 0;
    const bytes = await db.save();
    await Kdbx.load(bytes, cred());
    expect(calls).toEqual([
      { memoryKiB: 2048, iterations: 2, parallelism: 3, type, version: 0x13 },
      { memoryKiB: 2048, iterations: 2, parallelism: 3, type, version: 0x13 },
    ]);
  });

  it('keeps 64-bit I and M entries 64-bit, and a replaced KDF writes 32-bit ones', async () => {
    const db = sample();
    const d = db.header.kdfParameters!;
    d.set('I', VarType.UInt64, 2n);
    d.set('M', VarType.UInt64, 65536n);
    const once = await Kdbx.load(await db.save(), cred());
    const twice = await Kdbx.load(await once.save(), cred());
    for (const read of [once, twice]) {
      expect(read.header.kdfParameters!.get('I')).toEqual({ type: VarType.UInt64, value: 2n });
      expect(read.header.kdfParameters!.get('M')).toEqual({ type: VarType.UInt64, value: 65536n });
    }
    twice.setKdf(KdfId.Argon2id);
    twice.header.kdfParameters!.set('M', VarType.UInt32, 65536);
    const replaced = await Kdbx.load(await twice.save(), cred());
    expect(replaced.header.kdfParameters!.keys()).toEqual(['$UUID', 'S', 'P', 'I', 'M', 'V']);
    expect(replaced.header.kdfParameters!.get('I')!.type).toBe(VarType.UInt32);
  });

  it('redraws the salt at every write', async () => {
    const db = sample();
    const s1 = readOuterHeader(await db.save()).header.kdfParameters!.getBytes('S');
    const s2 = readOuterHeader(await db.save()).header.kdfParameters!.getBytes('S');
    expect(s1).toHaveLength(32);
    expect(s1).not.toEqual(s2);
  });

  it('passes errors of the Argon2 function through, and refuses a derived key of the wrong length', async () => {
    const bytes = await sample().save();
    const own = new Error('Argon2 计算 超过 8000ms 未返回');
    try {
      installArgon2(async () => {
        throw own;
      });
      await expect(Kdbx.load(bytes, cred())).rejects.toBe(own);
      installArgon2(async () => new Uint8Array(16));
      expect(await outcome(Kdbx.load(bytes, cred()))).toBe('Unsupported: bad derived key');
    } finally {
      calls = installFakeArgon2();
    }
  });

  it('runs the AES-KDF as repeated AES-256-ECB of each half', async () => {
    const seed = Uint8Array.from({ length: 32 }, (_, i) => i);
    const key = Uint8Array.from({ length: 32 }, (_, i) => 255 - i);
    const ecb = createCipheriv('aes-256-ecb', seed, null).setAutoPadding(false);
    let v = Buffer.from(key);
    for (let i = 0; i < 300000; i++) v = ecb.update(v);
    expect(Buffer.from(await aesKdfTransform(seed, key, 300000n))).toEqual(v);
    expect(await aesKdfTransform(seed, key, 0n)).toEqual(key);
  });

  it('reads and writes a KDBX 4 file that uses the AES-KDF', async () => {
    const db = sample();
    db.setKdf(KdfId.Aes);
    db.header.kdfParameters!.set('R', VarType.UInt64, 1000n);
    const read = await Kdbx.load(await db.save(), cred());
    expect(summary(read)).toEqual(summary(db));
    expect(await outcome(Kdbx.load(await db.save(), cred('wrong')))).toBe('InvalidKey');
  });
});

describe('a file is written back as it was read', () => {
  const v3 = (h: KdbxHeader) => {
    h.versionMajor = 3;
    h.versionMinor = 1;
    h.kdfParameters = undefined;
    h.transformRounds = 1000n;
    h.crsAlgorithm = CrsAlgorithm.Salsa20;
  };
  it.each([
    ['4.1', (h: KdbxHeader) => (h.versionMinor = 1)],
    ['ChaCha20', (h: KdbxHeader) => (h.cipherUuid = CipherId.ChaCha20)],
    ['uncompressed', (h: KdbxHeader) => (h.compression = 0)],
    ['Salsa20 inner stream', (h: KdbxHeader) => (h.crsAlgorithm = CrsAlgorithm.Salsa20)],
    ['KDBX 3.1', v3],
    ['KDBX 3.0, ChaCha20, uncompressed', (h: KdbxHeader) => {
      v3(h);
      h.versionMinor = 0;
      h.compression = 0;
      h.cipherUuid = CipherId.ChaCha20;
    }],
  ])('%s', async (_name, tweak) => {
    const db = sample();
    tweak(db.header);
    const want = { ...db.header, masterSeed: undefined, encryptionIV: undefined, kdfParameters: undefined, transformSeed: undefined, protectedStreamKey: undefined, streamStartBytes: undefined };
    const once = await Kdbx.load(await db.save(), cred());
    const twiceBytes = await once.save();
    const twice = await Kdbx.load(twiceBytes, cred());
    for (const read of [once, twice]) {
      const h = read.header;
      expect({ ...h, masterSeed: undefined, encryptionIV: undefined, kdfParameters: undefined, transformSeed: undefined, protectedStreamKey: undefined, streamStartBytes: undefined }).toEqual(want);
      expect(h.encryptionIV).toHaveLength(h.cipherUuid === CipherId.ChaCha20 ? 12 : 16);
      expect(summary(read)).toEqual(summary(db));
    }
    expect(await outcome(Kdbx.load(twiceBytes, cred('wrong')))).toBe('InvalidKey');
  });
});

describe('the block streams', () => {
  // Random bytes do not compress, so the payload spans three 1 MiB blocks.
  const big = async (tweak?: (h: KdbxHeader) => void) => {
    const db = sample();
    tweak?.(db.header);
    const data = new Uint8Array(2_600_000);
    for (let o = 0; o < data.length; o += 65536) crypto.getRandomValues(data.subarray(o, o + 65536));
    db.root.groups[1]!.entries[0]!.binaries.set('big', new KdbxBinary(data, false));
    return { db, data, file: await db.save() };
  };
  /** Offsets and lengths of the HMAC blocks of a KDBX 4 file. */
  const blocks = (file: Uint8Array) => {
    const v = new DataView(file.buffer, file.byteOffset, file.byteLength);
    const out: { at: number; len: number }[] = [];
    for (let at = readOuterHeader(file).end + 64; at < file.length; ) {
      const len = v.getUint32(at + 32, true);
      out.push({ at, len });
      at += 36 + len;
    }
    return out;
  };

  it('writes HMAC blocks of 1 MiB closed by an empty one, and refuses them reordered or unclosed', async () => {
    const { db, data, file } = await big();
    const bs = blocks(file);
    expect(bs.map((b) => b.len)).toEqual([1048576, 1048576, bs[2]!.len, 0]);
    const read = await Kdbx.load(file, cred());
    expect(Buffer.from(read.getEntry(db.root.groups[1]!.entries[0]!.uuid)!.binaries.get('big')!.data).equals(Buffer.from(data))).toBe(true);
    // Blocks 0 and 1 have the same length: swapped, only their index tells them apart.
    const swapped = file.slice();
    swapped.set(file.subarray(bs[1]!.at, bs[2]!.at), bs[0]!.at);
    swapped.set(file.subarray(bs[0]!.at, bs[1]!.at), bs[1]!.at);
    expect(await outcome(Kdbx.load(swapped, cred()))).toBe('FileCorrupt: block hmac mismatch');
    expect(await outcome(Kdbx.load(file.slice(0, bs[3]!.at), cred()))).toBe('FileCorrupt: unexpected end of file');
  });

  it('reads a KDBX 3.1 hashed block stream of several blocks', async () => {
    const { db, data, file } = await big((h) => {
      h.versionMajor = 3;
      h.versionMinor = 1;
      h.kdfParameters = undefined;
      h.transformRounds = 100n;
      h.crsAlgorithm = CrsAlgorithm.Salsa20;
    });
    const read = await Kdbx.load(file, cred());
    expect(read.header.versionMajor).toBe(3);
    expect(Buffer.from(read.getEntry(db.root.groups[1]!.entries[0]!.uuid)!.binaries.get('big')!.data).equals(Buffer.from(data))).toBe(true);
  });
});

describe('replacing the KDF', () => {
  it('turns a KDBX 3.1 vault into KDBX 4.0 with the new KDF, keeping cipher, compression, stream and attachments', async () => {
    const db = sample();
    const h = db.header;
    h.versionMajor = 3;
    h.versionMinor = 1;
    h.kdfParameters = undefined;
    h.transformRounds = 100n;
    h.crsAlgorithm = CrsAlgorithm.Salsa20;
    h.compression = 0;
    const entry = db.root.groups[1]!.entries[0]!;
    entry.binaries.set('f', new KdbxBinary(new Uint8Array([7, 8]), true));
    const v3 = await Kdbx.load(await db.save(), cred());
    v3.setKdf(KdfId.Argon2id);
    v3.header.kdfParameters!.set('M', VarType.UInt32, 65536);
    const v4 = await Kdbx.load(await v3.save(), cred());
    expect([v4.header.versionMajor, v4.header.versionMinor, v4.header.compression, v4.header.crsAlgorithm]).toEqual([4, 0, 0, CrsAlgorithm.Salsa20]);
    expect(v4.meta.settingsChanged).toBeInstanceOf(Date);
    expect(summary(v4)).toEqual(summary(db));
    const bin = v4.getEntry(entry.uuid)!.binaries.get('f')!;
    expect([[...bin.data], bin.isProtected]).toEqual([[7, 8], true]);
  });
});
