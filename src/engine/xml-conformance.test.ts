// The engine's own XML reader and writer against @xmldom/xmldom: tricky
// inputs case by case, then generated documents and values from a fixed
// seed, so that any failure repeats.
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { DOMParser } from '@xmldom/xmldom';
import { Kdbx, KdbxError, ProtectedValue, setXmlParser } from './index';
import type { XNode, XmlParserFactory } from './index';
import { cred, dbFromXml, installFakeArgon2, protector, xmlOf } from './testing';
import { MAX_DEPTH, MAX_GROUP_DEPTH, fromDom, parseXml } from './xml-cursor';
import { esc, escAttr } from './xml-write';
import { utf8Decode, utf8Encode, utf8Slice } from './bytes';

beforeAll(() => {
  installFakeArgon2();
});
afterEach(() => setXmlParser(undefined));

const xmldom: XmlParserFactory = () =>
  new DOMParser({
    onError: (level: string, msg: string) => {
      if (level !== 'warning') throw new Error(msg);
    },
  }) as unknown as ReturnType<XmlParserFactory>;

/** Adjacent texts merged, so that both readers' trees compare. */
function norm(n: XNode): XNode {
  const children: (XNode | string)[] = [];
  for (const c of n.children) {
    if (typeof c !== 'string') children.push(norm(c));
    else if (typeof children.at(-1) === 'string') children[children.length - 1] += c;
    else if (c !== '') children.push(c);
  }
  return { name: n.name, attrs: n.attrs, children };
}
const own = (src: string) => norm(parseXml(src));
const dom = (src: string) => norm(fromDom(xmldom().parseFromString(src, 'application/xml').documentElement));
const failure = (f: () => unknown) => {
  try {
    f();
    return 'ok';
  } catch (e) {
    return e instanceof KdbxError ? e.message : 'other: ' + String(e);
  }
};

function rng(seed: number) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { int: (n: number) => Math.floor(next() * n), pick: <T>(xs: readonly T[]) => xs[Math.floor(next() * xs.length)]! };
}

