// Damaged and hostile files: whatever is read is written back readable and
// in place, duplicate UUIDs and a bin reference to the root lose nothing,
// decompression stops at its bound, and library failures get engine codes.
import { beforeAll, describe, expect, it } from 'vitest';
import { gzipSync } from 'node:zlib';
import { Kdbx, ProtectedValue, MAX_GROUP_DEPTH, MAX_PAYLOAD_BYTES, type Group } from './index';
import { cred, dbFromXml, innerHeaderBytes, installFakeArgon2, outcome, protector, sealPayload4, xmlOf, type Argon2Call } from './testing';
import { concatBytes, utf8Encode } from './bytes';
import { parseXml } from './xml-cursor';
import type { XNode } from './tree';

let calls: Argon2Call[];
beforeAll(() => {
  calls = installFakeArgon2();
});

const doc = (rootGroup: string, meta = '') =>
  `<KeePassFile><Meta><DatabaseName>H</DatabaseName>${meta}</Meta><Root>${rootGroup}</Root></KeePassFile>`;

const uuid = (n: number) => Buffer.from(Uint8Array.from({ length: 16 }, (_, i) => (i === 15 ? n : 0x40 + i))).toString('base64');

/** `levels` groups nested in one another (the root counting as one), `inner` inside the deepest. */
function nested(levels: number, inner = ''): string {
  let s = inner;
  for (let i = levels; i >= 1; i--) s = `<Group><UUID>${uuid(i % 250)}</UUID><Name>g${i}</Name>${s}</Group>`;
  return s;
}

const depth = (g: Group): number => 1 + Math.max(0, ...g.groups.map(depth));
const reread = (db: Kdbx) => dbFromXml(xmlOf(db));

describe('nesting: what is read is written back readable', () => {
  // The deepest group holds an entry with a history state and an auto-type
  // association: the writer adds elements below it that the file left out.
  const deepest = `<Entry><UUID>${uuid(251)}</UUID><String><Key>Title</Key><Value>deep</Value></String>
    <History><Entry><UUID>${uuid(251)}</UUID><AutoType><Association><Window>w</Window></Association></AutoType>
    <CustomData><Item><Key>k</Key><Value>v</Value></Item></CustomData></Entry></History></Entry>`;

  it.each([MAX_GROUP_DEPTH - 1, MAX_GROUP_DEPTH, MAX_GROUP_DEPTH + 1, 508, 509])('%i nested groups', (levels) => {
    const got = outcome(() => {
      const db = dbFromXml(doc(nested(levels, deepest)));
      // Accepted: written and read back twice, with nothing lost.
      const again = reread(reread(db));
      expect(depth(again.root)).toBe(levels);
      expect([...again.root.allEntries()][0]!.history).toHaveLength(1);
    });
    return expect(got).resolves.toBe(levels <= MAX_GROUP_DEPTH ? 'ok' : `TooDeep: groups nested deeper than ${MAX_GROUP_DEPTH}`);
  });

  it('keeps foreign elements nested to the element limit below the deepest group readable', () => {
    let chain = 'x';
    // KeePassFile, Root and the groups take MAX_GROUP_DEPTH + 2 levels; the rest goes to the chain.
    for (let i = 0; i < 10; i++) chain = `<Deep${i}>${chain}</Deep${i}>`;
    const db = dbFromXml(doc(nested(MAX_GROUP_DEPTH, chain)));
    expect(xmlOf(reread(db))).toContain('<Deep0>x</Deep0>');
  });

  it('refuses to write groups nested deeper than it reads, before deriving a key', async () => {
    const db = Kdbx.create(cred(), 'Deep');
    let g = db.root;
    for (let i = 1; i < MAX_GROUP_DEPTH; i++) g = db.createGroup(g, 'g' + i);
    expect(depth((await Kdbx.load(await db.save(), cred())).root)).toBe(MAX_GROUP_DEPTH);
    db.createGroup(g, 'one more');
    const before = calls.length;
    expect(await outcome(db.save())).toBe(`TooDeep: groups nested deeper than ${MAX_GROUP_DEPTH}`);
    expect(calls.length).toBe(before);
  });
});

