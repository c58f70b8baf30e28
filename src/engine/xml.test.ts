import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { DOMParser } from '@xmldom/xmldom';
import { createRequire } from 'node:module';

// jsdom's DOMParser reports parse errors inside the document, as browsers do.
const { JSDOM } = createRequire(import.meta.url)('jsdom') as {
  JSDOM: new (html: string) => { window: { DOMParser: new () => ReturnType<XmlParserFactory> } };
};
import { Kdbx, KdbxError, KdbxHeader, ProtectedValue, ZERO_UUID, setXmlParser, KdbxBinary } from './index';
import type { Entry, XmlParserFactory } from './index';
import { cred, dbFromXml, installFakeArgon2, protector, xmlOf } from './testing';
import { parseXml } from './xml-cursor';

beforeAll(() => {
  installFakeArgon2();
});
afterEach(() => setXmlParser(undefined));

const reload = async (db: Kdbx) => Kdbx.load(await db.save(), cred());
const text = (e: Entry, k: string) => e.getFieldText(k);

const xmldom: XmlParserFactory = () =>
  new DOMParser({
    onError: (level: string, msg: string) => {
      if (level !== 'warning') throw new Error(msg);
    },
  }) as unknown as ReturnType<XmlParserFactory>;

/** A file as another client might write it: extra fields, attachments, history, foreign elements. */
function foreignXml(): string {
  const p = protector();
  return `<?xml version="1.0" encoding="utf-8"?>
<KeePassFile>
  <Meta>
    <Generator>OtherClient</Generator>
    <DatabaseName>Foreign</DatabaseName>
    <RecycleBinEnabled>False</RecycleBinEnabled>
    <RecycleBinUUID>AAAAAAAAAAAAAAAAAAAAAA==</RecycleBinUUID>
    <FutureMetaThing a="1">kept</FutureMetaThing>
    <CustomData><Item><Key>plugin</Key><Value>state</Value></Item></CustomData>
  </Meta>
  <Root>
    <Group>
      <UUID>AAECAwQFBgcICQoLDA0ODw==</UUID>
      <Name>Foreign</Name>
      <Group>
        <UUID>EBESExQVFhcYGRobHB0eHw==</UUID>
        <Name>Work</Name>
        <CustomData><Item><Key>KestrelaneColor</Key><Value>#F9A8D4</Value></Item></CustomData>
        <FutureGroupThing/>
        <Entry>
          <UUID>ICEiIyQlJicoKSorLC0uLw==</UUID>
          <Tags>a;b, c</Tags>
          <String><Key>Title</Key><Value>Mail</Value></String>
          <String><Key>Password</Key><Value Protected="True">${p('hunter2')}</Value></String>
          <String><Value Protected="True">${p('no key: skipped')}</Value></String>
          <String><Key>PIN</Key><Value Protected="True">${p('1234')}</Value></String>
          <String><Key>Notes</Key><Value>tab\there
second line &amp; more</Value></String>
          <Binary><Key>a.txt</Key><Value>${Buffer.from('attached').toString('base64')}</Value></Binary>
          <AutoType><Enabled>True</Enabled><Association><Window>Mail*</Window><KeystrokeSequence>{PASSWORD}</KeystrokeSequence></Association></AutoType>
          <FutureEntryThing><Inner Protected="True">${p('inner secret')}</Inner></FutureEntryThing>
          <History>
            <Entry>
              <UUID>ICEiIyQlJicoKSorLC0uLw==</UUID>
              <String><Key>Title</Key><Value>Mail (old)</Value></String>
              <String><Key>Password</Key><Value Protected="True">${p('older')}</Value></String>
            </Entry>
          </History>
        </Entry>
      </Group>
    </Group>
    <DeletedObjects><DeletedObject><UUID>MDEyMzQ1Njc4OTo7PD0+Pw==</UUID><DeletionTime>2020-01-02T03:04:05Z</DeletionTime></DeletedObject></DeletedObjects>
  </Root>
</KeePassFile>`;
}