describe('the engine reader', () => {
  it.each([
    ['references of every kind', '<a>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#x1F600;&#0000067;</a>', 'ABC', '<>&"\'AB😀C'],
    ['a pair of surrogate references', '<a>&#xD83D;&#xDE00;</a>', '', '😀'],
    ['CDATA with markup and a lone ]]', '<a><![CDATA[<b>&amp;]]x]]></a>', '', '<b>&amp;]]x'],
    ['line ends in text and CDATA', '<a>1\r\n2\r3<![CDATA[\r\n4]]>&#13;&#10;</a>', '', '1\n2\n3\n4\r\n'],
    ['comments and processing instructions inside text', '<a>x<!-- <b> -->y<?pi <c> ?>z</a>', '', 'xyz'],
    ['white space kept in a value', '<a>  two  words \t</a>', '', '  two  words \t'],
    ['lines that XML 1.0 does not fold', '<a>\u0085\u2028</a>', 'same only here', '\u0085\u2028'],
  ])('reads %s', (_name, src, _note, expected) => {
    const root = own(src);
    expect(root.children.join('')).toBe(expected);
    if (_note !== 'same only here') expect(root).toEqual(dom(src));
  });

  it('reads attributes in either quote, normalising literal white space as XML does', () => {
    const src = `<a x='say "hi"' y="it's" z="1\t2\n3\r\n4" w="&#9;&#10;&#13;&amp;&lt;"/>`;
    expect(own(src).attrs).toEqual([['x', 'say "hi"'], ['y', "it's"], ['z', '1 2 3 4'], ['w', '\t\n\r&<']]);
    expect(own(src)).toEqual(dom(src));
  });

  it('drops references to characters XML cannot carry, and refuses ones beyond Unicode', () => {
    expect(own('<a>x&#0;&#1;&#x1f;&#xFFFE;&#xffff;y&#9;</a>').children).toEqual(['xy\t']);
    expect(failure(() => parseXml('<a>&#x110000;</a>'))).toBe('Error FileCorrupt: bad character reference');
  });

  it.each([
    ['a name the object prototype knows', '<a>&toString;</a>', 'unknown entity'],
    ['another one', '<a>&__proto__;</a>', 'unknown entity'],
    ['an ampersand alone', '<a>a & b</a>', 'bad character reference'],
    ['a reference without semicolon', '<a>&amp</a>', 'bad character reference'],
    ['an upper-case hex mark', '<a>&#X41;</a>', 'bad character reference'],
    ['a reference in layout text', '<a><b/>&nope;<b/></a>', 'unknown entity'],
    ['an attribute given twice', '<a x="1" x="2"/>', 'repeated attribute'],
    ['an attribute without value', '<a x/>', 'bad attribute'],
    ['an attribute given twice among many', `<a ${Array.from({ length: 40 }, (_, i) => `k${i}="v"`).join(' ')} k30="x"/>`, 'repeated attribute'],
    ['an unquoted attribute', '<a x=1/>', 'bad attribute'],
    ['< in an attribute', '<a x="a<b"/>', 'bad attribute'],
    ['a name that is no XML name', '<1a/>', 'bad name'],
    ['a quote in a name', '<a"b/>', 'bad name'],
    ['crossed tags', '<a><b></a></b>', 'mismatched end tag'],
    ['an unclosed element', '<a><b/>', 'unclosed element'],
    ['an end tag first', '</a>', 'mismatched end tag'],
    ['a second root', '<a/><b/>', 'more than one root element'],
    ['text after the root', '<a/>x', 'text outside the root element'],
    ['an empty text', '', 'no root element'],
    ['an unterminated comment', '<a><!-- x</a>', 'unterminated comment'],
    ['an unterminated CDATA section', '<a><![CDATA[x</a>', 'bad CDATA section'],
    ['a document type', '<!DOCTYPE a [<!ENTITY e SYSTEM "file:///etc/passwd">]><a>&e;</a>', 'document type declarations are not accepted'],
    ['nesting beyond the limit', '<a>'.repeat(MAX_DEPTH + 1) + '</a>'.repeat(MAX_DEPTH + 1), 'elements nested too deeply'],
    ['nesting that would exhaust any stack', '<a>'.repeat(200_000), 'elements nested too deeply'],
  ])('refuses %s as a damaged file', (_name, src, detail) => {
    expect(failure(() => parseXml(src))).toBe('Error FileCorrupt: ' + detail);
  });

  it('refuses deep nesting and a document type through a DOM parser too', () => {
    setXmlParser(xmldom);
    expect(failure(() => dbFromXml('<!DOCTYPE KeePassFile><KeePassFile><Meta/><Root/></KeePassFile>'))).toBe('Error FileCorrupt: bad xml');
    const deep = `<KeePassFile><Meta>${'<x>'.repeat(MAX_DEPTH + 5)}${'</x>'.repeat(MAX_DEPTH + 5)}</Meta><Root/></KeePassFile>`;
    expect(failure(() => dbFromXml(deep))).toBe('Error FileCorrupt: elements nested too deeply');
  });

  it('reads, writes and reads again groups nested to the limit', async () => {
    const levels = MAX_GROUP_DEPTH;
    const groups = Array.from({ length: levels }, (_, i) => `<Group><Name>g${i}</Name>`).join('');
    const db = dbFromXml(`<KeePassFile><Meta/><Root>${groups}<Entry><String><Key>Title</Key><Value>deep</Value></String></Entry>${'</Group>'.repeat(levels)}</Root></KeePassFile>`);
    const read = await Kdbx.load(await db.save(), cred());
    const [e] = [...read.root.allEntries()];
    expect(e!.getFieldText('Title')).toBe('deep');
    let depth = 0;
    for (let g = e!.parentGroup; g; g = g.parentGroup) depth++;
    expect(depth).toBe(levels);
  });

  // Documents built from random pieces, each written in one of the ways XML
  // allows, must read the same in both readers and give the value built.
  it('reads generated documents as xmldom does', () => {
    const r = rng(20261215);
    const chars = ['a', 'Z', ' ', '\t', '\n', '中', '😀', 'é', '&', '<', '>', '"', "'", ']', '\u0085', '\u2028', '\u2029'];
    const piece = (inAttr: boolean): [string, string] => {
      const c = r.pick(chars);
      const cp = c.codePointAt(0)!;
      const named: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' };
      switch (r.int(4)) {
        case 0:
          return [`&#${cp};`, c];
        case 1:
          return [`&#x${r.int(2) ? cp.toString(16) : cp.toString(16).toUpperCase()};`, c];
        default: {
          if (named[c]) return [named[c]!, c];
          // Literal white space in an attribute reads as a space; U+0085 and
          // U+2028 are folded by xmldom (XML 1.1 style) and go as references.
          if (c === '\u0085' || c === '\u2028' || c === '\u2029') return [`&#${cp};`, c];
          if (inAttr && (c === '\t' || c === '\n')) return [c, ' '];
          return [c, c];
        }
      }
    };
    const textOf = (n: number, inAttr: boolean): [string, string] => {
      let src = '';
      let val = '';
      for (let i = 0; i < n; i++) {
        const [s, v] = piece(inAttr);
        src += s;
        val += v;
      }
      return [src, val];
    };
    const element = (depth: number): [string, XNode] => {
      const name = r.pick(['a', 'Value', 'x.y', 'n-1', '名']);
      const attrs: [string, string][] = [];
      let src = '<' + name;
      for (let i = r.int(3); i > 0; i--) {
        const an = 'k' + attrs.length;
        const q = r.pick(['"', "'"]);
        let [s, v] = textOf(r.int(6), true);
        s = s.replaceAll(q, q === '"' ? '&quot;' : '&apos;');
        src += `${r.pick([' ', '\n', '\t  '])}${an}${r.pick(['=', ' = '])}${q}${s}${q}`;
        attrs.push([an, v]);
      }
      const node: XNode = { name, attrs, children: [] };
      if (r.int(5) === 0) return [src + r.pick(['/>', ' />']), node];
      src += '>';
      for (let i = r.int(depth > 4 ? 2 : 5); i > 0; i--) {
        const kind = r.int(6);
        if (kind === 0 && depth < 8) {
          const [s, n] = element(depth + 1);
          src += s;
          node.children.push(n);
        } else if (kind === 1) {
          const v = r.pick(['x<y>&z', ']]', ' ', '\t中']);
          src += `<![CDATA[${v}]]>`;
          node.children.push(v);
        } else if (kind === 2) src += r.pick(['<!-- note -->', '<?pi data?>']);
        else {
          const [s, v] = textOf(1 + r.int(5), false);
          src += s;
          node.children.push(v);
        }
      }
      return [src + `</${name}${r.pick(['', ' '])}>`, node];
    };
    for (let i = 0; i < 300; i++) {
      const [src, expected] = element(0);
      const got = own(src);
      const e = norm(expected);
      // Both readers drop white space between elements.
      if (e.children.some((c) => typeof c !== 'string')) continue;
      expect(got, src).toEqual(e);
      expect(got, src).toEqual(dom(src));
    }
    // Element content with children: same in both readers.
    for (let i = 0; i < 300; i++) {
      const [src] = element(0);
      expect(own(src), src).toEqual(dom(src));
    }
  });
});