describe('History: children that are not entries stay inside it, in place', () => {
  const xml = doc(`<Group><UUID>${uuid(1)}</UUID><Name>R</Name><Entry><UUID>${uuid(2)}</UUID>
    <String><Key>Title</Key><Value>now</Value></String>
    <History>
      <String><Key>UserName</Key><Value>root</Value></String>
      <Entry><UUID>${uuid(2)}</UUID><String><Key>Title</Key><Value>before</Value></String></Entry>
      <CustomData><Item><Key>plugin</Key><Value>x</Value></Item></CustomData>
      <Entry><UUID>${uuid(2)}</UUID><String><Key>Title</Key><Value>older</Value></String></Entry>
      <Foreign/>
    </History></Entry></Group>`);

  const historyOf = (text: string): string[] => {
    const find = (n: XNode): XNode | undefined =>
      n.name === 'History' ? n : n.children.map((c) => (typeof c === 'string' ? undefined : find(c))).find(Boolean);
    return find(parseXml(text))!.children.map((c) => (typeof c === 'string' ? c : c.name));
  };

  it('writes them back where they were, and the entry gains no field or custom data', async () => {
    const read = await Kdbx.load(await dbFromXml(xml).save(), cred());
    const e = [...read.root.allEntries()][0]!;
    expect([...e.fields.keys()]).toEqual(['Title']);
    expect(e.customData).toBeUndefined();
    expect(e.history.map((h) => h.getFieldText('Title'))).toEqual(['before', 'older']);
    expect(historyOf(xmlOf(read))).toEqual(['String', 'Entry', 'CustomData', 'Entry', 'Foreign']);
  });
});

describe('duplicate entry UUIDs', () => {
  const entry = (title: string, history = '') =>
    `<Entry><UUID>${uuid(9)}</UUID><String><Key>Title</Key><Value>${title}</Value></String><History>${history}</History></Entry>`;
  const xml = doc(
    `<Group><UUID>${uuid(1)}</UUID><Name>R</Name>${entry('first')}<Group><UUID>${uuid(3)}</UUID><Name>Sub</Name>` +
      `${entry('second', `<Entry><UUID>${uuid(9)}</UUID><String><Key>Title</Key><Value>second, earlier</Value></String></Entry>`)}` +
      `${entry('third')}</Group></Group>`,
  );

  it('gives each later duplicate (and its history) a fresh UUID, keeps the first, and says so', async () => {
    const db = dbFromXml(xml);
    const [a, b, c] = [...db.root.allEntries()];
    expect(a!.uuid).toBe(uuid(9));
    expect(new Set([a!.uuid, b!.uuid, c!.uuid]).size).toBe(3);
    expect(b!.history[0]!.uuid).toBe(b!.uuid);
    expect(db.reassignedUuids).toEqual([
      { from: uuid(9), to: b!.uuid },
      { from: uuid(9), to: c!.uuid },
    ]);
    expect(db.getEntry(b!.uuid)!.getFieldText('Title')).toBe('second');
    // Written back, the new UUIDs stay and nothing is reassigned again.
    const again = await Kdbx.load(await db.save(), cred());
    expect([...again.root.allEntries()].map((e) => e.uuid)).toEqual([a!.uuid, b!.uuid, c!.uuid]);
    expect(again.reassignedUuids).toEqual([]);
  });
});

describe('a recycle-bin reference', () => {
  const xml = (bin: string) =>
    doc(
      `<Group><UUID>${uuid(1)}</UUID><Name>R</Name><Entry><UUID>${uuid(5)}</UUID></Entry>` +
        `<Group><UUID>${uuid(2)}</UUID><Name>Trash</Name><Entry><UUID>${uuid(6)}</UUID></Entry></Group></Group>`,
      `<RecycleBinEnabled>True</RecycleBinEnabled><RecycleBinUUID>${bin}</RecycleBinUUID>`,
    );

  it.each([
    ['the root group', uuid(1), undefined],
    ['a missing group', uuid(77), undefined],
    ['a child group', uuid(2), 'Trash'],
  ])('to %s', (_what, bin, name) => {
    const db = dbFromXml(xml(bin));
    expect(db.recycleBin?.name).toBe(name);
    // No bin: the next removal makes one, rather than keeping everything "in the trash".
    const made = db.ensureRecycleBin();
    expect(made).not.toBe(db.root);
    expect(made.contains([...db.root.allEntries()][0]!)).toBe(false);
  });
});