describe('a new vault', () => {
  it('reads back with the meta values of a new vault, the root named after it and the recycle bin first', async () => {
    const db = Kdbx.create(cred(), '我的库');
    const read = await reload(db);
    const m = read.meta;
    expect({
      generator: m.generator, name: m.name, desc: m.desc, defaultUser: m.defaultUser,
      days: m.mntncHistoryDays, color: m.color, keyChanged: m.keyChanged, rec: m.keyChangeRec, force: m.keyChangeForce,
      binOn: m.recycleBinEnabled, templates: m.entryTemplatesGroup, items: m.historyMaxItems, size: m.historyMaxSize,
      sel: m.lastSelectedGroup, top: m.lastTopVisibleGroup, mp: m.memoryProtection, customData: m.customData?.size,
    }).toEqual({
      generator: 'Kestrelane', name: '我的库', desc: '', defaultUser: '',
      days: 365, color: '', keyChanged: null, rec: -1, force: -1,
      binOn: true, templates: ZERO_UUID, items: 10, size: 6291456,
      sel: read.root.uuid, top: read.root.uuid,
      mp: { title: false, userName: false, password: true, url: false, notes: false }, customData: 0,
    });
    for (const d of [m.settingsChanged, m.nameChanged, m.descChanged, m.defaultUserChanged, m.recycleBinChanged, m.entryTemplatesGroupChanged]) {
      expect(d).toEqual(db.meta.settingsChanged);
    }
    expect(read.root.name).toBe('我的库');
    expect(read.root.icon).toBe(49);
    const bin = read.root.groups[0]!;
    expect(read.recycleBin).toBe(bin);
    expect([bin.name, bin.icon, bin.enableAutoType, bin.enableSearching]).toEqual(['Recycle Bin', 43, false, false]);
  });

  it('makes entries with the five fields in order, the password protected', () => {
    const db = Kdbx.create(cred(), 'V');
    const e = db.createEntry(db.createGroup(db.root, 'G'));
    expect([...e.fields.keys()]).toEqual(['Title', 'UserName', 'Password', 'URL', 'Notes']);
    expect(e.fields.get('Password')).toBeInstanceOf(ProtectedValue);
    expect(typeof e.fields.get('Title')).toBe('string');
    expect(e.autoType.enabled).toBe(true);
  });

  it('keeps tabs, line breaks and carriage returns in values, and drops characters XML forbids', async () => {
    const db = Kdbx.create(cred(), 'V');
    const e = db.createEntry(db.root);
    e.setField('Notes', 'a\tb\nc\r\nd <&> "q"');
    e.setField('Title', 'bell\u0007 gone');
    const read = (await reload(db)).getEntry(e.uuid)!;
    expect(text(read, 'Notes')).toBe('a\tb\nc\r\nd <&> "q"');
    expect(text(read, 'Title')).toBe('bell gone');
  });
});