// An entry as the writer spells it. The reader takes this form in a few
// comparisons per element and everything else the long way; each element is
// written in turn in each other way XML allows, and must read the same.
describe('the writer\'s usual form and any other', () => {
  type Form = (name: string, attrs: string, text: string) => string;
  // Texts are plain here (no character to escape), so that each form can carry them.
  const usual: Form = (n, a, t) => (t ? `<${n}${a}>${t}</${n}>` : `<${n}${a}/>`);
  // Text-only forms are not applied to elements with children.
  const forms: [string, Form, 'leaf'?][] = [
    ['a comment before it', (n, a, t) => `<!-- c -->${usual(n, a, t)}`],
    ['white space before it', (n, a, t) => `\n\t${usual(n, a, t)}`],
    ['a space in the start tag', (n, a, t) => `<${n}${a} >${t}</${n}>`],
    ['a space in the end tag', (n, a, t) => `<${n}${a}>${t}</${n} >`],
    ['start and end tag even when empty', (n, a, t) => `<${n}${a}>${t}</${n}>`],
    ['an attribute more', (n, a, t) => `<${n}${a} note="x">${t}</${n}>`],
    ['its attributes in single quotes', (n, a, t) => `<${n}${a.replace(/"/g, "'")}>${t}</${n}>`],
    ['a comment inside', (n, a, t) => `<${n}${a}>${t}<!-- c --></${n}>`],
    ['its text as CDATA', (n, a, t) => `<${n}${a}><![CDATA[${t}]]></${n}>`, 'leaf'],
    ['its first character as a reference', (n, a, t) => `<${n}${a}>${t && `&#${t.codePointAt(0)};${t.slice(1)}`}</${n}>`, 'leaf'],
    ['its line ends as CR LF', (n, a, t) => usual(n, a, t.replace(/\n/g, '\r\n')), 'leaf'],
  ];
  const leaves = (pairs: [string, string][]) => pairs.map(([name, text]) => ({ name, attrs: '', text }));
  const field = (key: string, value: string, attrs = '') => ({ name: 'String', attrs: '', children: leaves([['Key', key]]).concat({ name: 'Value', attrs, text: value }) });
  /** `kept`: a foreign element, whose attributes are kept with it. */
  type El = { name: string; attrs: string; text?: string; children?: El[]; kept?: boolean };
  const entry: El = {
    name: 'Entry',
    attrs: '',
    children: [
      ...leaves([['UUID', 'AAECAwQFBgcICQoLDA0ODw=='], ['IconID', '7'], ['ForegroundColor', '#FF0000'], ['BackgroundColor', ''], ['OverrideURL', 'cmd://x'], ['Tags', 'a;b']]),
      { name: 'Times', attrs: '', children: leaves([['CreationTime', '6Hq04g4AAAA='], ['LastModificationTime', 'AHu04g4AAAA='], ['LastAccessTime', '2011-03-04T05:06:07Z'], ['ExpiryTime', ''], ['Expires', 'True'], ['UsageCount', '12'], ['LocationChanged', '6Hq04g4AAAA=']]) },
      field('Title', 'T 1'),
      field('Notes', 'two\nlines'),
      field('Password', 'secret', ' Protected="True"'),
      field('中 Extra', '😀 x'),
      field('URL', ''),
      { name: 'AutoType', attrs: '', children: leaves([['Enabled', 'False'], ['DataTransferObfuscation', '1']]) },
      { name: 'History', attrs: '', children: [] },
    ],
  };
  // A second entry right after the first, with a history state of its own
  // (whose History is a foreign element, kept as it is).
  const state = (key: string, history: El[]): El => ({
    name: 'Entry',
    attrs: '',
    children: [...leaves([['UUID', 'AAECAwQFBgcICQoLDA0OEA==']]), field('Title', key), { name: 'History', attrs: '', children: history, kept: !history.length }],
  });
  const second = state('now', [state('before', [])]);
  const all: El[] = [];
  const walk = (el: El) => {
    all.push(el);
    el.children?.forEach(walk);
  };
  walk(entry);
  walk(second);
  /** The document with `target` written in `form`; protected text is masked in document order. */
  const doc = (target?: El, form?: Form) => {
    const protect = protector();
    const render = (el: El): string => {
      const text = el.children ? el.children.map(render).join('') : el.attrs ? protect(el.text!) : el.text!;
      return (el === target ? form! : el.children ? (n: string, a: string, t: string) => `<${n}${a}>${t}</${n}>` : usual)(el.name, el.attrs, text);
    };
    return `<KeePassFile><Meta/><Root><Group><UUID>AAECAwQFBgcICQoLDA0ODg==</UUID>${render(entry)}${render(second)}</Group></Root></KeePassFile>`;
  };
  const read = (xml: string) => xmlOf(dbFromXml(xml));
  const expected = read(doc());

  it('reads the usual form as xmldom does', () => {
    setXmlParser(xmldom);
    expect(read(doc())).toBe(expected);
  });

  it.each([
    ['the creation time second', ['CreationTime', 'LastModificationTime']],
    ['a creation time twice', ['CreationTime', 'CreationTime']],
  ])('reads Times with %s as xmldom does', (_name, [a, b]) => {
    // The last one with spare bits set in its last digit, which a date's reading ignores.
    const times = `<Times>${usual(a!, '', '6Hq04g4AAAA=')}${usual(b!, '', 'AHu04g4AAAA=')}${usual('CreationTime', '', '6Hq04g4AAAB=')}</Times>`;
    const xml = `<KeePassFile><Meta/><Root><Group><UUID>AAECAwQFBgcICQoLDA0ODg==</UUID><Entry><UUID>AAECAwQFBgcICQoLDA0ODw==</UUID>${times}</Entry></Group></Root></KeePassFile>`;
    const own = read(xml);
    setXmlParser(xmldom);
    expect(own).toBe(read(xml));
  });

  it.each(forms)('reads each element with %s as in the usual form', (_name, form, only) => {
    for (const el of all) {
      if ((only && el.children) || el.kept) continue;
      expect(read(doc(el, form)), el.name).toBe(expected);
    }
  });

  it.each([
    ['a misspelt end tag', ((n, a, t) => `<${n}${a}>${t}</${n}x>`) as Form, 'mismatched end tag'],
    ['an unknown entity', ((n, a, t) => `<${n}${a}>&nope;${t}</${n}>`) as Form, 'unknown entity'],
    ['a lone ampersand', ((n, a, t) => `<${n}${a}>${t} & </${n}>`) as Form, 'bad character reference'],
  ])('refuses any element with %s', (_name, form, detail) => {
    for (const el of all) {
      expect(failure(() => dbFromXml(doc(el, form))), el.name).toBe('Error FileCorrupt: ' + detail);
    }
  });
});

describe('the engine writer', () => {
  // What survives of a value: the characters XML 1.0 can carry.
  const carried = (s: string) => s.replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\uD800-\uDFFF\uFFFE\uFFFF]/gu, '');

  it.each([
    ['content', esc, '<a>%</a>'],
    ['an attribute', escAttr, '<a v="%"/>'],
  ])('escapes %s so that both readers get the value back', (_name, escape, shape) => {
    const v = 'a\tb\nc\r\nd\re <&> "q" \'s\' ]]> \u0085\u2028\u2029 😀 \u0001\u001f \uD800 x\uDC00 \uFFFE\uFFFF 中';
    const src = shape.replace('%', escape(v));
    const got = (n: XNode) => (shape.includes('v=') ? n.attrs[0]![1] : n.children.join(''));
    expect(got(own(src))).toBe(carried(v));
    expect(got(dom(src))).toBe(carried(v));
  });

  it('writes generated values so that they read back exactly, with either reader', async () => {
    const r = rng(7);
    const alphabet = ['a', ' ', '  ', '\t', '\n', '\r', '\r\n', '&', '<', '>', '"', "'", ']]>', '中', '😀', '\u0085', '\u2028', '\u2029', '\u0001', '\uD800', '\uFFFE', '&amp;', '&#13;'];
    const value = () => Array.from({ length: r.int(12) }, () => r.pick(alphabet)).join('');
    const db = Kdbx.create(cred(), value() || 'V');
    const expected: [string, string, string, boolean][] = [];
    for (let g = 0; g < 5; g++) {
      const group = db.createGroup(db.root, value());
      group.setCustomData('k' + g, value() || 'x');
      for (let i = 0; i < 6; i++) {
        const e = db.createEntry(group);
        for (let f = 0; f < 3; f++) {
          const key = 'F' + f + value();
          const v = value();
          const prot = r.int(2) === 0;
          e.setField(key, prot ? ProtectedValue.fromText(v) : v);
          expected.push([e.uuid, key, v, prot]);
        }
        e.unknown.push({ name: 'Foreign', attrs: [['note', value()]], children: [value() || 'x'] });
      }
    }
    const file = await db.save();
    for (const parser of [undefined, xmldom]) {
      setXmlParser(parser);
      const read = await Kdbx.load(file, cred());
      expect(read.meta.name).toBe(carried(db.meta.name ?? ''));
      for (const [uuid, key, v, prot] of expected) {
        const e = read.getEntry(uuid)!;
        // Protected values travel as UTF-8 in base64: every character but a lone surrogate survives.
        expect(e.getFieldText(carried(key))).toBe(prot ? v.replace(/[\uD800-\uDFFF]/gu, '\uFFFD') : carried(v));
      }
      const orig = [...db.root.allEntries()];
      const back = [...read.root.allEntries()];
      expect(back.map((e) => e.unknown)).toEqual(
        orig.map((e) => e.unknown.map((n) => ({ ...n, attrs: n.attrs.map(([k, v]) => [k, carried(v)]), children: n.children.map((c) => (typeof c === 'string' ? carried(c) : c)) }))),
      );
      expect(read.root.groups.slice(1).map((g) => [g.name, [...g.customData!.values()].map((x) => x.value)])).toEqual(
        db.root.groups.slice(1).map((g) => [carried(g.name ?? ''), [...g.customData!.values()].map((x) => carried(x.value))]),
      );
    }
  });
});

