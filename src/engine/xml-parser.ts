import { KdbxError } from './errors';
import { ErrorCodes, type XmlParserFactory } from './types';
import type { XNode } from './tree';
import { fromDom, parseXml } from './xml-parse';

let factory: XmlParserFactory | undefined;

/**
 * Makes the engine parse through a DOM parser (the platform's DOMParser, or
 * @xmldom/xmldom under Node) instead of its own parser; undefined goes back
 * to the engine's own. Both give the same tree.
 */
export function setXmlParser(f: XmlParserFactory | undefined): void {
  factory = f;
}

const corrupt = () => new KdbxError(ErrorCodes.FileCorrupt, 'bad xml');

/** The document's root element as plain nodes; FileCorrupt when it does not parse. */
export function parseXmlDocument(text: string): XNode {
  if (!factory) return parseXml(text);
  let doc: Document;
  try {
    doc = factory().parseFromString(text, 'application/xml');
  } catch {
    throw corrupt();
  }
  const top = doc?.documentElement;
  // Browsers report a parse error inside the document rather than throwing.
  if (!top || top.tagName === 'parsererror') throw corrupt();
  for (let c = top.firstChild; c; c = c.nextSibling) {
    if (c.nodeType === 1 && (c as Element).tagName === 'parsererror') throw corrupt();
  }
  return fromDom(top);
}