describe('a foreign file', () => {
  it.each([
    ['the engine parser', undefined],
    ['a DOM parser', xmldom],
  ])('keeps what the tree does not show, read with %s', async (_name, parser) => {
    setXmlParser(parser);
    const db = dbFromXml(foreignXml());
    const entry = db.getEntry('ICEiIyQlJicoKSorLC0uLw==')!;
    expect([...entry.fields.keys()]).toEqual(['Title', 'Password', 'PIN', 'Notes']);
    expect(text(entry, 'Password')).toBe('hunter2');
    expect(text(entry, 'PIN')).toBe('1234');
    expect(text(entry, 'Notes')).toBe('tab\there\nsecond line & more');

    // An edit, a save and a read: everything foreign survives.
    entry.setField('Title', 'Mail edited');
    entry.touch();
    const read = await reload(db);
    const e = read.getEntry(entry.uuid)!;
    expect(text(e, 'Title')).toBe('Mail edited');
    expect(text(e, 'PIN')).toBe('1234');
    expect(e.fields.get('PIN')).toBeInstanceOf(ProtectedValue);
    expect(e.tags).toEqual(['a', 'b', 'c']);
    expect(new TextDecoder().decode(e.binaries.get('a.txt')!.data)).toBe('attached');
    expect(e.autoType.associations).toEqual([{ window: 'Mail*', keystrokeSequence: '{PASSWORD}' }]);
    expect(e.history.map((h) => [h.uuid, text(h, 'Title'), text(h, 'Password')])).toEqual([
      ['ICEiIyQlJicoKSorLC0uLw==', 'Mail (old)', 'older'],
    ]);
    expect(e.unknown.map((n) => n.name)).toEqual(['FutureEntryThing']);
    expect((e.unknown[0]!.children[0] as any).protectedValue.getText()).toBe('inner secret');
    const work = read.getGroup('EBESExQVFhcYGRobHB0eHw==')!;
    expect(work.getCustomData('KestrelaneColor')).toBe('#F9A8D4');
    expect(work.unknown.map((n) => n.name)).toEqual(['FutureGroupThing']);
    expect(read.meta.unknown).toEqual([{ name: 'FutureMetaThing', attrs: [['a', '1']], children: ['kept'] }]);
    expect(read.meta.customData).toEqual(new Map([['plugin', { value: 'state' }]]));
    expect(read.deletedObjects).toEqual([{ uuid: 'MDEyMzQ1Njc4OTo7PD0+Pw==', deletionTime: new Date('2020-01-02T03:04:05Z') }]);
  });

  it('gets a working recycle bin when its own is switched off, and a removed entry lands there', async () => {
    const db = dbFromXml(foreignXml());
    expect(db.meta.recycleBinEnabled).toBe(false);
    const before = db.meta.recycleBinChanged;
    const bin = db.ensureRecycleBin();
    expect(db.meta.recycleBinEnabled).toBe(true);
    expect(db.root.groups.at(-1)).toBe(bin);
    expect(db.meta.recycleBinChanged).not.toEqual(before);
    const e = db.getEntry('ICEiIyQlJicoKSorLC0uLw==')!;
    db.remove(e);
    const read = await reload(db);
    expect(read.recycleBin!.entries.map((x) => x.uuid)).toEqual([e.uuid]);
    expect(db.ensureRecycleBin()).toBe(bin);
  });

  it('gives groups and entries without a UUID fresh ones, history states the entry\'s', () => {
    const db = dbFromXml(`<KeePassFile><Meta/><Root><Group><Name>R</Name>
      <Entry><UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID><History><Entry><String><Key>Title</Key><Value>old</Value></String></Entry></History></Entry>
      <Entry><String><Key>Title</Key></String><String><Key></Key><Value>x</Value></String></Entry>
    </Group></Root></KeePassFile>`);
    const [a, b] = db.root.entries;
    expect(db.root.uuid).not.toBe(ZERO_UUID);
    expect(a!.uuid).not.toBe(ZERO_UUID);
    expect(a!.history[0]!.uuid).toBe(a!.uuid);
    expect(b!.uuid).not.toBe(a!.uuid);
    expect(b!.fields.size).toBe(0);
    expect(db.root.name).toBe('R');
  });

  it('takes a repeated Times or AutoType as it stands, nothing of the earlier one kept', () => {
    const db = dbFromXml(`<KeePassFile><Meta/><Root><Group><Name>R</Name>
      <Times><UsageCount>4</UsageCount><Odd>g</Odd></Times><Times><Expires>True</Expires></Times>
      <Entry><UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID>
        <Times><UsageCount>7</UsageCount><Odd>1</Odd></Times><Times><Expires>True</Expires></Times>
        <AutoType><Enabled>False</Enabled><DefaultSequence>x</DefaultSequence><Odd/></AutoType><AutoType><DataTransferObfuscation>1</DataTransferObfuscation></AutoType>
      </Entry>
    </Group></Root></KeePassFile>`);
    const e = db.root.entries[0]!;
    const times = (t: typeof e.times) => [t.usageCount, t.expires, t.unknown.length];
    expect([times(db.root.times), times(e.times)]).toEqual([[0, true, 0], [0, true, 0]]);
    expect([e.autoType.enabled, e.autoType.defaultSequence, e.autoType.obfuscation, e.autoType.unknown.length]).toEqual([true, undefined, 1, 0]);
  });

  it.each([
    ['a root element other than KeePassFile', '<KeePass><Meta/><Root/></KeePass>', 'FileCorrupt: no KeePassFile'],
    ['no Meta', '<KeePassFile><Root/></KeePassFile>', 'FileCorrupt: no Meta'],
    ['no Root', '<KeePassFile><Meta/></KeePassFile>', 'FileCorrupt: no Root'],
    ['a tag left open', '<KeePassFile><Meta></KeePassFile>', 'FileCorrupt: mismatched end tag'],
    ['an unknown entity', '<KeePassFile><Meta>&bogus;</Meta><Root/></KeePassFile>', 'FileCorrupt: unknown entity'],
    ['a document type', '<!DOCTYPE x [<!ENTITY a "b">]><KeePassFile/>', 'FileCorrupt: document type declarations are not accepted'],
    ['text only', 'garbage', 'FileCorrupt: text outside the root element'],
  ])('fails on %s', (_name, xml, expected) => {
    let got = 'ok';
    try {
      dbFromXml(xml);
    } catch (e) {
      got = e instanceof KdbxError ? e.message.replace(/^Error /, '') : String(e);
    }
    expect(got).toBe(expected);
  });

  it('takes a parse error that a browser-style DOM parser puts inside the document as a damaged file', () => {
    const { window } = new JSDOM('');
    setXmlParser(() => new window.DOMParser());
    expect(() => dbFromXml('<KeePassFile><Meta></KeePassFile>')).toThrow('Error FileCorrupt: bad xml');
    expect(dbFromXml('<KeePassFile><Meta><DatabaseName>ok</DatabaseName></Meta><Root/></KeePassFile>').meta.name).toBe('ok');
  });

  it('drops control characters before parsing', () => {
    const db = dbFromXml('<KeePassFile><Meta><DatabaseName>a\u0001b\u001fc</DatabaseName></Meta><Root/></KeePassFile>');
    expect(db.meta.name).toBe('abc');
  });
});

