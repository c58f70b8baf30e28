import { beforeAll, describe, expect, it } from 'vitest';
import type { Kdbx } from '../engine/index';
import { CHEAP_KDF, setUpVaultEngine } from './engine-node';
import { describeEngine, mapOpenError, VaultSession } from './kdbx';
import { VaultFormatError, WrongPasswordError, type EntryInput } from './session';

let E: ReturnType<typeof setUpVaultEngine>;
beforeAll(() => {
  E = setUpVaultEngine();
});

const dbOf = (s: VaultSession) => (s as unknown as { db: Kdbx }).db;
const child = (s: VaultSession, name: string) => dbOf(s).root.groups.find((g) => g.name === name)!;
const input = (over: Partial<EntryInput> = {}): EntryInput => ({
  title: 'T',
  userName: 'u',
  password: 'p',
  url: '',
  notes: '',
  group: '',
  ...over,
});
const today = () => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};

async function fresh(groups?: string[]): Promise<VaultSession> {
  return VaultSession.create({ name: '我的库', password: 'pw', preset: '均衡', groups }, CHEAP_KDF);
}

describe('error mapping of open', () => {
  const kdbxError = (code: string, detail?: string) => new E.KdbxError(code as never, detail);
  it.each([
    ['BadSignature', undefined, VaultFormatError, '这不是一个 KDBX 文件（文件签名不匹配）'],
    ['FileCorrupt', 'header hash mismatch', VaultFormatError, '库文件已损坏，无法解析'],
    ['InvalidVersion', undefined, VaultFormatError, '这个 KDBX 版本暂不支持：Error InvalidVersion'],
    ['Unsupported', 'unsupported cipher', VaultFormatError, '这个 KDBX 版本暂不支持：Error Unsupported: unsupported cipher'],
    ['Unsupported', 'argon2 secret key', VaultFormatError, '这个 KDBX 版本暂不支持：Error Unsupported: argon2 secret key'],
    ['InvalidKey', undefined, WrongPasswordError, '主密码不正确'],
  ])('%s (%s)', (code, detail, type, message) => {
    const err = mapOpenError(kdbxError(code, detail)) as Error;
    expect(err).toBeInstanceOf(type);
    expect(err.message).toBe(message);
    expect(err.name).toBe(type.name);
  });

  it('passes other failures on unchanged', () => {
    const argon = new Error('Argon2 计算 超过 8000ms 未返回。…');
    expect(mapOpenError(argon)).toBe(argon);
    const state = kdbxError('InvalidState', 'argon2 not installed');
    expect(mapOpenError(state)).toBe(state);
  });

  it.each([
    ['zero bytes', new Uint8Array(0), '库文件是空的'],
    ['a foreign file', new TextEncoder().encode('PK\x03\x04 this is a zip file, not a vault'), '这不是一个 KDBX 文件（文件签名不匹配）'],
    ['fewer than 8 bytes', new Uint8Array([0x03, 0xd9, 0xa2]), '库文件已损坏，无法解析'],
  ])('open of %s fails with VaultFormatError', async (_what, bytes, message) => {
    const err = await VaultSession.open(bytes, 'pw').catch((e: Error) => e);
    expect(err).toBeInstanceOf(VaultFormatError);
    expect((err as Error).message).toBe(message);
  });
});

describe('describeEngine', () => {
  it('gives the identifiers and a 16-byte draw', () => {
    expect(describeEngine()).toEqual({
      kdfArgon2id: 'nimLGVbbR3OyPfw+xvCh5g==',
      cipherAes: 'McHy5r9xQ1C+WAUhavxa/w==',
      cipherChaCha20: '1gOKK4tvTLWlJDOaMdu1mg==',
      randomBytes: 16,
    });
  });
});