/** A document's bytes: text as UTF-8, numbers as the bytes themselves (broken sequences among them). */
const bytesOf = (...parts: (string | ArrayLike<number>)[]) => {
  const out: number[] = [];
  for (const p of parts) out.push(...(typeof p === 'string' ? utf8Encode(p) : Array.from(p)));
  return new Uint8Array(out);
};

describe('the document read from its bytes', () => {
  // What the whole document decoded first reads as (a broken sequence one
  // U+FFFD), then, where xmldom takes it, the same as xmldom reads it.
  it.each([
    ['characters of three bytes on each side of markup', bytesOf('<a>中<b k="文">字</b>字</a>'), true],
    ['characters of four bytes in text and in an attribute', bytesOf('<a x="😀&amp;😀">😀&lt;😀</a>'), true],
    ['element and attribute names outside ASCII', bytesOf('<中 属性="值" é=\'ü\'><é/><ñame>x</ñame></中>'), true],
    ['a character of two bytes in a name the reader already knows', bytesOf('<a><a/><aé/><a/><aé/></a>'), true],
    ['a broken sequence right before markup', bytesOf('<a>x', [0xe4, 0xb8], '<b/>', [0xf0, 0x9f, 0x98], '</a>'), true],
    ['a broken sequence before a reference and at the end of an attribute', bytesOf('<a k="v', [0xe4], '">', [0xc3], '&amp;', [0xe4, 0xb8], '&#x4E2D;</a>'), true],
    ['lone continuation bytes and bytes no UTF-8 has', bytesOf('<a k="', [0x80, 0xbf], '">', [0xff, 0xc0, 0x80, 0xed, 0xa0, 0x80], '</a>'), true],
    ['a long text beyond ASCII and a long ASCII one', bytesOf('<a><b>', 'x'.repeat(40), '中</b><b>', 'y'.repeat(300), '</b></a>'), true],
    ['CDATA and a comment with characters beyond ASCII', bytesOf('<a><!-- 中 - -->中<![CDATA[文]] >]]>', [0xe4], '</a>'), true],
    ['a byte order mark before the document and one inside it', bytesOf('\ufeff<a>\ufeff</a>'), false],
    ['names ending in different broken sequences, which read as the same', bytesOf('<a', [0xff], '></a', [0xfe], '>'), false],
  ])('reads %s as the decoded document reads', (_name, bytes, xmldomToo) => {
    const text = utf8Decode(bytes);
    expect(norm(parseXml(bytes))).toEqual(own(text));
    if (xmldomToo) expect(norm(parseXml(bytes))).toEqual(dom(text));
  });

  it.each([
    ['ASCII', [bytesOf('plain text')]],
    ['characters of two, three and four bytes', [bytesOf('é中😀\ufeff')]],
    ['the longest piece decoded by hand and one byte more', [bytesOf('é'.repeat(16)), bytesOf('x', 'é'.repeat(16))]],
    ['a sequence cut short at the end', [bytesOf('x中', [0xe4, 0xb8]), bytesOf('xé', [0xc3])]],
    ['an overlong sequence', [bytesOf('x', [0xe0, 0x80, 0x80], 'y'), bytesOf('x', [0xc0, 0xaf])]],
    ['the bytes of a surrogate', [bytesOf('x', [0xed, 0xa0, 0x80], 'y'), bytesOf('x', [0xed, 0xbf, 0xbf])]],
    ['a lead byte before another lead byte', [bytesOf('x', [0xe4, 0xe4, 0xb8, 0xad])]],
    ['bytes no UTF-8 has', [bytesOf('x', [0xf8, 0x80, 0xff, 0xfe])]],
  ])('decodes a piece of %s as the decoder does', (_name, pieces) => {
    for (const piece of pieces) {
      // Inside a larger buffer, as a piece of a document stands.
      const doc = bytesOf('<', piece, '>');
      expect(utf8Slice(doc, 1, doc.length - 1)).toBe(utf8Decode(piece));
    }
  });

  it('reads the text around markup as it stands, whatever the bytes of its characters', () => {
    const root = parseXml(bytesOf('<中 k="', [0xe4], '">', [0xe4, 0xb8], '<é>文</é>😀</中>'));
    expect(root).toEqual({ name: '中', attrs: [['k', '\ufffd']], children: ['\ufffd', { name: 'é', attrs: [], children: ['文'] }, '😀'] });
  });

  it.each([
    ['an end tag of another name beyond ASCII', bytesOf('<中></文>'), 'mismatched end tag'],
    ['an end tag of a name of the same length in bytes', bytesOf('<é></è>'), 'mismatched end tag'],
    ['an end tag one character beyond ASCII longer', bytesOf('<a></aé>'), 'mismatched end tag'],
    ['a name that starts with a character no name starts with', bytesOf('<·a/>'), 'bad name'],
    ['an element cut in a character', bytesOf('<a>', [0xe4, 0xb8]), 'unclosed element'],
    ['text beyond ASCII after the root', bytesOf('<a/>中'), 'text outside the root element'],
  ])('refuses %s as a damaged file', (_name, bytes, detail) => {
    expect(failure(() => parseXml(bytes))).toBe('Error FileCorrupt: ' + detail);
    expect(failure(() => own(utf8Decode(bytes)))).toBe('Error FileCorrupt: ' + detail);
  });

  // The forbidden characters are dropped from the whole document before it is read.
  const inMeta = (...parts: (string | ArrayLike<number>)[]) => bytesOf('<KeePassFile><Meta>', ...parts, '</Meta><Root/></KeePassFile>');
  it.each([
    ['a control character in text', inMeta('<Generator>a\u0001b\u001f</Generator>'), 'ab', true],
    ['a control character in markup', inMeta('<Gener\u0008ator>x</Generator\u000b>'), 'x', true],
    ['U+FFFE and U+FFFF in text, U+FFFD kept', inMeta('<Generator>a\ufffeb\uffff\ufffd</Generator>'), 'ab\ufffd', true],
    ['U+FFFF in a name', inMeta('<Gen\uffffer\ufffeator>x</Generator>'), 'x', true],
    ['a broken sequence before a control character', inMeta('<Generator>a', [0xe4, 0xb8, 0x01], 'b</Generator>'), 'a\ufffdb', true],
    ['a tab, line feeds and carriage returns, kept', inMeta('<Generator>\t\r\n\r</Generator>'), '\t\n\n', true],
    // Which xmldom refuses: the engine's reader skips a second mark.
    ['a byte order mark, then another', bytesOf('\ufeff\ufeff', inMeta('<Generator>g</Generator>')), 'g', false],
    ['a control character before the byte order mark', bytesOf([0x01], '\ufeff', inMeta('<Generator>g</Generator>')), 'g', false],
  ])('drops %s as the decoded document does', (_name, bytes, generator, xmldomToo) => {
    expect(dbFromXml(bytes).meta.generator).toBe(generator);
    setXmlParser(xmldom);
    if (xmldomToo) expect(dbFromXml(bytes).meta.generator).toBe(generator);
  });
});