describe('decompression', () => {
  const header = () => {
    const db = Kdbx.create(cred(), 'Bomb');
    db.header.kdfParameters!.set('M', 4, 64 * 1024);
    return db;
  };

  it(`stops at ${MAX_PAYLOAD_BYTES / 1048576} MiB with TooLarge, a small file that would inflate past it`, async () => {
    // gzip members may follow one another; 17 of 16 MiB of spaces each are 272 MiB.
    const piece = gzipSync(new Uint8Array(16 * 1048576).fill(0x20), { level: 9 });
    const head = gzipSync(concatBytes(innerHeaderBytes(), utf8Encode('<KeePassFile><Meta/><Root>')));
    const bomb = concatBytes(head, ...Array.from({ length: 17 }, () => piece));
    expect(bomb.length).toBeLessThan(1048576);
    expect(await outcome(Kdbx.load(await sealPayload4(header(), bomb), cred()))).toBe(
      `TooLarge: payload over ${MAX_PAYLOAD_BYTES} bytes`,
    );
  });

  it('reports a damaged gzip stream as FileCorrupt with the platform text as detail', async () => {
    const good = gzipSync(concatBytes(innerHeaderBytes(), utf8Encode('<KeePassFile><Meta/><Root/></KeePassFile>')));
    good[good.length - 5]! ^= 0xff; // the CRC
    const got = await outcome(Kdbx.load(await sealPayload4(header(), good), cred()));
    expect(got).toMatch(/^FileCorrupt: bad gzip: \S/);
  });

  it('refuses an unknown header field as FileCorrupt', async () => {
    const file = await header().save();
    file[12] = 99; // the first field's identifier
    expect(await outcome(Kdbx.load(file, cred()))).toBe('FileCorrupt: unknown header field 99');
  });
});

describe('text XML cannot carry is read as it will be written', () => {
  const p = protector();
  const xml = doc(
    `<Group><UUID>${uuid(1)}</UUID><Name>R\uFFFE</Name><Entry><UUID>${uuid(2)}</UUID>` +
      `<String><Key>Password</Key><Value Protected="True">${p('real')}</Value></String>` +
      `<String><Key Protected="True">${p('Pass\u0001word')}</Key><Value Protected="True">${p('odd')}</Value></String>` +
      `<String><Key>Notes</Key><Value>a&#xD800;b&#xD83D;&#xDE00;\uFFFF</Value></String>` +
      `<String><Key>Title</Key><Value Protected="True">${p('t\u0002\uFFFEx')}</Value></String>` +
      `</Entry></Group>`,
  );

  it('drops it on reading where the writer would drop it, so a save changes nothing', () => {
    const db = dbFromXml(xml);
    const e = [...db.root.allEntries()][0]!;
    expect(db.root.name).toBe('R');
    expect(e.getFieldText('Notes')).toBe('ab\u{1F600}');
    // A protected value is written protected: all of it is kept.
    expect(e.getFieldText('Title')).toBe('t\u0002\uFFFEx');
    const again = reread(db);
    const f = [...again.root.allEntries()][0]!;
    expect(again.root.name).toBe(db.root.name);
    expect([...f.fields].map(([k]) => [k, f.getFieldText(k)])).toEqual([...e.fields].map(([k]) => [k, e.getFieldText(k)]));
  });

  it('keeps a field whose protected key it cannot write as plain text as read, without taking another field', () => {
    const db = dbFromXml(xml);
    const e = [...db.root.allEntries()][0]!;
    expect(e.getFieldText('Password')).toBe('real');
    const twice = reread(reread(db));
    const kept = [...twice.root.allEntries()][0]!.unknown.find((n) => n.name === 'String')!;
    const [k, v] = kept.children as XNode[];
    expect(k!.protectedValue!.getText()).toBe('Pass\u0001word');
    expect(v!.protectedValue!.getText()).toBe('odd');
    expect([...twice.root.allEntries()][0]!.getFieldText('Password')).toBe('real');
  });
});

// Keeps ProtectedValue referenced for readers of the fixtures above.
void ProtectedValue;