describe('a new vault', () => {
  it('has the name on meta and root, "未分类" plus the initial categories and an empty bin', async () => {
    const s = await fresh([' 办公 ', '', '未分类', '办公', 'Recycle Bin', '服务器']);
    expect(s.name).toBe('我的库');
    expect(dbOf(s).root.name).toBe('我的库');
    expect(dbOf(s).root.groups[0]).toBe(dbOf(s).recycleBin);
    expect(s.groups()).toEqual(['办公', '服务器', '未分类']);
    expect(dbOf(s).root.groups.map((g) => g.name)).toEqual(['Recycle Bin', '办公', '未分类', '服务器']);
    expect(s.entries()).toEqual([]);
    expect(s.trashCount()).toBe(0);
    expect(s.persistable).toBe(true);
  });

  it.each([
    ['流畅', 128],
    ['均衡', 256],
    ['安全', 512],
  ] as const)('preset %s sets Argon2id with %d MiB, 3 iterations, 4 lanes as UInt32', async (preset, mib) => {
    const s = await VaultSession.create({ name: 'x', password: 'pw', preset });
    expect(s.header()).toEqual({ version: '4.0', memoryMiB: mib, iterations: 3, parallelism: 4, preset, cipher: 'AES-256-CBC' });
    const d = dbOf(s).header.kdfParameters!;
    expect(d.keys()).toEqual(['$UUID', 'S', 'P', 'I', 'M', 'V']);
    expect(['P', 'I', 'M', 'V'].map((k) => d.get(k)!.type)).toEqual([4, 4, 4, 4]);
    expect(d.getBytes('S')!.length).toBe(32);
    expect(E.bytesToBase64(d.getBytes('$UUID')!)).toBe(E.KdfId.Argon2id);
  });
});