/** A file of any version holding elements that came with later versions. */
const NEWER_XML = `<KeePassFile><Meta><SettingsChanged>2021-02-03T04:05:06Z</SettingsChanged></Meta><Root><Group>
  <UUID>AAECAwQFBgcICQoLDA0ODw==</UUID><Name>Root</Name>
  <Group><UUID>EBESExQVFhcYGRobHB0eHw==</UUID><Name>Work</Name><Tags>a;b</Tags>
    <PreviousParentGroup>MDEyMzQ1Njc4OTo7PD0+Pw==</PreviousParentGroup>
    <CustomData><Item><Key>k</Key><Value>v</Value><LastModificationTime>2022-03-04T05:06:07Z</LastModificationTime></Item></CustomData>
    <Entry><UUID>ICEiIyQlJicoKSorLC0uLw==</UUID><QualityCheck>False</QualityCheck>
      <PreviousParentGroup>AAECAwQFBgcICQoLDA0ODw==</PreviousParentGroup>
      <String><Key>Title</Key><Value>Mail</Value></String></Entry>
  </Group></Group></Root></KeePassFile>`;

describe('elements of later versions', () => {
  const held = (db: Kdbx) => {
    const g = db.root.groups[0]!;
    const e = g.entries[0]!;
    return [db.meta.settingsChanged, g.tags, g.previousParentGroup, g.customData?.get('k')?.lastModified, e.qualityCheck, e.previousParentGroup];
  };
  const asRead = [
    new Date('2021-02-03T04:05:06Z'), ['a', 'b'], 'MDEyMzQ1Njc4OTo7PD0+Pw==', new Date('2022-03-04T05:06:07Z'), false, 'AAECAwQFBgcICQoLDA0ODw==',
  ];

  it.each([[3, 1], [4, 0], [4, 1]])('are written again in a file of %i.%i that held them', (major, minor) => {
    const header = KdbxHeader.create();
    [header.versionMajor, header.versionMinor] = [major, minor];
    const db = dbFromXml(NEWER_XML, 'pw', header);
    expect(held(db)).toEqual(asRead);
    expect(held(dbFromXml(xmlOf(db)))).toEqual(asRead);
  });

  it('are not added to an older file that held none', () => {
    const db = dbFromXml(NEWER_XML.replace(/<(Tags|PreviousParentGroup|QualityCheck|LastModificationTime|SettingsChanged)>[^<]*<\/\1>/g, ''));
    const g = db.root.groups[0]!;
    const [e, other] = [g.entries[0]!, db.createGroup(db.root, 'Other')];
    db.move(e, other);
    g.setCustomData('k', 'w');
    expect(xmlOf(db)).not.toMatch(/PreviousParentGroup|QualityCheck|<\/Value><LastModificationTime>/);
  });
});

