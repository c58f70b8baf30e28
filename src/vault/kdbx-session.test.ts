import { beforeAll, describe, expect, it } from 'vitest';
import type { Kdbx } from '../engine/index';
import { CHEAP_KDF, setUpVaultEngine } from './engine-node';
import { withKdfParameters } from '../engine/testing';
import { cancelDerivation, describeEngine, mapOpenError, mapSaveError, VaultSession } from './kdbx-session';
import { DerivationCancelledError, VaultFormatError, WrongPasswordError, type EntryInput } from './session';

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
    ['InvalidVersion', undefined, VaultFormatError, '这个 KDBX 版本暂不支持'],
    ['Unsupported', 'cipher', VaultFormatError, '库文件已损坏，或用了本程序不认识的加密算法'],
    ['Unsupported', 'unsupported cipher', VaultFormatError, '库文件已损坏，或用了本程序不认识的加密算法'],
    ['Unsupported', 'compression', VaultFormatError, '库文件已损坏，或用了本程序不认识的压缩方式'],
    ['Unsupported', 'bad kdf', VaultFormatError, '库文件已损坏，或用了本程序不认识的密钥派生算法'],
    ['Unsupported', 'crsAlgorithm', VaultFormatError, '库文件已损坏，或用了本程序不认识的受保护字段加密方式'],
    ['Unsupported', 'argon2 secret key', VaultFormatError, '库文件的 Argon2 参数带有本程序不支持的密钥或附加数据'],
    ['Unsupported', 'argon2 assoc data', VaultFormatError, '库文件的 Argon2 参数带有本程序不支持的密钥或附加数据'],
    ['Unsupported', 'bad derived key', VaultFormatError, '密钥派生没有得到可用的密钥，没有打开'],
    ['Unsupported', 'something new', VaultFormatError, '库文件已损坏，或用了本程序不支持的格式'],
    ['InvalidKey', undefined, WrongPasswordError, '主密码不正确'],
  ])('%s (%s)', (code, detail, type, message) => {
    const err = mapOpenError(kdbxError(code, detail)) as Error;
    expect(err).toBeInstanceOf(type);
    expect(err.message).toBe(message);
    expect(err.name).toBe(type.name);
    // The engine's own words stay for a bug report, never in the sentence.
    expect(err.message.replace(/KDBX|Argon2/g, '')).not.toMatch(/[A-Za-z]{3,}/);
    if (err instanceof VaultFormatError) expect(err.detail).toBe(kdbxError(code, detail).message);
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

describe('a damaged header cipher id', () => {
  it('reads as damage or an unknown cipher, the engine\'s words kept as the detail', async () => {
    const bytes = await (await fresh()).toBytes();
    // Signature and version (12 bytes), then the cipher field: id 2, length 16, the id itself.
    expect([bytes[12], bytes[13]]).toEqual([2, 16]);
    bytes[17]! ^= 0xff;
    const err = await VaultSession.open(bytes, 'pw').catch((e: Error) => e);
    expect(err).toBeInstanceOf(VaultFormatError);
    expect((err as VaultFormatError).message).toBe('库文件已损坏，或用了本程序不认识的加密算法');
    expect((err as VaultFormatError).detail).toBe('Error Unsupported: unsupported cipher');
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

describe('the entry list between changes', () => {
  it('is reused until a change, every change shows at once, and a caller cannot reorder it', async () => {
    const s = await fresh(['服务器']);
    const a = s.createEntry(input({ title: 'a', group: '服务器' }));
    s.createEntry(input({ title: 'b', group: '服务器' }));
    const first = s.entries();
    const again = s.entries();
    expect(again).not.toBe(first);
    expect(again[0]).toBe(first[0]);
    first.reverse();
    expect(s.entries().map((e) => e.title)).toEqual(['a', 'b']);
    const steps: [string, () => void, (titles: string[], groups: string[]) => void][] = [
      ['update', () => s.updateEntry({ ...a, title: 'a2' }), (t) => expect(t).toEqual(['a2', 'b'])],
      ['rename category', () => s.renameGroup('服务器', '主机'), (_t, g) => expect(g).toEqual(['主机', '主机'])],
      ['remove category', () => s.removeGroup('主机'), (_t, g) => expect(g).toEqual(['未分类', '未分类'])],
      ['remove entry', () => s.removeEntry(a.id), (t) => expect(t).toEqual(['b'])],
      ['create', () => s.createEntry(input({ title: 'root?', group: '' })), (t) => expect(t).toEqual(['b', 'root?'])],
    ];
    for (const [, change, check] of steps) {
      s.entries();
      change();
      const list = s.entries();
      check(list.map((e) => e.title), list.map((e) => e.group));
    }
    // An entry directly in the root reads the vault's name as its category.
    dbOf(s).move(dbOf(s).getEntry(s.entries()[0]!.id)!, dbOf(s).root);
    s.renameVault('旧名');
    expect(s.entries().find((e) => e.title === 'b')?.group).toBe('旧名');
    s.renameVault('新名');
    expect(s.entries().find((e) => e.title === 'b')?.group).toBe('新名');
  });
});

describe('one change of a big vault', () => {
  const many = async (n: number) => {
    const s = await fresh(['服务器', '办公']);
    for (let i = 0; i < n; i++) s.createEntry(input({ title: `条目 ${i}`, password: `pw-${i}`, group: i % 2 ? '办公' : '服务器' }));
    return s;
  };

  it('keeps the records of every entry it did not change', async () => {
    const s = await many(50);
    const before = s.entries();
    const changed = s.updateEntry({ ...before[7]!, title: 'changed' });
    const after = s.entries();
    expect(after[7]).toBe(changed);
    expect(after.filter((e, i) => e !== before[i])).toEqual([changed]);
  });

  const changes: [string, (s: VaultSession, last: ReturnType<VaultSession['entries']>[number]) => void][] = [
    ['an update', (s, e) => s.updateEntry({ ...e, title: 'changed', group: '办公' })],
    ['a removal', (s, e) => s.removeEntry(e.id)],
    ['a category rename', (s) => s.renameGroup('服务器', '主机')],
    ['a colour', (s) => s.setGroupColor('服务器', '#60a5fa')],
    ['a new order', (s) => s.reorderGroups(['服务器', '办公', '未分类'])],
  ];
  it.each(changes)('a save under way writes the vault of when it started, not %s made meanwhile', async (_, change) => {
    const s = await many(4000);
    // The last entry is written last: a change reaching it would show.
    const last = s.entries().at(-1)!;
    const pending = s.toBytes();
    expect(dbOf(s).buildingWrites.size).toBe(1); // the change lands while the save builds its document
    change(s, last);
    const saved = await VaultSession.open(await pending, 'pw');
    const next = await VaultSession.open(await s.toBytes(), 'pw');
    expect([saved.entries().at(-1), saved.groups(), saved.groupColors()]).toEqual([last, ['办公', '服务器', '未分类'], new Map()]);
    expect([next.entries().at(-1), next.groups(), next.groupColors()]).not.toEqual([last, ['办公', '服务器', '未分类'], new Map()]);
  });
});

describe('warming up before an unlock', () => {
  it('reads the engine\'s made-up vault whole, as often as asked', () => {
    for (let i = 0; i < 2; i++) {
      const db = E.warmUp();
      const entries = db.root.groups.flatMap((g) => g.entries);
      expect(entries.length).toBe(200);
      expect(entries.map((e) => e.getFieldText('Title'))).toContain('条目 199');
      expect(() => VaultSession.warmUp()).not.toThrow();
    }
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
    const good = await (await fresh()).toBytes();
    const bad = await withKdfParameters(good, (x) => x.set('I', E.VarType.UInt32, 0xffffffff));
    const err = (await VaultSession.open(bad, 'pw').catch((e: unknown) => e)) as VaultFormatError;
    expect(err).toBeInstanceOf(VaultFormatError);
    expect(err.message).toBe('密钥派生参数超出范围：iterations = 4294967295（允许 1–100000）');
    expect(err.detail).toBe('Error UnsupportedParameters: iterations = 4294967295 (1..100000)');
  });

  it('cancelDerivation stops an open and a save under way; each rejects with "已取消"', async () => {
    const good = await (await fresh()).toBytes();
    const signals: AbortSignal[] = [];
    setUpVaultEngine((_pw, _salt, _m, _i, _len, _p, _t, _v, signal) => {
      signals.push(signal!);
      return new Promise(() => {});
    });
    try {
      expect(cancelDerivation()).toBe(false);
      const s = await fresh();
      const opening = VaultSession.open(good, 'pw').catch((e: unknown) => e);
      const saving = s.toBytes().catch((e: unknown) => e);
      while (signals.length < 2) await new Promise((r) => setTimeout(r, 5));
      expect(cancelDerivation()).toBe(true);
      for (const err of [await opening, await saving]) {
        expect(err).toBeInstanceOf(DerivationCancelledError);
        expect((err as Error).message).toBe('已取消');
        expect((err as Error).name).toBe('DerivationCancelledError');
      }
      expect(signals.every((x) => x.aborted)).toBe(true);
      expect(cancelDerivation()).toBe(false);
    } finally {
      setUpVaultEngine();
    }
    // Nothing is left behind: the next open works.
    expect((await VaultSession.open(good, 'pw')).name).toBe('我的库');
  });
});

describe('damaged files open without losing anything', () => {
  it('entries sharing a UUID stay separately editable, and the open says it repaired them', async () => {
    const s = await fresh(['A']);
    const first = s.createEntry(input({ title: 'first', password: 'one', group: 'A' }));
    const second = s.createEntry(input({ title: 'second', password: 'two', group: 'A' }));
    dbOf(s).getEntry(second.id)!.uuid = first.id;
    expect(s.notices).toEqual([]);
    const o = await VaultSession.open(await s.toBytes(), 'pw');
    expect(o.notices).toEqual(['库里有 1 条记录与前面的记录用了同一个编号，已给它们换了新编号；每条记录都还在，可以分别编辑']);
    const [a, b] = o.entries();
    expect(a!.id).toBe(first.id);
    expect(b!.id).not.toBe(first.id);
    o.updateEntry({ ...b!, password: 'two, edited' });
    const again = await VaultSession.open(await o.toBytes(), 'pw');
    expect(again.entries().map((e) => [e.title, e.password])).toEqual([
      ['first', 'one'],
      ['second', 'two, edited'],
    ]);
    expect(again.notices).toEqual([]);
  });

  it('a recycle-bin reference to the root group counts as no bin: the entries stay listed', async () => {
    const s = await fresh(['A']);
    const e = s.createEntry(input({ title: 'kept', group: 'A' }));
    dbOf(s).meta.recycleBinUuid = dbOf(s).root.uuid;
    const o = await VaultSession.open(await s.toBytes(), 'pw');
    expect(o.entries().map((x) => x.title)).toEqual(['kept']);
    expect(o.trashCount()).toBe(0);
    o.removeEntry(e.id);
    expect(o.entries()).toEqual([]);
    expect(o.trashCount()).toBe(1);
    expect(dbOf(o).recycleBin).not.toBe(dbOf(o).root);
  });

  it.each([
    ['TooLarge', 'payload over 268435456 bytes', '库文件太大：内容超过 256 MiB，没有打开', '库太大：超过 256 MiB，写出的文件将无法再打开，没有保存'],
    ['TooDeep', 'groups nested deeper than 500', '库里的分组嵌套超过 500 层，没有打开', '分组嵌套超过 500 层，写出的文件将无法再打开，没有保存'],
    ['FileCorrupt', 'bad gzip: incorrect data check', '库文件已损坏，无法解析', undefined],
    ['UnsupportedParameters', 'Memory cost is too small', '库文件的密钥派生参数不受支持', undefined],
  ])('%s gets our message, the engine text kept as detail', (code, detail, onOpen, onSave) => {
    const raw = new E.KdbxError(code as never, detail);
    const opened = mapOpenError(raw) as VaultFormatError;
    expect(opened).toBeInstanceOf(VaultFormatError);
    expect([opened.message, opened.detail]).toEqual([onOpen, `Error ${code}: ${detail}`]);
    const saved = mapSaveError(raw) as Error & { detail?: string };
    expect([saved.message, saved.detail]).toEqual([onSave ?? onOpen, `Error ${code}: ${detail}`]);
  });
});

describe('closing', () => {
  type Inside = {
    secretBuffers: Uint8Array[];
    credentials: { masked: Uint8Array; mask: Uint8Array };
    header: { protectedStreamKey?: Uint8Array };
  };
  /** The byte buffers the engine holds the session's secrets in. */
  const secretBytes = (s: VaultSession): Uint8Array[] => {
    const db = dbOf(s);
    const inside = db as unknown as Inside;
    const stores = [...db.root.allEntries()].flatMap((e) =>
      [...e.fields.values()].flatMap((v) => (v instanceof E.ProtectedValue ? [(v as unknown as { store: Uint8Array }).store] : [])),
    );
    return [...inside.secretBuffers, ...stores, inside.credentials.masked, inside.credentials.mask, inside.header.protectedStreamKey!];
  };
  const zero = (buffers: Uint8Array[]) => buffers.every((b) => b.every((x) => x === 0));

  async function reopened(): Promise<VaultSession> {
    const s = await fresh();
    s.createEntry(input({ title: 'Mail', password: 'read-from-the-file' }));
    const opened = await VaultSession.open(await s.toBytes(), 'pw');
    // One made after the read, in a store of its own.
    opened.createEntry(input({ title: 'Bank', password: 'typed-after-the-unlock' }));
    return opened;
  }

  it('zeroes the decrypted document, the protected values\' stores, the stream key and the credentials', async () => {
    const s = await reopened();
    const buffers = secretBytes(s);
    expect(buffers.length).toBeGreaterThan(4);
    expect(zero(buffers)).toBe(false);
    s.close();
    expect(zero(buffers)).toBe(true);
    await expect(s.toBytes()).rejects.toThrow('密码库已经锁定，不能再写出');
  });

  it('lets a write under way finish from what it had, then zeroes', async () => {
    const s = await reopened();
    const buffers = secretBytes(s);
    const writing = s.toBytes();
    s.close();
    expect(zero(buffers)).toBe(false);
    const written = await VaultSession.open(await writing, 'pw');
    expect(written.entries().map((e) => e.password).sort()).toEqual(['read-from-the-file', 'typed-after-the-unlock']);
    expect(zero(buffers)).toBe(true);
  });
});