describe('categories', () => {
  it('createGroup trims, refuses blanks and taken names, and treats "未分类" as present', async () => {
    const s = await fresh(['办公']);
    expect(s.createGroup('  数据库 ')).toBe('数据库');
    expect(() => s.createGroup('  ')).toThrow('分类名不能为空');
    expect(() => s.createGroup('办公')).toThrow('分类“办公”已存在');
    expect(() => s.createGroup('Recycle Bin')).toThrow('分类“Recycle Bin”已存在');
    expect(s.createGroup('未分类')).toBe('未分类');
    expect(s.groups()).toEqual(['办公', '数据库', '未分类']);
  });

  it.each([
    ['没有', '新', '找不到分类“没有”'],
    ['办公', '   ', '分类名不能为空'],
    ['办公', ' 服务器 ', '分类“服务器”已存在'],
    ['办公', 'Recycle Bin', '分类“Recycle Bin”已存在'],
    ['未分类', '别的', '“未分类”不能改名'],
    ['Recycle Bin', '别的', '找不到分类“Recycle Bin”'],
  ])('renameGroup(%j, %j) fails with %s and changes nothing', async (from, to, message) => {
    const s = await fresh(['办公', '服务器']);
    expect(() => s.renameGroup(from, to)).toThrow(message);
    expect(s.groups()).toEqual(['办公', '服务器', '未分类']);
  });

  it('renameGroup keeps entries, colour and order', async () => {
    const s = await fresh(['办公', '服务器']);
    const e = s.createEntry(input({ group: '办公' }));
    s.setGroupColor('办公', '#60a5fa');
    s.reorderGroups(['办公', '服务器', '未分类']);
    expect(s.renameGroup('办公', ' 工作 ')).toBe('工作');
    expect(s.renameGroup('工作', '工作')).toBe('工作');
    expect(s.groups()).toEqual(['工作', '服务器', '未分类']);
    expect(s.groupColors()).toEqual(new Map([['工作', '#60a5fa']]));
    expect(s.entries()[0]).toMatchObject({ id: e.id, group: '工作' });
  });

  it('removeGroup moves entries and nested groups under "未分类" and the empty group into the bin', async () => {
    const s = await fresh(['服务器']);
    const a = s.createEntry(input({ title: 'a', group: '服务器' }));
    const b = s.createEntry(input({ title: 'b', group: '服务器' }));
    const db = dbOf(s);
    const nested = db.createGroup(child(s, '服务器'), '子组');
    db.createEntry(nested).setField('Title', 'deep');
    const u = child(s, '未分类');
    s.removeGroup('服务器');
    expect(u.entries.map((e) => e.uuid)).toEqual([a.id, b.id]);
    expect(u.groups).toEqual([nested]);
    expect(s.groups()).toEqual(['未分类']);
    expect(s.entries().map((e) => [e.title, e.group])).toEqual([
      ['a', '未分类'],
      ['b', '未分类'],
      ['deep', '子组'],
    ]);
    expect(db.recycleBin!.groups.map((g) => g.name)).toEqual(['服务器']);
    expect(s.trashCount()).toBe(0);
  });

  it.each([
    ['未分类', '“未分类”不能删除'],
    ['没有', '找不到分类“没有”'],
    ['Recycle Bin', '找不到分类“Recycle Bin”'],
  ])('removeGroup(%j) fails with %s', async (name, message) => {
    const s = await fresh();
    expect(() => s.removeGroup(name)).toThrow(message);
    expect(s.groups()).toEqual(['未分类']);
  });

  it('setGroupColor stores palette colours only, null removes, other custom data stays', async () => {
    const s = await fresh(['办公']);
    child(s, '办公').setCustomData('Other', 'keep');
    expect(() => s.setGroupColor('办公', '#123456' as never)).toThrow('这个颜色不在可选色板里');
    expect(() => s.setGroupColor('办公', '#60A5FA' as never)).toThrow('这个颜色不在可选色板里');
    expect(() => s.setGroupColor('没有', '#60a5fa')).toThrow('找不到分类“没有”');
    s.setGroupColor('办公', '#f472b6');
    expect(s.groupColors()).toEqual(new Map([['办公', '#f472b6']]));
    s.setGroupColor('办公', null);
    expect(s.groupColors()).toEqual(new Map());
    expect(child(s, '办公').getCustomData('Other')).toBe('keep');
    expect(child(s, '办公').getCustomData('KestrelaneColor')).toBeUndefined();
  });

  it('reads stored colours through the palette rules; invalid ones fall back', async () => {
    const s = await fresh(['a', 'b', 'c', 'd']);
    child(s, 'a').setCustomData('KestrelaneColor', '#93C5FD');
    child(s, 'b').setCustomData('KestrelaneColor', '#60A5FA');
    child(s, 'c').setCustomData('KestrelaneColor', '#2dd4bf');
    expect(s.groupColors()).toEqual(
      new Map([
        ['a', '#60a5fa'],
        ['c', '#2dd4bf'],
      ]),
    );
    // read through, written back unchanged until the user sets a colour
    expect(child(s, 'a').getCustomData('KestrelaneColor')).toBe('#93C5FD');
  });

  it.each([
    ['no order values: by name', [null, null, null], ['A', 'B', 'C']],
    ['C=1, B=2, A none', [null, '2', '1'], ['C', 'B', 'A']],
    ['"abc" counts as none; 3.5 and 1e1 are numbers', ['abc', ' 3.5 ', '1e1'], ['B', 'C', 'A']],
    ['equal values by name, empty counts as none', ['1', '1', ''], ['A', 'B', 'C']],
    ['hex is not decimal', ['0x1', '2', null], ['B', 'A', 'C']],
  ])('groups(): %s', async (_what, orders, expected) => {
    const s = await fresh(['C', 'A', 'B']);
    (['A', 'B', 'C'] as const).forEach((n, i) => {
      const o = orders[i];
      if (o !== null && o !== undefined) child(s, n).setCustomData('KestrelaneOrder', o);
    });
    expect(s.groups().filter((g) => g !== '未分类')).toEqual(expected);
  });

  it('reorderGroups refuses a missing or repeated name and keeps every order; ignores unknown names', async () => {
    const s = await fresh(['A', 'B']);
    s.reorderGroups(['B', 'A', '未分类']);
    const before = s.groups();
    expect(before).toEqual(['B', 'A', '未分类']);
    expect(() => s.reorderGroups(['A', '未分类'])).toThrow('排序请求与当前分类对不上，已放弃');
    expect(() => s.reorderGroups(['A', 'A', 'B', '未分类'])).toThrow('排序请求与当前分类对不上，已放弃');
    expect(s.groups()).toEqual(before);
    s.reorderGroups(['未分类', '不存在', 'A', 'B', 'Recycle Bin']);
    expect(s.groups()).toEqual(['未分类', 'A', 'B']);
    expect(['未分类', 'A', 'B'].map((n) => child(s, n).getCustomData('KestrelaneOrder'))).toEqual(['1', '2', '3']);
    // a category made after a reorder goes after the ordered ones
    s.createGroup('0-first-by-name');
    expect(s.groups()).toEqual(['未分类', 'A', 'B', '0-first-by-name']);
  });

  it('lists nameless groups not as categories; nested groups not at all', async () => {
    const s = await fresh(['A']);
    const db = dbOf(s);
    const nameless = db.createGroup(db.root, '');
    nameless.name = undefined;
    db.createEntry(nameless).setField('Title', 'x');
    db.createGroup(child(s, 'A'), 'Nested');
    expect(s.groups()).toEqual(['未分类', 'A']);
    expect(s.entries().map((e) => e.group)).toEqual(['未分类']);
  });
});