describe('protected values and attachments', () => {
  it('read UUIDs in any base64 spelling as the usual one', () => {
    const db = dbFromXml(`<KeePassFile><Meta/><Root><Group><UUID> AAECAwQFBgcICQoLDA0ODw= </UUID>
      <Entry><UUID>AAECAwQF BgcICQoLDA0ODx==</UUID></Entry></Group></Root></KeePassFile>`);
    expect([db.root.uuid, db.root.entries[0]!.uuid]).toEqual(['AAECAwQFBgcICQoLDA0ODw==', 'AAECAwQFBgcICQoLDA0ODw==']);
  });

  it('keep a leading byte order mark of a value, while the document may start with one', async () => {
    for (const parser of [undefined, xmldom]) {
      setXmlParser(parser);
      const db = dbFromXml('\ufeff<?xml version="1.0"?><KeePassFile><Meta><DatabaseName>B</DatabaseName></Meta><Root/></KeePassFile>');
      expect(db.meta.name).toBe('B');
      const e = db.createEntry(db.root);
      e.setField('Password', ProtectedValue.fromText('\ufeffsecret'));
      e.setField('Notes', '\ufeffnote');
      const read = (await Kdbx.load(await db.save(), cred())).getEntry(e.uuid)!;
      expect([read.getFieldText('Password'), read.getFieldText('Notes')]).toEqual(['\ufeffsecret', '\ufeffnote']);
    }
  });

  it.each([
    ['a protected value that is not base64', '<String><Key>P</Key><Value Protected="True">no*base64</Value></String>', 'bad protected value'],
    ['an attachment that is not base64', '<Binary><Key>f</Key><Value>%%%</Value></Binary>', 'bad attachment'],
  ])('refuse %s rather than shift or lose data', (_name, inner, detail) => {
    const xml = `<KeePassFile><Meta/><Root><Group><Entry>${inner}</Entry></Group></Root></KeePassFile>`;
    expect(failure(() => dbFromXml(xml))).toBe('Error FileCorrupt: ' + detail);
  });
});