describe('reading many entries', () => {
  // Protected values share stores of 64 KiB: lengths around that size, and
  // enough of them to fill several, each read back as written.
  it('reads every protected value as written, whatever its length and however many share a store', async () => {
    const lengths = [0, 1, 63, 64, 65, 1000, 32767, 32768, 40000, 65536, 70000, 3, 200000, 5];
    const values = lengths.map((n, i) => Array.from({ length: n }, (_, k) => String.fromCharCode(33 + ((k * 7 + i) % 90))).join(''));
    const p = protector();
    const entries = values
      .map((v, i) => `<Entry><UUID>${Buffer.alloc(16, i + 1).toString('base64')}</UUID><String><Key>Password</Key><Value Protected="True">${p(v)}</Value></String></Entry>`)
      .join('');
    const db = dbFromXml(`<KeePassFile><Meta/><Root><Group><Name>R</Name>${entries}</Group></Root></KeePassFile>`);
    expect(db.root.entries.map((e) => text(e, 'Password'))).toEqual(values);
    const again = await reload(db);
    expect(again.root.entries.map((e) => text(e, 'Password'))).toEqual(values);
  });

  it('gives each entry lists of its own, made when first used, and keeps its read times as dates', () => {
    const db = dbFromXml(`<KeePassFile><Meta/><Root><Group><Name>R</Name>
      <Entry><UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID><Tags/><Times><LastModificationTime>2021-02-03T04:05:06Z</LastModificationTime></Times></Entry>
      <Entry><UUID>AAAAAAAAAAAAAAAAAAAAAg==</UUID><Times><LastModificationTime>2021-02-03T04:05:06Z</LastModificationTime></Times></Entry>
    </Group></Root></KeePassFile>`);
    const [a, b] = db.root.entries as [Entry, Entry];
    const node = { name: 'X', attrs: [], children: [] };
    a.tags.push('t');
    a.history.push(new (a.constructor as new () => Entry)());
    a.historyUnknown.push({ before: 0, node });
    a.unknown.push(node);
    a.binaries.set('f', new KdbxBinary(new Uint8Array(1), false));
    a.times.unknown.push(node);
    a.autoType.associations.push({ window: 'w', keystrokeSequence: 's' });
    a.autoType.unknown.push(node);
    const lists = (e: Entry) => [e.tags.length, e.history.length, e.historyUnknown.length, e.unknown.length, e.binaries.size, e.times.unknown.length, e.autoType.associations.length, e.autoType.unknown.length];
    expect([lists(a), lists(b)]).toEqual([[1, 1, 1, 1, 1, 1, 1, 1], [0, 0, 0, 0, 0, 0, 0, 0]]);
    // A read time is a Date, the same one each time it is asked for.
    const t = a.times.lastModTime!;
    expect(t).toEqual(new Date('2021-02-03T04:05:06Z'));
    expect(a.times.lastModTime).toBe(t);
    t.setTime(0);
    expect(a.times.lastModTime!.getTime()).toBe(0);
    expect(b.times.lastModTime).toEqual(new Date('2021-02-03T04:05:06Z'));
    expect([a.times.creationTime, a.times.expiryTime]).toEqual([undefined, undefined]);
  });

  it('reads fields as a map would hold them, before and after the map is made', () => {
    const strings = [['A', '1'], ['B', '2'], ['A', '3'], ['Title', 'T']].map(([k, v]) => `<String><Key>${k}</Key><Value>${v}</Value></String>`);
    const read = () => dbFromXml(`<KeePassFile><Meta/><Root><Group><Name>R</Name><Entry>${strings.join('')}</Entry></Group></Root></KeePassFile>`).root.entries[0]!;
    const expected = [['A', '3'], ['B', '2'], ['Title', 'T']];
    const e = read();
    // A later field of the same name replaces the earlier one in its place.
    expect(['A', 'B', 'Title', 'C'].map((k) => e.getFieldText(k))).toEqual(['3', '2', 'T', '']);
    e.setField('B', '4');
    e.setField('C', '5');
    expect([...e.fields]).toEqual([['A', '3'], ['B', '4'], ['Title', 'T'], ['C', '5']]);
    e.setField('A', '6');
    expect([e.getFieldText('A'), e.fields.get('A'), e.fields.size]).toEqual(['6', '6', 4]);
    expect([...read().fields]).toEqual(expected);
    const f = read();
    f.fields = new Map([['X', 'y']]);
    expect([f.getFieldText('A'), f.getFieldText('X')]).toEqual(['', 'y']);
  });
});