describe('entries', () => {
  it('createEntry puts the five fields, the password protected, into the ensured category', async () => {
    const s = await fresh();
    const e = s.createEntry(input({ title: 'Mail', userName: 'a', password: '密码', url: 'x.org', notes: 'n\tx', group: ' 新分类 ' }));
    expect(e).toEqual({ id: e.id, title: 'Mail', userName: 'a', password: '密码', url: 'x.org', notes: 'n\tx', group: '新分类', updatedAt: today() });
    expect(e.id).toMatch(/^[A-Za-z0-9+/]{22}==$/);
    expect(s.groups()).toEqual(['未分类', '新分类']);
    const raw = dbOf(s).getEntry(e.id)!;
    expect([...raw.fields.keys()]).toEqual(['Title', 'UserName', 'Password', 'URL', 'Notes']);
    expect(raw.fields.get('Password')).toBeInstanceOf(E.ProtectedValue);
    expect(typeof raw.fields.get('Title')).toBe('string');
    expect(raw.autoType.enabled).toBe(true);
    expect(raw.history).toEqual([]);
    expect(s.createEntry(input({ group: '   ' })).group).toBe('未分类');
  });

  it('updateEntry rewrites the fields, moves on a category change and always touches the times', async () => {
    const s = await fresh(['A', 'B']);
    const e = s.createEntry(input({ group: 'A' }));
    const raw = dbOf(s).getEntry(e.id)!;
    raw.fields.set('Title', E.ProtectedValue.fromText('T'));
    raw.fields.set('Custom', 'kept');
    raw.times.lastModTime = new Date('2020-01-02T03:04:05Z');
    const same = s.updateEntry(e);
    expect(same.updatedAt).toBe(today());
    expect(typeof raw.fields.get('Title')).toBe('string'); // written unprotected from now on
    expect(raw.getFieldText('Custom')).toBe('kept');
    expect(raw.parentGroup).toBe(child(s, 'A'));

    const moved = s.updateEntry({ ...e, password: 'new', group: 'B' });
    expect(moved).toMatchObject({ group: 'B', password: 'new' });
    expect(raw.parentGroup).toBe(child(s, 'B'));
    expect(raw.previousParentGroup).toBe(child(s, 'A').uuid);
    expect(s.updateEntry({ ...moved, group: '全新' }).group).toBe('全新');
  });

  it('updateEntry and removeEntry of an unknown id fail with their messages', async () => {
    const s = await fresh();
    const ghost = { ...s.createEntry(input()), id: 'AAAAAAAAAAAAAAAAAAAAAA==' };
    expect(() => s.updateEntry(ghost)).toThrow('这条记录已经不在库里了，可能已在别处被删除');
    expect(() => s.removeEntry(ghost.id)).toThrow(/^这条记录已经不在库里了$/);
  });

  it('removeEntry moves into the bin; bin entries, also nested, are counted and not listed', async () => {
    const s = await fresh();
    const a = s.createEntry(input({ title: 'a' }));
    s.createEntry(input({ title: 'b' }));
    s.removeEntry(a.id);
    const bin = dbOf(s).recycleBin!;
    dbOf(s).createEntry(dbOf(s).createGroup(bin, 'old'));
    expect(s.entries().map((e) => e.title)).toEqual(['b']);
    expect(s.trashCount()).toBe(2);
    expect(bin.entries.map((e) => e.uuid)).toEqual([a.id]);
    // a trashed entry can still be found and edited (other windows may hold it)
    expect(s.updateEntry({ ...a, title: 'a2', group: 'Recycle Bin' }).title).toBe('a2');
  });

  it('lists root entries under the root name and entries in tree order', async () => {
    const s = await fresh(['A']);
    const db = dbOf(s);
    s.createEntry(input({ title: 'in A', group: 'A' }));
    db.createEntry(db.root).setField('Title', 'at root');
    db.createEntry(db.createGroup(child(s, 'A'), 'Sub')).setField('Title', 'in Sub');
    s.createEntry(input({ title: 'in A 2', group: 'A' }));
    expect(s.entries().map((e) => [e.title, e.group])).toEqual([
      ['at root', '我的库'],
      ['in A', 'A'],
      ['in A 2', 'A'],
      ['in Sub', 'Sub'],
    ]);
  });
});

