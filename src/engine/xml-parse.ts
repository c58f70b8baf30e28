// A small, strict XML parser for the vault document. It builds plain nodes
// (name, attributes, children) in one pass over the text: no DOM, no
// per-node bindings, so a 10,000-entry vault parses in a fraction of a
// second on every platform. It accepts what XML 1.0 documents of this kind
// contain (declaration, comments, processing instructions, CDATA, the
// predefined and numeric character references) and refuses a document type
// declaration, whose entities a vault file never needs.
import { KdbxError } from './errors';
import { ErrorCodes } from './types';
import type { XNode } from './tree';

const corrupt = (detail: string) => new KdbxError(ErrorCodes.FileCorrupt, detail);

const ENTITIES: Record<string, string> = { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" };

function decodeEntities(s: string): string {
  return s.replace(/&([^;&\s]*);?/g, (m, body: string) => {
    if (!m.endsWith(';')) throw corrupt('bad character reference');
    if (body.charCodeAt(0) === 35) {
      const hex = body.charCodeAt(1) === 120;
      const digits = body.slice(hex ? 2 : 1);
      if (!(hex ? /^[0-9a-fA-F]+$/ : /^[0-9]+$/).test(digits)) throw corrupt('bad character reference');
      const cp = parseInt(digits, hex ? 16 : 10);
      if (cp > 0x10ffff) throw corrupt('bad character reference');
      return String.fromCodePoint(cp);
    }
    const v = ENTITIES[body];
    if (v === undefined) throw corrupt('unknown entity');
    return v;
  });
}

function text(raw: string): string {
  let s = raw;
  if (s.indexOf('\r') >= 0) s = s.replace(/\r\n?/g, '\n');
  return s.indexOf('&') >= 0 ? decodeEntities(s) : s;
}

// Shared by every element without attributes or children (most of them);
// never mutated: the first attribute or child gets the element its own list.
const NO_ATTRS = Object.freeze([]) as unknown as [string, string][];
const NO_CHILDREN = Object.freeze([]) as unknown as (XNode | string)[];

// Element names repeat endlessly; keeping one copy of each spares the
// collector from copying hundreds of thousands of equal strings.
const names = new Map<string, string>();
function intern(name: string): string {
  const known = names.get(name);
  if (known !== undefined) return known;
  if (names.size < 1024) names.set(name, name);
  return name;
}

function add(parent: XNode, child: XNode | string): void {
  if (parent.children === NO_CHILDREN) parent.children = [child];
  else parent.children.push(child);
}

const isSpace = (c: number) => c === 32 || c === 10 || c === 13 || c === 9;
const isBlank = (s: string) => {
  for (let i = 0; i < s.length; i++) if (!isSpace(s.charCodeAt(i))) return false;
  return true;
};

function nameEnd(src: string, i: number): number {
  const n = src.length;
  while (i < n) {
    const c = src.charCodeAt(i);
    if (isSpace(c) || c === 47 || c === 62 || c === 61) break; // / > =
    i++;
  }
  return i;
}

/** Parses the document; returns its root element. Fails with FileCorrupt. */
export function parseXml(src: string): XNode {
  const n = src.length;
  let i = src.charCodeAt(0) === 0xfeff ? 1 : 0;
  const stack: XNode[] = [];
  let root: XNode | undefined;
  let cur: XNode | undefined;
  // Per open element: whether it has element children (its blank text is then layout).
  const hasElements: boolean[] = [];
  while (i < n) {
    const lt = src.indexOf('<', i);
    const end = lt < 0 ? n : lt;
    if (end > i) {
      const raw = src.substring(i, end);
      if (cur) add(cur, text(raw));
      else if (!isBlank(raw)) throw corrupt('text outside the root element');
    }
    if (lt < 0) break;
    const c1 = src.charCodeAt(lt + 1);
    if (c1 === 47) {
      // End tag: compared in place, without cutting out its name.
      if (!cur) throw corrupt('mismatched end tag');
      const name = cur.name;
      const ne = lt + 2 + name.length;
      if (!src.startsWith(name, lt + 2) || nameEnd(src, ne) !== ne) throw corrupt('mismatched end tag');
      const gt = src.indexOf('>', ne);
      if (gt < 0 || (gt > ne && !isBlank(src.substring(ne, gt)))) throw corrupt('bad end tag');
      if (hasElements.pop()) cur.children = cur.children.filter((c) => typeof c !== 'string' || !isBlank(c));
      stack.pop();
      cur = stack[stack.length - 1];
      i = gt + 1;
      continue;
    }
    if (c1 === 33) {
      if (src.startsWith('<!--', lt)) {
        const e = src.indexOf('-->', lt + 4);
        if (e < 0) throw corrupt('unterminated comment');
        i = e + 3;
        continue;
      }
      if (src.startsWith('<![CDATA[', lt)) {
        const e = src.indexOf(']]>', lt + 9);
        if (e < 0 || !cur) throw corrupt('bad CDATA section');
        add(cur, src.substring(lt + 9, e).replace(/\r\n?/g, '\n'));
        i = e + 3;
        continue;
      }
      throw corrupt('document type declarations are not accepted');
    }
    if (c1 === 63) {
      const e = src.indexOf('?>', lt + 2);
      if (e < 0) throw corrupt('unterminated processing instruction');
      i = e + 2;
      continue;
    }
    // Start tag.
    let p = nameEnd(src, lt + 1);
    const name = intern(src.substring(lt + 1, p));
    if (!name) throw corrupt('bad start tag');
    const node: XNode = { name, attrs: NO_ATTRS, children: NO_CHILDREN };
    let selfClosing = false;
    for (;;) {
      while (p < n && isSpace(src.charCodeAt(p))) p++;
      if (p >= n) throw corrupt('unterminated start tag');
      const c = src.charCodeAt(p);
      if (c === 62) { p++; break; }
      if (c === 47) {
        if (src.charCodeAt(p + 1) !== 62) throw corrupt('bad start tag');
        selfClosing = true;
        p += 2;
        break;
      }
      const ae = nameEnd(src, p);
      const an = src.substring(p, ae);
      p = ae;
      while (p < n && isSpace(src.charCodeAt(p))) p++;
      if (!an || src.charCodeAt(p) !== 61) throw corrupt('bad attribute');
      p++;
      while (p < n && isSpace(src.charCodeAt(p))) p++;
      const q = src.charCodeAt(p);
      if (q !== 34 && q !== 39) throw corrupt('bad attribute');
      const qe = src.indexOf(q === 34 ? '"' : "'", p + 1);
      if (qe < 0) throw corrupt('bad attribute');
      const raw = src.substring(p + 1, qe);
      if (raw.indexOf('<') >= 0) throw corrupt('bad attribute');
      if (node.attrs === NO_ATTRS) node.attrs = [];
      node.attrs.push([an, text(raw)]);
      p = qe + 1;
    }
    if (cur) {
      add(cur, node);
      hasElements[hasElements.length - 1] = true;
    } else if (root) throw corrupt('more than one root element');
    else root = node;
    if (!selfClosing) {
      stack.push(node);
      hasElements.push(false);
      cur = node;
    }
    i = p;
  }
  if (stack.length) throw corrupt('unclosed element');
  if (!root) throw corrupt('no root element');
  return root;
}

/** Converts a DOM element (from an injected DOMParser) into plain nodes. */
export function fromDom(el: Element): XNode {
  const node: XNode = { name: el.tagName, attrs: [], children: [] };
  for (let k = 0; k < el.attributes.length; k++) {
    const a = el.attributes[k]!;
    node.attrs.push([a.name, a.value]);
  }
  let elements = false;
  for (let c = el.firstChild; c; c = c.nextSibling) {
    if (c.nodeType === 1) {
      elements = true;
      node.children.push(fromDom(c as Element));
    } else if (c.nodeType === 3 || c.nodeType === 4) node.children.push(c.nodeValue ?? '');
  }
  if (elements) node.children = node.children.filter((c) => typeof c !== 'string' || !isBlank(c));
  return node;
}