describe('tree operations', () => {
  const setup = () => {
    const db = Kdbx.create(cred(), 'V');
    const a = db.createGroup(db.root, 'A');
    const b = db.createGroup(db.root, 'B');
    const e1 = db.createEntry(a);
    const e2 = db.createEntry(b);
    return { db, a, b, e1, e2 };
  };

  it.each([
    [0, false],
    [1, true],
  ])('moves an entry to the end of the target; 4.%i writes PreviousParentGroup: %s', async (minor, written) => {
    const { db, a, b, e1, e2 } = setup();
    db.header.versionMinor = minor;
    e1.times.locationChanged = new Date('2001-01-01T00:00:00Z');
    db.move(e1, b);
    expect(b.entries).toEqual([e2, e1]);
    expect(a.entries).toEqual([]);
    expect(e1.previousParentGroup).toBe(a.uuid);
    expect(e1.times.locationChanged!.getFullYear()).toBeGreaterThan(2001);
    expect(xmlOf(db).includes(`<PreviousParentGroup>${a.uuid}</PreviousParentGroup>`)).toBe(written);
    const read = (await reload(db)).getEntry(e1.uuid)!;
    expect(read.parentGroup!.uuid).toBe(b.uuid);
    expect(read.previousParentGroup).toBe(written ? a.uuid : undefined);
  });

  it('writes a group whose custom data was emptied with an empty CustomData element, and leaves out empty items', async () => {
    const { db, a, b } = setup();
    a.setCustomData('KestrelaneColor', '#f472b6');
    a.setCustomData('KestrelaneColor', null);
    b.setCustomData('KestrelaneOrder', '');
    b.setCustomData('Other', 'x');
    const xml = xmlOf(db);
    expect(xml).toContain(`<Name>A</Name><Notes/><IconID>48</IconID><CustomData/><Times>`);
    expect(xml).toContain('<CustomData><Item><Key>Other</Key><Value>x</Value></Item></CustomData>');
    const read = await reload(db);
    expect(read.getGroup(a.uuid)!.customData).toEqual(new Map());
  });

  it('removes a group into the recycle bin with all it holds', async () => {
    const { db, a, e1 } = setup();
    const nested = db.createGroup(a, 'Nested');
    const e3 = db.createEntry(nested);
    db.remove(a);
    const read = await reload(db);
    const bin = read.recycleBin!;
    expect(bin.groups.map((g) => g.uuid)).toEqual([a.uuid]);
    expect([...bin.allEntries()].map((e) => e.uuid)).toEqual([e1.uuid, e3.uuid]);
    expect(() => db.move(a, nested)).toThrow();
  });

  it('lists all entries under a group in tree order: own entries, then each child group', () => {
    const { db, a, e1, e2 } = setup();
    const nested = db.createGroup(a, 'N');
    const e3 = db.createEntry(nested);
    const e4 = db.createEntry(a);
    const e0 = db.createEntry(db.root);
    expect([...db.root.allEntries()]).toEqual([e0, e1, e4, e3, e2]);
  });

  it('marks the name change time only when the name changes', () => {
    const { db } = setup();
    db.meta.nameChanged = new Date(0);
    db.setName('V');
    expect(db.meta.nameChanged).toEqual(new Date(0));
    db.setName('W');
    expect(db.meta.nameChanged).not.toEqual(new Date(0));
  });

  it('keeps an attachment shared by an entry and its history once in the pool', async () => {
    const { db, e1 } = setup();
    const bin = new KdbxBinary(new Uint8Array([1, 2, 3]), false);
    e1.binaries.set('f.bin', bin);
    const old = db.createEntry(db.root);
    db.root.entries.pop();
    old.binaries.set('f.bin', bin);
    e1.history.push(old);
    const read = (await reload(db)).getEntry(e1.uuid)!;
    expect(read.binaries.get('f.bin')).toBe(read.history[0]!.binaries.get('f.bin'));
    expect([...read.binaries.get('f.bin')!.data]).toEqual([1, 2, 3]);
  });
});

describe('the engine parser', () => {
  it('reads CDATA, character references, comments and attributes in either quote', () => {
    const root = parseXml(`\ufeff<?xml version="1.0"?><!-- c --><a x='1' y="&lt;2&gt;"><![CDATA[<raw>]]>&#x41;&#66;<b/></a>`);
    expect(root).toEqual({ name: 'a', attrs: [['x', '1'], ['y', '<2>']], children: ['<raw>', 'AB', { name: 'b', attrs: [], children: [] }] });
  });
});