describe('vault settings', () => {
  it('renameVault sets DatabaseName and the root name; blank fails and changes nothing', async () => {
    const s = await fresh();
    expect(() => s.renameVault('  ')).toThrow('请输入库名');
    expect(s.name).toBe('我的库');
    expect(s.renameVault(' 新名字 ')).toBe('新名字');
    expect(s.name).toBe('新名字');
    expect(dbOf(s).root.name).toBe('新名字');
  });

  it('applyPreset replaces the KDF, salt included', async () => {
    const s = await fresh();
    const salt = dbOf(s).header.kdfParameters!.getBytes('S')!.slice();
    s.applyPreset('安全');
    expect(s.header()).toMatchObject({ memoryMiB: 512, iterations: 3, parallelism: 4, preset: '安全' });
    expect(dbOf(s).header.kdfParameters!.getBytes('S')).not.toEqual(salt);
  });

  it.each([
    [256 * 1048576, 10, 2, '均衡'],
    [64 * 1048576, 3, 4, null],
    [192 * 1048576, 3, 4, null],
  ])('header with M=%d I=%d P=%d reports preset %j', async (m, i, p, preset) => {
    const s = await fresh();
    const d = dbOf(s).header.kdfParameters!;
    d.set('M', E.VarType.UInt64, BigInt(m));
    d.set('I', E.VarType.UInt64, BigInt(i));
    d.set('P', E.VarType.UInt32, p);
    expect(s.header()).toMatchObject({ memoryMiB: m / 1048576, iterations: i, parallelism: p, preset });
  });
});

/** The outer header's KDF dictionary of a written file, read independently of the engine. */
function kdfDictionaryOf(file: Uint8Array): Map<string, { type: number; value: number | bigint | Uint8Array }> {
  const v = new DataView(file.buffer, file.byteOffset, file.byteLength);
  let pos = 12;
  for (;;) {
    const id = file[pos]!;
    const len = v.getUint32(pos + 1, true);
    const start = pos + 5;
    pos = start + len;
    if (id === 0) throw new Error('no KdfParameters');
    if (id !== 11) continue;
    const out = new Map<string, { type: number; value: number | bigint | Uint8Array }>();
    let p = start + 2;
    while (file[p] !== 0) {
      const type = file[p]!;
      const kl = v.getUint32(p + 1, true);
      const key = new TextDecoder().decode(file.subarray(p + 5, p + 5 + kl));
      const vl = v.getUint32(p + 5 + kl, true);
      const vs = p + 9 + kl;
      const value = type === 4 ? v.getUint32(vs, true) : type === 5 ? v.getBigUint64(vs, true) : file.slice(vs, vs + vl);
      out.set(key, { type, value });
      p = vs + vl;
    }
    return out;
  }
}

describe('written files', () => {
  // The presets' real derivations cost up to 512 MiB; the header is what is proven here.
  const fakeArgon2 = async (pw: Uint8Array, salt: Uint8Array) =>
    new Uint8Array(await crypto.subtle.digest('SHA-256', new Uint8Array([...pw, ...salt])));

  it.each([
    ['流畅', 134217728],
    ['均衡', 268435456],
    ['安全', 536870912],
  ] as const)('a %s vault is written with M=%d, I=3, P=4, V=0x13 as UInt32 and opens with its preset', async (preset, m) => {
    setUpVaultEngine(fakeArgon2);
    try {
      const s = await VaultSession.create({ name: '库', password: 'pw', preset });
      const bytes = await s.toBytes();
      expect(Buffer.from(bytes.subarray(0, 15)).toString('hex')).toBe('03d9a29a67fb4bb5000004000210' + '00');
      const d = kdfDictionaryOf(bytes);
      expect([...d.keys()]).toEqual(['$UUID', 'S', 'P', 'I', 'M', 'V']);
      expect(E.bytesToBase64(d.get('$UUID')!.value as Uint8Array)).toBe('nimLGVbbR3OyPfw+xvCh5g==');
      expect((d.get('S')!.value as Uint8Array).length).toBe(32);
      expect(['P', 'I', 'M', 'V'].map((k) => [k, d.get(k)!.type, d.get(k)!.value])).toEqual([
        ['P', 4, 4],
        ['I', 4, 3],
        ['M', 4, m],
        ['V', 4, 0x13],
      ]);
      const o = await VaultSession.open(bytes, 'pw');
      expect(o.header()).toEqual({ version: '4.0', memoryMiB: m / 1048576, iterations: 3, parallelism: 4, preset, cipher: 'AES-256-CBC' });
    } finally {
      setUpVaultEngine();
    }
  });

  it('a new vault read back keeps names, categories, bin and entries; two writes differ and both open', async () => {
    const s = await fresh(['办公']);
    s.createEntry(input({ title: 'x', notes: 'a\tb', group: '办公' }));
    s.setGroupColor('办公', '#60a5fa');
    const one = await s.toBytes();
    const two = await s.toBytes();
    expect(Buffer.from(one).equals(Buffer.from(two))).toBe(false);
    for (const bytes of [one, two]) {
      const o = await VaultSession.open(bytes, 'pw');
      expect(o.name).toBe('我的库');
      expect(dbOf(o).root.name).toBe('我的库');
      expect(dbOf(o).root.groups[0]).toBe(dbOf(o).recycleBin);
      expect(o.groups()).toEqual(['办公', '未分类']);
      expect(o.groupColors()).toEqual(new Map([['办公', '#60a5fa']]));
      expect(o.entries()).toEqual(s.entries());
      expect(o.trashCount()).toBe(0);
      expect(o.header()).toMatchObject({ version: '4.0', cipher: 'AES-256-CBC' });
    }
  });

  it('a wrong password fails as WrongPasswordError; a changed master password takes effect at the next write', async () => {
    const s = await fresh();
    const old = await s.toBytes();
    await expect(VaultSession.open(old, 'nope')).rejects.toBeInstanceOf(WrongPasswordError);
    await s.changeMasterPassword('新的主密码');
    const next = await s.toBytes();
    await expect(VaultSession.open(next, 'pw')).rejects.toMatchObject({ name: 'WrongPasswordError', message: '主密码不正确' });
    await expect(VaultSession.open(next, '新的主密码')).resolves.toBeInstanceOf(VaultSession);
  });

  it('a damaged or cut file fails as VaultFormatError "库文件已损坏，无法解析"', async () => {
    const bytes = await (await fresh()).toBytes();
    const flipped = bytes.slice();
    flipped[60]! ^= 1; // inside the master seed: only the header hash notices
    for (const bad of [flipped, bytes.slice(0, 200)]) {
      await expect(VaultSession.open(bad, 'pw')).rejects.toMatchObject({ name: 'VaultFormatError', message: '库文件已损坏，无法解析' });
    }
  });

  it('an Argon2d vault opens (the type is passed through); an Argon2 0x10 vault fails with the adapter message', async () => {
    const s = await fresh();
    s.createEntry(input({ title: 'd' }));
    const d = dbOf(s);
    d.setKdf(E.KdfId.Argon2d);
    const dict = d.header.kdfParameters!;
    dict.set('M', E.VarType.UInt32, 64 * 1024);
    dict.set('I', E.VarType.UInt32, 1);
    dict.set('P', E.VarType.UInt32, 1);
    const argon2d = await s.toBytes();
    expect((await VaultSession.open(argon2d, 'pw')).entries().map((e) => e.title)).toEqual(['d']);

    dict.set('V', E.VarType.UInt32, 0x10);
    setUpVaultEngine(async (pw, salt) => new Uint8Array(await crypto.subtle.digest('SHA-256', new Uint8Array([...pw, ...salt]))));
    const v10 = await s.toBytes();
    setUpVaultEngine();
    await expect(VaultSession.open(v10, 'pw')).rejects.toThrow('只实现 Argon2 version 0x13，收到 0x10');
  });

  it('a foreign vault without a working recycle bin gets one on opening', async () => {
    const s = await fresh();
    const db = dbOf(s);
    db.root.groups.splice(0, 1); // no bin group
    db.meta.recycleBinEnabled = false;
    const e = s.createEntry(input({ title: 'x' }));
    const o = await VaultSession.open(await s.toBytes(), 'pw');
    expect(dbOf(o).meta.recycleBinEnabled).toBe(true);
    expect(dbOf(o).recycleBin?.name).toBe('Recycle Bin');
    o.removeEntry(e.id);
    expect(o.trashCount()).toBe(1);
    expect(o.entries()).toEqual([]);
  });

  it('a legacy stored colour is shown as the current one and written back unchanged', async () => {
    const s = await fresh(['A']);
    child(s, 'A').setCustomData('KestrelaneColor', '#FDBA74');
    const o = await VaultSession.open(await s.toBytes(), 'pw');
    expect(o.groupColors().get('A')).toBe('#fb923c');
    const again = await VaultSession.open(await o.toBytes(), 'pw');
    expect(child(again, 'A').getCustomData('KestrelaneColor')).toBe('#FDBA74');
  });
});
